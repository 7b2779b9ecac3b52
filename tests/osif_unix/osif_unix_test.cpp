// Process control in forked children: SIGTERM and the exit flag, the
// one-time start-up, and the daemon start-up handshake. Every child runs in
// a private working directory and ends with _exit, so nothing leaks into
// the test process (the exit flag, once set, is never cleared).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <ostream>
#include <string>

#include "osif/zb_osif_ipc.h"
#include "osif/zb_unix.h"

namespace {

struct child_result {
  int status = -1;  // exit status, -1 when the child did not exit normally
  std::string out;
  std::string err;
};

std::string private_dir() {
  std::string templ = testing::TempDir() + "osif_unix_XXXXXX";
  const char *dir = mkdtemp(templ.data());
  return dir != nullptr ? templ : std::string();
}

void drain(int out_fd, int err_fd, child_result *r) {
  pollfd fds[2] = {{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}};
  std::string *dst[2] = {&r->out, &r->err};
  int open_count = 2;
  while (open_count > 0) {
    if (poll(fds, 2, 30000) <= 0) break;  // failure guard only
    for (int i = 0; i < 2; i++) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buf[4096];
      ssize_t n = read(fds[i].fd, buf, sizeof(buf));
      if (n > 0) {
        dst[i]->append(buf, static_cast<size_t>(n));
      } else {
        fds[i].fd = -1;
        open_count--;
      }
    }
  }
}

// Waits for the child, sending it SIGKILL when it has not ended after a
// generous time (a guard against a hang, not a timing check).
int reap(pid_t pid) {
  int wstatus = 0;
  for (int i = 0; i < 3000; i++) {
    if (waitpid(pid, &wstatus, WNOHANG) == pid)
      return WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1;
    usleep(10000);
  }
  kill(pid, SIGKILL);
  waitpid(pid, &wstatus, 0);
  return -1;
}

// True once the child has ended; it stays waitable for reap.
bool has_ended(pid_t pid) {
  siginfo_t info{};
  return waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
         info.si_pid == pid;
}

// Runs body in a forked child with standard output and error on pipes; the
// child's exit status is body's result. parent, when given, runs while the
// child is alive.
child_result run_child(const std::function<int()> &body,
                       const std::function<void(pid_t)> &parent = nullptr) {
  child_result r;
  std::string dir = private_dir();
  int out[2], err[2];
  if (dir.empty() || pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "no private directory or pipes";
    return r;
  }
  fflush(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    dup2(out[1], STDOUT_FILENO);
    dup2(err[1], STDERR_FILENO);
    close(out[1]);  // a daemon must not keep the pipes open behind its /dev/null streams
    close(err[1]);
    int code = chdir(dir.c_str()) == 0 ? body() : 126;
    fflush(nullptr);
    _exit(code);
  }
  close(out[1]);
  close(err[1]);
  if (parent) parent(pid);
  drain(out[0], err[0], &r);
  close(out[0]);
  close(err[0]);
  r.status = reap(pid);
  return r;
}

// ---- SIGTERM and start-up ----

TEST(OsifSigterm, HandlerOnlySetsTheExitFlag) {
  child_result r = run_child([] {
    setvbuf(stdout, nullptr, _IONBF, 0);  // anything the handler wrote would show first
    osif_init();
    if (ZB_OSIF_IS_EXIT()) return 2;
    // Taken at once, outside any wait (a start-up step that retries sees
    // it), and the next wait still ends for it.
    raise(SIGTERM);
    if (!ZB_OSIF_IS_EXIT()) return 3;
    if (osif_io_wait(nullptr, 0, OSIF_IO_NO_TIMEOUT) != -(256 + EINTR)) return 5;
    fputs("after\n", stdout);
    return 0;
  });
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "after\n");
  EXPECT_EQ(r.err, "");
}

