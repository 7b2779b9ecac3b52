// Frames between the stacks and the radio through the real rcpd, over the
// UART, over SPI and over a UART bridged to TCP: routing by NLI, the configuration frames of the
// first connection, stacks leaving and coming back, the frames rcpd inspects itself, and the stop
// on SIGTERM.
#include <signal.h>

#include <string>

#include "e2e_fixture.h"

namespace {

unsigned nli_of(const e2e_bytes &f) {
  return (f.at(0) >> 4) & 0x3;
}

uint32_t le32(const e2e_bytes &f, size_t at) {
  return uint32_t(f[at]) | uint32_t(f[at + 1]) << 8 | uint32_t(f[at + 2]) << 16 |
         uint32_t(f[at + 3]) << 24;
}

bool is_boot_indication(const e2e_bytes &f) {
  return f.size() >= 12 && f[0] == 0xA0 && f[1] == 0x06 && f[2] == 0x72;
}

std::string hex_arg(const e2e_bytes &f) {
  return e2e_hex_text(f);
}

e2e_bytes joined(const std::vector<e2e_bytes> &parts) {
  e2e_bytes all;
  for (const e2e_bytes &p : parts) all.insert(all.end(), p.begin(), p.end());
  return all;
}

// The stacks' frames the radio got on nli: rcpd's own ones (configuration,
// keep-alive) have TID 0, the tests' never.
std::vector<e2e_bytes> stack_frames(e2e_rig &rig, unsigned nli) {
  std::vector<e2e_bytes> frames;
  for (const e2e_bytes &f : rig.radio_frames(nli))
    if ((f.at(0) & 0x0F) != 0) frames.push_back(f);
  return frames;
}

class E2eFrames : public E2eLinkTest {};
E2E_LINKS(E2eFrames);
E2E_NETWORK_LINK(E2eFrames);

TEST_P(E2eFrames, FramesBothWaysForTwoNlis) {
  ASSERT_TRUE(rig.start(config()));
  ASSERT_TRUE(rig.connect(0));
  ASSERT_TRUE(rig.connect(1));

  // Bytes that need escaping on a pseudo-terminal, and a frame of 300 bytes.
  e2e_bytes up2{0xA2, 0x03};
  for (int i = 0; i < 298; ++i) up2.push_back(uint8_t(i));
  const e2e_bytes up[2] = {e2e_hex("81 03 7E 7D 11 13 F8 00 FF"), up2};
  const e2e_bytes down[2] = {e2e_hex("83 06 7E 01 7D 02"), e2e_hex("A4 06 55 AA 13 11")};
  ASSERT_NO_FATAL_FAILURE(e2e_expect_both_ways_for_two_nlis(rig, up, down));

  for (const e2e_bytes &f : rig.stacks[0].seen()) EXPECT_EQ(nli_of(f), 0u) << e2e_hex_text(f);
  for (const e2e_bytes &f : rig.stacks[1].seen()) EXPECT_EQ(nli_of(f), 2u) << e2e_hex_text(f);
}

// Enough traffic both ways at once to fill and wrap every ring on the path.
// No keep-alives: their answers must not be what moves frames along.
TEST_P(E2eFrames, ManyFramesArriveWholeAndInOrder) {
  constexpr int COUNT = 300;
  e2e_rig_config c = config();
  c.rcpd_args = {"-k", "0"};
  c.trace = "1:0xffffffff";  // a line per byte would make this slow
  ASSERT_TRUE(rig.start(c));
  ASSERT_TRUE(rig.connect(0));
  ASSERT_TRUE(rig.connect(1));
  ASSERT_TRUE(rig.ctl.ok("traffic 2 " + std::to_string(COUNT) + " 200 0"));

  std::vector<e2e_bytes> up;
  for (int i = 0; i < COUNT; ++i) {
    e2e_bytes f{0x81, 0x03, uint8_t(i), uint8_t(i >> 8)};
    for (int k = 0; k < (i * 37) % 250; ++k) f.push_back(uint8_t(i * 7 + k));  // 0x7E, 0x7D too
    up.push_back(f);
    ASSERT_TRUE(rig.stacks[0].send(f));
  }

  const auto requests = [&] {
    std::vector<e2e_bytes> got;
    for (const e2e_bytes &f : rig.radio_frames(0))
      if (f.size() >= 4 && f[0] == 0x81) got.push_back(f);
    return got;
  };
  // Both stacks go on reading while they wait, as stacks do.
  ASSERT_TRUE(e2e_wait_until([&] {
    rig.stacks[0].drain(e2e_ms(10));
    rig.stacks[1].drain(e2e_ms(10));
    return requests().size() >= up.size();
  }));
  EXPECT_EQ(requests(), up);

  // The radio answers each request; the answers come back in order.
  e2e_bytes last_answer = up.back();
  last_answer[1] = 0x06;
  ASSERT_TRUE(rig.stacks[0].wait_frame_eq(last_answer));
  std::vector<e2e_bytes> answers;
  for (const e2e_bytes &f : rig.stacks[0].seen())
    if (f.size() >= 4 && f[0] == 0x81) answers.push_back(f);
  ASSERT_EQ(answers.size(), up.size());
  for (size_t i = 0; i < up.size(); ++i) {
    e2e_bytes want = up[i];
    want[1] = 0x06;
    EXPECT_EQ(answers[i], want) << "answer " << i;
  }

  // The radio's own frames: sequence numbers 0 to COUNT - 1, 200 bytes each.
  ASSERT_TRUE(rig.stacks[1].wait_frame(
      [&](const e2e_bytes &f) { return f.size() == 200 && le32(f, 4) == COUNT - 1; }));
  uint32_t next = 0;
  for (const e2e_bytes &f : rig.stacks[1].seen()) {
    if (f.size() < 8 || f[2] != 0x80 || f[3] != 0x7C) continue;
    ASSERT_EQ(le32(f, 4), next) << "a frame is missing or out of order";
    ASSERT_EQ(f.size(), 200u);
    for (size_t k = 8; k < f.size(); ++k) ASSERT_EQ(f[k], uint8_t(next + k));
    next++;
  }
  EXPECT_EQ(next, uint32_t(COUNT));
}

// A stack that pauses (well below the time a frame waits for its room while
// another stack is connected) makes the radio's frames pile up in rcpd;
// once it reads again, every one of them arrives, the last ones after the
// radio has gone quiet.
TEST_P(E2eFrames, StackThatPausesGetsEveryFrame) {
  constexpr uint32_t COUNT = 200;
  e2e_rig_config c = config();
  c.rcpd_args = {"-k", "0"};
  c.trace = "1:0xffffffff";
  ASSERT_TRUE(rig.start(c));
  ASSERT_TRUE(rig.connect(0));
  ASSERT_TRUE(rig.connect(1));
  ASSERT_TRUE(rig.ctl.ok("traffic 2 " + std::to_string(COUNT) + " 200 0"));
  rig.stacks[0].drain(e2e_ms(50));  // stack 1 reads nothing meanwhile

  EXPECT_TRUE(rig.stacks[1].wait_frame(
      [&](const e2e_bytes &f) { return f.size() == 200 && le32(f, 4) == COUNT - 1; }));
  uint32_t next = 0;
  for (const e2e_bytes &f : rig.stacks[1].seen()) {
    if (f.size() == 200 && f[2] == 0x80 && f[3] == 0x7C) {
      EXPECT_EQ(le32(f, 4), next++);
    }
  }
  EXPECT_EQ(next, COUNT);
}

TEST_P(E2eFrames, StackLeavesAndComesBackOnTheSamePath) {
  ASSERT_TRUE(rig.start(config()));
  ASSERT_TRUE(rig.connect(0));
  ASSERT_TRUE(rig.connect(1));

  // A frame cut off by the stack's leaving must not stick to the next one.
  ASSERT_TRUE(rig.stacks[1].write_all(e2e_hex("7E A1 03 55 55")));
  ASSERT_TRUE(rig.disconnect(1));

  // The other stack keeps the radio link open.
  const e2e_bytes while_away = e2e_hex("81 03 10");
  ASSERT_TRUE(rig.stacks[0].send(while_away));
  EXPECT_TRUE(rig.wait_radio_frame(0, while_away));
  EXPECT_EQ(e2e_count(rig.console(), E2E_LINK_CLOSED), 1u);  // the start-up probe only

  ASSERT_TRUE(rig.connect(1));
  const e2e_bytes again = e2e_hex("A1 03 20 21");
  ASSERT_TRUE(rig.stacks[1].send(again));
  EXPECT_TRUE(rig.wait_radio_frame(2, again));
  const e2e_bytes down = e2e_hex("A2 06 30");
  ASSERT_TRUE(rig.ctl.ok("send 2 " + hex_arg(down)));
  EXPECT_TRUE(rig.stacks[1].wait_frame_eq(down));

  for (const e2e_bytes &f : rig.radio_frames(2)) EXPECT_EQ(f, again);
  if (GetParam() != e2e_link::spi) {
    EXPECT_EQ(rig.ctl.stat("hdlc_bad_fcs"), 0);
  }
  ASSERT_EQ(rig.stop(), 0);
  EXPECT_EQ(e2e_count(rig.log(), "osif_create_master_pty ret"), 2u);  // no new terminal
}

// A stack killed in the middle of a frame, and restarted at once: the whole
// frame it wrote before still reaches the radio, the half one goes with
// the stack, and the next stack on the path starts clean. The half frame
// used to reach the radio glued to the next stack's first flag, with a
// bad check sequence, whether rcpd saw the first stack go or not.
TEST_P(E2eFrames, HalfFrameOfAStackThatGoesIsDiscarded) {
  ASSERT_TRUE(rig.start(config()));
  ASSERT_TRUE(rig.connect(0));
  ASSERT_TRUE(rig.connect(1));  // keeps the radio link open

  const e2e_bytes whole = e2e_hex("81 03 11 22");
  const e2e_bytes next = e2e_hex("82 03 33");
  const e2e_bytes after = e2e_hex("83 03 44");
  for (const bool seen_leaving : {true, false}) {
    ASSERT_TRUE(rig.while_rcpd_stopped([&] {
      ASSERT_TRUE(
          rig.stacks[0].write_all(joined({e2e_hdlc_encode(whole), e2e_hex("7E 81 03 55 55")})));
      rig.stacks[0].close();
      if (!seen_leaving) {
        ASSERT_TRUE(rig.stacks[0].open(rig.pty(0)));
        ASSERT_TRUE(rig.stacks[0].send(next));
      }
    }));
    if (seen_leaving) {
      ASSERT_TRUE(rig.wait_console("dev disconnect " + rig.pty(0)));
      ASSERT_TRUE(rig.connect(0));
      ASSERT_TRUE(rig.stacks[0].send(next));
    }
    ASSERT_TRUE(rig.stacks[0].send(after));
    ASSERT_TRUE(rig.wait_radio_frame(0, after));
    EXPECT_EQ(stack_frames(rig, 0), (std::vector<e2e_bytes>{whole, next, after}))
        << (seen_leaving ? "seen leaving" : "restarted at once");
    ASSERT_TRUE(rig.ctl.ok("clear"));
  }
  EXPECT_EQ(rig.ctl.stat("hdlc_bad_fcs"), 0);
  ASSERT_EQ(rig.stop(), 0);
  EXPECT_EQ(e2e_count(rig.log(), "Bad HDLC CRC"), 0u);
}

// A stack that opens its terminal, writes and closes it between two probes
// of the unconnected terminals is never seen holding it open; its frames
// reach the radio all the same, also when it was the only stack, whose
// leaving closes the radio link.
TEST_P(E2eFrames, FramesOfAStackQuickerThanTheProbeReachTheRadio) {
  e2e_rig_config c = config();
  c.nlis = {0};
  ASSERT_TRUE(rig.start(c));
  const e2e_bytes first = e2e_hex("81 03 01 02");
  const e2e_bytes second = e2e_hex("82 03 03 04 05");
  ASSERT_TRUE(rig.while_rcpd_stopped([&] {
    ASSERT_TRUE(rig.stacks[0].open(rig.pty(0)));
    ASSERT_TRUE(rig.stacks[0].write_all(joined({e2e_hdlc_encode(first), e2e_hdlc_encode(second)})));
    rig.stacks[0].close();
  }));
  EXPECT_TRUE(rig.wait_radio_frame(0, second));
  ASSERT_TRUE(rig.wait_console("dev disconnect " + rig.pty(0)));
  ASSERT_TRUE(rig.wait_console(E2E_LINK_CLOSED, 2));
  EXPECT_EQ(stack_frames(rig, 0), (std::vector<e2e_bytes>{first, second}));
}

TEST_P(E2eFrames, BootIndicationIsTracedAndDelivered) {
  e2e_rig_config c = config();
  c.emu_args = {"-V", "0x1234", "-r", "0xABC000"};
  // Below level 3 the indication is told from its first bytes, not decoded.
  c.trace = "2:0xffffffff";
  ASSERT_TRUE(rig.start(c));
  ASSERT_TRUE(rig.connect(0));
  ASSERT_TRUE(rig.connect(1));
  ASSERT_TRUE(rig.ctl.ok("reboot"));

  const std::optional<e2e_bytes> boot = rig.stacks[1].wait_frame(is_boot_indication);
  ASSERT_TRUE(boot.has_value());
  ASSERT_EQ(boot->size(), 101u);
  EXPECT_EQ(le32(*boot, 101 - 77), 0x1234u);
  // Too short to carry the two values: traced without them, still delivered.
  e2e_bytes short_boot = e2e_hex("A0 06 72 23 00 23 04 C0 00 00 00 00");
  short_boot.resize(40, 0);
  ASSERT_TRUE(rig.ctl.ok("send 2 " + hex_arg(short_boot)));
  EXPECT_TRUE(rig.stacks[1].wait_frame_eq(short_boot));

  ASSERT_EQ(rig.stop(), 0);
  const std::string log = rig.log();
  char line[96];
  snprintf(line, sizeof line,
           "Got Boot Indication, radio device version: 0x%04x, random value: 0x%x",
           le32(*boot, 101 - 77), le32(*boot, 101 - 89));
  EXPECT_NE(log.find(line), std::string::npos) << line;
  // The short one is the only indication traced without the values.
  EXPECT_EQ(e2e_count(log, "Got Boot Indication"), e2e_count(log, "random value:") + 1);
}

TEST_P(E2eFrames, KeepaliveAnswerNeverReachesAPty) {
  e2e_rig_config c = config();
  c.nlis = {3};
  ASSERT_TRUE(rig.start(c));
  ASSERT_TRUE(rig.connect(0));
  ASSERT_TRUE(e2e_wait_until([&] { return rig.ctl.stat("keepalives") >= 2; }));
  EXPECT_EQ(rig.radio_frames(3).front(), e2e_hex("B0 81 78"));

  // Any other NLI 3 frame is routed.
  const e2e_bytes other = e2e_hex("B0 06 01 02");
  ASSERT_TRUE(rig.ctl.ok("send 3 " + hex_arg(other)));
  EXPECT_TRUE(rig.stacks[0].wait_frame_eq(other));
  for (const e2e_bytes &f : rig.stacks[0].seen()) EXPECT_EQ(f, other) << e2e_hex_text(f);
  ASSERT_EQ(rig.stop(), 0);
  EXPECT_GE(e2e_count(rig.log(), "clear keepalive_missed"), 2u);
}

TEST_P(E2eFrames, SigtermWhileWaitingEndsWithStatusZero) {
  ASSERT_TRUE(rig.start(config()));
  ASSERT_TRUE(rig.connect(0));
  ASSERT_TRUE(rig.connect(1));
  ASSERT_TRUE(e2e_wait_until([&] { return rig.ctl.stat("keepalives") >= 1; }));

  EXPECT_EQ(rig.stop(), 0) << output();
  const std::string log = rig.log();
  EXPECT_NE(log.find("[ERROR] SIGTERM caught"), std::string::npos);
  EXPECT_NE(log.find("ZB_OSIF_IS_EXIT"), std::string::npos);
  EXPECT_NE(log.find("exit main loop with code: -3"), std::string::npos);
  EXPECT_NE(log.find("<deinitialization done"), std::string::npos);
  // The pseudo-terminals and the radio link are closed.
  EXPECT_TRUE(rig.stacks[0].wait_hangup());
  EXPECT_TRUE(rig.stacks[1].wait_hangup());
  if (GetParam() != e2e_link::spi) {
    EXPECT_TRUE(e2e_wait_until([&] { return rig.ctl.stat("uart_host") == 0; }));
  }
}

// Whoever follows the descriptor callbacks and the multiplexer in a trace
// does so by these texts; the read's values are the piece it was offered
// (an empty ring offers all of it) and the count it returns, the write's
// the count it wrote (the stack's frame, as it goes on to the UART).
TEST_F(E2eTest, CallbackAndMultiplexerTextsAtLevel4) {
  e2e_rig_config c;
  c.nlis = {0};
  c.trace = "4:0xffffffff";
  ASSERT_TRUE(rig.start(c));
  ASSERT_TRUE(rig.connect(0));
  const e2e_bytes up = e2e_hex("81 03 01 02 03");
  ASSERT_TRUE(rig.stacks[0].send(up));
  ASSERT_TRUE(rig.wait_radio_frame(0, up));
  const e2e_bytes down = e2e_hex("81 06 04 05 06 07");
  ASSERT_TRUE(rig.ctl.ok("send 0 " + hex_arg(down)));
  ASSERT_TRUE(rig.stacks[0].wait_frame_eq(down));
  ASSERT_EQ(rig.stop(), 0);

  const std::string log = rig.log();
  const std::string texts[] = {
      ">rcpd_ipc_read_cb ptr 0x",
      ", available continuous portion: 2048",
      "<rcpd_ipc_read_cb " + std::to_string(e2e_hdlc_encode(up).size()),
      ">rcpd_ipc_write_cb",
      "<rcpd_ipc_write_cb " + std::to_string(e2e_hdlc_encode(up).size()),
      ">rcpd_hdlc_stream_mux",
  };
  for (const std::string &t : texts) EXPECT_NE(log.find(t), std::string::npos) << t;
}

// ---- Configuration frames of the first connection ----

struct config_case {
  const char *name;
  std::vector<std::string> args;
  std::vector<const char *> frames;  // NLI 0 frames the radio gets, in order
};

void PrintTo(const config_case &c, std::ostream *os) {
  *os << c.name;
}

const config_case k_config_cases[] = {
    {"DefaultSpeed", {"-M", "1:300"}, {"80 03 80 7A 01", "80 03 8F 7A 02 00 2C 01"}},
    {"Speed4MHz",
     {"-M", "1:300", "-S", "4000000"},
     {"80 03 8E 7A 00 09 3D 00", "80 03 80 7A 01", "80 03 8F 7A 02 00 2C 01"}},
};

class E2eConfigFrames : public E2eTest,
                        public ::testing::WithParamInterface<std::tuple<e2e_link, config_case>> {};

TEST_P(E2eConfigFrames, QueuedInOrderAtTheFirstConnection) {
  const auto &[link, cc] = GetParam();
  e2e_rig_config c;
  c.link = link;
  c.rcpd_args = cc.args;
  ASSERT_TRUE(rig.start(c));
  ASSERT_TRUE(rig.connect(0));
  ASSERT_TRUE(rig.connect(1));

  std::vector<e2e_bytes> want;
  for (const char *f : cc.frames) want.push_back(e2e_hex(f));
  ASSERT_TRUE(e2e_wait_until([&] { return rig.radio_frames(0).size() >= want.size(); }));
  rig.stacks[0].drain(e2e_ms(200));  // a second connection queues nothing more
  EXPECT_EQ(rig.radio_frames(0), want);
}

INSTANTIATE_TEST_SUITE_P(Cases, E2eConfigFrames,
                         ::testing::Combine(::testing::Values(e2e_link::uart, e2e_link::spi),
                                            ::testing::ValuesIn(k_config_cases)),
                         [](const auto &info) {
                           return std::string(e2e_link_name(std::get<0>(info.param))) +
                                  std::get<1>(info.param).name;
                         });

}  // namespace
