// A network radio (a UART bridged to TCP) through the real rcpd, on the
// loopback, the emulator listening on a port the kernel chose: both URL
// forms over IPv4, IPv6 and a host name, a bridge that refuses the start,
// one that drops or resets the connection while stacks are served, with
// and without --reconnect, a stop signal while a connect waits, a main
// loop that goes on while a connect hangs, and a second rcpd on the same
// radio.
#include <dirent.h>
#include <netdb.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

#include "e2e_fixture.h"

namespace {

constexpr int EXIT_FAILED = 255;
constexpr int EXIT_RADIO_GONE = 251;  // -5: the radio's link reads an error or its end

// A TCP socket of the test's on the loopback, bound to a port the kernel
// chose: listening with no room in its queue once one connection waits
// there (connects to it then hang, as to a host that does not answer), or
// not listening at all (connects are refused).
class loopback_port {
 public:
  explicit loopback_port(bool listening) {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr *>(&a), len) != 0 ||
        (listening && listen(fd_, 0) != 0) ||
        getsockname(fd_, reinterpret_cast<sockaddr *>(&a), &len) != 0) {
      return;
    }
    port_ = ntohs(a.sin_port);
  }
  // rcpd has ended by now: the lock of the port it was given goes too.
  ~loopback_port() {
    if (filler_ >= 0) close(filler_);
    if (fd_ >= 0) close(fd_);
    if (port_ != 0) e2e_remove_tcp_lock("127.0.0.1", std::to_string(port_));
  }
  loopback_port(const loopback_port &) = delete;
  loopback_port &operator=(const loopback_port &) = delete;

  unsigned port() const { return port_; }
  std::string url() const { return "tcp://127.0.0.1:" + std::to_string(port_); }
  // Takes the one place of the listening queue, so that the next connect waits.
  bool fill_queue() {
    filler_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(uint16_t(port_));
    return filler_ >= 0 && connect(filler_, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0;
  }

 private:
  int fd_ = -1;
  int filler_ = -1;
  unsigned port_ = 0;
};

bool ipv6_loopback(void) {
  const int fd = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in6 a = {};
  a.sin6_family = AF_INET6;
  a.sin6_addr = in6addr_loopback;
  const bool ok = bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0;
  close(fd);
  return ok;
}

bool localhost_is_ipv4_loopback(void) {
  addrinfo hints = {};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo *list = nullptr;
  if (getaddrinfo("localhost", nullptr, &hints, &list) != 0) return false;
  bool found = false;
  for (const addrinfo *ai = list; ai != nullptr; ai = ai->ai_next) {
    const auto *a = reinterpret_cast<const sockaddr_in *>(ai->ai_addr);
    found = found || a->sin_addr.s_addr == htonl(INADDR_LOOPBACK);
  }
  freeaddrinfo(list);
  return found;
}

// The inodes of the sockets the process holds.
std::set<unsigned long> socket_inodes(pid_t pid) {
  std::set<unsigned long> inodes;
  const std::string dir = "/proc/" + std::to_string(pid) + "/fd";
  DIR *d = opendir(dir.c_str());
  if (d == nullptr) return inodes;
  while (const dirent *e = readdir(d)) {
    char target[64] = {};
    const std::string path = dir + "/" + e->d_name;
    unsigned long inode = 0;
    if (readlink(path.c_str(), target, sizeof target - 1) > 0 &&
        sscanf(target, "socket:[%lu]", &inode) == 1) {
      inodes.insert(inode);
    }
  }
  closedir(d);
  return inodes;
}

// The process holds a socket: rcpd has one only while it connects.
bool holds_socket(pid_t pid) {
  return !socket_inodes(pid).empty();
}

// The inode of the process's socket whose connect to port on the IPv4
// loopback has sent its SYN and had no answer yet, or 0.
unsigned long connecting_socket(pid_t pid, unsigned port) {
  constexpr char SYN_SENT[] = "02";
  const std::set<unsigned long> own = socket_inodes(pid);
  std::ifstream table("/proc/net/tcp");
  std::string line;
  std::getline(table, line);  // the header
  while (std::getline(table, line)) {
    std::istringstream in(line);
    std::string slot, local, remote, state, skip;
    unsigned long inode = 0;
    in >> slot >> local >> remote >> state;
    for (int i = 0; i < 5; ++i) in >> skip;  // queues, timers, retransmits, uid, timeout
    in >> inode;
    const size_t colon = remote.find(':');
    if (state == SYN_SENT && colon != std::string::npos &&
        std::stoul(remote.substr(colon + 1), nullptr, 16) == port && own.count(inode) != 0) {
      return inode;
    }
  }
  return 0;
}

