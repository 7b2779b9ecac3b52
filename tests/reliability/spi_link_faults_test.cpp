// The real daemon on the emulated SPI bus with a radio that answers late,
// and with message requests that fail at the spidev boundary.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tests/reliability/rel_harness.h"

namespace {

constexpr int EXIT_SPI_GONE = 251;    // -(256 + EIO), low 8 bits
constexpr int EXIT_SPI_EINVAL = 234;  // -(256 + EINVAL)
constexpr uint32_t NEVER_ENDS = 4000000000u;

std::vector<std::string> lines_of(const std::string &text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  return lines;
}

bool has(const std::string &text, const std::string &what) {
  return text.find(what) != std::string::npos;
}

class spi_link_faults : public testing::Test {
 protected:
  void SetUp() override { ASSERT_FALSE(dir_.path.empty()); }

  std::string tty() const { return dir_.file("tty0"); }
  std::string trace() const { return rel_read_file(dir_.file("rcpd.log")); }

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

  // Waits until the emulator's counter reaches at least n.
  void wait_stat(const std::string &name, long long n) {
    const uint64_t deadline = rel_now_ms() + REL_WAIT_MS;
    while (rig_.ctl.stat(name) < n) {
      ASSERT_LT(rel_now_ms(), deadline) << name;
      usleep(1000);
    }
  }

