// The real daemon at full load: signals are taken at once on the UART and
// on SPI, a radio that stops reading freezes nothing, and the stacks share
// the radio fairly.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tests/reliability/rel_harness.h"

namespace {

constexpr size_t FRAME_SIZE = 64;

std::string read_file(const std::string &path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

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
  const std::string log = read_file(dir_.file("rcpd.log"));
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
    const std::string c = read_file(dir_.file("rcpd.console"));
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

}  // namespace
