// The SPI exchange fed arbitrary receive blocks. A local spi_transfer fills
// the whole 4096-byte receive buffer from the input (bytes past the
// exchange too, where a read beyond the clocked bytes would pick them up),
// with a pending stack frame of arbitrary size, an arbitrary earlier
// announcement and an arbitrary record of late replies. After every
// exchange the accepted payload lies inside the clocked bytes, the next
// exchange fits the buffers, and the payload reaches the receive ring
// intact or is dropped only when no ring could hold it.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "app/rcpd_app.h"
#include "framing/rcpd.h"
#include "framing/rcpd_hdlc.h"
#include "framing/zb_hdlc.h"
#include "fuzz_input.h"
#include "kiv_trace.h"
#include "link/rcpd_dump.h"
#include "link/rcpd_spi_link.h"
#include "osif/zb_osif_spi.h"
#include "osif/zb_random.h"

namespace {

constexpr int32_t FAKE_FD = 3;
constexpr uint32_t FRAME_MAX = SPI_BUF_SIZE - SPI_EXTRA_BYTES;  // 4075

using fuzz::check;
using fuzz::input;

// What the next exchanges clock in, and what the last one clocked.
struct wire {
  const uint8_t *block;
  size_t block_len;
  uint32_t rotate;
  uint32_t clocked;
};
wire g_wire;

bool all_ff(const uint8_t *p, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    if (p[i] != 0xFF) return false;
  }
  return true;
}

// HDLC-lite framing of a stack frame, as a stack writes it.
size_t encode(const uint8_t *frame, size_t len, uint8_t *out) {
  size_t at = 0;
  auto put = [&](uint8_t b) {
    if (hdlc_needs_escape(b)) {
      out[at++] = HDLC_ESC;
      out[at++] = b ^ HDLC_ESC_XOR;
    } else {
      out[at++] = b;
    }
  };
  const uint16_t fcs = uint16_t(~fcs16_calc(frame, HDLC_FCS_INIT, uint32_t(len)));
  out[at++] = HDLC_FLAG;
  for (size_t i = 0; i < len; ++i) put(frame[i]);
  put(uint8_t(fcs));
  put(uint8_t(fcs >> 8));
  out[at++] = HDLC_FLAG;
  return at;
}

// Hands a frame of len bytes to the write callback in ring-sized pieces.
void queue_frame(const uint8_t *frame, size_t len) {
  static uint8_t enc[2 * SPI_BUF_SIZE + 8];
  const size_t n = encode(frame, len, enc);
  size_t at = 0;
  while (at < n && !g_spi.tx_pending) {
    const size_t piece = n - at < RCPD_RB_SIZE ? n - at : RCPD_RB_SIZE;
    const int32_t r = rcpd_spi_write_cb(nullptr, enc + at, uint16_t(piece));
    check(r > 0 && size_t(r) <= piece);
    at += size_t(r);
  }
  check(at == n);
  check(g_spi.tx_pending == (len <= FRAME_MAX));
  if (g_spi.tx_pending) {
    check(g_spi.tx_payload_size == len);
    check(memcmp(g_spi.tx_buf + SPI_HDR_SIZE, frame, len) == 0);
  }
}

// Moves the accepted payload to a receive ring and reads it back.
void read_payload(void) {
  static rcpd_dev_iface dev;
  static uint8_t copy[SPI_BUF_SIZE];
  static uint8_t decoded[RCPD_RB_SIZE];
  const uint16_t len = g_spi.rx_payload_size;
  memcpy(copy, g_spi.rx_frame + SPI_HDR_SIZE, len);
  const uint16_t fcs = uint16_t(~fcs16_calc(copy, HDLC_FCS_INIT, len));
  const uint32_t hdlc_len = spnl_hdlc_encoded_len(copy, len, fcs);
  rcpd_iface_init(&dev, nullptr);
  // A ring with little room first: the payload waits untouched, unless no
  // ring could ever hold it.
  while (rcpd_rb_free(&dev.rx) > 3) rcpd_rb_put(&dev.rx, 0x55);
  if (rcpd_spi_read(&dev.io) == 0) {
    check(g_spi.rx_payload_size == 0 && hdlc_len > RCPD_RB_SIZE);
    check(dev.rx.used == RCPD_RB_SIZE - 3);
    return;
  }
  check(g_spi.rx_payload_size == len && memcmp(g_spi.rx_frame + SPI_HDR_SIZE, copy, len) == 0);
  rcpd_rb_init(&dev.rx);
  check(rcpd_spi_read(&dev.io) == 0 && g_spi.rx_payload_size == 0);
  check(dev.rx.used == hdlc_len);
  spnl_hdlc_rx rx{};
  spnl_hdlc_rx_init(&rx, decoded, sizeof(decoded));
  for (uint32_t k = 0; k < dev.rx.used && !rx.ready; ++k) {
    spnl_hdlc_rx_byte(&rx, rcpd_rb_at(&dev.rx, k));
  }
  check(rx.ready && rx.len == len && memcmp(decoded, copy, len) == 0);
}