// Lines of rcpd's output that are its failure line (console lines start
// with a time).
size_t failure_lines(const std::string &out) {
  size_t n = out.rfind("rcpd: ", 0) == 0 ? 1 : 0;
  return n + e2e_count(out, "\nrcpd: ");
}

// ---- The URL forms ----

struct url_case {
  const char *name;
  const char *scheme;
  const char *listen;  // where the emulator listens
  const char *host;    // host of the URL; null: the emulator's address
};

void PrintTo(const url_case &c, std::ostream *os) {
  *os << c.name;
}

class E2eNetUrl : public E2eTest, public ::testing::WithParamInterface<url_case> {};

// Two stacks, a frame each way for each: the bytes pass as on a UART.
TEST_P(E2eNetUrl, CarriesFramesBothWaysForTwoStacks) {
  const url_case &uc = GetParam();
  if (strchr(uc.listen, '[') != nullptr && !ipv6_loopback()) {
    GTEST_SKIP() << "no IPv6 loopback address (::1) on this machine";
  }
  if (uc.host != nullptr && !localhost_is_ipv4_loopback()) {
    GTEST_SKIP() << "localhost does not resolve to 127.0.0.1 here";
  }
  e2e_rig_config c;
  c.link = e2e_link::tcp;
  c.tcp_scheme = uc.scheme;
  c.tcp_listen = uc.listen;
  c.tcp_host = uc.host != nullptr ? uc.host : "";
  ASSERT_TRUE(rig.start(c)) << output();
  ASSERT_TRUE(rig.connect(0));
  ASSERT_TRUE(rig.connect(1));
  EXPECT_NE(rig.console().find("radio link open " + rig.radio() + " (TCP)"), std::string::npos)
      << rig.console();

  const e2e_bytes up[2] = {e2e_hex("81 03 7E 7D 11"), e2e_hex("A2 03 01 02 03")};
  const e2e_bytes down[2] = {e2e_hex("83 06 7E 13"), e2e_hex("A4 06 55 AA")};
  ASSERT_NO_FATAL_FAILURE(e2e_expect_both_ways_for_two_nlis(rig, up, down));
}

const url_case URL_CASES[] = {
    {"TcpIpv4", "tcp", "127.0.0.1:0", nullptr},
    {"SocketIpv4", "socket", "127.0.0.1:0", nullptr},
    {"TcpIpv6", "tcp", "[::1]:0", nullptr},
    {"SocketIpv6InCapitals", "SOCKET", "[::1]:0", nullptr},
    // localhost may name ::1 first, where nothing listens: the next address
    // is tried.
    {"HostName", "tcp", "127.0.0.1:0", "localhost"},
};

INSTANTIATE_TEST_SUITE_P(Forms, E2eNetUrl, ::testing::ValuesIn(URL_CASES),
                         [](const auto &info) { return std::string(info.param.name); });

// ---- A bridge that refuses or goes ----

TEST_F(E2eTest, RefusedConnectionEndsTheStart) {
  const loopback_port closed(false);
  ASSERT_GT(closed.port(), 0u);
  ASSERT_TRUE(rig.launch_rcpd({e2e_program("rcpd"), "-i", closed.url(), "-o", "0:" + rig.pty(0)}));
  EXPECT_EQ(rig.rcpd.wait(), EXIT_FAILED) << output();
  const std::string line =
      "rcpd: cannot open the radio device: " + closed.url() + ": Connection refused\n";
  EXPECT_NE(output().find("\n" + line), std::string::npos) << output();
  EXPECT_EQ(failure_lines(output()), 1u) << output();
}

struct lost_case {
  const char *name;
  const char *command;  // the emulator's
  const char *reason;   // in the console's line; null: the connection's end
};

void PrintTo(const lost_case &c, std::ostream *os) {
  *os << c.name;
}

class E2eNetLost : public E2eTest, public ::testing::WithParamInterface<lost_case> {};

