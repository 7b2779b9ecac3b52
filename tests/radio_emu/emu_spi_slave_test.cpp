// The radio's side of an SPI exchange, one exchange at a time: what it
// answers under each fault, and whether a frame moved either way. The
// rule under test is that a frame moves exactly when the host, reading the
// same bytes, takes the exchange as valid and the lengths cover the frame.
#include <gtest/gtest.h>

#include <cerrno>
#include <functional>
#include <string>
#include <vector>

#include "emu_radio.h"
#include "emu_spi.h"

namespace {

using bytes = std::vector<uint8_t>;

const bytes kHostFrame = {0x80, 0x03, 0x80, 0x7A, 0x00, 0x11, 0x22, 0x33};  // 8 bytes
const bytes kRadioFrame = {0xA0, 0x06, 0x72, 1, 2, 3, 4, 5, 6, 7};          // 10 bytes

// What a host clocks out: header, payload, 0xFF up to body + 21 bytes.
bytes host_bytes(uint8_t flag, uint16_t accept, const bytes &payload, size_t body) {
  bytes b(body + 21, 0xFF);
  emu_spi_header h{flag, accept, static_cast<uint16_t>(payload.size())};
  emu_spi_header_write(b.data(), h);
  std::copy(payload.begin(), payload.end(), b.begin() + 5);
  return b;
}

struct fixture {
  emu_radio radio;
  emu_spi_slave slave;
  bytes miso;

  fixture() { emu_radio_send(radio, kRadioFrame); }

