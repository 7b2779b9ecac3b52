/*
 * Opens and configures a spidev node and runs full-duplex exchanges on it through ioctl. An
 * opening sets mode, word size and speed in turn and leaves its mode in s_open_mode, which
 * spi_wakeup_frame builds on, so an opening has to come before an idle-level switch. A transfer
 * checks its buffers, fills one or two records and sends them with retries.
 */
#include "osif/zb_osif_spi.h"

#include <fcntl.h>
#include <linux/spi/spidev.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "osif/zb_osif_fail.h"
#include "trace/zb_trace.h"

static constexpr char HTRACE_MODULE[] = "zb_osif_spi";

// The header carries its own copy of the kernel's value; a mismatch stops the build.
static_assert(ZB_SPI_NO_CS == SPI_NO_CS);
#ifdef SPI_MOSI_IDLE_LOW
static_assert(ZB_SPI_MOSI_IDLE_LOW == SPI_MOSI_IDLE_LOW);
#endif

// Mode of the last successful opening (clock bits and SPI_NO_CS), the base
// of every MOSI idle-level switch.
static uint32_t s_open_mode;

// EIO (5) becomes -261; codes of this form lie below -256, apart from the -23 of spi_transfer.
static int32_t spi_errno_code(int err) {
  return -(256 + err);
}

// Writes one setting and reads it back; the value read is not compared.
template <typename T>
static int spi_write_read(int32_t fd, unsigned long wr, unsigned long rd, T value) {
  // The request implies the width the kernel accesses here, so T has to match it: uint8_t for mode
  // and word size, uint32_t for speed.
  if (ioctl(fd, wr, &value) == -1) return -1;
  return ioctl(fd, rd, &value) == -1 ? -1 : 0;
}

static int32_t spi_configure(int32_t fd, uint8_t mode, uint32_t speed_hz) {
  if (spi_write_read(fd, SPI_IOC_WR_MODE, SPI_IOC_RD_MODE, mode) != 0) {
    // errno is saved first, since tracing may change it.
    const int err = errno;
    HTRACE_ERR("can't set spi mode %d", err);
    return spi_errno_code(err);
  }
  if (spi_write_read(fd, SPI_IOC_WR_BITS_PER_WORD, SPI_IOC_RD_BITS_PER_WORD,
                     ZB_SPI_BITS_PER_WORD) != 0) {
    const int err = errno;
    HTRACE_ERR("can't set bits per word %d", err);
    return spi_errno_code(err);
  }
  if (spi_write_read(fd, SPI_IOC_WR_MAX_SPEED_HZ, SPI_IOC_RD_MAX_SPEED_HZ, speed_hz) != 0) {
    const int err = errno;
    HTRACE_ERR("can't set max speed %d", err);
    return spi_errno_code(err);
  }
  return 0;
}

static int32_t spi_open_configured(const char *path, uint8_t mode, uint32_t speed_hz) {
  const int fd = open(path, O_RDWR | O_CLOEXEC);
  if (fd < 0) {
    const int err = errno;
    osif_fail_note("cannot open the SPI device", path, err, nullptr);
    HTRACE_ERR("can't open spi device %d", err);
    return spi_errno_code(err);
  }
  const int32_t ret = spi_configure(fd, mode, speed_hz);
  if (ret != 0) {
    osif_fail_note("cannot configure the SPI device", path, osif_fail_errno(ret),
                   "is it a spidev node?");
    close(fd);
    return ret;
  }
  // Reached only on success: a failed opening leaves the previous mode in place.
  s_open_mode = mode;
  return fd;
}

int32_t spi_open_device(const char *path, uint8_t mode, uint32_t speed_hz, bool cs_on_gpio) {
  HTRACE_MSG(HTRACE_SPI, 1, ">spi_open_device path: %s mode: %u speed: %u cs_gpio: %d", path,
             unsigned(mode), unsigned(speed_hz), int(cs_on_gpio));
  if (cs_on_gpio) mode |= ZB_SPI_NO_CS;
  const int32_t ret = spi_open_configured(path, mode, speed_hz);
  HTRACE_MSG(HTRACE_SPI, 1, "<spi_open_device %d", int(ret));
  return ret;
}

