// The real daemon with --reconnect on a radio that goes away and comes back
// under the same path: on a UART (the emulator's pseudo-terminal behind a
// link the test owns and repoints) and on the emulated SPI bus (the
// emulator leaves the bus and a new one takes its place). The stacks keep
// their terminals, the console says the link went and came back, the
// service manager's status shows it, the new radio is configured and its
// reset notice reaches every stack, and frames flow again. Without
// --reconnect the radio's going ends the run with 251, as fault_test shows.
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "tests/reliability/rel_harness.h"

namespace {

// A multi-PAN radio's restart notice on its broadcast interface, which the
// daemon copies to every stack.
const rel_bytes k_reset_notice = {0xB0, 0x06, 0x00, 0x70};
// The configuration frames the daemon queues for a radio it opens for the
// stacks: soft-reset mode 0 and threshold 100 ms.
const char k_mode_frame[] = "data=8003807A00";
const char k_threshold_frame[] = "data=80038F7A02006400";

// A stack on one NLI: its round trips with the radio and the reset notices
// it got.
struct stack_side {
  rel_stack tty;
  uint8_t nli = 0;
  uint32_t seq = 0;
  uint32_t notices = 0;

  // Reads for up to ms; false once the terminal fails (EIO, end of file).
  bool pump(int ms) {
    if (!tty.pump(ms)) return false;
    for (; !tty.frames.empty(); tty.frames.pop_front()) {
      if (tty.frames.front() == k_reset_notice) notices++;
    }
    return true;
  }

  // Reads until the radio has answered a new frame of this stack.
  bool round_trip() {
    const uint32_t want = ++seq;
    if (!tty.send(rel_stack_frame(nli, want, 24))) return false;
    for (const uint64_t end = rel_now_ms() + REL_WAIT_MS; rel_now_ms() < end;) {
      if (!tty.pump(10)) return false;
      for (; !tty.frames.empty(); tty.frames.pop_front()) {
        uint8_t n = 0;
        uint32_t s = 0;
        if (tty.frames.front() == k_reset_notice) notices++;
        if (rel_classify(tty.frames.front(), &n, &s) == REL_STACK && n == nli && s == want) {
          tty.frames.pop_front();
          return true;
        }
      }
    }
    return false;
  }

  bool wait_notice() {
    for (const uint64_t end = rel_now_ms() + REL_WAIT_MS; notices == 0;) {
      if (rel_now_ms() > end || !pump(10)) return false;
    }
    return true;
  }
};

// The service manager's socket: every datagram the daemon sends, in order,
// one a line.
struct notify_log {
  rel_notify_socket manager;
  std::string got;
  // Takes what has come; returns the length of all taken so far.
  size_t take() {
    for (const std::string &d : manager.take()) got += d + '\n';
    return got.size();
  }
  // Waits until a datagram after the first `from` bytes holds text.
  bool wait(const std::string &text, size_t from) {
    for (const uint64_t end = rel_now_ms() + REL_WAIT_MS; rel_now_ms() < end; usleep(2000)) {
      take();
      if (got.find(text, from) != std::string::npos) return true;
    }
    return false;
  }
};

// One emulator standing in for the radio.
struct radio {
  rel_proc emu;
  rel_ctl ctl;
};

struct link_kind {
  const char *name;
  bool spi;
};

void PrintTo(const link_kind &k, std::ostream *os) {
  *os << k.name;
}

class reconnect : public testing::TestWithParam<link_kind> {
 protected:
  void SetUp() override { ASSERT_FALSE(dir_.path.empty()); }

  std::string tty(int nli) const { return dir_.file("tty" + std::to_string(nli)); }

  // Starts the next radio and makes the daemon's path reach it: on a UART
  // the test's link at "radio" is repointed to the new emulator's terminal.
  bool radio_up() {
    const std::string n = std::to_string(radios_.size());
    radio &r = radios_.emplace_back();
    std::vector<std::string> args = {rel_emulator(), "-c", dir_.file("ctl" + n), "-m", "multipan"};
    const std::vector<std::string> bus = {"-s",          "-d", dir_.file("peer.sock"), "-I",
                                          "gpiochip0:5", "-R", "gpiochip0:6"};
    if (GetParam().spi) {
      args.insert(args.end(), bus.begin(), bus.end());
    } else {
      args.insert(args.end(), {"-u", dir_.file("uart" + n)});
    }
    if (!r.emu.start(args, dir_.path, dir_.file("emu" + n + ".out")) ||
        !r.emu.wait_output("radio_emu ready") || !r.ctl.connect(dir_.file("ctl" + n))) {
      return false;
    }
    return GetParam().spi || repoint(dir_.file("uart" + n));
  }

  bool repoint(const std::string &target) const {
    const std::string link = dir_.file("radio"), next = dir_.file("radio.next");
    return symlink(target.c_str(), next.c_str()) == 0 && rename(next.c_str(), link.c_str()) == 0;
  }

  // The radio goes: the emulator ends, closing its terminal or leaving the
  // bus.
  bool radio_down() { return radios_.back().emu.stop() == 0; }

