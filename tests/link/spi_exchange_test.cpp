// The SPI exchange against the recording spidev double: a radio that
// answers later than the 16 bytes of room, a request that fails, and the
// entry and exit traces of the link's operations.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cerrno>
#include <string>
#include <vector>

#include "app/rcpd_app.h"
#include "framing/rcpd.h"
#include "kiv_trace.h"
#include "link/rcpd_spi_link.h"
#include "link_support.h"

namespace {

bytes frame_of(size_t n) {
  bytes f(n, 0x33);
  f[0] = 0x81;
  f[1] = 0x02;
  return f;
}

class spi_exchange : public testing::Test {
 protected:
  void SetUp() override {
    spi_double_reset();
    unsetenv("DUMP_SPI");
    unsetenv("DUMP_SPINEL");
    g_rcpd_config.is_spi = 1;
    g_rcpd_config.spi_speed_hz = 8000000;
    g_rcpd_config.spi_cs_delay_us = 20;
    g_rcpd_config.pcap_enabled = 0;
    kiv_out = 0;
    spi_ctx_init(7);
    g_spi_double.replies.push_back(spi_frame(0x02, 48, 0));
    ASSERT_EQ(spi_transaction(false), 0);  // out of the host reset
  }
  void TearDown() override { g_spi_double.transfer_result = 0; }

  static int32_t exchange(const bytes &reply) {
    g_spi_double.replies.push_back(reply);
    return spi_transaction(false);
  }

  static void queue(const bytes &frame) {
    const bytes enc = hdlc_encode(frame);
    ASSERT_EQ(rcpd_spi_write_cb(nullptr, enc.data(), uint16_t(enc.size())), int32_t(enc.size()));
    ASSERT_EQ(g_spi.tx_pending, 1);
  }
};

// A payload that a late reply left partly outside the exchange: the next
// exchanges are lengthened by the lateness beyond 16 bytes and take it.
// A reply late within the 16 bytes, or whose payload still fitted, changes
// nothing.
TEST_F(spi_exchange, late_reply_lengthens_the_exchanges) {
  struct row {
    const char *name;
    size_t late;
    uint16_t data;
    uint32_t second_len;  // of the exchange after the first
    bool first_takes;
  };
  const row rows[] = {
      {"16 late: the room suffices", 16, 48, 69, true},
      {"20 late, payload fits the rest", 20, 44, 69, true},
      {"20 late, payload of the body", 20, 48, 73, false},
      {"40 late", 40, 48, 93, false},
      {"40 late, payload longer than the body", 40, 300, 345, false},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.name);
    SetUp();
    const bytes payload = frame_of(r.data);
    const bytes reply = late(r.late, spi_frame(0x02, 48, r.data, payload));
    EXPECT_EQ(exchange(reply), 0);
    EXPECT_EQ(g_spi_double.xfers.back().len, 69u);
    if (r.first_takes) {
      EXPECT_EQ(g_spi.rx_payload_size, r.data);
      g_spi.rx_payload_size = 0;
      EXPECT_EQ(exchange(spi_frame(0x02, 48, 0)), 0);
      EXPECT_EQ(g_spi_double.xfers.back().len, r.second_len);
      continue;
    }
    EXPECT_EQ(g_spi.rx_payload_size, 0);
    EXPECT_EQ(g_spi.slave_data_size, r.data);
    EXPECT_EQ(exchange(reply), 0);
    EXPECT_EQ(g_spi_double.xfers.back().len, r.second_len);
    ASSERT_EQ(g_spi.rx_payload_size, r.data);
    EXPECT_EQ(bytes(g_spi.rx_frame + 5, g_spi.rx_frame + 5 + r.data), payload);
  }
}

// A reply that starts later than a whole exchange: each exchange that
// clocked nothing but 0xFF is refused and makes the next one twice as long,
// until the reply is found. From then on the exchanges keep room for its
// lateness, and the next one takes the payload. A reply that never comes
// widens the search up to the buffers, and it starts over.
TEST_F(spi_exchange, reply_later_than_the_exchange_is_searched_for) {
  const bytes payload = frame_of(48);
  const bytes reply = late(250, spi_frame(0x02, 48, 48, payload));
  const uint32_t searched[] = {69, 138, 276};
  for (uint32_t len : searched) {
    SCOPED_TRACE(len);
    EXPECT_EQ(exchange(reply), len < 276 ? -4 : 0);
    EXPECT_EQ(g_spi_double.xfers.back().len, len);
  }
  EXPECT_EQ(g_spi.extra_bytes, 250);
  EXPECT_EQ(g_spi.rx_payload_size, 0);  // the payload ran past the 276 bytes
  EXPECT_EQ(exchange(reply), 0);
  EXPECT_EQ(g_spi_double.xfers.back().len, 48u + 5 + 250);
  ASSERT_EQ(g_spi.rx_payload_size, 48);
  EXPECT_EQ(bytes(g_spi.rx_frame + 5, g_spi.rx_frame + 5 + 48), payload);

  SetUp();
  std::vector<uint32_t> lens;
  for (int i = 0; i < 8; ++i) {
    EXPECT_EQ(exchange({}), -4);
    lens.push_back(g_spi_double.xfers.back().len);
  }
  EXPECT_EQ(lens, (std::vector<uint32_t>{69, 138, 276, 552, 1104, 2208, SPI_BUF_SIZE, 69}));
}

