// The real daemon at full load: signals are taken at once on the UART and
// on SPI, a radio that stops reading freezes nothing, and the stacks share
// the radio fairly. The last two play the radio in the test itself, on the
// master of a pseudo-terminal whose slave is the daemon's UART, so that the
// test decides when and how much the radio reads.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <deque>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "tests/reliability/pty_radio.h"
#include "tests/reliability/rel_harness.h"

namespace {

constexpr size_t FRAME_SIZE = 64;

std::string tty(const rel_dir &dir, int nli) {
  return dir.file("tty" + std::to_string(nli));
}

std::string binding(const rel_dir &dir, int nli) {
  return std::to_string(nli) + ":" + tty(dir, nli);
}

// The emulator on a pty UART or on the emulated SPI bus, echoing NLI 0.
struct load_rig {
  bool spi = false;
  rel_uart_rig uart;
  rel_spi_rig bus;
  rel_proc &daemon() { return spi ? bus.daemon : uart.daemon; }
  rel_ctl &ctl() { return spi ? bus.ctl : uart.ctl; }
  bool start(const rel_dir &dir, bool on_spi, const std::vector<std::string> &daemon_args,
             const std::vector<std::string> &env) {
    spi = on_spi;
    if (spi) return bus.start(dir, {"-e", "0"}, daemon_args, env);
    return uart.start_emu(dir, {"-e", "0"}) && uart.start_daemon(dir, daemon_args, env);
  }
};

// Traffic frames the stack has received so far (its own echoes left aside).
uint32_t take_traffic(rel_stack &s) {
  uint32_t n = 0;
  for (; !s.frames.empty(); s.frames.pop_front()) {
    uint8_t nli = 0;
    uint32_t seq = 0;
    if (rel_classify(s.frames.front(), &nli, &seq) == REL_TRAFFIC) n++;
  }
  return n;
}

// Both directions at full rate: the radio's traffic flows in while the
// stack writes frames that the radio sends back. Runs until done() or the
// failure guard; returns done().
template <typename Pred>
bool keep_busy(rel_stack &s, uint32_t *seq, uint32_t *traffic, Pred done) {
  const uint64_t deadline = rel_now_ms() + REL_WAIT_MS;
  while (!done() && rel_now_ms() < deadline) {
    s.send(rel_stack_frame(0, (*seq)++, FRAME_SIZE), 100);
    s.pump(0);
    *traffic += take_traffic(s);
  }
  return done();
}

struct signal_case {
  const char *name;
  bool spi;
  int sig;
  const char *caught;
};

void PrintTo(const signal_case &c, std::ostream *os) {
  *os << c.name;
}

class signals : public testing::TestWithParam<signal_case> {
 protected:
  rel_dir dir_;
};

// A stop signal under full load both ways ends the daemon as SIGTERM does:
// status 0, the signal named in the trace, the trace flushed to a whole
// last line. On SPI the interrupt is ready on every pass, which must not
// keep the signal waiting.
TEST_P(signals, stop_signal_under_full_load_ends_the_daemon) {
  const signal_case &c = GetParam();
  load_rig rig;
  ASSERT_TRUE(rig.start(dir_, c.spi, {"-o", binding(dir_, 0), "-t", "1:0x800"}, {}));
  rel_stack s;
  ASSERT_TRUE(s.open(tty(dir_, 0)));
  ASSERT_EQ(rig.ctl().status("traffic 0 4000000000 64 0"), "ok");
  uint32_t seq = 0, traffic = 0;
  ASSERT_TRUE(keep_busy(s, &seq, &traffic, [&] { return traffic >= 200; }));

  rig.daemon().signal(c.sig);
  EXPECT_TRUE(keep_busy(s, &seq, &traffic, [&] { return !rig.daemon().running(); }));
  EXPECT_EQ(rig.daemon().wait_exit(), 0);
  const std::string log = rel_read_file(dir_.file("rcpd.log"));
  EXPECT_NE(log.find(std::string("[ERROR] ") + c.caught), std::string::npos) << c.name;
  EXPECT_NE(log.find("ZB_OSIF_IS_EXIT"), std::string::npos) << c.name;
  ASSERT_FALSE(log.empty());
  EXPECT_EQ(log.back(), '\n');
}

const signal_case SIGNAL_CASES[] = {
    {"uart_sigterm", false, SIGTERM, "SIGTERM caught"},
    {"spi_sigterm", true, SIGTERM, "SIGTERM caught"},
    {"spi_sigint", true, SIGINT, "SIGINT caught"},
    {"uart_sighup", false, SIGHUP, "SIGHUP caught"},
    {"spi_sighup", true, SIGHUP, "SIGHUP caught"},
};

INSTANTIATE_TEST_SUITE_P(load, signals, testing::ValuesIn(SIGNAL_CASES),
                         [](const testing::TestParamInfo<signal_case> &i) { return i.param.name; });

class load : public testing::Test {
 protected:
  size_t console_count(const std::string &text) const {
    const std::string c = rel_read_file(dir_.file("rcpd.console"));
    size_t n = 0;
    for (size_t at = c.find(text); at != std::string::npos; at = c.find(text, at + 1)) n++;
    return n;
  }
  rel_dir dir_;
};

// SIGUSR1 under full SPI load prints the statistics, twice in a row.
TEST_F(load, statistics_under_full_spi_load) {
  load_rig rig;
  ASSERT_TRUE(rig.start(dir_, true, {"-o", binding(dir_, 0)}, {"RCPD_OUT=2"}));
  rel_stack s;
  ASSERT_TRUE(s.open(tty(dir_, 0)));
  ASSERT_EQ(rig.ctl().status("traffic 0 4000000000 64 0"), "ok");
  uint32_t seq = 0, traffic = 0;
  ASSERT_TRUE(keep_busy(s, &seq, &traffic, [&] { return traffic >= 200; }));
  for (size_t round = 1; round <= 2; ++round) {
    rig.daemon().signal(SIGUSR1);
    EXPECT_TRUE(keep_busy(s, &seq, &traffic, [&] { return console_count("stats radio") >= round; }))
        << "round " << round;
  }
  rig.daemon().signal(SIGTERM);
  EXPECT_TRUE(keep_busy(s, &seq, &traffic, [&] { return !rig.daemon().running(); }));
  EXPECT_EQ(rig.daemon().wait_exit(), 0);
}

// A stack that writes whole frames as long as its terminal takes them; a
// frame the terminal took only in part is finished before the next one.
struct flooding_stack {
  rel_stack s;
  uint8_t nli = 0;
  uint32_t sent = 0;  // frames wholly written
  rel_bytes rest;     // the unwritten tail of the frame being written
  // Writes until the terminal takes nothing more now.
  void flood() {
    for (;;) {
      if (rest.empty()) rest = rel_hdlc_encode(rel_stack_frame(nli, sent, FRAME_SIZE));
      const ssize_t n = ::write(s.fd, rest.data(), rest.size());
      if (n <= 0) return;
      rest.erase(rest.begin(), rest.begin() + n);
      if (rest.empty()) sent++;
    }
  }
  // Writes what the terminal takes of the frame begun, nothing after it.
  void finish() {
    const ssize_t n = rest.empty() ? 0 : ::write(s.fd, rest.data(), rest.size());
    if (n <= 0) return;
    rest.erase(rest.begin(), rest.begin() + n);
    if (rest.empty()) sent++;
  }
};

// The stack frames the radio received, per NLI, checked to come in order.
struct radio_count {
  std::array<uint32_t, 4> frames{};
  uint32_t disorder = 0;
  void take(std::deque<rel_bytes> &from) {
    for (; !from.empty(); from.pop_front()) {
      uint8_t nli = 0;
      uint32_t seq = 0;
      if (rel_classify(from.front(), &nli, &seq) != REL_STACK) continue;
      if (seq != frames[nli]) disorder++;
      frames[nli]++;
    }
  }
  uint32_t total() const { return frames[0] + frames[1] + frames[2] + frames[3]; }
};

// The radio stops reading its UART while stack 0 floods it. The daemon
// still passes the radio's frames to stack 1, prints its statistics and
// stops on SIGTERM; once the radio reads again, every frame of stack 0
// arrives, in order.
TEST_F(load, radio_that_stops_reading_freezes_nothing) {
  pty_radio radio;
  ASSERT_TRUE(radio.open());
  rel_proc daemon;
  ASSERT_TRUE(daemon.start({rel_daemon(), "-i", radio.slave, "-o", binding(dir_, 0), "-o",
                            binding(dir_, 1), "-t", "1:0x800"},
                           dir_.path, dir_.file("rcpd.out"), {"RCPD_OUT=2"}));
  flooding_stack flood;
  ASSERT_TRUE(flood.s.open(tty(dir_, 0)));
  rel_stack reader;
  ASSERT_TRUE(reader.open(tty(dir_, 1)));

  // Stack 0 writes until every buffer on the way to the radio is full.
  uint64_t quiet_since = rel_now_ms();
  for (uint32_t last = 0; rel_now_ms() - quiet_since < 300;) {
    flood.flood();
    if (flood.sent != last) quiet_since = rel_now_ms();
    last = flood.sent;
    usleep(5000);
  }
  ASSERT_GT(flood.sent, 100u);

  // Radio to stack 1, while the radio takes nothing.
  constexpr uint32_t DOWN = 20;
  for (uint32_t i = 0; i < DOWN; ++i) {
    ASSERT_TRUE(radio.write(rel_hdlc_encode(rel_stack_frame(1, i, FRAME_SIZE))));
  }
  uint32_t got = 0;
  const uint64_t deadline = rel_now_ms() + REL_WAIT_MS;
  while (got < DOWN && rel_now_ms() < deadline) {
    ASSERT_TRUE(reader.pump(10));
    for (; !reader.frames.empty(); reader.frames.pop_front()) {
      uint8_t nli = 0;
      uint32_t seq = 0;
      if (rel_classify(reader.frames.front(), &nli, &seq) == REL_STACK && nli == 1 && seq == got)
        got++;
    }
  }
  EXPECT_EQ(got, DOWN);
  daemon.signal(SIGUSR1);
  const uint64_t stats_deadline = rel_now_ms() + REL_WAIT_MS;
  while (console_count("stats radio") == 0 && rel_now_ms() < stats_deadline) usleep(5000);
  EXPECT_EQ(console_count("stats radio"), 1u);

  // The radio reads again: nothing of stack 0 was lost or reordered.
  radio_count count;
  const uint64_t drain_deadline = rel_now_ms() + REL_WAIT_MS;
  while ((count.frames[0] < flood.sent || !flood.rest.empty()) && rel_now_ms() < drain_deadline) {
    flood.finish();
    radio.read_some(65536);
    count.take(radio.frames);
    usleep(1000);
  }
  EXPECT_EQ(count.frames[0], flood.sent);
  EXPECT_EQ(count.disorder, 0u);
  EXPECT_EQ(radio.rx.bad_fcs, 0u);

  daemon.signal(SIGTERM);
  EXPECT_EQ(daemon.wait_exit(), 0);
}

// The radio vanishes while stack 0's frames wait for it: the daemon ends
// with the radio-gone status, whether its write or its read meets the end
// first.
TEST_F(load, radio_gone_while_output_waits_ends_with_its_status) {
  constexpr int EXIT_RADIO_GONE = 251;  // -5
  auto radio = std::make_unique<pty_radio>();
  ASSERT_TRUE(radio->open());
  rel_proc daemon;
  ASSERT_TRUE(daemon.start({rel_daemon(), "-i", radio->slave, "-o", binding(dir_, 0)}, dir_.path,
                           dir_.file("rcpd.out")));
  flooding_stack flood;
  ASSERT_TRUE(flood.s.open(tty(dir_, 0)));
  const uint64_t deadline = rel_now_ms() + REL_WAIT_MS;
  while (flood.sent < 300 && rel_now_ms() < deadline) {
    flood.flood();
    usleep(1000);
  }
  ASSERT_GE(flood.sent, 300u);
  radio.reset();
  EXPECT_EQ(daemon.wait_exit(), EXIT_RADIO_GONE);
}

// Four stacks flood a radio that takes a little at a time: each stack gets
// at least a fifth of what the radio accepts, not whatever is left after
// the lower bindings.
TEST_F(load, flooding_stacks_share_the_radio_fairly) {
  pty_radio radio;
  ASSERT_TRUE(radio.open());
  std::vector<std::string> args = {rel_daemon(), "-i", radio.slave};
  for (int nli = 0; nli < 4; ++nli) {
    args.push_back("-o");
    args.push_back(binding(dir_, nli));
  }
  rel_proc daemon;
  ASSERT_TRUE(daemon.start(args, dir_.path, dir_.file("rcpd.out")));
  std::array<flooding_stack, 4> stacks;
  for (uint8_t nli = 0; nli < 4; ++nli) {
    stacks[nli].nli = nli;
    ASSERT_TRUE(stacks[nli].s.open(tty(dir_, nli)));
  }

  // What was queued before all four were flooding is left out.
  constexpr uint32_t SKIP = 400, WINDOW = 2000;
  radio_count count;
  std::array<uint32_t, 4> at_skip{};
  const uint64_t deadline = rel_now_ms() + REL_WAIT_MS;
  while (count.total() < SKIP + WINDOW && rel_now_ms() < deadline) {
    for (flooding_stack &f : stacks) f.flood();
    if (radio.read_some(512) == 0) usleep(1000);
    count.take(radio.frames);
    if (count.total() < SKIP) at_skip = count.frames;
  }
  ASSERT_GE(count.total(), SKIP + WINDOW);
  EXPECT_EQ(count.disorder, 0u);
  const uint32_t window = count.total() - (at_skip[0] + at_skip[1] + at_skip[2] + at_skip[3]);
  for (int nli = 0; nli < 4; ++nli) {
    EXPECT_GE((count.frames[nli] - at_skip[nli]) * 5, window) << "NLI " << nli;
  }
  daemon.signal(SIGTERM);
  EXPECT_EQ(daemon.wait_exit(), 0);
}

// A stack streams to a radio that reads all it gets. Whenever the stack's
// receive ring fills, its frames leave for the radio and make room at once:
// the daemon must read the stack again in the next wait, not sit out the
// 200 ms pause of a ring with no room while the stack has bytes waiting.
TEST_F(load, stack_streaming_to_a_draining_radio_never_waits_out_a_pause) {
  pty_radio radio;
  ASSERT_TRUE(radio.open());
  rel_proc daemon;
  ASSERT_TRUE(daemon.start(
      {rel_daemon(), "-i", radio.slave, "-o", binding(dir_, 0), "-k", "0", "-t", "3:0x800"},
      dir_.path, dir_.file("rcpd.out")));
  flooding_stack flood;
  ASSERT_TRUE(flood.s.open(tty(dir_, 0)));
  constexpr uint32_t FRAMES = 10000;
  radio_count count;
  const uint64_t deadline = rel_now_ms() + REL_WAIT_MS;
  while (count.frames[0] < FRAMES && rel_now_ms() < deadline) {
    if (flood.sent < FRAMES) flood.flood();
    flood.finish();
    radio.read_some(65536);
    count.take(radio.frames);
  }
  ASSERT_GE(count.frames[0], FRAMES);
  EXPECT_EQ(count.disorder, 0u);
  daemon.signal(SIGTERM);
  ASSERT_EQ(daemon.wait_exit(), 0);

  // Between the first and the last read of the stack no wait timed out.
  const std::string log = rel_read_file(dir_.file("rcpd.log"));
  const std::string io = "NLI device I/O is signalled";
  const size_t first = log.find(io), last = log.rfind(io);
  ASSERT_NE(first, std::string::npos);
  size_t timed_out = 0;
  for (size_t at = log.find("continue I/O", first); at != std::string::npos && at < last;
       at = log.find("continue I/O", at + 1)) {
    timed_out++;
  }
  EXPECT_EQ(timed_out, 0u);
}

}  // namespace