// The radio has gone, as when a UART reads its end: 251, the stacks' ptys
// closed, one console line with the reason and the same failure line. A
// reset used to end the run as a failure of its own (255), told as an end
// of file.
TEST_P(E2eNetLost, EndsTheRunAsARadioGone) {
  const lost_case &lc = GetParam();
  e2e_rig_config c;
  c.link = e2e_link::tcp;
  c.nlis = {0};
  ASSERT_TRUE(rig.start(c));
  ASSERT_TRUE(rig.connect(0));
  const e2e_bytes frame = e2e_hex("81 03 01");
  ASSERT_TRUE(rig.stacks[0].send(frame));
  ASSERT_TRUE(rig.wait_radio_frame(0, frame));

  ASSERT_TRUE(rig.ctl.ok(lc.command));
  EXPECT_EQ(rig.rcpd.wait(), EXIT_RADIO_GONE) << output();
  const std::string line = lc.reason != nullptr
                               ? "radio link lost: " + rig.radio() + ": " + lc.reason
                               : "radio link lost (end of file): " + rig.radio();
  EXPECT_NE(rig.console().find(line), std::string::npos) << rig.console();
  EXPECT_NE(output().find("\nrcpd: " + line), std::string::npos) << output();
  EXPECT_TRUE(rig.stacks[0].wait_hangup());
}

const lost_case LOST_CASES[] = {
    {"ClosedByTheBridge", "disconnect", nullptr},
    {"ResetByTheBridge", "disconnect reset", "Connection reset by peer"},
};

INSTANTIATE_TEST_SUITE_P(Cases, E2eNetLost, ::testing::ValuesIn(LOST_CASES),
                         [](const auto &info) { return std::string(info.param.name); });

// A bridge that stopped listening between the start and the first stack
// is gone for that stack, as a removed device node is.
TEST_F(E2eTest, BridgeGoneBeforeTheFirstStackEndsTheRun) {
  e2e_rig_config c;
  c.link = e2e_link::tcp;
  c.nlis = {0};
  ASSERT_TRUE(rig.start(c));
  ASSERT_TRUE(rig.ctl.ok("listen off"));
  ASSERT_TRUE(rig.stacks[0].open(rig.pty(0)));
  EXPECT_EQ(rig.rcpd.wait(), EXIT_RADIO_GONE) << output();
  EXPECT_NE(
      output().find("rcpd: cannot open the radio device: " + rig.radio() + ": Connection refused"),
      std::string::npos)
      << output();
}

// ---- A bridge that comes back (--reconnect) ----

struct back_case {
  const char *name;
  const char *gone;  // the emulator's commands that take the radio away
  const char *back;  // and bring it back; null: it is back at once
};

void PrintTo(const back_case &c, std::ostream *os) {
  *os << c.name;
}

class E2eNetBack : public E2eTest, public ::testing::WithParamInterface<back_case> {};

// The stacks keep their terminals while the connection is away; once the
// bridge takes connections again rcpd connects, configures the radio again
// and frames flow both ways. A reset connection used to end the run even
// with --reconnect: its reason, told to the lost hook, was not the step's
// result.
TEST_P(E2eNetBack, StacksKeepTheirTerminalsAndFramesFlowAgain) {
  const back_case &bc = GetParam();
  e2e_rig_config c;
  c.link = e2e_link::tcp;
  c.rcpd_args = {"--reconnect"};
  ASSERT_TRUE(rig.start(c));
  ASSERT_TRUE(rig.connect(0));
  ASSERT_TRUE(rig.connect(1));
  const e2e_bytes mode = e2e_hex("80 03 80 7A 00");
  ASSERT_TRUE(rig.wait_radio_frame(0, mode));

  ASSERT_TRUE(rig.ctl.ok(bc.gone));
  ASSERT_TRUE(rig.wait_console("radio link lost")) << rig.console();
  if (bc.back != nullptr) {
    ASSERT_TRUE(rig.ctl.ok(bc.back));
  }
  ASSERT_TRUE(rig.wait_console("radio link back " + rig.radio() + " (TCP)")) << rig.console();
  EXPECT_TRUE(e2e_wait_until([&] {
    const std::vector<e2e_bytes> f = rig.radio_frames(0);
    return std::count(f.begin(), f.end(), mode) >= 2;  // configured again
  }));

  const e2e_bytes up = e2e_hex("A1 03 44");
  ASSERT_TRUE(rig.stacks[1].send(up));
  EXPECT_TRUE(rig.wait_radio_frame(2, up));
  const e2e_bytes down = e2e_hex("83 06 55");
  ASSERT_TRUE(rig.ctl.ok("send 0 " + e2e_hex_text(down)));
  EXPECT_TRUE(rig.stacks[0].wait_frame_eq(down));
  EXPECT_EQ(rig.ctl.stat("uart_opens"), 3);  // the probe, the first stack's, the one back
}

