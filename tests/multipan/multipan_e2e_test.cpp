// The real rcpd against the radio emulator playing a standard Spinel RCP
// and a multi-PAN RCP: keep-alive answers in the standard form (over the
// UART), and two hosts on NLIs 1 and 2 sharing the broadcast interface
// (NLI 3), with reset answers that reach only the host that asked (over
// the UART and SPI).
#include <algorithm>
#include <csignal>
#include <string>

#include "e2e_fixture.h"

namespace {

const e2e_bytes k_reset_notice = e2e_hex("B0 06 00 70");

size_t count_of(const std::vector<e2e_bytes> &frames, const e2e_bytes &f) {
  return size_t(std::count(frames.begin(), frames.end(), f));
}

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

// ---- Two hosts on a multi-PAN radio ----

class E2eMultipan : public E2eLinkTest {
 protected:
  // Hosts on NLIs 1 and 2, no NLI 3 binding. The first host's exchange
  // before the second connects brings along whatever the radio queued at
  // power-up (its restart notice), so every later frame is one the test
  // caused.
  void SetUp() override {
    e2e_rig_config c = config();
    c.nlis = {1, 2};
    c.emu_args = {"-m", "multipan"};
    ASSERT_TRUE(rig.start(c));
    ASSERT_TRUE(rig.connect(0));
    ASSERT_TRUE(host(0).send(e2e_hex("9F 30")));
    ASSERT_TRUE(host(0).wait_frame_eq(e2e_hex("BF 06 00 05")));
    ASSERT_TRUE(rig.connect(1));
    power_up_notices = count_of(host(0).seen(), k_reset_notice);
  }

  // Reset notices host i got after the set-up.
  size_t notices(size_t i) {
    const size_t n = count_of(host(i).seen(), k_reset_notice);
    return i == 0 ? n - power_up_notices : n;
  }

  e2e_stack &host(size_t i) { return rig.stacks[i]; }

  size_t power_up_notices = 0;

  // A frame on the broadcast interface that both hosts get: the answer to
  // an unknown command from host 0. The radio answers in order, so every
  // frame it sent before has been routed once both have this one.
  void both_get_marker(uint8_t tid) {
    const e2e_bytes marker{uint8_t(0xB0 | tid), 0x06, 0x00, 0x05};
    ASSERT_TRUE(host(0).send({uint8_t(0x90 | tid), 0x30}));
    ASSERT_TRUE(host(0).wait_frame_eq(marker));
    ASSERT_TRUE(host(1).wait_frame_eq(marker));
  }
};

E2E_LINKS(E2eMultipan);

TEST_P(E2eMultipan, BroadcastFramesReachBothHosts) {
  both_get_marker(1);
  ASSERT_TRUE(rig.ctl.ok("send 3 B20601"));
  EXPECT_TRUE(host(0).wait_frame_eq(e2e_hex("B2 06 01")));
  EXPECT_TRUE(host(1).wait_frame_eq(e2e_hex("B2 06 01")));
  ASSERT_EQ(rig.stop(), 0);
  EXPECT_EQ(e2e_count(rig.log(), "failed to get NLI device, nli: 3"), 0u);
}

// Frames of the host on NLI 1 are as ordinary as any other host's.
TEST_P(E2eMultipan, HostOnNli1ExchangesLikeAnyOther) {
  ASSERT_TRUE(host(0).send(e2e_hex("91 02 01")));
  EXPECT_TRUE(host(0).wait_frame_eq(e2e_hex("91 06 01")));
  ASSERT_EQ(rig.stop(), 0);
  EXPECT_EQ(e2e_count(rig.log(), "assert from file"), 0u);
}

TEST_P(E2eMultipan, ResetAnswerReachesOnlyTheHostThatAsked) {
  ASSERT_TRUE(host(0).send(e2e_hex("90 01 02")));
  both_get_marker(1);
  EXPECT_EQ(notices(0), 1u);
  EXPECT_EQ(notices(1), 0u);

  // Both reset at once: one answer each. The radio answers in the order it
  // got the frames, so the marker comes after both answers.
  ASSERT_TRUE(host(1).send(e2e_hex("A0 01 02")));
  ASSERT_TRUE(host(0).send(e2e_hex("90 01 02")));
  ASSERT_TRUE(rig.wait_radio_frame(2, e2e_hex("A0 01 02")));
  both_get_marker(2);
  EXPECT_EQ(notices(0), 2u);
  EXPECT_EQ(notices(1), 1u);
}

TEST_P(E2eMultipan, RadioRestartReachesBothHosts) {
  ASSERT_TRUE(rig.ctl.ok("reboot"));
  both_get_marker(1);
  EXPECT_EQ(notices(0), 1u);
  EXPECT_EQ(notices(1), 1u);
}

TEST_P(E2eMultipan, OneHostRestartsWhileTheOtherExchanges) {
  constexpr int COUNT = 40;
  for (int i = 0; i < COUNT; ++i) {
    ASSERT_TRUE(host(1).send({0xA1, 0x03, 0x40, uint8_t(i)}));
    if (i == COUNT / 2) {
      ASSERT_TRUE(host(0).send(e2e_hex("90 01 00")));
    }
  }
  const auto answers = [&] {
    std::vector<e2e_bytes> got;
    for (const e2e_bytes &f : host(1).seen())
      if (f.size() == 4 && f[0] == 0xA1) got.push_back(f);
    return got;
  };
  ASSERT_TRUE(host(1).wait_frame([&](const e2e_bytes &) { return answers().size() == COUNT; }));
  both_get_marker(3);
  const std::vector<e2e_bytes> got = answers();
  for (int i = 0; i < COUNT; ++i) EXPECT_EQ(got[i], e2e_bytes({0xA1, 0x06, 0x40, uint8_t(i)}));
  EXPECT_EQ(notices(0), 1u);
  EXPECT_EQ(notices(1), 0u);
}

}  // namespace
