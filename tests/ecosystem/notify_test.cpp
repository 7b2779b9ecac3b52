// Service manager notifications: the test plays the manager's end of
// NOTIFY_SOCKET and reads the datagrams the module sends.
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "app/rcpd_notify.h"
#include "eco_support.h"
#include "osif/zb_osif_ipc.h"

namespace {

// The manager's end: a datagram socket bound to a path or an abstract name
// ("@name").
struct receiver {
  int fd = -1;
  bool bind_to(const std::string &name) {
    fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_un a = {};
    a.sun_family = AF_UNIX;
    socklen_t len = socklen_t(offsetof(sockaddr_un, sun_path) + name.size());
    memcpy(a.sun_path, name.data(), name.size());
    if (name[0] == '@') {
      a.sun_path[0] = '\0';
    } else {
      len++;
    }
    return bind(fd, reinterpret_cast<sockaddr *>(&a), len) == 0;
  }
  // Every datagram queued now.
  std::vector<std::string> take() {
    std::vector<std::string> got;
    for (std::string d = next(0); !d.empty(); d = next(0)) got.push_back(d);
    return got;
  }
  // Next datagram, or "" when none came within timeout_ms.
  std::string next(int timeout_ms = ECO_TIMEOUT_MS) {
    pollfd p = {fd, POLLIN, 0};
    if (poll(&p, 1, timeout_ms) <= 0) return "";
    char buf[256];
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    return n > 0 ? std::string(buf, size_t(n)) : "";
  }
  ~receiver() {
    if (fd >= 0) close(fd);
  }
};

std::set<int> open_descriptors() {
  std::set<int> fds;
  DIR *d = opendir("/proc/self/fd");
  if (d == nullptr) return fds;
  const int own = dirfd(d);
  while (dirent *e = readdir(d)) {
    if (e->d_name[0] != '.' && atoi(e->d_name) != own) fds.insert(atoi(e->d_name));
  }
  closedir(d);
  return fds;
}

class Notify : public ::testing::Test {
 protected:
  eco_dir dir;
  void SetUp() override {
    ASSERT_FALSE(dir.path.empty());
    clear_env();
  }
  void TearDown() override {
    rcpd_notify_close();
    clear_env();
  }
  static void clear_env() {
    unsetenv("NOTIFY_SOCKET");
    unsetenv("WATCHDOG_USEC");
    unsetenv("WATCHDOG_PID");
  }
  static std::string abstract_name() {
    static int n = 0;
    return "@rcpd-eco-notify-" + std::to_string(getpid()) + "-" + std::to_string(n++);
  }
};

TEST_F(Notify, WithoutNotifySocketEveryCallIsSilent) {
  EXPECT_EQ(rcpd_notify_init(), 0);
  EXPECT_FALSE(rcpd_notify_enabled());
  EXPECT_EQ(rcpd_notify_ready(), 0);
  EXPECT_EQ(rcpd_notify_stopping(), 0);
  setenv("WATCHDOG_USEC", "1000000", 1);
  EXPECT_EQ(rcpd_notify_init(), 0);
  EXPECT_EQ(rcpd_notify_watchdog_due_us(), RCPD_NOTIFY_NO_DEADLINE);
  EXPECT_EQ(rcpd_notify_watchdog_kick(), 0);
}

// Both address forms carry the same datagrams, in the order sent.
TEST_F(Notify, ReadyAndStoppingReachPathAndAbstractSockets) {
  for (const std::string &name : {dir.file("notify"), abstract_name()}) {
    SCOPED_TRACE(name);
    receiver manager;
    ASSERT_TRUE(manager.bind_to(name)) << strerror(errno);
    setenv("NOTIFY_SOCKET", name.c_str(), 1);
    ASSERT_EQ(rcpd_notify_init(), 0);
    EXPECT_TRUE(rcpd_notify_enabled());
    EXPECT_EQ(rcpd_notify_ready(), 0);
    EXPECT_EQ(rcpd_notify_stopping(), 0);
    EXPECT_EQ(manager.next(), "READY=1");
    EXPECT_EQ(manager.next(), "STOPPING=1");
    rcpd_notify_close();
  }
}

TEST_F(Notify, UnusableAddressesLeaveNotificationsOff) {
  const std::string too_long_path = "/" + std::string(sizeof(sockaddr_un::sun_path), 'x');
  const std::string too_long_name = "@" + std::string(sizeof(sockaddr_un::sun_path), 'x');
  const std::string longest_name = "@" + std::string(sizeof(sockaddr_un::sun_path) - 1, 'x');
  struct row {
    const char *what;
    std::string value;
    int32_t result;
  } rows[] = {
      {"relative path", "run/notify", -23},
      {"bare @", "@", -23},
      {"path one byte too long", too_long_path, -23},
      {"abstract name one byte too long", too_long_name, -23},
      {"longest abstract name", longest_name, 0},
      {"empty", "", 0},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.what);
    setenv("NOTIFY_SOCKET", r.value.c_str(), 1);
    EXPECT_EQ(rcpd_notify_init(), r.result);
    EXPECT_EQ(rcpd_notify_enabled(), r.result == 0 && !r.value.empty());
    rcpd_notify_close();
  }
}