const back_case BACK_CASES[] = {
    {"BridgeListensAgain", "listen off", "listen on"},
    {"ConnectionReset", "disconnect reset", nullptr},
};

INSTANTIATE_TEST_SUITE_P(Cases, E2eNetBack, ::testing::ValuesIn(BACK_CASES),
                         [](const auto &info) { return std::string(info.param.name); });

// ---- A stop signal while a connect waits ----

class E2eNetStop : public E2eTest, public ::testing::WithParamInterface<bool> {};

// The bridge takes no connection (its queue is full): rcpd waits for its
// connect, the start's probe or the first stack's, and SIGTERM ends that
// wait and the run with 0, before the connect's own time runs out.
TEST_P(E2eNetStop, SigtermDuringAConnectEndsWithZero) {
  const bool at_start = GetParam();
  loopback_port bridge(true);
  ASSERT_GT(bridge.port(), 0u);
  // At start the test's own connection fills the queue; otherwise the
  // probe's, which rcpd closes but the bridge never takes.
  if (at_start) {
    ASSERT_TRUE(bridge.fill_queue());
  }
  ASSERT_TRUE(rig.launch_rcpd(
      {e2e_program("rcpd"), "-i", bridge.url(), "-o", "0:" + rig.pty(0), "-t", "1:0xffffffff"}));
  e2e_stack stack;
  if (!at_start) {
    ASSERT_TRUE(rig.wait_console(E2E_LINK_CLOSED)) << output();
    ASSERT_TRUE(stack.open(rig.pty(0)));
  }
  // The console's first lines come once rcpd has started (the socket of a
  // child not yet executed is the test's).
  ASSERT_TRUE(rig.wait_console("dev init")) << output();
  ASSERT_TRUE(e2e_wait_until([&] { return holds_socket(rig.rcpd.pid()); })) << output();
  ASSERT_TRUE(rig.rcpd.signal(SIGTERM));
  EXPECT_EQ(rig.rcpd.wait(), 0) << output();

  // The stop rotates the console file: its lines are read on standard output.
  EXPECT_NE(output().find("SIGTERM caught"), std::string::npos) << output();
  EXPECT_EQ(output().find("radio link open"), std::string::npos) << output();
  EXPECT_EQ(failure_lines(output()), 0u) << output();
}

INSTANTIATE_TEST_SUITE_P(When, E2eNetStop, ::testing::Bool(),
                         [](const auto &info) { return info.param ? "AtStart" : "ForAStack"; });

// ---- A connect that hangs while rcpd runs ----

struct hang_case {
  const char *name;
  bool reconnect;
};

void PrintTo(const hang_case &c, std::ostream *os) {
  *os << c.name;
}

class E2eNetHang : public E2eTest, public ::testing::WithParamInterface<hang_case> {
 protected:
  // SIGUSR1 while a connect to port is under way: true once its statistics
  // line has come while that same connect still waited. Under --reconnect
  // each try is a new chance, for a test that was held up until a try's
  // bound ran out.
  bool answers_while_connecting(unsigned port, int chances) {
    for (int i = 0; i < chances; ++i) {
      unsigned long pending = 0;
      if (!e2e_wait_until([&] { return (pending = connecting_socket(rig.rcpd.pid(), port)) != 0; }))
        return false;
      const size_t before = e2e_count(rig.console(), "stats radio ");
      if (!rig.rcpd.signal(SIGUSR1) || !rig.wait_console("stats radio ", before + 1)) return false;
      if (connecting_socket(rig.rcpd.pid(), port) == pending) return true;
    }
    return false;
  }
};

