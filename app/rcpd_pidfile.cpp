// The pid file of --pid-file.
#include "app/rcpd_pidfile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "osif/zb_osif_fail.h"
#include "trace/zb_trace.h"

static constexpr char HTRACE_MODULE[] = "rcpd_app";

// The longest pid line read back: ten digits and a newline.
static constexpr size_t PID_LINE_MAX = 11;

// The file this process made; s_path[0] is 0 while there is none.
static char s_path[PATH_MAX];
static dev_t s_dev;
static ino_t s_ino;

static int32_t failed(const char *what, const char *path, int err) {
  osif_fail_note(what, path, err, nullptr);
  HTRACE_ERR("%s: %s: %s", what, path, strerror(err));
  return -(256 + err);
}

static int32_t refused(const char *what, const char *path, const char *hint) {
  osif_fail_note(what, path, 0, hint);
  HTRACE_ERR("%s: %s", what, path);
  return -1;
}

// The pid of a line of digits with an optional newline; 0 for other text.
static pid_t parse_pid_line(const char *text, size_t len) {
  if (len > 0 && text[len - 1] == '\n') len--;
  if (len == 0 || len > PID_LINE_MAX - 1) return 0;
  long long pid = 0;
  for (size_t i = 0; i < len; ++i) {
    if (text[i] < '0' || text[i] > '9') return 0;
    pid = pid * 10 + (text[i] - '0');
  }
  return pid > 0 && pid <= INT_MAX ? pid_t(pid) : 0;
}

// A process pid runs and, as far as can be seen, is an rcpd: one whose
// name cannot be read counts as one.
static bool rcpd_runs_as(pid_t pid) {
  if (pid == getpid()) return false;
  if (kill(pid, 0) != 0 && errno != EPERM) return false;
  char comm_path[64];
  snprintf(comm_path, sizeof(comm_path), "/proc/%d/comm", int(pid));
  const int fd = open(comm_path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return true;
  char name[32] = {};
  const ssize_t n = read(fd, name, sizeof(name) - 1);
  close(fd);
  return n <= 0 || strcmp(name, "rcpd\n") == 0;
}

// Removes a stale pid file at path. 0 when the path is free now.
static int32_t clear_stale(const char *path) {
  struct stat st;
  if (lstat(path, &st) != 0)
    return errno == ENOENT ? 0 : failed("cannot examine the pid file", path, errno);
  const char *not_ours =
      "a link, another kind of file or other text; remove it, or give another --pid-file";
  if (!S_ISREG(st.st_mode)) return refused("not a pid file", path, not_ours);
  const int fd = open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return failed("cannot read the pid file", path, errno);
  char line[PID_LINE_MAX + 1];
  const ssize_t n = read(fd, line, sizeof(line));
  const int err = errno;
  close(fd);
  if (n < 0) return failed("cannot read the pid file", path, err);
  const pid_t pid = parse_pid_line(line, size_t(n));
  if (pid == 0) return refused("not a pid file", path, not_ours);
  if (rcpd_runs_as(pid)) {
    char hint[96];
    snprintf(hint, sizeof(hint), "pid %d; stop it, or give another --pid-file", int(pid));
    return refused("another rcpd holds the pid file", path, hint);
  }
  HTRACE_MSG(HTRACE_APP, 1, "stale pid file %s of pid %d removed", path, int(pid));
  if (unlink(path) != 0 && errno != ENOENT)
    return failed("cannot remove the stale pid file", path, errno);
  return 0;
}

// Writes the pid line into a new file named after path. 0 with its name in
// tmp and its identity recorded, or the failure.
static int32_t write_beside(const char *path, char *tmp, size_t size) {
  if (size_t(snprintf(tmp, size, "%s.XXXXXX", path)) >= size) {
    return failed("cannot write the pid file", path, ENAMETOOLONG);
  }
  const int fd = mkostemp(tmp, O_CLOEXEC);
  if (fd < 0) return failed("cannot write the pid file", path, errno);
  char line[PID_LINE_MAX + 1];
  const int len = snprintf(line, sizeof(line), "%d\n", int(getpid()));
  struct stat st;
  int err = 0;
  if (fchmod(fd, 0644) != 0 || write(fd, line, size_t(len)) != len || fstat(fd, &st) != 0) {
    err = errno == 0 ? EIO : errno;
  }
  if (close(fd) != 0 && err == 0) err = errno;
  if (err != 0) {
    unlink(tmp);
    return failed("cannot write the pid file", path, err);
  }
  s_dev = st.st_dev;
  s_ino = st.st_ino;
  return 0;
}

int32_t rcpd_pidfile_write(const char *path) {
  if (strlen(path) >= sizeof(s_path))
    return failed("cannot write the pid file", path, ENAMETOOLONG);
  int32_t r = clear_stale(path);
  if (r != 0) return r;
  char tmp[PATH_MAX + 8];
  r = write_beside(path, tmp, sizeof(tmp));
  if (r != 0) return r;
  // link() never replaces: a file that appeared meanwhile is kept.
  const int err = link(tmp, path) == 0 ? 0 : errno;
  unlink(tmp);
  if (err != 0) return failed("cannot write the pid file", path, err);
  strcpy(s_path, path);
  HTRACE_MSG(HTRACE_APP, 1, "pid file %s written", path);
  return 0;
}

void rcpd_pidfile_remove(void) {
  if (s_path[0] == '\0') return;
  struct stat st;
  if (lstat(s_path, &st) == 0 && S_ISREG(st.st_mode) && st.st_dev == s_dev && st.st_ino == s_ino) {
    if (unlink(s_path) != 0)
      HTRACE_WARN("cannot remove the pid file %s: %s", s_path, strerror(errno));
  }
  s_path[0] = '\0';
}