// The data transfer, and ahead of it the delay record when delay_us is not 0.
// Returns the number of records filled.
static unsigned spi_fill_message(spi_ioc_transfer (&msg)[2], uint8_t *tx, uint8_t *rx, uint32_t len,
                                 uint32_t speed_hz, uint16_t delay_us) {
  msg[0] = spi_ioc_transfer{};
  msg[1] = spi_ioc_transfer{};
  unsigned n = 0;
  // This record has no buffers and length 0, so it clocks nothing; its delay runs before the data
  // record starts, with chip select held because cs_change stays 0.
  if (delay_us != 0) {
    msg[n].speed_hz = speed_hz;
    msg[n].bits_per_word = ZB_SPI_BITS_PER_WORD;
    msg[n].delay_usecs = delay_us;
    ++n;
  }
  msg[n].tx_buf = uintptr_t(tx);
  msg[n].rx_buf = uintptr_t(rx);
  msg[n].len = len;
  msg[n].speed_hz = speed_hz;
  msg[n].bits_per_word = ZB_SPI_BITS_PER_WORD;
  return n + 1;
}

// Retries of a message request that failed with a transient error: nothing
// was clocked, so the same message is sent again at once.
static constexpr unsigned SPI_RETRY_MAX = 8;

// Sends the message; false with *err the errno value of the last attempt.
static bool spi_send_message(int32_t fd, spi_ioc_transfer *msg, unsigned n, int *err) {
  for (unsigned attempt = 0;; ++attempt) {
    // The request number encodes the size of the record array, so it must match n. Attempts 0 to 8
    // make at most nine requests.
    if (ioctl(fd, n == 2 ? SPI_IOC_MESSAGE(2) : SPI_IOC_MESSAGE(1), msg) >= 0) return true;
    *err = errno;
    if (!spi_error_is_transient(*err) || attempt == SPI_RETRY_MAX) return false;
    HTRACE_WARN("spi_transfer: transient ioctl error %d, sent again", *err);
  }
}

int32_t spi_transfer(int32_t fd, uint8_t *tx, uint32_t tx_len, uint8_t *rx, uint32_t rx_len,
                     uint32_t speed_hz, uint16_t cs_delay_us) {
  const uint32_t len = tx_len != 0 ? tx_len : rx_len;
  HTRACE_MSG(HTRACE_SPI, 4, ">spi_transfer len: %u speed: %u delay: %u", unsigned(len),
             unsigned(speed_hz), unsigned(cs_delay_us));
  // tx is needed even when tx_len is 0, since rx_len bytes are then still sent from it. A tx_len
  // of 10 with rx_len 4 is refused.
  if (len == 0 || tx == nullptr || rx == nullptr || rx_len < len) {
    HTRACE_ERR("spi_transfer: bad buffers tx %u rx %u", unsigned(tx_len), unsigned(rx_len));
    return -23;
  }
  spi_ioc_transfer msg[2];
  const unsigned n = spi_fill_message(msg, tx, rx, len, speed_hz, cs_delay_us);
  // Set once before sending, so that retries repeat the same bytes.
  tx[len - 1] = 0x00;
  int err = 0;
  const bool sent = spi_send_message(fd, msg, n, &err);
  tx[len - 1] = 0xFF;
  int32_t ret = 0;
  if (!sent) {
    HTRACE_ERR("spi_transfer: ioctl error %d", err);
    ret = spi_errno_code(err);
  }
  HTRACE_MSG(HTRACE_SPI, 4, "<spi_transfer %d", int(ret));
  return ret;
}

int32_t spi_wakeup_frame(int32_t fd, bool normal) {
  HTRACE_MSG(HTRACE_SPI, 4, ">spi_wakeup_frame normal: %d", int(normal));
  uint32_t mode = s_open_mode;
  // The idle bit lies above bit 15, hence the 32-bit request. That request replaces the whole
  // mode, so the opening's bits go along: 0x40 becomes 0x20040 when waking.
  if (!normal) mode |= ZB_SPI_MOSI_IDLE_LOW;
  int32_t ret = 0;
  if (ioctl(fd, SPI_IOC_WR_MODE32, &mode) == -1) {
    const int err = errno;
    HTRACE_ERR("spi_wakeup_frame: ioctl error %s", strerror(err));
    ret = spi_errno_code(err);
  }
  HTRACE_MSG(HTRACE_SPI, 4, "<spi_wakeup_frame %d", int(ret));
  return ret;
}