  // Exchanges of the emulator's log whose reply announced `data` bytes.
  size_t replies_announcing(size_t data) {
    const std::string want = "," + std::to_string(data) + " at=";
    size_t n = 0;
    for (const std::string &l : rig_.ctl.call("exchanges")) n += has(l, want) ? 1 : 0;
    return n;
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

struct late_case {
  const char *name;
  uint32_t late;  // bytes of 0xFF ahead of every reply
  size_t size;    // of the frames, both ways
};

void PrintTo(const late_case &c, std::ostream *os) {
  *os << c.name;
}

class spi_late_radio : public spi_link_faults, public testing::WithParamInterface<late_case> {};

// A reply that starts more than 16 bytes late leaves its payload partly
// outside an exchange of body + 21 bytes, and one 48 bytes late or more
// was not even searched for. The daemon widens its search over longer
// exchanges until it finds the reply, then lengthens its exchanges by the
// lateness, so each frame of the radio is taken within two exchanges (the
// second one also being the one that a payload longer than the body needs
// anyway), and each stack frame reaches the radio once.
TEST_P(spi_late_radio, every_frame_arrives_within_two_exchanges) {
  const late_case &c = GetParam();
  ASSERT_NO_FATAL_FAILURE(start());
  ASSERT_EQ(
      rig_.ctl.status("inject late " + std::to_string(c.late) + " " + std::to_string(NEVER_ENDS)),
      "ok");
  constexpr uint32_t FRAMES = 4;
  for (uint32_t seq = 1; seq <= FRAMES; ++seq) {
    ASSERT_EQ(rig_.ctl.status("clear"), "ok");
    ASSERT_NO_FATAL_FAILURE(round_trip(seq, c.size));
    EXPECT_LE(replies_announcing(c.size), 2u) << "frame " << seq;
  }
  EXPECT_EQ(radio_got(c.size), 1u);  // since the last clear
  EXPECT_GE(rig_.ctl.stat("spi_faulty"), static_cast<long long>(FRAMES));
  EXPECT_EQ(rig_.daemon.stop(), 0);
}

INSTANTIATE_TEST_SUITE_P(late, spi_late_radio,
                         testing::Values(late_case{"late_20_frame_61", 20, 61},
                                         late_case{"late_40_frame_48", 40, 48},
                                         late_case{"late_40_frame_300", 40, 300},
                                         late_case{"late_20_frame_1500", 20, 1500},
                                         late_case{"late_48_frame_48", 48, 48},
                                         late_case{"late_100_frame_300", 100, 300},
                                         late_case{"late_4000_frame_61", 4000, 61}),
                         [](const testing::TestParamInfo<late_case> &i) { return i.param.name; });

// A reply too late to be found at all, beyond the 4096 bytes of an
// exchange: the radio keeps its frame and keeps asking, and every exchange
// moves nothing, however far the search widens. The daemon serves those
// requests no faster than its back-off: no exchange starts while one runs.
// Once the radio answers in time again, its frame arrives.
TEST_F(spi_link_faults, radio_asking_in_vain_waits_out_every_back_off) {
  ASSERT_NO_FATAL_FAILURE(start({"-t", "3:0x800", "-k", "0"}));  // no keep-alive: no frame to send
  ASSERT_EQ(rig_.ctl.status("inject late 4096 " + std::to_string(NEVER_ENDS)), "ok");
  const rel_bytes frame = rel_stack_frame(0, 1, 30);
  char hex[3];
  std::string text;
  for (uint8_t b : frame) text += (std::snprintf(hex, sizeof hex, "%02X", b), hex);
  ASSERT_EQ(rig_.ctl.status("send 0 " + text), "ok");
  ASSERT_NO_FATAL_FAILURE(wait_stat("spi_faulty", 30));
  ASSERT_EQ(rig_.ctl.status("inject clear"), "ok");
  ASSERT_NO_FATAL_FAILURE(wait_frame(frame));
  EXPECT_EQ(rig_.daemon.stop(), 0);

  bool backing_off = false;
  size_t exchanges = 0, during_back_off = 0;
  for (const std::string &l : lines_of(trace())) {
    if (has(l, "SPI IO BUSY timeout:") && has(l, "is set")) backing_off = true;
    if (has(l, "SPI IO BUSY timeout:") && has(l, "is expired")) backing_off = false;
    if (has(l, "SPI TX flag")) {
      exchanges++;
      if (backing_off) during_back_off++;
    }
  }
  EXPECT_GE(exchanges, 30u);
  EXPECT_EQ(during_back_off, 0u);
}

struct fail_case {
  const char *name;
  const char *inject;
  long long failed;   // requests the emulator failed
  int status;         // of the daemon: 0 when it carries on
  const char *trace;  // what the daemon traces about it
};

void PrintTo(const fail_case &c, std::ostream *os) {
  *os << c.name;
}

class spi_failing_request : public spi_link_faults,
                            public testing::WithParamInterface<fail_case> {};

// The spidev message request fails: a signal's EINTR, an EAGAIN and a
// controller's ETIMEDOUT are retried at once (more of them in a row than
// the retries cost one back-off), and nothing is lost or sent twice; a
// device that is gone ends the daemon with 251, as a lost UART does, and
// any other error with -256 - errno.
TEST_P(spi_failing_request, transient_errors_are_retried) {
  const fail_case &c = GetParam();
  ASSERT_NO_FATAL_FAILURE(start({"-t", "1:0x800"}));
  ASSERT_EQ(rig_.ctl.status("clear"), "ok");
  ASSERT_EQ(rig_.ctl.status(c.inject), "ok");
  if (c.status != 0) {
    ASSERT_TRUE(stack_.send(rel_stack_frame(0, 1, 40)));
    EXPECT_EQ(rig_.daemon.wait_exit(), c.status);
    EXPECT_TRUE(has(trace(), c.trace)) << c.trace;
    return;
  }
  for (uint32_t seq = 1; seq <= 3; ++seq) ASSERT_NO_FATAL_FAILURE(round_trip(seq, 40));
  EXPECT_EQ(radio_got(40), 3u);
  EXPECT_EQ(rig_.ctl.stat("spi_failed"), c.failed);
  EXPECT_EQ(rig_.daemon.stop(), 0);
  const std::string log = trace();
  EXPECT_TRUE(has(log, c.trace)) << c.trace;
  EXPECT_FALSE(has(log, "do_spi_transfer error"));
}

INSTANTIATE_TEST_SUITE_P(
    request_errors, spi_failing_request,
    testing::Values(fail_case{"one_eintr", "inject fail EINTR 1", 1, 0,
                              "spi_transfer: transient ioctl error 4, sent again"},
                    fail_case{"one_eagain", "inject fail EAGAIN 1", 1, 0,
                              "spi_transfer: transient ioctl error 11, sent again"},
                    fail_case{"one_etimedout", "inject fail ETIMEDOUT 1", 1, 0,
                              "spi_transfer: transient ioctl error 110, sent again"},
                    fail_case{"eintr_beyond_the_retries", "inject fail EINTR 20", 20, 0,
                              "do_spi_transfer transient error -260"},
                    fail_case{"eio_ends_the_daemon", "inject fail EIO 1", 1, EXIT_SPI_GONE,
                              "do_spi_transfer error -261"},
                    fail_case{"enodev_ends_the_daemon", "inject fail 19 1", 1, EXIT_SPI_GONE,
                              "do_spi_transfer error -275"},
                    fail_case{"einval_ends_the_daemon", "inject fail 22 1", 1, EXIT_SPI_EINVAL,
                              "do_spi_transfer error -278"}),
    [](const testing::TestParamInfo<fail_case> &i) { return i.param.name; });

}  // namespace
