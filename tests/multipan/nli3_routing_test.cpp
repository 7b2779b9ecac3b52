// The intercept and the NLI 3 routing inside the process: keep-alive
// answers in both forms, copies of broadcast frames for every stack, and
// reset notices for the stack whose RESET the radio answers. The stacks are
// device records with their rings; the radio's frames go through the real
// demultiplexer with the daemon's hooks.
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <tuple>
#include <vector>

#include "app/rcpd_broadcast.h"
#include "app/rcpd_devices.h"
#include "app/rcpd_spinel.h"
#include "app/rcpd_stall.h"
#include "app/rcpd_stats.h"
#include "framing/rcpd.h"
#include "framing/rcpd_hdlc.h"
#include "framing/zb_hdlc.h"
#include "trace/zb_trace.h"

namespace {

using bytes = std::vector<uint8_t>;

const rcpd_demux_hooks k_hooks = {rcpd_hdlc_stream_demux_intercept, rcpd_nli_device_get,
                                  rcpd_stall_demux_hook};

const bytes k_reset_notice = {0xB0, 0x06, 0x00, 0x70};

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
    rcpd_broadcast_link_opened();
    g_app.connected_count = uint32_t(nlis.size());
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

  // Stack i sends frames, moved to the radio by the application's step.
  void from_stack(size_t i, const std::vector<bytes> &frames) {
    for (const bytes &f : frames) {
      ASSERT_EQ(spnl_hdlc_tx(&stack(i).iface.rx, f.data(), uint32_t(f.size())), 0);
    }
    ASSERT_EQ(rcpd_app_nli_mux_stacks(), 0);
  }

  // Leaves room for fewer than a small frame in stack i's transmit ring.
  void fill(size_t i) {
    rcpd_rb *tx = &stack(i).iface.tx;
    while (rcpd_rb_free(tx) > 4) rcpd_rb_put(tx, 0x55);
  }

  uint64_t dropped(uint8_t nli, uint8_t reason) {
    return rcpd_stats_get()->slot[nli].dropped[reason];
  }
};

// ---- Keep-alive answers ----

struct answer_case {
  const char *name;
  bytes frame;
  bool request_out;  // a request was queued and not yet answered
  bool consumed;
};

// Cases run at trace level 0, where the intercept looks at the front of a
// frame before it decodes it, and at level 3, where every frame is decoded.
template <typename Param>
class AtTraceLevel : public Nli3Routing, public testing::WithParamInterface<Param> {
 protected:
  void decode_all(bool level3) {
    htrace_set_level(level3 ? 3 : 0);
    htrace_set_mask(level3 ? HTRACE_APP : 0);
  }
  void TearDown() override { decode_all(false); }
};

// The name of a case of a table run at both levels: "<case>_level0" or
// "<case>_level3".
template <typename Case>
std::string name_at_level(const testing::TestParamInfo<std::tuple<Case, bool>> &info) {
  return std::string(std::get<0>(info.param).name) +
         (std::get<1>(info.param) ? "_level3" : "_level0");
}

class KeepaliveAnswer : public AtTraceLevel<std::tuple<answer_case, bool>> {};