void check_after_exchange(int32_t r) {
  check(r == 0 || r == -4);
  const uint32_t clocked = g_wire.clocked;
  const uint32_t body = clocked - SPI_EXTRA_BYTES;
  const uint8_t *end = g_spi.rx_buf + clocked;
  check(g_spi.rx_frame >= g_spi.rx_buf && g_spi.rx_frame + SPI_HDR_SIZE <= end);
  check(g_spi.rx_payload_size <= body && g_spi.rx_payload_size <= 2048);
  check(g_spi.rx_frame + SPI_HDR_SIZE + g_spi.rx_payload_size <= end);
  // The next exchange still fits the buffers.
  check(g_spi.slave_data_size + SPI_EXTRA_BYTES <= SPI_BUF_SIZE);
  if (r == -4) check(g_spi.rx_payload_size == 0 && g_spi.io_timeout_us == 0);
  // tx_buf goes out only while a frame is pending; it then ends in 0xFF.
  if (g_spi.tx_pending) {
    const uint32_t sent = g_spi.tx_payload_size;
    check(all_ff(g_spi.tx_buf + SPI_HDR_SIZE + sent, SPI_BUF_SIZE - SPI_HDR_SIZE - sent));
  }
  check(all_ff(g_spi.idle_buf + SPI_HDR_SIZE, SPI_BUF_SIZE - SPI_HDR_SIZE));
}

// The Spinel dumps decode arbitrary payloads; the SPI block dumps are left
// out, they only cost time.
void set_dumps(bool on) {
  if (on) {
    setenv("DUMP_SPINEL", "7", 1);
  } else {
    unsetenv("DUMP_SPINEL");
  }
}

}  // namespace

// The spidev module of the daemon is replaced by these three.
int32_t spi_open_device(const char *, uint8_t, uint32_t, bool) {
  return -(256 + 19);
}

int32_t spi_wakeup_frame(int32_t fd, bool) {
  check(fd == FAKE_FD);
  return 0;
}

int32_t spi_transfer(int32_t fd, uint8_t *tx, uint32_t tx_len, uint8_t *rx, uint32_t rx_len,
                     uint32_t, uint16_t) {
  check(fd == FAKE_FD && (tx == g_spi.tx_buf || tx == g_spi.idle_buf) && rx == g_spi.rx_buf);
  check(tx_len >= SPI_EXTRA_BYTES + SPI_MIN_BODY_SIZE && tx_len <= rx_len &&
        rx_len <= SPI_BUF_SIZE);
  if (g_wire.block_len == 0) memset(rx, 0xFF, rx_len);
  for (uint32_t i = 0; g_wire.block_len != 0 && i < rx_len;) {
    const size_t from = (i + g_wire.rotate) % g_wire.block_len;
    const size_t n = std::min<size_t>(g_wire.block_len - from, rx_len - i);
    memcpy(rx + i, g_wire.block + from, n);
    i += uint32_t(n);
  }
  g_wire.clocked = tx_len;
  return 0;
}

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  // The dumps print on standard output.
  if (freopen("/dev/null", "w", stdout) == nullptr) abort();
  g_rcpd_config.is_spi = 1;
  g_rcpd_config.spi_speed_hz = 8000000;
  g_rcpd_config.spi_cs_delay_us = 20;
  g_rcpd_config.pcap_enabled = 0;
  prng_set_state(1);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  input in{data, size};
  const uint8_t mode = in.take();
  const uint32_t pending = in.take16() % (SPI_PAYLOAD_MAX + 1);
  const uint32_t announced = in.take16() % (FRAME_MAX + 1);
  const uint32_t extra = in.take16() % (SPI_BUF_SIZE - SPI_HDR_SIZE + 1);
  const uint32_t exchanges = (mode >> 4) % 4 + 1;

  spi_ctx_init(FAKE_FD);
  g_spi.host_reset = mode & 0x1;
  g_spi.slow_clock = (mode >> 1) & 0x1;
  g_spi.slave_data_size = uint16_t(announced);
  g_spi.extra_bytes = uint16_t(extra);
  const bool dumps = (mode & 0x84) == 0x84;
  set_dumps(dumps);
  kiv_out = dumps ? 1 : 0;
  g_wire = {in.p, in.n, 0, 0};

  static uint8_t frame[SPI_PAYLOAD_MAX];
  if (pending != 0) {
    for (uint32_t i = 0; i < pending; ++i) frame[i] = in.n ? in.p[i % in.n] : uint8_t(i);
    queue_frame(frame, pending);
  }
  for (uint32_t k = 0; k < exchanges; ++k) {
    g_wire.rotate = k * 1031;
    g_spi.io_timeout_us = 0;  // no gap to sleep through
    check_after_exchange(spi_transaction(k & 1));
    if (g_spi.rx_payload_size != 0) read_payload();
  }
  if (mode & 0x8) dump_stored_frames();
  return 0;
}