// A manager that went away makes the send fail; the caller hears of it and
// later notifications are still tried.
TEST_F(Notify, SendToAbsentManagerFailsWithErrno) {
  setenv("NOTIFY_SOCKET", dir.file("nobody").c_str(), 1);
  ASSERT_EQ(rcpd_notify_init(), 0);
  EXPECT_EQ(rcpd_notify_ready(), -(256 + ENOENT));
  receiver manager;
  ASSERT_TRUE(manager.bind_to(dir.file("nobody")));
  EXPECT_EQ(rcpd_notify_stopping(), 0);
  EXPECT_EQ(manager.next(), "STOPPING=1");
}

TEST_F(Notify, SocketIsCloseOnExec) {
  setenv("NOTIFY_SOCKET", dir.file("notify").c_str(), 1);
  const std::set<int> before = open_descriptors();
  ASSERT_EQ(rcpd_notify_init(), 0);
  const std::set<int> after = open_descriptors();
  int added = 0;
  for (int fd : after) {
    if (before.count(fd) != 0) continue;
    added++;
    EXPECT_NE(fcntl(fd, F_GETFD) & FD_CLOEXEC, 0) << "descriptor " << fd;
  }
  EXPECT_EQ(added, 1);
  rcpd_notify_close();
  EXPECT_EQ(open_descriptors(), before);
}

TEST_F(Notify, WatchdogFollowsUsecAndPid) {
  const std::string self = std::to_string(getpid());
  const std::string other = std::to_string(getpid() + 1);
  struct row {
    const char *usec;  // null: unset
    const char *pid;   // null: unset
    bool on;
  } rows[] = {
      {nullptr, nullptr, false},
      {"", nullptr, false},
      {"abc", nullptr, false},
      {"0", nullptr, false},
      {"5s", nullptr, false},
      {"-4", nullptr, false},
      {"4000000", nullptr, true},
      {"4000000", self.c_str(), true},
      {"4000000", other.c_str(), false},
      {"4000000", "x", false},
  };
  receiver manager;
  ASSERT_TRUE(manager.bind_to(dir.file("notify")));
  setenv("NOTIFY_SOCKET", dir.file("notify").c_str(), 1);
  for (const row &r : rows) {
    SCOPED_TRACE(std::string("WATCHDOG_USEC=") + (r.usec ? r.usec : "(unset)") +
                 " WATCHDOG_PID=" + (r.pid ? r.pid : "(unset)"));
    r.usec ? setenv("WATCHDOG_USEC", r.usec, 1) : unsetenv("WATCHDOG_USEC");
    r.pid ? setenv("WATCHDOG_PID", r.pid, 1) : unsetenv("WATCHDOG_PID");
    ASSERT_EQ(rcpd_notify_init(), 0);
    const uint32_t due = rcpd_notify_watchdog_due_us();
    if (r.on) {
      // Half of the 4 s: the first kick is due 2 s after init at the latest.
      EXPECT_GT(due, 0u);
      EXPECT_LE(due, 2000000u);
    } else {
      EXPECT_EQ(due, RCPD_NOTIFY_NO_DEADLINE);
    }
    EXPECT_EQ(rcpd_notify_watchdog_kick(), 0);
    EXPECT_EQ(manager.next(0), "") << "a kick before it was due";
  }
}