TEST(OsifSigterm, ExitReportWritesTheConsoleLineOnce) {
  child_result r = run_child([] {
    osif_init();
    raise(SIGTERM);
    osif_io_wait(nullptr, 0, 0);
    osif_exit_report();
    osif_exit_report();
    return ZB_OSIF_IS_EXIT() ? 0 : 3;
  });
  EXPECT_EQ(r.status, 0);
  size_t first = r.out.find("SIGTERM caught");
  ASSERT_NE(first, std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("SIGTERM caught", first + 1), std::string::npos) << r.out;
}

// SIGINT and SIGHUP stop the daemon as SIGTERM does; the report names the
// signal that came first.
TEST(OsifSigterm, EveryStopSignalSetsTheFlagAndIsNamed) {
  struct stop_case {
    int sig;
    const char *line;
  };
  for (const stop_case &c :
       {stop_case{SIGTERM, "SIGTERM caught"}, stop_case{SIGINT, "SIGINT caught"},
        stop_case{SIGHUP, "SIGHUP caught"}}) {
    child_result r = run_child([&c] {
      osif_init();
      raise(c.sig);
      raise(SIGTERM);  // a later one changes nothing
      if (!ZB_OSIF_IS_EXIT()) return 3;
      osif_exit_report();
      return 0;
    });
    EXPECT_EQ(r.status, 0) << c.line;
    EXPECT_NE(r.out.find(c.line), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find(" caught"), r.out.rfind(" caught")) << r.out;
  }
}

// The race the wake pipe closes: SIGTERM after the loop's flag test
// but before a wait with no time limit must still end that wait.
TEST(OsifSigterm, ArrivingJustBeforeAnUnlimitedWaitEndsIt) {
  child_result r = run_child([] {
    osif_init();
    alarm(20);  // a wait that missed the signal would sleep for good
    raise(SIGTERM);
    int idle[2];
    if (pipe2(idle, O_CLOEXEC) != 0) return 4;
    pollfd table[1];
    osif_io_entry_set(table, 0, idle[0], OSIF_IO_READ);
    const int32_t rc = osif_io_wait(table, 1, OSIF_IO_NO_TIMEOUT);
    return rc == -(256 + EINTR) && ZB_OSIF_IS_EXIT() ? 0 : 3;
  });
  EXPECT_EQ(r.status, 0);
}

TEST(OsifSigterm, InterruptsTheWait) {
  int ready[2];
  ASSERT_EQ(pipe2(ready, O_CLOEXEC), 0);
  child_result r = run_child(
      [&ready] {
        osif_init();
        int idle[2];
        if (pipe2(idle, O_CLOEXEC) != 0) return 4;
        pollfd table[1];
        osif_io_entry_set(table, 0, idle[0], OSIF_IO_READ);
        if (write(ready[1], "r", 1) != 1) return 5;
        int32_t rc = osif_io_wait(table, 1, OSIF_IO_NO_TIMEOUT);
        if (rc != -(256 + EINTR)) return 6;
        return ZB_OSIF_IS_EXIT() ? 0 : 7;
      },
      [&ready](pid_t pid) {
        char c;
        close(ready[1]);
        ASSERT_EQ(read(ready[0], &c, 1), 1);
        // The signal may land before the child enters select: repeat it
        // until the child has ended.
        for (int i = 0; i < 3000 && !has_ended(pid); i++) {
          kill(pid, SIGTERM);
          usleep(10000);
        }
      });
  close(ready[0]);
  EXPECT_EQ(r.status, 0);
}

TEST(OsifInit, InstallsOnceWithoutRestartAndWithEverySignalBlocked) {
  child_result r = run_child([] {
    osif_init();
    struct sigaction now {};
    sigaction(SIGTERM, nullptr, &now);
    if (now.sa_handler == SIG_DFL || now.sa_handler == SIG_IGN) return 2;
    if (now.sa_flags & SA_RESTART) return 3;
    if (!sigismember(&now.sa_mask, SIGINT) || !sigismember(&now.sa_mask, SIGUSR1)) return 4;
    signal(SIGTERM, SIG_IGN);
    osif_init();  // done already: installs nothing
    sigaction(SIGTERM, nullptr, &now);
    return now.sa_handler == SIG_IGN ? 0 : 5;
  });
  EXPECT_EQ(r.status, 0);
}