TEST_P(KeepaliveAnswer, ConsumedOrRouted) {
  const answer_case &c = std::get<0>(GetParam());
  bind({0, 3});
  decode_all(std::get<1>(GetParam()));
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

const answer_case k_answer_cases[] = {
    {"echoed_request", {0xB0, 0x81, 0x78}, false, true},
    {"echoed_request_any_tid", {0xB5, 0x81, 0x78}, true, true},
    {"invalid_interface", {0xB0, 0x06, 0x00, 0x06}, true, true},
    {"invalid_command", {0xB0, 0x06, 0x00, 0x05}, true, true},
    {"unimplemented", {0xB0, 0x06, 0x00, 0x02}, true, true},
    {"failure", {0xB0, 0x06, 0x00, 0x01}, true, false},
    {"ok", {0xB0, 0x06, 0x00, 0x00}, true, false},
    {"status_without_request", {0xB0, 0x06, 0x00, 0x06}, false, false},
    {"status_with_tid_1", {0xB1, 0x06, 0x00, 0x06}, true, false},
    {"reset_status_first", {0xB0, 0x06, 0x00, 0x70}, true, false},
    {"reset_status_last", {0xB0, 0x06, 0x00, 0x7F}, true, false},
    {"status_on_nli_0", {0x80, 0x06, 0x00, 0x06}, true, false},
    {"other_property", {0xB0, 0x06, 0x01, 0x06}, true, false},
};

INSTANTIATE_TEST_SUITE_P(Forms, KeepaliveAnswer,
                         testing::Combine(testing::ValuesIn(k_answer_cases), testing::Bool()),
                         name_at_level<answer_case>);

// The notice of a reset that emptied the radio's queue, the keep-alive
// answer with it: the period ends without a miss, and an answer that still
// comes is no frame for the stacks.
TEST_F(Nli3Routing, ResetNoticeEndsThePeriodWithoutAMiss) {
  g_rcpd_config.missed_keepalive_max = 3;
  const bytes answer = {0xB0, 0x06, 0x00, 0x06};
  rcpd_keepalive_step();
  EXPECT_EQ(from_radio({answer}), 0);  // the radio answers: misses count from now on
  rcpd_keepalive_clear_time();
  rcpd_keepalive_step();
  EXPECT_EQ(from_radio({k_reset_notice}), 0);
  rcpd_keepalive_clear_time();
  rcpd_keepalive_step();  // the period ended: a miss unless the notice counted
  EXPECT_EQ(g_app.keepalive.missed, 0u);
  EXPECT_EQ(from_radio({answer}), 0);
  EXPECT_EQ(got(0), std::vector<bytes>{k_reset_notice});
  EXPECT_EQ(got(1), std::vector<bytes>{k_reset_notice});
}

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

TEST_F(Nli3Routing, OnlyTheFirstStatusAnswersARequest) {
  rcpd_keepalive_step();
  const bytes status = {0xB0, 0x06, 0x00, 0x06};
  EXPECT_EQ(from_radio({status, status}), 0);
  // The first was the answer; the second goes to both stacks.
  EXPECT_EQ(got(0), std::vector<bytes>{status});
  EXPECT_EQ(got(1), std::vector<bytes>{status});
  EXPECT_EQ(dropped(3, RCPD_DROP_NO_STACK), 0u);
}

// ---- Broadcast ----

TEST_F(Nli3Routing, Nli3FramesGoToEveryConnectedStack) {
  const bytes status = {0xB1, 0x06, 0x00, 0x05};
  const bytes other = {0xB2, 0x06, 0x7E, 0x7D};  // bytes sent escaped
  EXPECT_EQ(from_radio({status, other}), 0);
  EXPECT_EQ(g_app.radio.iface.rx.used, 0u);
  EXPECT_EQ(got(0), (std::vector<bytes>{status, other}));
  EXPECT_EQ(got(1), (std::vector<bytes>{status, other}));
  EXPECT_EQ(dropped(3, RCPD_DROP_NO_STACK), 0u);
}

TEST_F(Nli3Routing, FrameThatDoesNotDecodeIsCopiedUnchanged) {
  rcpd_rb *rx = &g_app.radio.iface.rx;
  const bytes wire = {0x7E, 0xB0, 0x06, 0x00, 0x05, 0x12, 0x34, 0x7E};  // bad check sequence
  for (uint8_t b : wire) rcpd_rb_put(rx, b);
  EXPECT_EQ(rcpd_hdlc_stream_demux(&g_app.radio.iface.io, &k_hooks), 0);
  for (size_t i = 0; i < 2; ++i) {
    const rcpd_rb *tx = &stack(i).iface.tx;
    ASSERT_EQ(tx->used, wire.size()) << i;
    for (size_t k = 0; k < wire.size(); ++k) EXPECT_EQ(rcpd_rb_at(tx, uint32_t(k)), wire[k]);
  }
}

// A copy waits for a reading stack's room, as any frame does, and each
// stack gets it once.
TEST_F(Nli3Routing, CopyWaitsForARoomAndReachesEachStackOnce) {
  fill(0);
  const bytes b = {0xB1, 0x06, 0x00, 0x05};
  const bytes data = {0xA1, 0x06, 0x01};
  EXPECT_EQ(from_radio({b, data}), -22);
  EXPECT_EQ(got(1), (std::vector<bytes>{b}));
  EXPECT_EQ(rcpd_hdlc_stream_demux(&g_app.radio.iface.io, &k_hooks), -22);
  EXPECT_EQ(got(1), (std::vector<bytes>{b}));

  rcpd_rb_init(&stack(0).iface.tx);  // the stack reads
  rcpd_stall_progress(&stack(0).dev);
  EXPECT_EQ(rcpd_hdlc_stream_demux(&g_app.radio.iface.io, &k_hooks), 0);
  EXPECT_EQ(got(0), (std::vector<bytes>{b}));
  EXPECT_EQ(got(1), (std::vector<bytes>{b, data}));
  EXPECT_EQ(dropped(1, RCPD_DROP_NO_ROOM), 0u);
}

// A copy under way stays one: a frame that became a keep-alive answer
// while it waited (a request went out meanwhile) still reaches every stack.
TEST_F(Nli3Routing, CopyUnderWayIsNotLookedAtAgain) {
  bind({0, 2});
  fill(0);
  const bytes status = {0xB0, 0x06, 0x00, 0x06};
  EXPECT_EQ(from_radio({status}), -22);
  rcpd_keepalive_step();
  rcpd_rb_init(&stack(0).iface.tx);
  rcpd_stall_progress(&stack(0).dev);
  EXPECT_EQ(rcpd_hdlc_stream_demux(&g_app.radio.iface.io, &k_hooks), 0);
  EXPECT_EQ(got(0), std::vector<bytes>{status});
  EXPECT_EQ(got(1), std::vector<bytes>{status});
}

// Only a stack that has stopped reading misses its copy; the others get
// theirs and the frames behind it.
TEST_F(Nli3Routing, StalledStackMissesTheCopyAndHoldsBackNothing) {
  fill(0);
  stack(0).dev.stall.stalled = 1;
  stack(0).dev.stall.full_since.tv_sec = 1;
  const bytes b = {0xB1, 0x06, 0x00, 0x05};
  const bytes data = {0xA1, 0x06, 0x01};
  const uint32_t before = stack(0).iface.tx.used;
  EXPECT_EQ(from_radio({b, data}), 0);
  EXPECT_EQ(stack(0).iface.tx.used, before);
  EXPECT_EQ(dropped(1, RCPD_DROP_NO_ROOM), 1u);
  EXPECT_EQ(got(1), (std::vector<bytes>{b, data}));
  EXPECT_EQ(g_app.radio.iface.rx.used, 0u);
}

TEST_F(Nli3Routing, NoCopyForAStackThatIsNotConnected) {
  stack(1).connected = 0;
  EXPECT_EQ(from_radio({{0xB1, 0x06, 0x00, 0x05}}), 0);
  EXPECT_EQ(got(0).size(), 1u);
  EXPECT_EQ(stack(1).iface.tx.used, 0u);
}

TEST_F(Nli3Routing, WithAnNli3BindingFramesGoThereOnly) {
  bind({1, 3});
  from_stack(0, {{0x90, 0x01, 0x02}});  // a RESET does not change where NLI 3 goes
  const bytes b = {0xB1, 0x06, 0x00, 0x05};
  EXPECT_EQ(from_radio({b, k_reset_notice}), 0);
  EXPECT_TRUE(got(0).empty());
  EXPECT_EQ(got(1), (std::vector<bytes>{b, k_reset_notice}));
}

// ---- Reset notices ----

TEST_F(Nli3Routing, NoticeGoesToTheStackThatReset) {
  from_stack(1, {{0xA0, 0x01, 0x02}});
  EXPECT_EQ(rcpd_broadcast_pending_resets(), 1u);
  EXPECT_EQ(from_radio({k_reset_notice}), 0);
  EXPECT_TRUE(got(0).empty());
  EXPECT_EQ(got(1), std::vector<bytes>{k_reset_notice});
  EXPECT_EQ(rcpd_broadcast_pending_resets(), 0u);

  // The next notice was asked for by nobody: the radio restarted.
  EXPECT_EQ(from_radio({k_reset_notice}), 0);
  EXPECT_EQ(got(0), std::vector<bytes>{k_reset_notice});
  EXPECT_EQ(got(1).size(), 2u);
}

// The second stack's RESET, and what it sends after it, wait in its ring
// until the first stack's notice has been delivered.
TEST_F(Nli3Routing, ResetsAreTakenInTurn) {
  from_stack(1, {{0xA0, 0x01, 0x02}});
  const uint32_t sent = g_app.radio.iface.tx.used;
  from_stack(0, {{0x90, 0x01, 0x02}, {0x91, 0x03, 0x01}});
  EXPECT_EQ(g_app.radio.iface.tx.used, sent);
  EXPECT_EQ(rcpd_broadcast_pending_resets(), 1u);
  EXPECT_LT(rcpd_broadcast_hold_due_us(), RCPD_RESET_ANSWER_US + 1);

  EXPECT_EQ(from_radio({k_reset_notice}), 0);
  EXPECT_EQ(got(1), std::vector<bytes>{k_reset_notice});
  EXPECT_EQ(rcpd_broadcast_hold_due_us(), 0xFFFFFFFFu);  // released
  ASSERT_EQ(rcpd_app_nli_mux_stacks(), 0);
  EXPECT_GT(g_app.radio.iface.tx.used, sent);
  EXPECT_EQ(rcpd_broadcast_pending_resets(), 1u);
  EXPECT_EQ(from_radio({k_reset_notice}), 0);
  EXPECT_EQ(got(0), std::vector<bytes>{k_reset_notice});
  EXPECT_EQ(got(1), std::vector<bytes>{k_reset_notice});
}

// A stack's repeated RESETs join its own request: it gets a notice for
// each, and another stack's RESET waits until they have come.
TEST_F(Nli3Routing, RepeatedResetsAreOneRequest) {
  from_stack(0, {{0x90, 0x01, 0x02}, {0x90, 0x01, 0x02}});
  from_stack(1, {{0xA0, 0x01, 0x02}});
  EXPECT_EQ(rcpd_broadcast_pending_resets(), 2u);
  EXPECT_EQ(from_radio({k_reset_notice}), 0);
  ASSERT_EQ(rcpd_app_nli_mux_stacks(), 0);
  EXPECT_EQ(rcpd_broadcast_pending_resets(), 1u);  // stack 1's still waits
  EXPECT_EQ(from_radio({k_reset_notice}), 0);
  ASSERT_EQ(rcpd_app_nli_mux_stacks(), 0);
  EXPECT_EQ(rcpd_broadcast_pending_resets(), 1u);  // now it went
  EXPECT_EQ(from_radio({k_reset_notice}), 0);
  EXPECT_EQ(got(0), (std::vector<bytes>{k_reset_notice, k_reset_notice}));
  EXPECT_EQ(got(1), std::vector<bytes>{k_reset_notice});
}

// A stack that has left holds back nobody's RESET.
TEST_F(Nli3Routing, RequestOfAStackThatLeftHoldsNothing) {
  from_stack(0, {{0x90, 0x01, 0x02}});
  stack(0).connected = 0;
  from_stack(1, {{0xA0, 0x01, 0x02}});
  EXPECT_EQ(rcpd_broadcast_pending_resets(), 2u);
}

// A stack that leaves while its RESET is held, and comes back after the
// hold's bound, waits again in full behind another stack's new request:
// the time its old RESET was held since is forgotten with the stack.
TEST_F(Nli3Routing, HoldOfAStackThatLeftIsForgotten) {
  from_stack(0, {{0x90, 0x01, 0x02}});
  from_stack(1, {{0xA0, 0x01, 0x02}});  // held behind stack 0's
  rcpd_app_nli_disconnection_handle(&stack(1));
  stack(1).connected = 1;
  g_app.connected_count++;
  usleep(RCPD_RESET_ANSWER_US + 50000);
  from_stack(0, {{0x90, 0x01, 0x02}});
  const uint32_t sent = g_app.radio.iface.tx.used;
  from_stack(1, {{0xA0, 0x01, 0x02}});
  EXPECT_EQ(g_app.radio.iface.tx.used, sent);  // held again
}

TEST_F(Nli3Routing, NoticeWaitsForItsStacksRoomAndKeepsTheOrder) {
  from_stack(0, {{0x90, 0x01, 0x02}});
  fill(0);
  const bytes after = {0x91, 0x06, 0x01};
  EXPECT_EQ(from_radio({k_reset_notice, after}), -22);
  EXPECT_TRUE(got(1).empty());
  EXPECT_GT(g_app.radio.iface.rx.used, 0u);

  // The stack reads: the notice, then the frame behind it.
  rcpd_rb_init(&stack(0).iface.tx);
  rcpd_stall_progress(&stack(0).dev);
  EXPECT_EQ(rcpd_hdlc_stream_demux(&g_app.radio.iface.io, &k_hooks), 0);
  EXPECT_EQ(got(0), (std::vector<bytes>{k_reset_notice, after}));
  EXPECT_TRUE(got(1).empty());
}

TEST_F(Nli3Routing, NoticeForAStackThatLeftIsDropped) {
  from_stack(0, {{0x90, 0x01, 0x02}});
  stack(0).connected = 0;
  EXPECT_EQ(from_radio({k_reset_notice}), 0);
  EXPECT_TRUE(got(1).empty());
  EXPECT_EQ(dropped(1, RCPD_DROP_NO_STACK), 1u);
}

TEST_F(Nli3Routing, RadioResetForgetsOutstandingResets) {
  from_stack(0, {{0x90, 0x01, 0x02}});
  rcpd_app_reset_radio();  // no reset line here: only the bookkeeping
  EXPECT_EQ(rcpd_broadcast_pending_resets(), 0u);
}

// ---- Reset notices on the stack's own NLI ----

// A radio that answers a RESET on the stack's NLI.
class OwnNliNotice : public AtTraceLevel<bool> {};

INSTANTIATE_TEST_SUITE_P(Levels, OwnNliNotice, testing::Bool(),
                         [](const auto &info) { return info.param ? "level3" : "level0"; });

// The notice ends the stack's request, and the RESET held behind it goes.
TEST_P(OwnNliNotice, EndsTheRequestAndReleasesTheHeldReset) {
  decode_all(GetParam());
  const bytes notice1 = {0x90, 0x06, 0x00, 0x72};
  const bytes notice2 = {0xA0, 0x06, 0x00, 0x72};
  from_stack(0, {{0x90, 0x01, 0x02}});
  const uint32_t sent = g_app.radio.iface.tx.used;
  from_stack(1, {{0xA0, 0x01, 0x02}});
  EXPECT_EQ(g_app.radio.iface.tx.used, sent);  // held

  EXPECT_EQ(from_radio({notice1}), 0);
  EXPECT_EQ(got(0), std::vector<bytes>{notice1});
  EXPECT_TRUE(got(1).empty());
  EXPECT_EQ(rcpd_broadcast_pending_resets(), 0u);
  EXPECT_EQ(rcpd_broadcast_hold_due_us(), 0xFFFFFFFFu);
  ASSERT_EQ(rcpd_app_nli_mux_stacks(), 0);
  EXPECT_GT(g_app.radio.iface.tx.used, sent);
  EXPECT_EQ(rcpd_broadcast_pending_resets(), 1u);

  EXPECT_EQ(from_radio({notice2}), 0);
  EXPECT_EQ(got(1), std::vector<bytes>{notice2});
  EXPECT_EQ(got(0), std::vector<bytes>{notice1});
  EXPECT_EQ(rcpd_broadcast_pending_resets(), 0u);
}

struct own_nli_case {
  const char *name;
  bytes frame;
  bool counted;  // taken as the notice of the RESET of the stack on NLI 1
};

void PrintTo(const own_nli_case &c, std::ostream *os) {
  *os << c.name;
}

class OwnNliNoticeForm : public AtTraceLevel<std::tuple<own_nli_case, bool>> {};

// Whatever it is, the frame goes to the stack of its NLI as it always did.
TEST_P(OwnNliNoticeForm, CountedOnlyAsAResetStatusOnTheStacksNli) {
  const own_nli_case &c = std::get<0>(GetParam());
  decode_all(std::get<1>(GetParam()));
  from_stack(0, {{0x90, 0x01, 0x02}});
  EXPECT_EQ(from_radio({c.frame}), 0);
  const size_t to = spinel_nli(c.frame[0]) == 1 ? 0 : 1;
  EXPECT_EQ(got(to), std::vector<bytes>{c.frame});
  EXPECT_TRUE(got(1 - to).empty());
  EXPECT_EQ(rcpd_broadcast_pending_resets(), c.counted ? 0u : 1u);
}

const own_nli_case k_own_nli_cases[] = {
    {"reset_status_first", {0x90, 0x06, 0x00, 0x70}, true},
    {"reset_status_last_with_tid", {0x93, 0x06, 0x00, 0x7F}, true},
    {"other_status", {0x90, 0x06, 0x00, 0x00}, false},
    {"status_below_the_reset_range", {0x90, 0x06, 0x00, 0x6F}, false},
    {"other_property", {0x90, 0x06, 0x01, 0x72}, false},
    {"another_stacks_nli", {0xA0, 0x06, 0x00, 0x72}, false},
};

INSTANTIATE_TEST_SUITE_P(Forms, OwnNliNoticeForm,
                         testing::Combine(testing::ValuesIn(k_own_nli_cases), testing::Bool()),
                         name_at_level<own_nli_case>);

// A notice that waits for its stack's room is looked at again on every
// pass, and still answers one RESET only.
TEST_F(Nli3Routing, OwnNliNoticeThatWaitsForRoomCountsOnce) {
  const bytes notice = {0x90, 0x06, 0x00, 0x72};
  from_stack(0, {{0x90, 0x01, 0x02}, {0x90, 0x01, 0x02}});
  fill(0);
  EXPECT_EQ(from_radio({notice}), -22);
  EXPECT_EQ(rcpd_hdlc_stream_demux(&g_app.radio.iface.io, &k_hooks), -22);
  EXPECT_EQ(rcpd_broadcast_pending_resets(), 2u);

  rcpd_rb_init(&stack(0).iface.tx);  // the stack reads
  rcpd_stall_progress(&stack(0).dev);
  EXPECT_EQ(rcpd_hdlc_stream_demux(&g_app.radio.iface.io, &k_hooks), 0);
  EXPECT_EQ(got(0), std::vector<bytes>{notice});
  EXPECT_EQ(rcpd_broadcast_pending_resets(), 1u);
}

// ---- Which frames from a stack are RESETs ----

struct reset_case {
  const char *name;
  std::vector<bytes> frames;  // sent by the stack in one step
  uint32_t resets;
};

class ResetSeen : public Nli3Routing, public testing::WithParamInterface<reset_case> {};

TEST_P(ResetSeen, Counted) {
  from_stack(0, GetParam().frames);
  EXPECT_EQ(rcpd_broadcast_pending_resets(), GetParam().resets);
}

INSTANTIATE_TEST_SUITE_P(
    Frames, ResetSeen,
    testing::Values(
        reset_case{"reset_alone", {{0x90, 0x01}}, 1},
        reset_case{"reset_with_type", {{0x90, 0x01, 0x02}}, 1},
        reset_case{"other_command", {{0x90, 0x03, 0x01}}, 0},
        reset_case{"reset_byte_as_value", {{0x90, 0x03, 0x01, 0x01}}, 0},
        reset_case{"among_others", {{0x91, 0x02, 0x01}, {0x92, 0x01, 0x00}, {0x93, 0x03, 0x7E}}, 1},
        reset_case{"two_resets", {{0x90, 0x01}, {0x91, 0x01, 0x02}}, 2},
        reset_case{"twelve_resets", std::vector<bytes>(12, bytes{0x90, 0x01, 0x02}), 12},
        reset_case{"long_frame_is_no_reset",
                   {{0x90, 0x01, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
                   0}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(Nli3Routing, ResetWithABadCheckSequenceIsNotRemembered) {
  rcpd_rb *rx = &stack(0).iface.rx;
  for (uint8_t b : bytes{0x7E, 0x90, 0x01, 0x02, 0x00, 0x00, 0x7E}) rcpd_rb_put(rx, b);
  ASSERT_EQ(rcpd_app_nli_mux_stacks(), 0);
  EXPECT_EQ(g_app.radio.iface.tx.used, 0u);  // dropped, as every stack frame with a bad FCS
  EXPECT_EQ(rcpd_broadcast_pending_resets(), 0u);
}

TEST_F(Nli3Routing, ResetThatWrapsRoundTheRadiosRing) {
  rcpd_rb *tx = &g_app.radio.iface.tx;
  tx->head = tx->tail = RCPD_RB_SIZE - 4;  // the RESET header lands on the last byte
  for (int i = 0; i < 2; ++i) rcpd_rb_put(tx, HDLC_FLAG);  // not empty: no rewind to 0
  from_stack(0, {{0x90, 0x01, 0x02}});
  ASSERT_LT(tx->tail, tx->head);
  EXPECT_EQ(rcpd_broadcast_pending_resets(), 1u);
}

TEST_F(Nli3Routing, FramesAlreadyQueuedForTheRadioAreNotLookedAtAgain) {
  from_stack(0, {{0x90, 0x01}});
  from_stack(1, {{0xA0, 0x03, 0x01}});
  EXPECT_EQ(rcpd_broadcast_pending_resets(), 1u);
}

}  // namespace
