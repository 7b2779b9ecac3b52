// The real rcpd against the radio emulator playing a standard Spinel RCP
// and a multi-PAN RCP: keep-alive answers in the standard form (over the
// UART), two hosts on NLIs 1 and 2 sharing the broadcast interface (NLI 3),
// with reset answers that reach only the host that asked, and two hosts
// on radios that answer a RESET on the host's own NLI, over the UART and
// SPI, with the trace off and at a level that decodes every radio frame
// (the intercept takes a shortcut when nothing is traced).
#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <optional>
#include <string>
#include <tuple>

#include "e2e_fixture.h"

namespace {

const e2e_bytes k_reset_notice = e2e_hex("B0 06 00 70");
const e2e_bytes k_keepalive = e2e_hex("B0 81 78");

size_t count_of(const std::vector<e2e_bytes> &frames, const e2e_bytes &f) {
  return size_t(std::count(frames.begin(), frames.end(), f));
}

size_t count_nli3(const std::vector<e2e_bytes> &frames) {
  return size_t(std::count_if(frames.begin(), frames.end(), [](const e2e_bytes &f) {
    return !f.empty() && (f[0] & 0x30) == 0x30;
  }));
}

uint32_t le32(const e2e_bytes &f, size_t at) {
  return uint32_t(f[at]) | uint32_t(f[at + 1]) << 8 | uint32_t(f[at + 2]) << 16 |
         uint32_t(f[at + 3]) << 24;
}

// The emulator's traffic frames on nli (header, 06, 80 7C, sequence), in
// the order they arrived.
std::vector<uint32_t> traffic_seqs(const std::vector<e2e_bytes> &frames, unsigned nli) {
  std::vector<uint32_t> seqs;
  for (const e2e_bytes &f : frames) {
    if (f.size() >= 8 && (f[0] & 0x30) == nli << 4 && f[1] == 0x06 && f[2] == 0x80 && f[3] == 0x7C)
      seqs.push_back(le32(f, 4));
  }
  return seqs;
}

// count RESETs of host 0 back to back, for one write.
e2e_bytes resets(int count) {
  e2e_bytes out;
  for (int i = 0; i < count; ++i) {
    const e2e_bytes f = e2e_hdlc_encode(e2e_hex("90 01 02"));
    out.insert(out.end(), f.begin(), f.end());
  }
  return out;
}

// The figure of one reason in rcpd's statistics line for an NLI.
long long stats_drop(const std::string &console, unsigned nli, const std::string &reason) {
  const size_t line = console.rfind("stats nli " + std::to_string(nli) + " ");
  if (line == std::string::npos) return -1;
  const size_t at = console.find(reason + " ", line);
  if (at == std::string::npos) return -1;
  return atoll(console.c_str() + at + reason.size() + 1);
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

// The link, and whether the trace decodes every radio frame (level 3) or
// is off (the daemon's default).
struct mp_param {
  e2e_link link;
  bool traced;
};

std::string mp_name(const mp_param &p) {
  return std::string(e2e_link_name(p.link)) + (p.traced ? "Level3" : "Level0");
}

void PrintTo(const mp_param &p, std::ostream *os) {
  *os << mp_name(p);
}

class E2eMultipanBase : public E2eTest, public ::testing::WithParamInterface<mp_param> {
 protected:
  e2e_rig_config config(bool flush) const {
    e2e_rig_config c;
    c.link = GetParam().link;
    c.trace = GetParam().traced ? "3:0xffffffff" : "";
    c.nlis = {1, 2};
    c.emu_args = {"-m", "multipan"};
    if (flush) c.emu_args.push_back("-F");
    return c;
  }

  e2e_stack &host(size_t i) { return rig.stacks[i]; }

  // Starts rcpd with c and connects both hosts. The first host's exchange
  // before the second connects brings along whatever the radio queued at
  // power-up (its restart notice), so every later frame is one the test
  // caused.
  void start_hosts(const e2e_rig_config &c) {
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

  // Reads host i until it has had count notices after the set-up.
  bool wait_notices(size_t i, size_t count) {
    return host(i).wait_frame([&](const e2e_bytes &) { return notices(i) >= count; }).has_value();
  }

  // A frame on the broadcast interface that both hosts get: the answer to
  // an unknown command from host 0. The radio answers in order, so every
  // frame it sent before has been routed once both have this one.
  void both_get_marker(uint8_t tid) {
    const e2e_bytes marker{uint8_t(0xB0 | tid), 0x06, 0x00, 0x05};
    ASSERT_TRUE(host(0).send({uint8_t(0x90 | tid), 0x30}));
    ASSERT_TRUE(host(0).wait_frame_eq(marker));
    ASSERT_TRUE(host(1).wait_frame_eq(marker));
  }

  // The console, once rcpd has written a new statistics line into it.
  std::string stats_now() {
    const size_t before = e2e_count(rig.console(), "stats radio");
    EXPECT_TRUE(rig.rcpd.signal(SIGUSR1));
    EXPECT_TRUE(rig.wait_console("stats radio", before + 1));
    return rig.console();
  }

  size_t power_up_notices = 0;
};

const mp_param k_mp_params[] = {
    {e2e_link::uart, false}, {e2e_link::uart, true}, {e2e_link::spi, false}, {e2e_link::spi, true}};

#define E2E_MP_PARAMS(suite)                                               \
  INSTANTIATE_TEST_SUITE_P(Links, suite, ::testing::ValuesIn(k_mp_params), \
                           [](const auto &info) { return mp_name(info.param); })

// A radio that empties its queue on RESET, as a multi-PAN RCP does.
class E2eMultipan : public E2eMultipanBase {
 protected:
  void SetUp() override { start_hosts(config(true)); }
};

E2E_MP_PARAMS(E2eMultipan);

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
}

// Hosts that start together send their RESETs within a millisecond; the
// radio would answer two RESETs of one write with one notice.
TEST_P(E2eMultipan, HostsResettingTogetherEachGetTheirNotice) {
  ASSERT_TRUE(host(1).write_all(e2e_hdlc_encode(e2e_hex("A0 01 02"))));
  ASSERT_TRUE(host(0).write_all(e2e_hdlc_encode(e2e_hex("90 01 02"))));
  EXPECT_TRUE(wait_notices(1, 1));
  EXPECT_TRUE(wait_notices(0, 1));
  both_get_marker(2);
  EXPECT_EQ(notices(0), 1u);
  EXPECT_EQ(notices(1), 1u);
}

// Both RESETs of host 0 reach the radio in one UART write and get one
// notice; the next host's RESET, held until host 0's request expires, still
// gets its own.
TEST_P(E2eMultipan, RepeatedResetLeavesTheNextHostsNoticeAlone) {
  ASSERT_TRUE(host(0).write_all(resets(2)));
  ASSERT_TRUE(wait_notices(0, 1));
  ASSERT_TRUE(host(1).send(e2e_hex("A0 01 02")));
  EXPECT_TRUE(wait_notices(1, 1));
  both_get_marker(1);
  // One notice per RESET the radio answered: over SPI each came in an
  // exchange of its own and was answered.
  EXPECT_GE(notices(0), 1u);
  EXPECT_LE(notices(0), 2u);
  EXPECT_EQ(notices(1), 1u);
}

TEST_P(E2eMultipan, BurstOfNli3FramesReachesBothHostsWhole) {
  constexpr uint32_t COUNT = 300;
  ASSERT_TRUE(rig.ctl.ok("burst 3 " + std::to_string(COUNT) + " 30"));
  for (size_t i = 0; i < 2; ++i) {
    EXPECT_TRUE(host(i).wait_frame([&](const e2e_bytes &) {
      return traffic_seqs(host(i).seen(), 3).size() >= COUNT;
    })) << "host "
        << i << " got " << traffic_seqs(host(i).seen(), 3).size();
    const std::vector<uint32_t> seqs = traffic_seqs(host(i).seen(), 3);
    for (uint32_t k = 0; k < seqs.size(); ++k) ASSERT_EQ(seqs[k], k) << "host " << i;
  }
  const std::string console = stats_now();
  EXPECT_EQ(stats_drop(console, 1, "no room"), 0);
  EXPECT_EQ(stats_drop(console, 2, "no room"), 0);
}

// A keep-alive request the radio emptied from its queue together with a
// host's RESET is no miss: the notice shows that the radio is alive.
TEST_P(E2eMultipan, HostConnectingAndResettingAtOnceMissesNoKeepalive) {
  ASSERT_TRUE(rig.disconnect(1));
  for (int round = 0; round < 3; ++round) {
    e2e_stack h;
    // Written before rcpd has seen the connection: the RESET goes out in
    // the write of the keep-alive request that the connection brings.
    ASSERT_TRUE(h.open(rig.pty(1)));
    ASSERT_TRUE(h.write_all(e2e_hdlc_encode(e2e_hex("A0 01 02"))));
    ASSERT_TRUE(h.wait_frame_eq(k_reset_notice)) << "round " << round;
    // The host stays until the period of that request has ended: the next
    // request goes once its miss, if any, has been counted.
    ASSERT_TRUE(rig.ctl.ok("clear"));
    ASSERT_TRUE(rig.wait_radio_frame(3, k_keepalive));
    h.close();
    ASSERT_TRUE(rig.wait_console("dev disconnect " + rig.pty(1), size_t(round) + 2));
  }
  const std::string console = stats_now();
  EXPECT_NE(console.find("keep-alives missed 0"), std::string::npos) << console;
  // On the UART the request and the RESET went in one write; an SPI
  // exchange carries one frame and brings the answer back in the next.
  if (GetParam().link == e2e_link::uart) {
    EXPECT_GE(rig.ctl.stat("flushed"), 1);
  }
}

// A status the radio reports on its own is no keep-alive answer, even while
// a request waits for one.
TEST_P(E2eMultipan, FailureStatusReachesTheHostsWhileAKeepaliveWaits) {
  ASSERT_TRUE(rig.ctl.ok("keepalive off"));
  ASSERT_TRUE(rig.ctl.ok("clear"));
  ASSERT_TRUE(rig.wait_radio_frame(3, k_keepalive));
  ASSERT_TRUE(rig.ctl.ok("send 3 B0060001"));
  EXPECT_TRUE(host(0).wait_frame_eq(e2e_hex("B0 06 00 01")));
  EXPECT_TRUE(host(1).wait_frame_eq(e2e_hex("B0 06 00 01")));
}

// A radio that answers every RESET, as many as it gets.
class E2eMultipanNoFlush : public E2eMultipanBase {
 protected:
  void SetUp() override { start_hosts(config(false)); }
};

E2E_MP_PARAMS(E2eMultipanNoFlush);

TEST_P(E2eMultipanNoFlush, BothResetAtOnceOneAnswerEach) {
  ASSERT_TRUE(host(1).send(e2e_hex("A0 01 02")));
  ASSERT_TRUE(host(0).send(e2e_hex("90 01 02")));
  ASSERT_TRUE(rig.wait_radio_frame(2, e2e_hex("A0 01 02")));
  both_get_marker(2);
  EXPECT_EQ(notices(0), 1u);
  EXPECT_EQ(notices(1), 1u);
}

TEST_P(E2eMultipanNoFlush, StormOfResetsReachesNoOtherHost) {
  ASSERT_TRUE(host(0).write_all(resets(12)));
  both_get_marker(3);
  EXPECT_EQ(notices(1), 0u);
  EXPECT_EQ(notices(0), 12u);
}

TEST_P(E2eMultipanNoFlush, RadioRestartReachesBothHosts) {
  ASSERT_TRUE(rig.ctl.ok("reboot"));
  both_get_marker(1);
  EXPECT_EQ(notices(0), 1u);
  EXPECT_EQ(notices(1), 1u);
}

// The radio empties no queue here: every answer to the other host arrives.
TEST_P(E2eMultipanNoFlush, OneHostRestartsWhileTheOtherExchanges) {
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

// ---- Radios that answer a RESET on the host's own NLI ----

// The emulator's own firmware and a standard RCP answer each RESET with a
// reset notice on the NLI of the host that sent it.
using own_nli_param = std::tuple<mp_param, const char *>;

class E2eOwnNliNotice : public E2eTest, public ::testing::WithParamInterface<own_nli_param> {
 protected:
  void SetUp() override {
    const mp_param &p = std::get<0>(GetParam());
    e2e_rig_config c;
    c.link = p.link;
    c.trace = p.traced ? "3:0xffffffff" : "";
    c.emu_args = {"-m", std::get<1>(GetParam())};
    ASSERT_TRUE(rig.start(c));
    ASSERT_TRUE(rig.connect(0));
    ASSERT_TRUE(rig.connect(1));
  }

  // Index of the host whose frame reached the radio first among frames.
  std::optional<size_t> first_at_radio(const e2e_bytes (&frames)[2]) {
    for (const e2e_emu_ctl::rx_frame &f : rig.ctl.received()) {
      for (size_t i = 0; i < 2; ++i) {
        if (f.data == frames[i]) return i;
      }
    }
    return std::nullopt;
  }
};

INSTANTIATE_TEST_SUITE_P(Links, E2eOwnNliNotice,
                         ::testing::Combine(::testing::ValuesIn(k_mp_params),
                                            ::testing::Values("native", "standard")),
                         [](const auto &info) {
                           return mp_name(std::get<0>(info.param)) + std::get<1>(info.param);
                         });

// The hosts on NLIs 0 and 2 reset in the same millisecond (rcpd, stopped
// meanwhile, finds both RESETs at once). The host whose RESET went first
// gets its notice and at once sends a frame; the other host's RESET, held
// for that notice, reaches the radio before the frame: it went on the
// notice, not at the end of the 3 s bound.
TEST_P(E2eOwnNliNotice, ResetHeldForAnotherHostGoesOnItsNotice) {
  const e2e_bytes reset[2] = {e2e_hex("80 01 02"), e2e_hex("A0 01 02")};
  const e2e_bytes notice[2] = {e2e_hex("80 06 00 72"), e2e_hex("A0 06 00 72")};
  ASSERT_TRUE(rig.ctl.ok("clear"));
  ASSERT_TRUE(rig.while_rcpd_stopped([&] {
    ASSERT_TRUE(rig.stacks[1].write_all(e2e_hdlc_encode(reset[1])));
    ASSERT_TRUE(rig.stacks[0].write_all(e2e_hdlc_encode(reset[0])));
  }));
  std::optional<size_t> first;
  ASSERT_TRUE(e2e_wait_until([&] { return (first = first_at_radio(reset)).has_value(); }));
  const size_t a = *first;
  const size_t b = 1 - a;

  ASSERT_TRUE(rig.stacks[a].wait_frame_eq(notice[a]));
  const e2e_bytes get{uint8_t(reset[a][0] | 1), 0x02, 0x01};
  ASSERT_TRUE(rig.stacks[a].send(get));
  ASSERT_TRUE(rig.stacks[a].wait_frame_eq({get[0], 0x06, 0x01}));
  ASSERT_TRUE(rig.stacks[b].wait_frame_eq(notice[b]));

  std::vector<e2e_bytes> order;
  for (const e2e_emu_ctl::rx_frame &f : rig.ctl.received()) {
    if (f.data == reset[0] || f.data == reset[1] || f.data == get) order.push_back(f.data);
  }
  EXPECT_EQ(order, (std::vector<e2e_bytes>{reset[a], reset[b], get}));
  for (size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(count_of(rig.stacks[i].seen(), notice[i]), 1u) << "host " << i;
    EXPECT_EQ(count_of(rig.stacks[i].seen(), notice[1 - i]), 0u) << "host " << i;
  }

  ASSERT_EQ(rig.stop(), 0);
  if (!std::get<0>(GetParam()).traced) return;
  const std::string log = rig.log();
  const std::string nli_a = std::to_string(rig.cfg.nlis[a]);
  const std::string nli_b = std::to_string(rig.cfg.nlis[b]);
  const size_t held =
      log.find("NLI " + nli_b + " stack's RESET waits for the notice of NLI " + nli_a + " stack's");
  const size_t answered = log.find("NLI " + nli_a + " stack's RESETs all have their notices");
  const size_t released = log.find("NLI " + nli_b + " stack's RESET goes after ");
  ASSERT_NE(held, std::string::npos);
  ASSERT_NE(answered, std::string::npos);
  ASSERT_NE(released, std::string::npos);
  EXPECT_LT(held, answered);
  EXPECT_LT(answered, released);
  EXPECT_EQ(e2e_count(log, "got no notice within"), 0u);
  EXPECT_EQ(e2e_count(log, "for another stack's notice: sent"), 0u);
}

// ---- The link alone: bindings and load ----

class E2eMultipanLink : public E2eMultipanBase {};

E2E_MP_PARAMS(E2eMultipanLink);

// With NLI 3 bound to a host, the radio's own status goes there.
TEST_P(E2eMultipanLink, FailureStatusReachesTheNli3Binding) {
  e2e_rig_config c = config(true);
  c.nlis = {1, 3};
  ASSERT_TRUE(rig.start(c));
  ASSERT_TRUE(rig.connect(0));
  ASSERT_TRUE(rig.connect(1));
  ASSERT_TRUE(rig.ctl.ok("keepalive off"));
  ASSERT_TRUE(rig.ctl.ok("clear"));
  ASSERT_TRUE(rig.wait_radio_frame(3, k_keepalive));
  ASSERT_TRUE(rig.ctl.ok("send 3 B0060001"));
  EXPECT_TRUE(host(1).wait_frame_eq(e2e_hex("B0 06 00 01")));
}

// Opens a stack's terminal raw and non-blocking, for a reader that takes
// its bytes at its own pace. -1 on failure.
int open_slow_reader(const std::string &path) {
  const int fd = open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return -1;
  termios t{};
  if (tcgetattr(fd, &t) == 0) {
    cfmakeraw(&t);
    tcsetattr(fd, TCSANOW, &t);
  }
  return fd;
}

// Host 0 takes 1 KiB every half second of a stream the radio sends it as
// fast as the link goes; host 1 exchanges frames with the radio meanwhile.
// rcpd stops waiting for host 0's room after its bound and drops what does
// not fit (counted as "no room" on NLI 1), so host 1's frames move on; all
// of them arrive, in order.
TEST_P(E2eMultipanLink, SlowHostDoesNotHoldTheOtherBack) {
  e2e_rig_config c = config(false);
  c.emu_args = {"-e", "2"};
  ASSERT_TRUE(rig.start(c));
  const int slow = open_slow_reader(rig.pty(0));
  ASSERT_GE(slow, 0);
  ASSERT_TRUE(rig.wait_console("dev connect " + rig.pty(0) + " nli: 1"));
  ASSERT_TRUE(rig.connect(1));
  ASSERT_TRUE(rig.ctl.ok("traffic 1 4000000000 64 0"));

  constexpr uint32_t EXCHANGES = 6;
  for (uint32_t i = 0; i < EXCHANGES; ++i) {
    uint8_t buf[1024];
    (void)!read(slow, buf, sizeof buf);  // whatever is there, up to 1 KiB
    const e2e_bytes f{0xA1, 0x03, 0x40, uint8_t(i)};
    ASSERT_TRUE(host(1).send(f));
    ASSERT_TRUE(host(1).wait_frame_eq(f)) << "exchange " << i;
    host(1).drain(e2e_ms(500));
  }
  ASSERT_TRUE(rig.ctl.ok("traffic stop"));
  size_t echoes = 0;
  for (const e2e_bytes &f : host(1).seen()) {
    if (f.size() == 4 && f[0] == 0xA1) {
      EXPECT_EQ(f[3], echoes++);
    }
  }
  EXPECT_EQ(echoes, EXCHANGES);
  const std::string console = stats_now();
  EXPECT_GT(stats_drop(console, 1, "no room"), 0);
  EXPECT_EQ(stats_drop(console, 2, "no room"), 0);
  close(slow);
}

// ---- Refused at start ----

struct refusal_case {
  const char *name;
  // Options after -i; {dir} becomes the rig's directory, {radio} the path
  // the radio's link points at.
  std::vector<std::string> args;
  std::vector<std::string> named;  // in the failure line, with the same replacements
};

void PrintTo(const refusal_case &c, std::ostream *os) {
  *os << c.name;
}

std::string expand(std::string s, const std::string &dir, const std::string &radio) {
  for (const auto &[key, value] : {std::pair<std::string, std::string>{"{dir}", dir},
                                   std::pair<std::string, std::string>{"{radio}", radio}}) {
    for (size_t at; (at = s.find(key)) != std::string::npos;) s.replace(at, key.size(), value);
  }
  return s;
}

class E2eRefusal : public E2eTest, public ::testing::WithParamInterface<refusal_case> {};

TEST_P(E2eRefusal, EndsTheStartWith255AndOneLine) {
  e2e_rig_config c;
  c.nlis = {};
  ASSERT_TRUE(rig.start_emu(c));
  char target[256] = {};
  ASSERT_GT(readlink((rig.dir / "uart").c_str(), target, sizeof target - 1), 0);
  const std::string radio_target = target;

  std::vector<std::string> argv = rig.rcpd_argv();
  for (const std::string &a : GetParam().args)
    argv.push_back(expand(a, rig.dir.path(), radio_target));
  ASSERT_TRUE(rig.launch_rcpd(argv));
  EXPECT_EQ(rig.rcpd.wait(), 255);

  const std::string out = output();
  // The failure line, not the console's lines (which carry a time first).
  size_t lines = 0;
  for (size_t at = 0; (at = out.find("rcpd: ", at)) != std::string::npos; ++at) {
    if (at != 0 && out[at - 1] != '\n') continue;
    const std::string line = out.substr(at, out.find('\n', at) - at);
    lines++;
    for (const std::string &n : GetParam().named)
      EXPECT_NE(line.find(expand(n, rig.dir.path(), radio_target)), std::string::npos) << line;
  }
  EXPECT_EQ(lines, 1u) << out;
  // Nothing at the paths was touched: the radio's link still leads there.
  char now[256] = {};
  EXPECT_GT(readlink((rig.dir / "uart").c_str(), now, sizeof now - 1), 0);
  EXPECT_EQ(radio_target, now);
  EXPECT_NE(access((rig.dir / "a").c_str(), F_OK), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, E2eRefusal,
    ::testing::Values(
        refusal_case{
            "SameNliTwice", {"-o", "1:{dir}/a", "-o", "1:{dir}/b"}, {"{dir}/a", "{dir}/b"}},
        refusal_case{"BindingOnTheRadioPath", {"-o", "1:{dir}/uart"}, {"{dir}/uart"}},
        refusal_case{"BindingOnTheRadioPathSpelledOtherwise",
                     {"-o", "1:{dir}/./uart"},
                     {"{dir}/./uart", "{dir}/uart"}},
        refusal_case{"BindingOnTheRadioLinkTarget", {"-o", "2:{radio}"}, {"{radio}", "{dir}/uart"}},
        refusal_case{"CaptureOnABinding",
                     {"-o", "1:{dir}/b", "-o", "2:{dir}/a", "-p", "{dir}/a"},
                     {"{dir}/a"}}),
    [](const auto &info) { return std::string(info.param.name); });

}  // namespace
