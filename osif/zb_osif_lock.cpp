#include "osif/zb_osif_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "osif/zb_osif_fail.h"
#include "trace/zb_trace.h"

static constexpr char HTRACE_MODULE[] = "zb_osif_lock";

namespace {

constexpr char PROC_LOCKS[] = "/proc/locks";
constexpr size_t LOCKS_LINE_SIZE = 256;
constexpr size_t LOCKS_CHUNK_SIZE = 4096;
constexpr int LOCK_FILE_FLAGS = O_RDONLY | O_CREAT | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK | O_CLOEXEC;
constexpr int FOREIGN_TRIES = 3;

int32_t sys_error(int err) {
  return err == 0 ? -1 : -(256 + err);
}

// The file a lock is on, as /proc/locks names it.
struct lock_key {
  unsigned int major;
  unsigned int minor;
  unsigned long long ino;
};

// The pid of a held flock on key that line lists, or -1 (another file, a
// waiter, a lock of another kind, or a line of another form).
int32_t holder_in_line(char *line, const lock_key &key) {
  if (strstr(line, " FLOCK ") == nullptr || strstr(line, "->") != nullptr) return -1;
  long pid = -1;
  char *rest = nullptr;
  for (char *tok = strtok_r(line, " ", &rest); tok != nullptr;
       tok = strtok_r(nullptr, " ", &rest)) {
    lock_key k{};
    int end = 0;
    if (sscanf(tok, "%x:%x:%llu%n", &k.major, &k.minor, &k.ino, &end) == 3 && tok[end] == '\0') {
      const bool same = k.major == key.major && k.minor == key.minor && k.ino == key.ino;
      return same && pid > 0 ? int32_t(pid) : -1;
    }
    char *stop = nullptr;
    pid = strtol(tok, &stop, 10);
    if (stop == tok || *stop != '\0') pid = -1;
  }
  return -1;
}

// Reads /proc/locks line by line through fixed buffers; a line longer than
// the line buffer is cut, which no lock entry needs.
int32_t find_holder(const lock_key &key) {
  const int fd = open(PROC_LOCKS, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  char chunk[LOCKS_CHUNK_SIZE];
  char line[LOCKS_LINE_SIZE];
  size_t used = 0;
  int32_t pid = -1;
  for (;;) {
    const ssize_t n = read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    for (ssize_t i = 0; i < n && pid < 0; ++i) {
      if (chunk[i] != '\n') {
        if (used < sizeof line - 1) line[used++] = chunk[i];
        continue;
      }
      line[used] = '\0';
      used = 0;
      pid = holder_in_line(line, key);
    }
    if (pid >= 0) break;
  }
  close(fd);
  return pid;
}

void note_busy(const char *lock_path, const char *what, const char *subject, int32_t pid) {
  char what_text[OSIF_LOCK_PATH_SIZE];
  char hint[OSIF_LOCK_PATH_SIZE + 64];
  snprintf(what_text, sizeof what_text, "%s in use", what);
  if (pid > 0) {
    HTRACE_ERR("%s %s is in use: lock file %s is held by pid %d", what, subject, lock_path,
               int(pid));
    snprintf(hint, sizeof hint, "lock file %s is held by pid %d", lock_path, int(pid));
  } else {
    HTRACE_ERR("%s %s is in use: lock file %s is held by another process", what, subject,
               lock_path);
    snprintf(hint, sizeof hint, "lock file %s is held by another process", lock_path);
  }
  osif_fail_note(what_text, subject, 0, hint);
}

void note_open_failed(const char *lock_path, const char *what, const char *subject, int err) {
  char hint[OSIF_LOCK_PATH_SIZE + 64];
  HTRACE_ERR("failed to open lock file %s, errno: %d", lock_path, err);
  if (err == EPERM) {
    snprintf(hint, sizeof hint, "%s", OSIF_LOCK_FOREIGN_HINT);
  } else {
    snprintf(hint, sizeof hint, "the lock of %s %s", what, subject);
  }
  osif_fail_note("cannot open the lock file", lock_path, err, hint);
}

// Whose lock files are obeyed: this user's own, and root's, which no user
// can plant and which no user's daemon may remove where a directory would
// let it.
bool trusted_owner(uid_t uid) {
  return uid == geteuid() || uid == 0;
}

// Removes what another user left at the lock file's name: a lock of
// theirs would be obeyed, a link or another kind of file would refuse the
// start. The name goes, never what it leads to (unlink follows nothing).
// Returns 0 when nothing of another user's is there now, or
// -(256 + errno) when it cannot be removed (a sticky lock directory lets
// only root remove another user's file).
int32_t remove_foreign(const char *path) {
  struct stat st {};
  if (lstat(path, &st) != 0) return errno == ENOENT ? 0 : sys_error(errno);
  if (trusted_owner(st.st_uid)) return 0;
  if ((S_ISDIR(st.st_mode) ? rmdir(path) : unlink(path)) != 0 && errno != ENOENT) {
    const int err = errno;
    HTRACE_ERR("lock file %s of uid %u cannot be replaced, errno: %d", path, unsigned(st.st_uid),
               err);
    return sys_error(err);
  }
  HTRACE_WARN("lock file %s of uid %u replaced", path, unsigned(st.st_uid));
  return 0;
}

// The checks on an opened lock file; 0 or the errno value of the refusal.
int checked_lock_file(int fd) {
  struct stat st {};
  if (fstat(fd, &st) != 0) return errno;
  if (!S_ISREG(st.st_mode)) return EINVAL;
  if (st.st_nlink != 1) return EMLINK;          // a hard link to a file of somebody else's
  if (!trusted_owner(st.st_uid)) return EPERM;  // made by another user since it was removed
  return 0;
}

}  // namespace

int32_t osif_lock_file_open(const char *path, uint32_t mode) {
  const mode_t create_mode = mode_t(mode) & 0777 & ~mode_t(S_IWGRP | S_IWOTH);
  int err = 0;
  // Another user who puts a file back at the name between its removal and
  // the opening is met by a few more tries.
  for (int attempt = 0; attempt < FOREIGN_TRIES; ++attempt) {
    if (const int32_t r = remove_foreign(path); r != 0) return r;
    const int fd = open(path, LOCK_FILE_FLAGS, create_mode);
    if (fd < 0) return sys_error(errno);
    err = checked_lock_file(fd);
    if (err == 0) return fd;
    close(fd);
    if (err != EPERM) break;
  }
  return sys_error(err);
}

int32_t osif_lock_try(int32_t fd) {
  int r;
  do {
    r = flock(fd, LOCK_EX | LOCK_NB);
  } while (r != 0 && errno == EINTR);
  return r == 0 ? 0 : sys_error(errno);
}

int32_t osif_lock_holder(int32_t fd) {
  struct stat st {};
  if (fstat(fd, &st) != 0) return -1;
  return find_holder({major(st.st_dev), minor(st.st_dev), st.st_ino});
}

int32_t osif_lock_take(const char *lock_path, uint32_t mode, const char *what,
                       const char *subject) {
  HTRACE_MSG(HTRACE_COMMON, 1, ">osif_lock_take %s", lock_path);
  int32_t fd = osif_lock_file_open(lock_path, mode);
  if (fd < 0) {
    note_open_failed(lock_path, what, subject, osif_fail_errno(fd));
    fd = -1;
  } else if (const int32_t r = osif_lock_try(fd); r != 0) {
    const int err = osif_fail_errno(r);
    if (err == EWOULDBLOCK) {
      note_busy(lock_path, what, subject, osif_lock_holder(fd));
    } else {
      HTRACE_ERR("failed to lock %s, errno: %d", lock_path, err);
      osif_fail_note("cannot lock the lock file", lock_path, err, nullptr);
    }
    close(fd);
    fd = -1;
  }
  HTRACE_MSG(HTRACE_COMMON, 1, "<osif_lock_take %d", fd);
  return fd;
}

void osif_lock_release(int32_t fd) {
  if (fd < 0) return;
  HTRACE_MSG(HTRACE_COMMON, 1, ">osif_lock_release %d", fd);
  if (close(fd) != 0) HTRACE_ERR("failed to close lock file %d, errno: %d", fd, errno);
  HTRACE_MSG(HTRACE_COMMON, 1, "<osif_lock_release");
}