  bool start_daemon(const std::vector<std::string> &extra) {
    std::vector<std::string> args = {rel_daemon(), "-o", "1:" + tty(1), "-o", "2:" + tty(2)};
    std::vector<std::string> env = {"NOTIFY_SOCKET=" + dir_.file("notify")};
    if (GetParam().spi) {
      const std::string chip = dir_.file("dev/gpiochip0");
      args.insert(args.end(),
                  {"-s", "-i", dir_.file("dev/spidev0.0"), "-I", "5:" + chip, "-R", "6:" + chip});
      env.insert(env.end(), {"LD_PRELOAD=" + rel_devemu_preload(), "RCPD_DEVEMU_ROOT=" + dir_.path,
                             "RCPD_DEVEMU_SOCK=" + dir_.file("peer.sock")});
    } else {
      args.insert(args.end(), {"-i", dir_.file("radio")});
    }
    args.insert(args.end(), extra.begin(), extra.end());
    return notify_.manager.bind_at(dir_.file("notify")) &&
           daemon_.start(args, dir_.path, dir_.file("rcpd.out"), env);
  }

  bool open_stacks() {
    stacks_[0].nli = 1;
    stacks_[1].nli = 2;
    return stacks_[0].tty.open(tty(1)) && stacks_[1].tty.open(tty(2));
  }

  // Waits until the console holds text n times.
  bool console_has(const std::string &text, size_t n) const {
    for (const uint64_t end = rel_now_ms() + REL_WAIT_MS; rel_now_ms() < end; usleep(2000)) {
      if (rel_count_of(daemon_.output(), text) >= n) return true;
    }
    return false;
  }