  void exchange(const bytes &mosi) {
    emu_spi_prepare(slave, radio, mosi.size(), emu_spi_wire{}, miso);
    emu_spi_complete(slave, radio, mosi.data(), mosi.size(), miso);
  }
  void exchange_default() { exchange(host_bytes(0x02, 48, kHostFrame, 48)); }
  bool host_frame_taken() const {
    return radio.log.size() == 1 && radio.log[0].frame == kHostFrame;
  }
  bool radio_frame_given() const { return slave.stats.frames_sent == 1; }
  bytes reply_at(size_t at) const { return bytes(miso.begin() + at, miso.begin() + at + 5); }
};

struct fault_case {
  const char *name;
  std::function<void(emu_spi_faults &)> inject;
  size_t reply_at;
  bytes header;  // the five bytes at reply_at
  bool host_taken;
  bool radio_given;
};

void PrintTo(const fault_case &c, std::ostream *os) {
  *os << c.name;
}

class EmuSpiFault : public testing::TestWithParam<fault_case> {};

TEST_P(EmuSpiFault, OneExchange) {
  const fault_case &c = GetParam();
  fixture f;
  c.inject(f.slave.faults);
  f.exchange_default();
  EXPECT_EQ(f.reply_at(c.reply_at), c.header);
  for (size_t i = 0; i < c.reply_at; i++) EXPECT_EQ(f.miso[i], 0xFF) << "byte " << i;
  EXPECT_EQ(f.host_frame_taken(), c.host_taken);
  EXPECT_EQ(f.radio_frame_given(), c.radio_given);
  // Every fault lasts the one exchange it was injected for.
  fixture after;
  after.slave.faults = f.slave.faults;
  after.exchange_default();
  EXPECT_TRUE(after.host_frame_taken());
  EXPECT_TRUE(after.radio_frame_given());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, EmuSpiFault,
    testing::Values(
        fault_case{"None", [](emu_spi_faults &) {}, 0, {0x02, 0x00, 0x08, 0x0A, 0x00}, true, true},
        fault_case{"Late16",
                   [](emu_spi_faults &x) { x.late_bytes = 16, x.late_left = 1; },
                   16,
                   {0x02, 0x00, 0x08, 0x0A, 0x00},
                   true,
                   true},
        // The host searches every byte it clocks for a late reply...
        fault_case{"Late48IsFound",
                   [](emu_spi_faults &x) { x.late_bytes = 48, x.late_left = 1; },
                   48,
                   {0x02, 0x00, 0x08, 0x0A, 0x00},
                   true,
                   true},
        // ...but one whose header would end past them is not there.
        fault_case{"Late65BeyondTheExchange",
                   [](emu_spi_faults &x) { x.late_bytes = 65, x.late_left = 1; },
                   64,
                   {0xFF, 0xFF, 0xFF, 0xFF, 0xFF},
                   false,
                   false},
        fault_case{"Busy",
                   [](emu_spi_faults &x) { x.busy_left = 1; },
                   0,
                   {0x02, 0x00, 0x00, 0x00, 0x00},
                   false,
                   false},
        fault_case{"BrokenStart",
                   [](emu_spi_faults &x) { x.broken_kind = EMU_BROKEN_START, x.broken_left = 1; },
                   0,
                   {0x02, 0x02, 0x00, 0x00, 0x00},
                   false,
                   false},
        fault_case{"BrokenPattern",
                   [](emu_spi_faults &x) { x.broken_kind = EMU_BROKEN_PATTERN, x.broken_left = 1; },
                   0,
                   {0x01, 0x00, 0x08, 0x0A, 0x00},
                   false,
                   false},
        fault_case{"BrokenAccept",
                   [](emu_spi_faults &x) { x.broken_kind = EMU_BROKEN_ACCEPT, x.broken_left = 1; },
                   0,
                   {0x02, 0x01, 0x08, 0x0A, 0x00},
                   false,
                   false},
        fault_case{"BrokenData",
                   [](emu_spi_faults &x) { x.broken_kind = EMU_BROKEN_DATA, x.broken_left = 1; },
                   0,
                   {0x02, 0x00, 0x08, 0x01, 0x08},
                   false,
                   false},
        fault_case{"BrokenZero",
                   [](emu_spi_faults &x) { x.broken_kind = EMU_BROKEN_ZERO, x.broken_left = 1; },
                   0,
                   {0x00, 0x00, 0x00, 0x00, 0x00},
                   false,
                   false},
        fault_case{"BrokenIdle",
                   [](emu_spi_faults &x) { x.broken_kind = EMU_BROKEN_IDLE, x.broken_left = 1; },
                   0,
                   {0xFF, 0xFF, 0xFF, 0xFF, 0xFF},
                   false,
                   false},
        fault_case{"AcceptBelowHostFrame",
                   [](emu_spi_faults &x) { x.accept_len = 7, x.accept_left = 1; },
                   0,
                   {0x02, 0x07, 0x00, 0x0A, 0x00},
                   false,
                   true},
        fault_case{"AcceptEqualToHostFrame",
                   [](emu_spi_faults &x) { x.accept_len = 8, x.accept_left = 1; },
                   0,
                   {0x02, 0x08, 0x00, 0x0A, 0x00},
                   true,
                   true},
        // Accept length 2 reads 02 02 at the start: the host calls it broken.
        fault_case{"AcceptTwoLooksBroken",
                   [](emu_spi_faults &x) { x.accept_len = 2, x.accept_left = 1; },
                   0,
                   {0x02, 0x02, 0x00, 0x0A, 0x00},
                   false,
                   false},
        fault_case{"SlaveReset",
                   [](emu_spi_faults &x) { x.reset_left = 1; },
                   0,
                   {0x82, 0x00, 0x08, 0x0A, 0x00},
                   true,
                   true},
        // 69-byte exchange: 65 announced, nothing sent; the host's frame is taken.
        fault_case{"LongAnnouncement",
                   [](emu_spi_faults &x) { x.long_left = 1; },
                   0,
                   {0x02, 0x00, 0x08, 0x41, 0x00},
                   true,
                   false}),
    [](const testing::TestParamInfo<fault_case> &i) { return std::string(i.param.name); });

TEST(EmuSpiSlave, FaultsLastTheirCountAndCombine) {
  fixture f;
  f.slave.faults.busy_left = 2;
  f.slave.faults.late_bytes = 3;
  f.slave.faults.late_left = 3;
  f.exchange_default();
  f.exchange_default();
  EXPECT_TRUE(f.radio.log.empty());
  EXPECT_EQ(f.slave.stats.host_refused, 2u);
  f.exchange_default();  // still late, no longer busy
  EXPECT_EQ(f.reply_at(3), (bytes{0x02, 0x00, 0x08, 0x0A, 0x00}));
  EXPECT_TRUE(f.host_frame_taken());
  EXPECT_EQ(f.slave.stats.faulty_replies, 3u);
}

TEST(EmuSpiSlave, BootReplyCarriesResetBitUntilValidExchange) {
  fixture f;
  f.slave.reset_pending = true;
  f.slave.faults.busy_left = 1;
  f.exchange_default();
  EXPECT_TRUE(f.slave.reset_pending);
  f.exchange_default();
  EXPECT_EQ(f.miso[0], 0x82);
  EXPECT_FALSE(f.slave.reset_pending);
  f.exchange_default();
  EXPECT_EQ(f.miso[0], 0x02);
}

// A frame longer than the exchange is announced but kept; the next exchange,
// made long enough by the host, carries it.
TEST(EmuSpiSlave, LongFrameWaitsForLongerExchange) {
  fixture f;
  f.radio.tx_queue.clear();
  bytes big(300, 0x5A);
  big[0] = 0x90;
  emu_radio_send(f.radio, big);
  f.exchange(host_bytes(0x02, 48, {}, 48));
  EXPECT_EQ(f.reply_at(0), (bytes{0x02, 0x00, 0x08, 0x2C, 0x01}));
  EXPECT_FALSE(f.radio_frame_given());
  f.exchange(host_bytes(0x02, 300, {}, 300));
  EXPECT_EQ(bytes(f.miso.begin() + 5, f.miso.begin() + 305), big);
  EXPECT_TRUE(f.radio_frame_given());
}

TEST(EmuSpiSlave, HostWithWaitingPayloadTakesNothing) {
  fixture f;
  f.exchange(host_bytes(0x02, 0, kHostFrame, 48));
  EXPECT_FALSE(f.radio_frame_given());
  EXPECT_TRUE(f.host_frame_taken());
}

// The host searches every byte it clocks: a reply is found wherever its
// header lies within the exchange, however late, and moves frames as an
// early one does. A radio that stays late (-L) answers late in every
// exchange; a "late" fault wins while it lasts.
TEST(EmuSpiSlave, LateReplyIsFoundWhereverItsHeaderFits) {
  fixture f;
  f.slave.late = 20;
  f.slave.faults.late_bytes = 100;
  f.slave.faults.late_left = 1;
  f.exchange(host_bytes(0x02, 48, kHostFrame, 48 + 70));  // 139 bytes
  EXPECT_EQ(f.reply_at(100), (bytes{0x02, 0x00, 0x08, 0x0A, 0x00}));
  EXPECT_TRUE(f.host_frame_taken());
  EXPECT_TRUE(f.radio_frame_given());
  f.exchange(host_bytes(0x02, 48, {}, 48));
  EXPECT_EQ(f.slave.exchanges.back().reply_at, 20u);

  fixture g;
  g.slave.late = 65;  // its header would end one byte past the 69 clocked
  g.exchange_default();
  EXPECT_FALSE(g.host_frame_taken());
  EXPECT_FALSE(g.radio_frame_given());
}

// Failed message requests count down on their own and move nothing.
TEST(EmuSpiSlave, FailedRequestsCountDown) {
  fixture f;
  f.slave.faults.fail_errno = EINTR;
  f.slave.faults.fail_left = 2;
  EXPECT_EQ(emu_spi_fail_next(f.slave), EINTR);
  EXPECT_EQ(emu_spi_fail_next(f.slave), EINTR);
  EXPECT_EQ(emu_spi_fail_next(f.slave), 0);
  EXPECT_EQ(f.slave.stats.failed, 2u);
  EXPECT_EQ(f.slave.stats.exchanges, 0u);
}

TEST(EmuSpiSlave, DeafExchangeMovesNothing) {
  fixture f;
  bytes mosi = host_bytes(0x02, 48, kHostFrame, 48);
  emu_spi_deaf(f.slave, mosi.data(), mosi.size(), emu_spi_wire{1000000, 20, 0});
  EXPECT_TRUE(f.radio.log.empty());
  EXPECT_FALSE(f.radio_frame_given());
  ASSERT_EQ(f.slave.exchanges.size(), 1u);
  EXPECT_TRUE(f.slave.exchanges[0].deaf);
  EXPECT_EQ(f.slave.exchanges[0].wire.delay_us, 20u);
}

TEST(EmuSpiSlave, HostHeaderRecordedWithFrame) {
  fixture f;
  f.exchange(host_bytes(0x82, 48, kHostFrame, 48));
  ASSERT_EQ(f.radio.log.size(), 1u);
  EXPECT_TRUE(f.radio.log[0].spi);
  EXPECT_EQ(f.radio.log[0].host_header.flag, 0x82);
  EXPECT_EQ(f.radio.log[0].host_header.accept, 48);
  EXPECT_EQ(f.radio.log[0].host_header.data, 8);
}

}  // namespace
