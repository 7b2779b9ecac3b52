// Process control: start-up, the exit flag of the stop signals, daemon mode.
#include "osif/zb_unix.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>

#include "kiv_trace/kiv_trace.h"
#include "osif/zb_osif_fail.h"
#include "osif/zb_osif_file.h"
#include "osif/zb_osif_ipc.h"
#include "trace/zb_trace.h"

static constexpr char HTRACE_MODULE[] = "zb_unix";

// Set by the stop handler, read by the main loop after every wait.
static volatile sig_atomic_t s_exit_flag = 0;
// The first stop signal that came, for the report.
static volatile sig_atomic_t s_exit_signal = 0;
static uint8_t s_init_done = 0;
static uint8_t s_exit_reported = 0;

// The signals that stop the daemon as SIGTERM does: an operator's ^C or a
// closed terminal must not kill it with its trace unflushed.
static const int k_stop_signals[] = {SIGTERM, SIGINT, SIGHUP};

static int32_t sys_error() {
  return errno != 0 ? -(256 + errno) : -1;
}

// Runs asynchronously and may interrupt a trace line or a stream write, so
// it only sets the flag and wakes the wait; osif_exit_report does the
// logging. The signals stay unblocked: one that comes while the loop is
// busy is taken at once, not at the next wait.
static void osif_sigterm_handler(int sig) {
  if (s_exit_flag == 0) s_exit_signal = sig;
  s_exit_flag = 1;
  osif_io_wake();
}

static void install_sigterm_handler() {
  int rc = osif_io_wake_init();
  HTRACE_ASSERT(rc == 0);
  struct sigaction action {};
  action.sa_handler = osif_sigterm_handler;
  sigfillset(&action.sa_mask);
  action.sa_flags = 0;  // no SA_RESTART: the main loop's wait must return
  for (int sig : k_stop_signals) {
    rc = sigaction(sig, &action, nullptr);
    HTRACE_ASSERT(rc == 0);
  }
}

// A reader that quits (capture or console on a pipe) or a file-size limit
// must cost a write error on that file, not the process.
static void ignore_write_signals() {
  struct sigaction action {};
  action.sa_handler = SIG_IGN;
  sigemptyset(&action.sa_mask);
  HTRACE_ASSERT(sigaction(SIGPIPE, &action, nullptr) == 0);
  HTRACE_ASSERT(sigaction(SIGXFSZ, &action, nullptr) == 0);
}

void osif_init(void) {
  if (s_init_done) return;
  HTRACE_MSG(HTRACE_COMMON, 1, ">osif_init");
  install_sigterm_handler();
  ignore_write_signals();
  zb_file_path_init();
  s_init_done = 1;
  HTRACE_MSG(HTRACE_COMMON, 1, "<osif_init");
}

bool osif_is_exit(void) {
  return s_exit_flag != 0;
}

void osif_exit_report(void) {
  if (s_exit_reported) return;
  s_exit_reported = 1;
  const char *name = s_exit_signal == SIGINT   ? "SIGINT"
                     : s_exit_signal == SIGHUP ? "SIGHUP"
                                               : "SIGTERM";
  if (kiv_out != 0) kiv_printf(2, "%s caught", name);
  HTRACE_ERR("%s caught", name);
  htrace_flush();
  kiv_check_and_rotate_trace_file(1);
  fflush(stdout);
  fflush(stderr);
}

// ---- Daemon mode ----

static void close_end(int32_t *fd) {
  if (*fd < 0) return;
  close(*fd);
  *fd = -1;
}