  rel_dir dir_;
  std::deque<radio> radios_;
  rel_proc daemon_;
  notify_log notify_;
  stack_side stacks_[2];
};

// Twice in one run: the radio goes after both stacks exchanged frames with
// it, a stack writes meanwhile, and a new radio comes under the same path.
// Without keep-alives nothing is sent to the radio when it goes: on SPI its
// interrupt line is what tells.
TEST_P(reconnect, radio_that_comes_back_keeps_the_stacks) {
  ASSERT_TRUE(radio_up());
  ASSERT_TRUE(start_daemon({"--reconnect", "-k", "0"}));
  ASSERT_TRUE(open_stacks());
  for (stack_side &s : stacks_) ASSERT_TRUE(s.round_trip()) << daemon_.output();
  int fds_back = -1;
  for (size_t cycle = 1; cycle <= 2; ++cycle) {
    SCOPED_TRACE("cycle " + std::to_string(cycle));
    const size_t status_from = notify_.take();
    ASSERT_TRUE(radio_down());
    ASSERT_TRUE(console_has("radio link lost", cycle)) << daemon_.output();
    ASSERT_TRUE(notify_.wait("STATUS=radio link lost", status_from)) << notify_.got;
    const size_t lost_at = notify_.got.find("STATUS=radio link lost", status_from);
    // Dropped and counted, as while the link is closed; the terminal stays.
    ASSERT_TRUE(stacks_[0].tty.send(rel_stack_frame(1, 1000, 24)));
    for (stack_side &s : stacks_) {
      ASSERT_TRUE(s.pump(50)) << "the stack's terminal failed while the radio was away";
      s.notices = 0;
    }

    ASSERT_TRUE(radio_up());
    ASSERT_TRUE(console_has("radio link back", cycle)) << daemon_.output();
    for (stack_side &s : stacks_) {
      EXPECT_TRUE(s.wait_notice()) << "NLI " << int(s.nli) << " got no reset notice";
      ASSERT_TRUE(s.round_trip()) << "NLI " << int(s.nli) << "\n" << daemon_.output();
    }
    ASSERT_TRUE(notify_.wait("STATUS=radio ready", lost_at)) << notify_.got;
    const std::vector<std::string> got = radios_.back().ctl.call("received");
    const auto received = [&](const char *frame) {
      for (const std::string &l : got) {
        if (l.find(frame) != std::string::npos) return true;
      }
      return false;
    };
    EXPECT_TRUE(received(k_mode_frame) && received(k_threshold_frame)) << "not configured";
    const int fds = rel_fd_count(daemon_.pid);
    if (cycle == 1) fds_back = fds;
    EXPECT_EQ(fds, fds_back) << "descriptors held after the radio came back";
  }
  daemon_.signal(SIGUSR1);
  const std::string stats = "stats nli 1 " + tty(1) + ": ";
  ASSERT_TRUE(console_has(stats, 1)) << daemon_.output();
  const std::string out = daemon_.output();
  const size_t closed = out.find("(radio closed ", out.find(stats));
  ASSERT_NE(closed, std::string::npos) << out;
  EXPECT_GE(strtol(out.c_str() + closed + strlen("(radio closed "), nullptr, 10), 2) << out;
  EXPECT_EQ(daemon_.stop(), 0);
}

// SIGTERM while the daemon waits for the radio ends it at once, with 0, and
// the links of its terminals go with it.
TEST_P(reconnect, sigterm_while_the_radio_is_away_exits_0) {
  ASSERT_TRUE(radio_up());
  ASSERT_TRUE(start_daemon({"--reconnect"}));
  ASSERT_TRUE(open_stacks());
  ASSERT_TRUE(stacks_[0].round_trip());
  ASSERT_TRUE(radio_down());
  ASSERT_TRUE(console_has("radio link lost", 1)) << daemon_.output();
  daemon_.signal(SIGTERM);
  EXPECT_EQ(daemon_.wait_exit(), 0) << daemon_.output();
  struct stat st {};
  EXPECT_NE(lstat(tty(1).c_str(), &st), 0);
}

// A network radio that goes and comes back is the network suite's
// (tests/e2e/e2e_net_test.cpp): a bridge that listens again, a reset
// connection.
INSTANTIATE_TEST_SUITE_P(links, reconnect,
                         testing::Values(link_kind{"uart", false}, link_kind{"spi", true}),
                         [](const testing::TestParamInfo<link_kind> &i) { return i.param.name; });

class reconnect_uart : public reconnect {};

// The radio's link went while no stack was connected: the first stack's
// connection finds it gone, stays connected, and has the radio once the
// link leads to it again.
TEST_P(reconnect_uart, first_stack_finds_the_radio_gone) {
  ASSERT_TRUE(radio_up());
  ASSERT_TRUE(start_daemon({"--reconnect"}));
  ASSERT_TRUE(console_has(">rcpd_app_combined_device_deinit", 1)) << daemon_.output();
  ASSERT_EQ(unlink(dir_.file("radio").c_str()), 0);
  ASSERT_TRUE(open_stacks());
  ASSERT_TRUE(console_has("radio link lost", 1)) << daemon_.output();
  EXPECT_NE(daemon_.output().find("No such file or directory"), std::string::npos)
      << daemon_.output();
  ASSERT_TRUE(repoint(dir_.file("uart0")));
  ASSERT_TRUE(console_has("radio link back", 1)) << daemon_.output();
  for (stack_side &s : stacks_) ASSERT_TRUE(s.round_trip()) << daemon_.output();
  EXPECT_EQ(daemon_.stop(), 0);
}

// While the radio was away another daemon took the radio that came back:
// its lock is refused with one line however often it is tried, the link
// stays lost, and it opens once the other daemon has gone.
TEST_P(reconnect_uart, radio_held_by_another_daemon_stays_lost) {
  ASSERT_TRUE(radio_up());
  ASSERT_TRUE(start_daemon({"--reconnect", "-t", "1:0x800"}));
  ASSERT_TRUE(open_stacks());
  for (stack_side &s : stacks_) ASSERT_TRUE(s.round_trip()) << daemon_.output();
  ASSERT_TRUE(radio_down());
  ASSERT_TRUE(console_has("radio link lost", 1)) << daemon_.output();

  // A radio only the other daemon reaches, until the link is repointed.
  ASSERT_TRUE(radios_.emplace_back().emu.start(
      {rel_emulator(), "-u", dir_.file("uart1"), "-c", dir_.file("ctl1"), "-m", "multipan"},
      dir_.path, dir_.file("emu1.out")));
  ASSERT_TRUE(radios_.back().emu.wait_output("radio_emu ready"));
  rel_proc other;
  ASSERT_TRUE(other.start({rel_daemon(), "-i", dir_.file("uart1"), "-o", "1:" + dir_.file("other")},
                          dir_.path, dir_.file("other.out")));
  ASSERT_TRUE(other.wait_output(">rcpd_app_combined_device_deinit")) << other.output();
  ASSERT_TRUE(repoint(dir_.file("uart1")));
  const std::string refused = "radio link not back: radio device in use: ";
  ASSERT_TRUE(console_has(refused, 1)) << daemon_.output();
  // More tries, each refused (the trace says every one).
  const std::string tried = "radio link lost: trying " + dir_.file("radio") + " again";
  for (const uint64_t end = rel_now_ms() + REL_WAIT_MS;
       rel_count_of(rel_read_file(dir_.file("rcpd.log")), tried) < 4;) {
    ASSERT_LT(rel_now_ms(), end);
    usleep(10000);
  }
  EXPECT_EQ(rel_count_of(daemon_.output(), "radio link back"), 0u);

  EXPECT_EQ(other.stop(), 0);
  ASSERT_TRUE(console_has("radio link back", 1)) << daemon_.output();
  EXPECT_EQ(rel_count_of(daemon_.output(), refused), 1u) << daemon_.output();
  for (stack_side &s : stacks_) ASSERT_TRUE(s.round_trip()) << daemon_.output();
  EXPECT_EQ(daemon_.stop(), 0);
}

INSTANTIATE_TEST_SUITE_P(links, reconnect_uart, testing::Values(link_kind{"uart", false}),
                         [](const testing::TestParamInfo<link_kind> &i) { return i.param.name; });

}  // namespace
