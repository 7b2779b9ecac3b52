// The real daemon on the emulated SPI bus with message requests that fail
// at the spidev boundary.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tests/reliability/rel_harness.h"

namespace {

constexpr int EXIT_SPI_EIO = 251;  // -(256 + EIO), low 8 bits

std::string read_file(const std::string &path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

bool has(const std::string &text, const std::string &what) {
  return text.find(what) != std::string::npos;
}

class spi_link_faults : public testing::Test {
 protected:
  void SetUp() override { ASSERT_FALSE(dir_.path.empty()); }

  std::string tty() const { return dir_.file("tty0"); }
  std::string trace() const { return read_file(dir_.file("rcpd.log")); }

  // The daemon with one stack on NLI 0 and a radio that echoes its frames.
  void start(const std::vector<std::string> &daemon_args = {}) {
    std::vector<std::string> args = {"-o", "0:" + tty()};
    args.insert(args.end(), daemon_args.begin(), daemon_args.end());
    ASSERT_TRUE(rig_.start(dir_, {"-e", "0"}, args));
    ASSERT_TRUE(stack_.open(tty()));
    round_trip(0, 20);  // the link is up and idle
  }

  // Waits until the stack has received frame; other frames before it (the
  // boot indication, answers to the daemon) are dropped.
  void wait_frame(const rel_bytes &frame) {
    const uint64_t deadline = rel_now_ms() + REL_WAIT_MS;
    while (stack_.frames.empty() || stack_.frames.front() != frame) {
      if (!stack_.frames.empty()) {
        stack_.frames.pop_front();
        continue;
      }
      ASSERT_LT(rel_now_ms(), deadline) << "frame of " << frame.size() << " bytes";
      ASSERT_TRUE(stack_.pump(10));
    }
    stack_.frames.pop_front();
  }

  // Sends a stack frame and waits until the radio has sent it back.
  void round_trip(uint32_t seq, size_t size) {
    const rel_bytes frame = rel_stack_frame(0, seq, size);
    ASSERT_TRUE(stack_.send(frame));
    ASSERT_NO_FATAL_FAILURE(wait_frame(frame));
  }

  // Stack frames of `size` bytes the radio received.
  size_t radio_got(size_t size) {
    const std::string want = "nli=0 len=" + std::to_string(size) + " ";
    size_t n = 0;
    for (const std::string &l : rig_.ctl.call("received")) n += has(l, want) ? 1 : 0;
    return n;
  }

  rel_dir dir_;
  rel_spi_rig rig_;
  rel_stack stack_;
};

struct fail_case {
  const char *name;
  const char *inject;
  int status;  // of the daemon: 0 when it carries on
};

void PrintTo(const fail_case &c, std::ostream *os) {
  *os << c.name;
}

class spi_failing_request : public spi_link_faults,
                            public testing::WithParamInterface<fail_case> {};

// The spidev message request fails: a signal's EINTR and an EAGAIN are
// retried at once (more of them in a row than the retries cost one
// back-off), and nothing is lost or sent twice; any other error ends the
// daemon with -256 - errno.
TEST_P(spi_failing_request, transient_errors_are_retried) {
  const fail_case &c = GetParam();
  ASSERT_NO_FATAL_FAILURE(start({"-t", "1:0x800"}));
  ASSERT_EQ(rig_.ctl.status("clear"), "ok");
  ASSERT_EQ(rig_.ctl.status(c.inject), "ok");
  if (c.status != 0) {
    ASSERT_TRUE(stack_.send(rel_stack_frame(0, 1, 40)));
    EXPECT_EQ(rig_.daemon.wait_exit(), c.status);
    EXPECT_TRUE(has(trace(), "do_spi_transfer error"));
    return;
  }
  for (uint32_t seq = 1; seq <= 3; ++seq) ASSERT_NO_FATAL_FAILURE(round_trip(seq, 40));
  EXPECT_EQ(radio_got(40), 3u);
  EXPECT_GT(rig_.ctl.stat("spi_failed"), 0);
  EXPECT_EQ(rig_.daemon.stop(), 0);
  EXPECT_FALSE(has(trace(), "do_spi_transfer error"));
}

INSTANTIATE_TEST_SUITE_P(
    request_errors, spi_failing_request,
    testing::Values(fail_case{"one_eintr", "inject fail EINTR 1", 0},
                    fail_case{"one_eagain", "inject fail EAGAIN 1", 0},
                    fail_case{"eintr_beyond_the_retries", "inject fail EINTR 20", 0},
                    fail_case{"eio_ends_the_daemon", "inject fail EIO 1", EXIT_SPI_EIO}),
    [](const testing::TestParamInfo<fail_case> &i) { return i.param.name; });

}  // namespace