// Reads up to size bytes, until end of file. Returns the bytes read or
// -(256 + errno).
static int32_t read_all(int32_t fd, void *buf, size_t size) {
  auto *dst = static_cast<unsigned char *>(buf);
  size_t got = 0;
  while (got < size) {
    ssize_t n = read(fd, dst + got, size - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return sys_error();
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  return static_cast<int32_t>(got);
}

// A failed start is followed by the daemon's failure line; it becomes the
// starting process's own.
static void take_failure_line(int32_t fd) {
  char line[OSIF_FAIL_LINE_SIZE];
  const int32_t n = read_all(fd, line, sizeof(line));
  if (n > 0) osif_fail_set_line(line, size_t(n));
}

// Starting process: waits until the daemon reports or every write end is
// closed, then reaps the first child, which ends right after its fork.
static int32_t wait_for_report(osif_daemon_pipe *handshake, pid_t first_child) {
  close_end(&handshake->write_fd);
  int32_t result = 0;
  int32_t got = read_all(handshake->read_fd, &result, sizeof(result));
  if (got == static_cast<int32_t>(sizeof(result)) && result != 0) {
    take_failure_line(handshake->read_fd);
  }
  close_end(&handshake->read_fd);
  waitpid(first_child, nullptr, 0);
  if (got < 0) {
    osif_fail_note("daemon start: reading its report", nullptr, osif_fail_errno(got), nullptr);
    return got;
  }
  if (got < static_cast<int32_t>(sizeof(result))) {
    osif_fail_note("daemon ended before reporting its start-up", nullptr, 0,
                   "run without -D to see why");
    HTRACE_ERR("daemon ended before reporting its start-up");
    return OSIF_DAEMON_LOST;
  }
  return result != 0 ? result : -3;
}

// A child that fails to detach tells the starting process why.
static int32_t detach_failed(osif_daemon_pipe *handshake, const char *step, int32_t code) {
  osif_fail_note("daemon start", step, osif_fail_errno(code), nullptr);
  HTRACE_ERR("osif_daemonize failed in a child: %d", code);
  osif_daemon_report(handshake, code);
  return code;
}

// Puts /dev/null under standard input, output and error. The descriptor is
// opened close-on-exec; its copies 0, 1 and 2 are inheritable, as standard
// streams are.
static int32_t redirect_stdio() {
  fflush(stdout);
  fflush(stderr);
  int fd = open("/dev/null", O_RDWR | O_CLOEXEC);
  if (fd < 0) return sys_error();
  int32_t result = 0;
  for (int target = STDIN_FILENO; target <= STDERR_FILENO && result == 0; target++) {
    int rc = target == fd ? fcntl(fd, F_SETFD, 0) : dup2(fd, target);
    if (rc < 0) result = sys_error();
  }
  if (fd > STDERR_FILENO) close(fd);
  clearerr(stdin);
  return result;
}

// First child: leaves the controlling terminal and forks the daemon.
static int32_t detach(osif_daemon_pipe *handshake) {
  if (setsid() < 0) return detach_failed(handshake, "setsid", sys_error());
  pid_t pid = fork();
  if (pid < 0) return detach_failed(handshake, "fork", sys_error());
  if (pid > 0) _exit(0);
  int32_t rc = redirect_stdio();
  if (rc != 0) return detach_failed(handshake, "/dev/null", rc);
  return 0;
}

int32_t osif_daemonize(osif_daemon_pipe *handshake) {
  HTRACE_MSG(HTRACE_COMMON, 1, ">osif_daemonize");
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) {
    const int32_t rc = sys_error();
    osif_fail_note("daemon start", "pipe", osif_fail_errno(rc), nullptr);
    return rc;
  }
  handshake->read_fd = fds[0];
  handshake->write_fd = fds[1];
  // Output still buffered now would otherwise be written again by the child.
  fflush(stdout);
  fflush(stderr);
  pid_t pid = fork();
  if (pid < 0) {
    int32_t rc = sys_error();
    osif_fail_note("daemon start", "fork", osif_fail_errno(rc), nullptr);
    close_end(&handshake->read_fd);
    close_end(&handshake->write_fd);
    return rc;
  }
  int32_t rc = pid > 0 ? wait_for_report(handshake, pid) : detach(handshake);
  HTRACE_MSG(HTRACE_COMMON, 1, "<osif_daemonize %d", rc);
  return rc;
}

// Writes before closing the daemon's own read end: with no reader left
// (the starting process was killed) the write would raise SIGPIPE. A
// failure is followed by its line, which the starting process prints; one
// write below PIPE_BUF keeps the report whole.
void osif_daemon_report(osif_daemon_pipe *handshake, int32_t result) {
  HTRACE_MSG(HTRACE_COMMON, 1, ">osif_daemon_report %d", result);
  if (handshake->write_fd < 0) return;
  char report[sizeof(result) + OSIF_FAIL_LINE_SIZE];
  memcpy(report, &result, sizeof(result));
  size_t len = sizeof(result);
  if (result != 0) {
    const size_t line = strlen(osif_fail_line());
    memcpy(report + len, osif_fail_line(), line);
    len += line;
  }
  ssize_t n = write(handshake->write_fd, report, len);
  if (HTRACE_ASSERT(n == static_cast<ssize_t>(len)) && result != 0) osif_fail_passed_on();
  close_end(&handshake->read_fd);
  close_end(&handshake->write_fd);
  HTRACE_MSG(HTRACE_COMMON, 1, "<osif_daemon_report");
}