// However late the radio was, an exchange never outgrows the buffers.
TEST_F(spi_exchange, lengthened_exchange_stays_within_the_buffers) {
  EXPECT_EQ(exchange(late(40, spi_frame(0x02, 48, 48, frame_of(48)))), 0);
  EXPECT_EQ(exchange(late(40, spi_frame(0x02, 48, 48, frame_of(48)))), 0);
  g_spi.rx_payload_size = 0;
  queue(frame_of(SPI_BUF_SIZE - SPI_EXTRA_BYTES));  // 4075: fills 4096 on its own
  EXPECT_EQ(exchange(spi_frame(0x02, 2048, 0)), 0);
  EXPECT_EQ(g_spi_double.xfers.back().len, SPI_BUF_SIZE);
  EXPECT_EQ(g_spi.tx_buf[SPI_BUF_SIZE - 1], 0xFF);
}

// A request that still fails with a transient error after the retries of
// the spidev module is refused like a busy reply (back off); any other
// failure is returned.
// Either way nothing of the reply is used and the frame stays pending.
TEST_F(spi_exchange, failed_request) {
  struct row {
    const char *name;
    int err;
    int32_t result;
    uint32_t refused;
  };
  const row rows[] = {
      {"interrupted", EINTR, -4, 1},
      {"to be repeated", EAGAIN, -4, 1},
      {"timed out", ETIMEDOUT, -4, 1},
      {"input/output error", EIO, -256 - EIO, 0},
      {"device gone", ENODEV, -256 - ENODEV, 0},
  };
  queue(frame_of(20));
  for (const row &r : rows) {
    SCOPED_TRACE(r.name);
    g_spi.tx_refused_count = 0;
    g_spi_double.transfer_result = -256 - r.err;
    EXPECT_EQ(exchange(spi_frame(0x02, 48, 4, {0x80, 0x06, 0x01, 0x02})), r.result);
    EXPECT_EQ(g_spi.tx_pending, 1);
    EXPECT_EQ(g_spi.tx_refused_count, r.refused);
    EXPECT_EQ(g_spi.rx_payload_size, 0);
  }
  g_spi_double.transfer_result = 0;
  EXPECT_EQ(exchange(spi_frame(0x02, 48, 0)), 0);
  EXPECT_EQ(g_spi.tx_pending, 0);
}

// Each operation traces its entry and its result under the APP mask at a
// per-event level.
TEST_F(spi_exchange, operations_trace_entry_and_result) {
  trace_log log;
  const bytes enc = hdlc_encode(frame_of(20));
  ASSERT_EQ(rcpd_spi_write_cb(nullptr, enc.data(), 10), 10);
  ASSERT_EQ(rcpd_spi_write_cb(nullptr, enc.data() + 10, uint16_t(enc.size() - 10)),
            int32_t(enc.size() - 10));
  ASSERT_EQ(spi_transaction(true), -4);  // answered by nothing but 0xFF
  EXPECT_EQ(exchange(spi_frame(0x02, 48, 4, {0x80, 0x06, 0x01, 0x02})), 0);
  rcpd_dev_iface dev;
  rcpd_iface_init(&dev, nullptr);
  ASSERT_EQ(rcpd_spi_read(&dev.io), 0);
  const std::vector<std::string> lines = {
      "[APP4] >rcpd_spi_write_cb len: 10",
      "[APP4] <rcpd_spi_write_cb 10",
      "[APP4] <rcpd_spi_write_cb " + std::to_string(enc.size() - 10),
      "[APP3] >spi_transaction from_isr: 1",
      "[APP3] <spi_transaction -4",
      "[APP3] >spi_transaction from_isr: 0",
      "[APP3] <spi_transaction 0",
      "[APP4] >rcpd_spi_read rx_payload_size: 4",
      "[APP4] <rcpd_spi_read 0",
  };
  for (const std::string &line : lines) {
    EXPECT_TRUE(log.has(line)) << line;
  }
}

}  // namespace