TEST_F(Notify, KickSendsWatchdogOnlyWhenDueAndRestartsThePeriod) {
  receiver manager;
  ASSERT_TRUE(manager.bind_to(dir.file("notify")));
  setenv("NOTIFY_SOCKET", dir.file("notify").c_str(), 1);
  // A period of 1 us: due almost at once, and due again after each kick.
  setenv("WATCHDOG_USEC", "2", 1);
  ASSERT_EQ(rcpd_notify_init(), 0);
  const auto guard = std::chrono::steady_clock::now() + std::chrono::milliseconds(ECO_TIMEOUT_MS);
  for (int kick = 0; kick < 3; ++kick) {
    while (rcpd_notify_watchdog_due_us() != 0) {
      ASSERT_LT(std::chrono::steady_clock::now(), guard) << "the kick never became due";
    }
    EXPECT_EQ(rcpd_notify_watchdog_kick(), 0);
    EXPECT_EQ(manager.next(), "WATCHDOG=1");
  }
  // A long period: nothing is due just after init.
  setenv("WATCHDOG_USEC", "10000000000", 1);
  ASSERT_EQ(rcpd_notify_init(), 0);
  EXPECT_EQ(rcpd_notify_watchdog_due_us(), 0xFFFFFFFEu) << "5000 s are capped below no-limit";
  EXPECT_EQ(rcpd_notify_watchdog_kick(), 0);
  EXPECT_EQ(manager.next(0), "");
}

// A manager that takes nothing: nothing waits, each kind is kept once (a
// later one of a kept kind is dropped), and once the socket polls writable
// the kept ones go in their order, with one line on standard error.
TEST_F(Notify, KeptForAManagerThatTakesNothingAndSentInOrder) {
  receiver manager;
  ASSERT_TRUE(manager.bind_to(dir.file("notify")));
  setenv("NOTIFY_SOCKET", dir.file("notify").c_str(), 1);
  ASSERT_EQ(rcpd_notify_init(), 0);
  int sent = 0;
  for (; !rcpd_notify_pending(); ++sent) {
    ASSERT_LT(sent, 100000) << "the manager's queue never filled";
    EXPECT_EQ(rcpd_notify_stopping(), 0);
  }
  EXPECT_EQ(rcpd_notify_ready(), 0);
  EXPECT_EQ(rcpd_notify_stopping(), 0);  // replaces the one kept: dropped

  fflush(stderr);
  const int saved = dup(STDERR_FILENO);
  const std::string told = dir.file("stderr");
  const int fd = open(told.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  dup2(fd, STDERR_FILENO);
  close(fd);
  EXPECT_EQ(manager.take().size(), size_t(sent - 1));
  pollfd table[1];
  osif_io_table_reset(table, 1);
  const int32_t n = rcpd_notify_wait_entry(table, 0);
  EXPECT_EQ(n, 1);
  EXPECT_EQ(osif_io_wait(table, n, 5000000), 1);
  rcpd_notify_after_wait(table);
  dup2(saved, STDERR_FILENO);
  close(saved);

  EXPECT_FALSE(rcpd_notify_pending());
  // The status is due at once (its first line), after what was kept.
  EXPECT_EQ(manager.take(), (std::vector<std::string>{
                                "READY=1", "STOPPING=1",
                                "STATUS=radio closed: from radio 0 frames, to radio 0 frames"}));
  EXPECT_EQ(eco_read_file(told),
            "rcpd: notifications resumed: " + dir.file("notify") + " (1 dropped)\n");
}

}  // namespace
