// The SPI exchange against the recording spidev double, for a request that
// fails.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cerrno>

#include "app/rcpd_app.h"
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

// A request still interrupted after the retries of the spidev module is
// refused like a busy reply (back off); any other failure is returned.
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
      {"input/output error", EIO, -256 - EIO, 0},
      {"timed out", ETIMEDOUT, -256 - ETIMEDOUT, 0},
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

}  // namespace
