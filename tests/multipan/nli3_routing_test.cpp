// The intercept inside the process: keep-alive answers in both forms. The
// stacks are device records with their rings; the radio's frames go through
// the real demultiplexer with the daemon's hooks.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "app/rcpd_devices.h"
#include "app/rcpd_stall.h"
#include "app/rcpd_stats.h"
#include "framing/rcpd.h"
#include "framing/rcpd_hdlc.h"
#include "framing/zb_hdlc.h"

namespace {

using bytes = std::vector<uint8_t>;

const rcpd_demux_hooks k_hooks = {rcpd_hdlc_stream_demux_intercept, rcpd_nli_device_get,
                                  rcpd_stall_demux_hook};

// Decoded frames of a ring, in order; the ring is left as it was.
std::vector<bytes> frames_in(const rcpd_rb *rb) {
  std::vector<bytes> out;
  uint8_t buf[RCPD_RB_SIZE];
  spnl_hdlc_rx rx{};
  spnl_hdlc_rx_init(&rx, buf, sizeof(buf));
  for (uint32_t k = 0; k < rb->used; ++k) {
    spnl_hdlc_rx_byte(&rx, rcpd_rb_at(rb, k));
    if (rx.ready) {
      out.emplace_back(buf, buf + rx.len);
      spnl_hdlc_rx_flush(&rx);
    }
  }
  return out;
}

class Nli3Routing : public testing::Test {
 protected:
  // One connected stack per NLI in nlis, a ready UART radio, -k 2.
  void bind(const std::vector<uint8_t> &nlis) {
    rcpd_app_state_reset();
    g_rcpd_config = rcpd_config{};
    g_rcpd_config.missed_keepalive_max = 2;
    rcpd_stats_reset();
    g_app.nli_count = uint32_t(nlis.size());
    for (size_t i = 0; i < nlis.size(); ++i) {
      rcpd_nli_device *d = &g_app.nli[i];
      rcpd_iface_init(&d->iface, &d->dev, nlis[i]);
      snprintf(d->dev.path, sizeof(d->dev.path), "tty%zu", i);
      d->connected = 1;
    }
    rcpd_iface_init(&g_app.radio.iface, &g_app.radio.dev);
    g_app.radio.radio_state = RADIO_READY;
    rcpd_keepalive_link_opened();
  }

  void SetUp() override { bind({1, 2}); }

  rcpd_nli_device &stack(size_t i) { return g_app.nli[i]; }
  std::vector<bytes> got(size_t i) { return frames_in(&stack(i).iface.tx); }

  // The radio sends frames; the demultiplexer routes what it can.
  int32_t from_radio(const std::vector<bytes> &frames) {
    for (const bytes &f : frames) {
      EXPECT_EQ(spnl_hdlc_tx(&g_app.radio.iface.rx, f.data(), uint32_t(f.size())), 0);
    }
    return rcpd_hdlc_stream_demux(&g_app.radio.iface.io, &k_hooks);
  }
};

// ---- Keep-alive answers ----

struct answer_case {
  const char *name;
  bytes frame;
  bool request_out;  // a request was queued and not yet answered
  bool consumed;
};

class KeepaliveAnswer : public Nli3Routing, public testing::WithParamInterface<answer_case> {};

TEST_P(KeepaliveAnswer, ConsumedOrRouted) {
  const answer_case &c = GetParam();
  bind({0, 3});
  if (c.request_out) {
    rcpd_keepalive_step();
    ASSERT_TRUE(rcpd_keepalive_awaited());
  }
  EXPECT_EQ(from_radio({c.frame}), 0);
  EXPECT_EQ(g_app.radio.iface.rx.used, 0u);
  const size_t routed = got(0).size() + got(1).size();
  EXPECT_EQ(routed, c.consumed ? 0u : 1u);
  EXPECT_EQ(g_app.keepalive.supported, c.consumed ? 1 : 0);
  EXPECT_EQ(rcpd_keepalive_awaited(), c.request_out && !c.consumed);
}

INSTANTIATE_TEST_SUITE_P(
    Forms, KeepaliveAnswer,
    testing::Values(answer_case{"echoed_request", {0xB0, 0x81, 0x78}, false, true},
                    answer_case{"echoed_request_any_tid", {0xB5, 0x81, 0x78}, true, true},
                    answer_case{"invalid_interface", {0xB0, 0x06, 0x00, 0x06}, true, true},
                    answer_case{"any_other_status", {0xB0, 0x06, 0x00, 0x01}, true, true},
                    answer_case{"status_without_request", {0xB0, 0x06, 0x00, 0x06}, false, false},
                    answer_case{"status_with_tid_1", {0xB1, 0x06, 0x00, 0x06}, true, false},
                    answer_case{"reset_status_first", {0xB0, 0x06, 0x00, 0x70}, true, false},
                    answer_case{"reset_status_last", {0xB0, 0x06, 0x00, 0x7F}, true, false},
                    answer_case{"status_on_nli_0", {0x80, 0x06, 0x00, 0x06}, true, false},
                    answer_case{"other_property", {0xB0, 0x06, 0x01, 0x06}, true, false}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(Nli3Routing, EachRequestOfAPeriodTakesOneStatus) {
  bind({0, 3});
  rcpd_keepalive_step();
  rcpd_keepalive_clear_time();  // a stack connected: the next request goes at once
  rcpd_keepalive_step();
  const bytes status = {0xB0, 0x06, 0x00, 0x06};
  EXPECT_EQ(from_radio({status, status, status}), 0);
  EXPECT_EQ(got(1), std::vector<bytes>{status});  // the third is no answer
  EXPECT_FALSE(rcpd_keepalive_awaited());
}

}  // namespace