// A bridge that answers no SYN (its queue is full) holds each connect
// for its bound, 2 s. The first stack's connect, and every try of a lost
// link under --reconnect, used to hold the main loop as long: no stack
// served, SIGUSR1 answered only once the connect had failed. Now the loop
// goes on meanwhile. The first stack's connect that runs out still ends
// the run with 251 and the line of a refused one; under --reconnect the
// tries go on, and SIGTERM during one ends the run with 0.
TEST_P(E2eNetHang, MainLoopGoesOnWhileAConnectWaits) {
  const hang_case &hc = GetParam();
  loopback_port bridge(true);  // the probe's connection fills its queue
  ASSERT_GT(bridge.port(), 0u);
  std::vector<std::string> argv = {e2e_program("rcpd"), "-i", bridge.url(), "-o",
                                   "0:" + rig.pty(0)};
  if (hc.reconnect) argv.push_back("--reconnect");
  ASSERT_TRUE(rig.launch_rcpd(argv));
  ASSERT_TRUE(rig.wait_console(E2E_LINK_CLOSED)) << output();
  e2e_stack stack;
  ASSERT_TRUE(stack.open(rig.pty(0)));
  const std::string timed_out =
      "cannot open the radio device: " + bridge.url() + ": Connection timed out";
  if (hc.reconnect) {
    ASSERT_TRUE(rig.wait_console("radio link lost: " + timed_out + "; trying again every second"))
        << output();
  }
  EXPECT_TRUE(answers_while_connecting(bridge.port(), hc.reconnect ? 3 : 1)) << output();

  if (hc.reconnect) {
    ASSERT_TRUE(
        e2e_wait_until([&] { return connecting_socket(rig.rcpd.pid(), bridge.port()) != 0; }));
    ASSERT_TRUE(rig.rcpd.signal(SIGTERM));
    EXPECT_EQ(rig.rcpd.wait(), 0) << output();
    EXPECT_EQ(failure_lines(output()), 0u) << output();
  } else {
    EXPECT_EQ(rig.rcpd.wait(), EXIT_RADIO_GONE) << output();
    EXPECT_NE(output().find("\nrcpd: " + timed_out + "\n"), std::string::npos) << output();
    EXPECT_EQ(failure_lines(output()), 1u) << output();
  }
  EXPECT_EQ(output().find("radio link open"), std::string::npos) << output();
}

const hang_case HANG_CASES[] = {
    {"FirstStack", false},
    {"ReconnectTry", true},
};

INSTANTIATE_TEST_SUITE_P(Cases, E2eNetHang, ::testing::ValuesIn(HANG_CASES),
                         [](const auto &info) { return std::string(info.param.name); });

// ---- A second rcpd on the same radio ----

// The lock is named after the URL's normal form: another spelling of the
// same URL finds it held. The first goes on serving its stack.
TEST_F(E2eTest, SecondDaemonOnTheSameUrlIsRefused) {
  e2e_rig_config c;
  c.link = e2e_link::tcp;
  c.nlis = {0};
  ASSERT_TRUE(rig.start(c));
  const std::string port = rig.tcp_where.substr(rig.tcp_where.rfind(':') + 1);
  const std::string lock = "/var/lock/rcpd_radio_tcp_127.0.0.1_" + port + ".lock";

  e2e_dir other;
  e2e_proc second;
  ASSERT_TRUE(second.start(
      {{e2e_program("rcpd"), "-i", "SOCKET://127.0.0.1:" + port, "-o", "1:" + (other / "tty1")},
       {},
       other.path(),
       other / "rcpd.out"}));
  EXPECT_EQ(second.wait(), EXIT_FAILED);
  const std::string out = e2e_read_file(other / "rcpd.out");
  EXPECT_NE(out.find("rcpd: radio device in use: SOCKET://127.0.0.1:" + port + " (lock file " +
                     lock + " is held by pid " + std::to_string(rig.rcpd.pid()) + ")"),
            std::string::npos)
      << out;

  ASSERT_TRUE(rig.connect(0));
  const e2e_bytes frame = e2e_hex("81 03 02");
  ASSERT_TRUE(rig.stacks[0].send(frame));
  EXPECT_TRUE(rig.wait_radio_frame(0, frame));
  ASSERT_EQ(rig.stop(), 0);
  struct stat st {};
  EXPECT_EQ(stat(lock.c_str(), &st), 0) << lock;
}

}  // namespace
