// The real rcpd over the UART against the radio emulator playing a
// standard Spinel RCP: keep-alive answers in the standard form; and the
// intercept's trace of every radio frame.
#include <algorithm>
#include <csignal>
#include <string>

#include "e2e_fixture.h"

namespace {

size_t count_nli3(const std::vector<e2e_bytes> &frames) {
  return size_t(std::count_if(frames.begin(), frames.end(), [](const e2e_bytes &f) {
    return !f.empty() && (f[0] & 0x30) == 0x30;
  }));
}

// ---- A standard radio's keep-alive answers ----

TEST_F(E2eTest, StandardKeepaliveAnswersAreConsumedAndMissesCounted) {
  e2e_rig_config c;
  c.reset_line = true;
  c.rcpd_args = {"-k", "2"};
  c.emu_args = {"-m", "standard"};
  ASSERT_TRUE(rig.start(c));
  ASSERT_TRUE(rig.connect(0));
  ASSERT_TRUE(rig.connect(1));
  ASSERT_TRUE(e2e_wait_until([&] { return rig.ctl.stat("keepalives") >= 3; }));

  // The radio goes silent: two missed periods reset it.
  ASSERT_TRUE(rig.ctl.ok("keepalive off"));
  EXPECT_TRUE(e2e_wait_until([&] { return rig.ctl.stat("reset_pulses") >= 1; }));
  ASSERT_TRUE(rig.ctl.ok("keepalive on"));

  // Answers are neither routed nor counted as drops: no line for NLI 3,
  // and none reached a stack before the answer to its own request.
  ASSERT_TRUE(rig.rcpd.signal(SIGUSR1));
  ASSERT_TRUE(rig.wait_console("stats radio"));
  EXPECT_EQ(e2e_count(rig.console(), "stats nli 3"), 0u);
  ASSERT_TRUE(rig.stacks[0].send(e2e_hex("81 02 01")));
  ASSERT_TRUE(rig.stacks[0].wait_frame_eq(e2e_hex("81 06 01")));
  ASSERT_TRUE(rig.stacks[1].send(e2e_hex("A1 02 01")));
  ASSERT_TRUE(rig.stacks[1].wait_frame_eq(e2e_hex("A1 06 01")));
  EXPECT_EQ(count_nli3(rig.stacks[0].seen()), 0u);
  EXPECT_EQ(count_nli3(rig.stacks[1].seen()), 0u);

  ASSERT_EQ(rig.stop(), 0);
  const std::string log = rig.log();
  EXPECT_EQ(e2e_count(log, "failed to get NLI device, nli: 3"), 0u);
  EXPECT_EQ(e2e_count(log, "keep-alive supervision inactive"), 0u);
  EXPECT_GE(e2e_count(log, "radio missed 2 keep-alives, resetting it"), 1u);
}

// Every decoded frame is traced while level 3 is on, not only the ones the
// intercept acts on.
TEST_F(E2eTest, EveryRadioFrameIsTracedAtLevel3) {
  ASSERT_TRUE(rig.start(e2e_rig_config{}));
  ASSERT_TRUE(rig.connect(0));
  const e2e_bytes plain = e2e_hex("80 06 01 02");
  ASSERT_TRUE(rig.ctl.ok("send 0 " + e2e_hex_text(plain)));
  ASSERT_TRUE(rig.stacks[0].wait_frame_eq(plain));
  ASSERT_EQ(rig.stop(), 0);
  EXPECT_GE(e2e_count(rig.log(), "Got SPINEL packet for NLI#0. HDLC size: 7, SPINEL size: 4"), 1u);
}

}  // namespace
