// The real daemon against a service manager's notification socket and a
// statistics request, with the radio emulator on a UART.
//
// These cases need the notification and statistics calls in the main loop;
// they are disabled until the loop makes them (run them with
// --gtest_also_run_disabled_tests).
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <csignal>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "eco_support.h"

namespace {

using bytes = std::vector<uint8_t>;

// The service manager's end of NOTIFY_SOCKET.
struct manager_socket {
  int fd = -1;
  bool bind_to(const std::string &path) {
    fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un a = {};
    a.sun_family = AF_UNIX;
    if (fd < 0 || path.size() >= sizeof(a.sun_path)) return false;
    memcpy(a.sun_path, path.c_str(), path.size() + 1);
    return bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof(a)) == 0;
  }
  // Next datagram, or "" after timeout_ms.
  std::string next(int timeout_ms = ECO_TIMEOUT_MS) {
    pollfd p = {fd, POLLIN, 0};
    if (poll(&p, 1, timeout_ms) <= 0) return "";
    char buf[256];
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    return n > 0 ? std::string(buf, size_t(n)) : "";
  }
  // Next datagram that is not a STATUS= line (those come at start and
  // while the counts change), or "" at the timeout.
  std::string next_notice(int timeout_ms = ECO_TIMEOUT_MS) {
    std::string m;
    while ((m = next(timeout_ms)).rfind("STATUS=", 0) == 0) {
    }
    return m;
  }
  // Next datagram that is neither text nor a STATUS= line, or "".
  std::string next_other_than(const std::string &text) {
    for (std::string m; !(m = next_notice()).empty();) {
      if (m != text) return m;
    }
    return "";
  }
  ~manager_socket() {
    if (fd >= 0) close(fd);
  }
};

// The number after the first label at or after from in text, or -1.
long count_after(const std::string &text, size_t from, const std::string &label) {
  const size_t at = text.find(label, from);
  return at == std::string::npos ? -1 : strtol(text.c_str() + at + label.size(), nullptr, 10);
}

// The radio emulator on a UART and the daemon with one stack binding.
class Daemon : public ::testing::Test {
 protected:
  eco_dir dir;
  eco_process emu;
  eco_process daemon;
  std::string radio_path;
  std::string stack_path;

  void SetUp() override {
    ASSERT_FALSE(dir.path.empty());
    radio_path = dir.file("radio");
    stack_path = dir.file("stack");
    ASSERT_TRUE(emu.start({ECO_RADIO_EMU, "-u", radio_path}));
    ASSERT_TRUE(emu.wait_output("radio_emu ready")) << emu.out;
  }
  bool start_daemon(std::vector<std::string> env, std::vector<std::string> options = {}) {
    std::vector<std::string> argv = {eco_build_dir() + "/rcpd", "-i", radio_path, "-o",
                                     "0:" + stack_path};
    argv.insert(argv.end(), options.begin(), options.end());
    return daemon.start(argv, {.cwd = dir.path, .env = env, .unset = {"WATCHDOG_PID"}});
  }
  // Connects the stack when it is not yet, sends request (NLI 0) and waits
  // for the answer with the same header; true when it came.
  bool round_trip(eco_stack &stack, const bytes &request = {0x83, 0x02, 0x01}) {
    if (stack.fd < 0 && (!eco_wait_path(stack_path) || !stack.open(stack_path))) return false;
    if (!stack.write_frame(request)) return false;
    for (bytes answer; stack.read_frame(answer);) {
      if (answer.size() >= 2 && answer[0] == request[0]) return true;
    }
    return false;
  }
};

TEST_F(Daemon, ReadyWatchdogAndStoppingReachTheManager) {
  manager_socket manager;
  ASSERT_TRUE(manager.bind_to(dir.file("notify")));
  // A watchdog of 200 ms: WATCHDOG=1 every 100 ms. With -k 0 there are no
  // keep-alives, so once every stack is connected only the watchdog limits
  // the main loop's wait.
  ASSERT_TRUE(start_daemon(
      {"NOTIFY_SOCKET=" + dir.file("notify"), "WATCHDOG_USEC=200000", "RCPD_OUT=0"}, {"-k", "0"}));
  ASSERT_EQ(manager.next(), "READY=1");
  struct stat st;
  EXPECT_EQ(lstat(stack_path.c_str(), &st), 0) << "READY=1 before the pseudo-terminal existed";
  eco_stack stack;
  ASSERT_TRUE(round_trip(stack));
  // Every stack connected: the kicks keep coming.
  for (int kick = 0; kick < 5; ++kick) ASSERT_EQ(manager.next_notice(), "WATCHDOG=1") << kick;
  daemon.stop(SIGTERM);
  EXPECT_EQ(manager.next_other_than("WATCHDOG=1"), "STOPPING=1");
}

TEST_F(Daemon, WithoutWatchdogNoKicks) {
  manager_socket manager;
  ASSERT_TRUE(manager.bind_to(dir.file("notify")));
  ASSERT_TRUE(start_daemon({"NOTIFY_SOCKET=" + dir.file("notify"), "RCPD_OUT=0"}));
  ASSERT_EQ(manager.next(), "READY=1");
  eco_stack stack;
  ASSERT_TRUE(round_trip(stack));
  EXPECT_EQ(daemon.stop(SIGTERM), 0);
  EXPECT_EQ(manager.next_notice(), "STOPPING=1");
  EXPECT_EQ(manager.next(0), "");
}

// SIGUSR1 interrupts the wait: the lines count the round trip, and the
// daemon goes on serving.
TEST_F(Daemon, Sigusr1PrintsTheCountersAndTheDaemonGoesOn) {
  ASSERT_TRUE(start_daemon({"RCPD_OUT=1"}));
  const bytes first = {0x83, 0x02, 0x01};  // NLI 0, TID 3, PROP_VAL_GET 1
  const bytes second = {0x84, 0x02, 0x01};
  const size_t first_len = eco_hdlc_encode(first).size();
  const size_t both_len = first_len + eco_hdlc_encode(second).size();
  eco_stack stack;
  ASSERT_TRUE(round_trip(stack, first));
  kill(daemon.pid, SIGUSR1);
  ASSERT_TRUE(daemon.wait_output("stats radio ")) << daemon.out;
  const std::string nli_line =
      "stats nli 0 " + stack_path + ": from stack 1 frames " + std::to_string(first_len) + " bytes";
  EXPECT_NE(daemon.out.find(nli_line), std::string::npos) << daemon.out;
  const size_t radio_line = daemon.out.find("stats radio " + radio_path + ": ");
  ASSERT_NE(radio_line, std::string::npos) << daemon.out;
  EXPECT_GE(count_after(daemon.out, radio_line, "from radio "), 1) << "the answer came back";
  EXPECT_GE(count_after(daemon.out, radio_line, "to radio "), 1) << "the request went out";

  // Still serving: a second trip, then a second request counts both.
  ASSERT_TRUE(round_trip(stack, second));
  const size_t seen = daemon.out.size();
  kill(daemon.pid, SIGUSR1);
  ASSERT_TRUE(daemon.wait_output("from stack 2 frames " + std::to_string(both_len) + " bytes"))
      << daemon.out.substr(seen);
  EXPECT_EQ(daemon.stop(SIGTERM), 0);
}

}  // namespace