// ---- Daemon start-up handshake ----

bool is_dev_null(int fd) {
  struct stat null_st {
  }, fd_st{};
  if (stat("/dev/null", &null_st) != 0 || fstat(fd, &fd_st) != 0) return false;
  return S_ISCHR(fd_st.st_mode) && fd_st.st_rdev == null_st.st_rdev;
}

// The starting process's side, as main does it: -3 is success.
int starting_status(int32_t rc) {
  return rc == -3 ? 0 : rc & 0xFF;
}

constexpr int32_t NO_REPORT = 1000;  // the daemon ends without reporting

struct handshake_case {
  const char *name;
  int32_t report;  // what the daemon reports, or NO_REPORT
  int status;      // exit status of the starting process
  const char *err;
};
void PrintTo(const handshake_case &c, std::ostream *os) {
  *os << c.name;
}

class OsifDaemon : public testing::TestWithParam<handshake_case> {};

TEST_P(OsifDaemon, StartingProcessExitsWithTheReport) {
  const handshake_case &c = GetParam();
  const pid_t test_sid = getsid(0);
  child_result r = run_child([&c, test_sid] {
    printf("before");  // still buffered when the process forks
    osif_daemon_pipe handshake = OSIF_DAEMON_PIPE_NONE;
    int32_t rc = osif_daemonize(&handshake);
    if (rc != 0) return starting_status(rc);
    // The daemon: detached, standard streams on /dev/null.
    bool detached = getsid(0) != test_sid && is_dev_null(0) && is_dev_null(1) && is_dev_null(2);
    if (c.report != NO_REPORT) osif_daemon_report(&handshake, detached ? c.report : -7);
    _exit(0);
  });
  EXPECT_EQ(r.status, c.status);
  EXPECT_EQ(r.out, "before");  // written once, by the starting process
  EXPECT_EQ(r.err, c.err);
}

const handshake_case HANDSHAKES[] = {
    {"success", 0, 0, ""},
    {"general_failure", -1, 255, ""},
    {"capture_failure", -48, 208, ""},
    {"daemon_ends_before_reporting", NO_REPORT, 1, ""},
};

INSTANTIATE_TEST_SUITE_P(Handshake, OsifDaemon, testing::ValuesIn(HANDSHAKES),
                         [](const auto &info) { return std::string(info.param.name); });

// A daemon whose starting process is gone must survive its report (no
// SIGPIPE from a pipe without a reader).
TEST(OsifDaemonReport, SurvivesAStartingProcessThatWasKilled) {
  int ready[2], go[2], alive[2];
  ASSERT_EQ(pipe2(ready, O_CLOEXEC), 0);
  ASSERT_EQ(pipe2(go, O_CLOEXEC), 0);
  ASSERT_EQ(pipe2(alive, O_CLOEXEC), 0);
  child_result r = run_child(
      [&] {
        close(ready[0]);
        close(go[1]);
        close(alive[0]);
        osif_daemon_pipe handshake = OSIF_DAEMON_PIPE_NONE;
        int32_t rc = osif_daemonize(&handshake);
        if (rc != 0) return starting_status(rc);
        char c;
        if (write(ready[1], "r", 1) != 1 || read(go[0], &c, 1) != 1) _exit(2);
        osif_daemon_report(&handshake, 0);
        if (write(alive[1], "a", 1) != 1) _exit(3);
        _exit(0);
      },
      [&](pid_t pid) {
        close(ready[1]);
        close(go[0]);
        close(alive[1]);
        char c;
        ASSERT_EQ(read(ready[0], &c, 1), 1);
        kill(pid, SIGKILL);
        siginfo_t info{};
        waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT);
        ASSERT_EQ(write(go[1], "g", 1), 1);
        EXPECT_EQ(read(alive[0], &c, 1), 1) << "the daemon died in its report";
      });
  EXPECT_EQ(r.status, -1);  // killed
  close(ready[0]);
  close(go[1]);
  close(alive[0]);
}

}  // namespace
