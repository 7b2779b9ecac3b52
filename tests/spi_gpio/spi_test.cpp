// spidev opening, exchanges and the MOSI idle level, on an emulated node.
#include <fcntl.h>
#include <linux/spi/spidev.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "osif/zb_osif_spi.h"
#include "tests/spi_gpio/devemu_fixture.h"

namespace {

using spi_test = devemu_test;

// One way to open the node and the mode value the peer must then receive. With chip select on a
// GPIO, SPI_NO_CS (0x40) is added to the mode, so mode 1 is written as 0x41.
struct open_case {
  const char *name;
  uint8_t mode;
  bool cs_on_gpio;
  uint32_t mode_written;
};

const open_case OPEN_CASES[] = {
    {"mode0_controller_cs", 0, false, 0x00},
    {"mode3_controller_cs", 3, false, 0x03},
    {"mode1_gpio_cs", 1, true, 0x41},
};

// Opening writes mode, word size and speed in that order; the idle-level
// switch keeps the opening's mode bits and toggles only SPI_MOSI_IDLE_LOW.
TEST_F(spi_test, OpenWritesSettingsAndIdleLevelKeepsMode) {
  for (const open_case &c : OPEN_CASES) {
    SCOPED_TRACE(c.name);
    // The peer's list keeps growing across the cases, so each case checks only the five entries
    // added after this count: three from opening and one from each idle-level switch.
    const size_t before = spi_writes().size();
    const int32_t fd =
        spi_open_device(dev_path("spidev0.0").c_str(), c.mode, 2000000, c.cs_on_gpio);
    ASSERT_GE(fd, 0);
    EXPECT_TRUE(fcntl(fd, F_GETFD) & FD_CLOEXEC);
    EXPECT_EQ(spi_wakeup_frame(fd, false), 0);
    EXPECT_EQ(spi_wakeup_frame(fd, true), 0);
    const std::vector<devemu_spi_write> w = spi_writes();
    ASSERT_EQ(w.size(), before + 5);
    // The idle-level switches go through the 32-bit mode request because SPI_MOSI_IDLE_LOW is
    // 0x20000, which does not fit the 8-bit one. For the 0x41 case the two writes are 0x20041 and
    // then 0x41 again.
    const uint32_t fields[] = {DEVEMU_SPI_MODE, DEVEMU_SPI_BITS, DEVEMU_SPI_SPEED,
                               DEVEMU_SPI_MODE32, DEVEMU_SPI_MODE32};
    const uint32_t values[] = {c.mode_written, 8, 2000000, c.mode_written | 0x20000,
                               c.mode_written};
    for (size_t i = 0; i < 5; ++i) {
      EXPECT_EQ(w[before + i].field, fields[i]) << i;
      EXPECT_EQ(w[before + i].value, values[i]) << i;
      EXPECT_EQ(w[before + i].status, 0) << i;
    }
    close(fd);
  }
}

// A refusal set up on the peer before opening, and the errno it must produce. The lambdas capture
// nothing, which lets them convert to the plain function pointer.
struct refusal_case {
  const char *name;
  void (*refuse)(devemu_peer *, const char *node);
  int err;
};

// The test opens with chip select on a GPIO, so mode 0 is written as 0x40 and falls outside the
// mask 0x03. The speed limit of 500000 lies below the 1000000 asked for.
const refusal_case REFUSALS[] = {
    {"node_missing", [](devemu_peer *p, const char *n) { devemu_peer_refuse_open(p, n, ENOENT); },
     ENOENT},
    {"mode_refused", [](devemu_peer *p, const char *) { devemu_peer_set_mode_mask(p, 0x03); },
     EINVAL},
    {"speed_refused", [](devemu_peer *p, const char *) { devemu_peer_set_max_speed(p, 500000); },
     EINVAL},
};

// Every failure of the opening returns -256 - errno and leaves nothing open.
TEST_F(spi_test, RefusedOpenClosesDescriptor) {
  for (const refusal_case &c : REFUSALS) {
    SCOPED_TRACE(c.name);
    // Each case gets a node name of its own, so the refused open of one node does not carry over
    // to the next case.
    const std::string node = dev_path(std::string("spidev1.") + c.name);
    c.refuse(peer_, node.c_str());
    EXPECT_EQ(spi_open_device(node.c_str(), 0, 1000000, true), -256 - c.err);
    EXPECT_EQ(open_count(DEVEMU_KIND_SPI), 0u);
    // The limits apply to the peer, not to one node, so they are reset here. A mask left at 0x03
    // would make the speed case fail at the mode write, with the same EINVAL, and never reach the
    // speed.
    devemu_peer_set_mode_mask(peer_, 0x3FFFF);
    devemu_peer_set_max_speed(peer_, 0);
  }
}

// The mask 0xFFFF covers bits 0 to 15, while the idle-low flag is bit 17, so asking for low fails.
// Going back to high writes plain mode 0, which the mask still allows.
TEST_F(spi_test, RefusedIdleLevelReturnsErrno) {
  const int32_t fd = spi_open_device(dev_path("spidev0.0").c_str(), 0, 1000000, false);
  ASSERT_GE(fd, 0);
  devemu_peer_set_mode_mask(peer_, 0xFFFF);  // a controller that cannot hold MOSI low
  EXPECT_EQ(spi_wakeup_frame(fd, false), -256 - EINVAL);
  EXPECT_EQ(spi_wakeup_frame(fd, true), 0);
  close(fd);
}

struct xfer_case {
  const char *name;
  uint32_t tx_len;
  uint32_t rx_len;
  uint16_t delay_us;
};

const xfer_case XFER_CASES[] = {
    {"no_delay", 69, 69, 0},
    {"cs_delay_20", 69, 69, 20},
    {"tx_len_0_uses_rx_len", 0, 48, 0},
};

// The message has the data record alone, or a zero-length delay record
// ahead of it; the last byte goes out as 0x00 and is 0xFF again afterwards.
TEST_F(spi_test, ExchangeRecordsAndLastByte) {
  const int32_t fd = spi_open_device(dev_path("spidev0.0").c_str(), 0, 1000000, false);
  ASSERT_GE(fd, 0);
  answer({0x12, 0x34}, 0);
  for (const xfer_case &c : XFER_CASES) {
    SCOPED_TRACE(c.name);
    // Mirrors the length rule under test: a transmit length of 0 takes the receive length, so the
    // third case exchanges 48 bytes.
    const uint32_t len = c.tx_len != 0 ? c.tx_len : c.rx_len;
    std::vector<uint8_t> tx(len, 0xFF), rx(len, 0);
    tx[0] = 0x82;
    const size_t before = xfers().size();
    ASSERT_EQ(spi_transfer(fd, tx.data(), c.tx_len, rx.data(), c.rx_len, 3000000, c.delay_us), 0);
    EXPECT_EQ(tx[len - 1], 0xFF);
    EXPECT_EQ(rx[0], 0x12);
    // The two answer bytes alternate from index 0. With 69 bytes the last index is 68, even,
    // giving 0x12; with 48 it is 47, odd, giving 0x34.
    EXPECT_EQ(rx[len - 1], (len - 1) % 2 ? 0x34 : 0x12);

    const std::vector<seen_xfer> x = xfers();
    ASSERT_EQ(x.size(), before + 1);
    const seen_xfer &s = x.back();
    ASSERT_EQ(s.recs.size(), c.delay_us != 0 ? 2u : 1u);
    if (c.delay_us != 0) {
      const devemu_spi_rec &d = s.recs[0].asked;
      EXPECT_EQ(d.len, 0u);
      EXPECT_EQ(d.delay_usecs, c.delay_us);
      EXPECT_EQ(d.speed_hz, 3000000u);
      EXPECT_EQ(d.bits_per_word, 8);
      EXPECT_FALSE(d.has_tx || d.has_rx);
    }
    // The data record comes last with or without a delay record, so back() finds it in both
    // shapes.
    const devemu_spi_rec &data = s.recs.back().asked;
    EXPECT_EQ(data.len, len);
    EXPECT_EQ(data.speed_hz, 3000000u);
    EXPECT_EQ(data.bits_per_word, 8);
    EXPECT_EQ(data.delay_usecs, 0);
    EXPECT_EQ(data.cs_change, 0);
    EXPECT_TRUE(data.has_tx && data.has_rx);
    ASSERT_EQ(s.tx.size(), len);
    EXPECT_EQ(s.tx[0], 0x82);
    // The peer copied the bytes during the exchange, so it holds the 0x00 that was sent, while the
    // caller's buffer already reads 0xFF again.
    EXPECT_EQ(s.tx[len - 1], 0x00);
  }
  close(fd);
}

// Covers two failures: one reported by the peer and one caused by the message size. The caller's
// last byte must be 0xFF again after either, or a reused buffer would go out changed.
TEST_F(spi_test, FailedExchangeRestoresLastByte) {
  const int32_t fd = spi_open_device(dev_path("spidev0.0").c_str(), 0, 1000000, false);
  ASSERT_GE(fd, 0);
  std::vector<uint8_t> tx(69, 0xFF), rx(69, 0);
  answer({0xFF}, EIO);
  EXPECT_EQ(spi_transfer(fd, tx.data(), 69, rx.data(), 69, 1000000, 20), -256 - EIO);
  EXPECT_EQ(tx[68], 0xFF);

  // Clears the EIO, so that the next failure can only come from the length.
  answer({0xFF}, 0);
  std::vector<uint8_t> big_tx(5000, 0xFF), big_rx(5000, 0);  // beyond spidev's buffer
  EXPECT_EQ(spi_transfer(fd, big_tx.data(), 5000, big_rx.data(), 5000, 1000000, 0),
            -256 - EMSGSIZE);
  EXPECT_EQ(big_tx[4999], 0xFF);
  close(fd);
}

// Buffers that cannot hold the exchange are refused before anything is
// written to them.
TEST_F(spi_test, UnusableBuffersAreRefused) {
  const int32_t fd = spi_open_device(dev_path("spidev0.0").c_str(), 0, 1000000, false);
  ASSERT_GE(fd, 0);
  std::vector<uint8_t> tx(69, 0xFF), rx(69, 0);
  // Zero is refused here because both lengths are 0; a transmit length of 0 alone is valid. The
  // next two calls offer 48 receive bytes for 69 sent, and no receive buffer at all.
  EXPECT_EQ(spi_transfer(fd, tx.data(), 0, rx.data(), 0, 1000000, 0), -23);
  EXPECT_EQ(spi_transfer(fd, tx.data(), 69, rx.data(), 48, 1000000, 0), -23);
  EXPECT_EQ(spi_transfer(fd, tx.data(), 69, nullptr, 69, 1000000, 0), -23);
  EXPECT_EQ(tx[68], 0xFF);
  // An empty list shows that the refusals came before any message request, not from the peer.
  EXPECT_TRUE(xfers().empty());
  close(fd);
}

}  // namespace
