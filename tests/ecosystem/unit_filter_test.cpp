// The system call filter of the unit against the calls the real daemon
// makes: a call the filter refuses would fail in the service only, with
// EPERM, where no other test would see it. The daemon runs under strace
// through a start, a stack's round trip with the radio emulator, a
// statistics request, the service manager's notifications, a capture, a
// trace at level 4 and a stop, with the radio on a UART and on TCP (a
// host name looked up, a connection made and closed twice).
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "eco_support.h"

namespace {

using names = std::set<std::string>;

// The calls of a group (or a single call) as systemd-analyze expands it.
names expand(const std::string &what, std::map<std::string, names> &groups) {
  if (what[0] != '@') return {what};
  if (auto it = groups.find(what); it != groups.end()) return it->second;
  const eco_result r = eco_run({"systemd-analyze", "syscall-filter", what});
  names calls;
  std::istringstream in(r.out);
  std::string line;
  std::getline(in, line);  // the group's own name
  for (std::string w; in >> w;) {
    if (w[0] == '#') {
      std::getline(in, line);  // a comment up to the end of its line
      continue;
    }
    const names part = expand(w, groups);
    calls.insert(part.begin(), part.end());
  }
  groups[what] = calls;
  return calls;
}

// The calls the unit's SystemCallFilter= lines allow: the first list, with
// the calls of later lines added, or taken away after a "~".
names allowed_calls(const std::string &unit) {
  std::map<std::string, names> groups;
  names allowed;
  std::istringstream in(unit);
  for (std::string l; std::getline(in, l);) {
    if (l.rfind("SystemCallFilter=", 0) != 0) continue;
    std::string list = l.substr(sizeof("SystemCallFilter=") - 1);
    const bool deny = !list.empty() && list[0] == '~';
    std::istringstream words(deny ? list.substr(1) : list);
    for (std::string w; words >> w;) {
      for (const std::string &c : expand(w, groups)) {
        if (deny) {
          allowed.erase(c);
        } else {
          allowed.insert(c);
        }
      }
    }
  }
  return allowed;
}

// Names of the calls in a strace -f log ("PID  name(args) = result"
// lines), and the pid of its first line.
names traced_calls(const std::string &log, pid_t *first_pid) {
  names calls;
  *first_pid = -1;
  std::istringstream in(log);
  for (std::string l; std::getline(in, l);) {
    const size_t digits = l.find_first_not_of("0123456789");
    if (digits == 0 || digits == std::string::npos || l[digits] != ' ') continue;
    const size_t name = l.find_first_not_of(' ', digits);
    const size_t end = l.find_first_not_of("abcdefghijklmnopqrstuvwxyz_0123456789", name);
    if (name == std::string::npos || end == name || end == std::string::npos || l[end] != '(') {
      continue;  // a signal, an exit or a resumed call
    }
    if (*first_pid < 0) *first_pid = pid_t(atoi(l.c_str()));
    calls.insert(l.substr(name, end - name));
  }
  return calls;
}

// The pid strace's log gives to the traced daemon; -1 at the timeout.
pid_t daemon_pid(const std::string &log_path) {
  for (int i = 0; i < ECO_TIMEOUT_MS / 10; ++i) {
    pid_t pid = -1;
    traced_calls(eco_read_file(log_path), &pid);
    if (pid > 0) return pid;
    usleep(10000);
  }
  return -1;
}

// How the emulator serves the radio, and the -i that reaches it; "@" in
// either stands for the test's directory, "#" in the -i for the port the
// emulator listens at.
struct filter_case {
  const char *name;
  std::vector<std::string> emu_link;
  std::string radio;
  const char *link_call;  // a call the link's opening makes, seen in the trace
  std::string tcp_lock;   // the lock file left for the kernel's port; "" for none
};

void PrintTo(const filter_case &c, std::ostream *os) {
  *os << c.name;
}

std::string with_dir(std::string text, const std::string &dir, const std::string &port) {
  if (const size_t at = text.find('@'); at != std::string::npos) text.replace(at, 1, dir);
  if (const size_t at = text.find('#'); at != std::string::npos) text.replace(at, 1, port);
  return text;
}

// The port of the emulator's line "radio_emu listening on ADDR:PORT".
std::string listening_port(const std::string &out) {
  const size_t line = out.find("radio_emu listening on ");
  if (line == std::string::npos) return "";
  const size_t colon = out.rfind(':', out.find('\n', line));
  return out.substr(colon + 1, out.find('\n', line) - colon - 1);
}

class SystemdUnitFilter : public testing::TestWithParam<filter_case> {};

TEST_P(SystemdUnitFilter, AllowsEveryCallOfTheDaemon) {
  if (eco_find_program("systemd-analyze").empty()) GTEST_SKIP() << "systemd-analyze is absent";
  if (eco_find_program("strace").empty()) GTEST_SKIP() << "strace is absent";
  // The sanitizer runtime makes calls of its own and cannot run traced.
  if (std::string(ECO_SAN_FLAGS) != "") GTEST_SKIP() << "the unit runs the normal build's program";
  if (eco_run({"strace", "-qq", "-o", "/dev/null", "true"}).status != 0) {
    GTEST_SKIP() << "strace cannot trace here";
  }
  const names allowed = allowed_calls(eco_read_file(ECO_UNIT_FILE));
  ASSERT_GT(allowed.size(), 100u) << "the unit's filter was not read";

  eco_dir dir;
  ASSERT_FALSE(dir.path.empty());
  // The service manager's end of NOTIFY_SOCKET, so that the notifications
  // are really sent.
  const int manager = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(manager, 0);
  sockaddr_un a = {};
  a.sun_family = AF_UNIX;
  const std::string notify = dir.file("notify");
  ASSERT_LT(notify.size(), sizeof(a.sun_path));
  memcpy(a.sun_path, notify.c_str(), notify.size() + 1);
  ASSERT_EQ(bind(manager, reinterpret_cast<sockaddr *>(&a), sizeof(a)), 0);

  eco_process emu;
  std::vector<std::string> emu_argv = {ECO_RADIO_EMU};
  for (const std::string &w : GetParam().emu_link) emu_argv.push_back(with_dir(w, dir.path, ""));
  ASSERT_TRUE(emu.start(emu_argv));
  ASSERT_TRUE(emu.wait_output("radio_emu ready")) << emu.out;
  const std::string radio = with_dir(GetParam().radio, dir.path, listening_port(emu.out));
  const std::string log = dir.file("strace.log");
  eco_process daemon;
  ASSERT_TRUE(
      daemon.start({"strace", "-f", "-qq", "-o", log, eco_build_dir() + "/rcpd", "-i", radio, "-o",
                    "0:" + dir.file("stack"), "-p", dir.file("rcpd.pcap"), "-t", "4:0xffffffff"},
                   {.cwd = dir.path,
                    .env = {"NOTIFY_SOCKET=" + notify, "WATCHDOG_USEC=200000", "RCPD_OUT=3"},
                    .unset = {"WATCHDOG_PID"}}));
  const pid_t pid = daemon_pid(log);
  ASSERT_GT(pid, 0);
  ASSERT_TRUE(eco_wait_path(dir.file("stack")));
  eco_stack stack;
  ASSERT_TRUE(stack.open(dir.file("stack")));
  ASSERT_TRUE(stack.write_frame({0x83, 0x02, 0x01}));
  std::vector<uint8_t> answer;
  ASSERT_TRUE(stack.read_frame(answer));
  kill(pid, SIGUSR1);
  ASSERT_TRUE(daemon.wait_output("stats radio ")) << daemon.out;
  kill(pid, SIGTERM);
  EXPECT_EQ(daemon.stop(0), 0) << daemon.out;
  close(manager);
  if (!GetParam().tcp_lock.empty()) {
    unlink(with_dir(GetParam().tcp_lock, dir.path, listening_port(emu.out)).c_str());
  }

  pid_t first = -1;
  const names used = traced_calls(eco_read_file(log), &first);
  ASSERT_GT(used.size(), 20u) << "the trace holds too few calls";
  EXPECT_EQ(used.count(GetParam().link_call), 1u) << "the radio's link was not opened";
  for (const std::string &c : used) {
    EXPECT_EQ(allowed.count(c), 1u) << c << " is refused by the unit's SystemCallFilter";
  }
}

const filter_case FILTER_CASES[] = {
    {"Uart", {"-u", "@/radio"}, "@/radio", "ioctl", ""},
    {"Tcp",
     {"-t", "127.0.0.1:0"},
     "tcp://localhost:#",
     "connect",
     "/var/lock/rcpd_radio_tcp_localhost_#.lock"},
};

INSTANTIATE_TEST_SUITE_P(Radios, SystemdUnitFilter, testing::ValuesIn(FILTER_CASES),
                         [](const auto &info) { return std::string(info.param.name); });

}  // namespace
