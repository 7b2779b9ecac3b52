#include "osif/zb_osif_serial.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "osif/zb_osif_time.h"
#include "trace/zb_trace.h"

static constexpr char HTRACE_MODULE[] = "zb_osif_serial";

namespace {

struct speed_entry {
  uint32_t baud_rate;
  speed_t speed;
};

constexpr std::array<speed_entry, 10> SPEED_TABLE{{
    {38400, B38400},
    {57600, B57600},
    {115200, B115200},
    {230400, B230400},
    {460800, B460800},
    {500000, B500000},
    {576000, B576000},
    {921600, B921600},
    {1000000, B1000000},
    {1152000, B1152000},
}};

// The port settles for this long after opening before its queues are flushed.
constexpr uint16_t SERIAL_SETTLE_MS = 10;

constexpr int LOCK_FILE_FLAGS = O_WRONLY | O_CREAT | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK | O_CLOEXEC;
constexpr mode_t LOCK_FILE_MODE = 0644;
constexpr mode_t LOCK_DIR_MODE = 0755;

int open_serial_retrying(const char *path) {
  int fd;
  do {
    errno = 0;
    fd = open(path, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) HTRACE_ERR("failed to open file %s, errno: %d", path, errno);
  return fd;
}

void set_speed(termios *tio, uint32_t baud_rate) {
  const speed_t speed = osif_baud_rate_to_speed(baud_rate);
  cfsetospeed(tio, speed);
  cfsetispeed(tio, speed);
}

// Raw 8N1 with the receiver on; stop bits and hardware flow control stay as
// the device had them.
int32_t configure_serial(int fd, uint32_t baud_rate) {
  termios tio{};
  if (tcgetattr(fd, &tio) != 0) {
    HTRACE_ERR("failed to get terminal attributes, errno: %d", errno);
    return -1;
  }
  cfmakeraw(&tio);
  set_speed(&tio, baud_rate);
  tio.c_cflag &= ~tcflag_t(PARENB | CSIZE);
  tio.c_cflag |= CS8 | CREAD | HUPCL | CLOCAL;
  if (tcsetattr(fd, TCSANOW, &tio) != 0) {
    HTRACE_ERR("failed to set terminal attributes, errno: %d", errno);
    return -1;
  }
  return 0;
}

int32_t open_n_config_serial_port(const char *path, uint32_t baud_rate) {
  if (path == nullptr) {
    HTRACE_ERR("Serial port name is not set, failed to open");
    return -1;
  }
  const int fd = open_serial_retrying(path);
  if (fd < 0) return -1;
  osif_sleep_ms(SERIAL_SETTLE_MS);
  tcflush(fd, TCIOFLUSH);
  if (configure_serial(fd, baud_rate) != 0) {
    close(fd);
    return -1;
  }
  // The port stays non-blocking: a radio that stops taking bytes must not
  // hold the main loop in a write. Reads follow the wait's readiness.
  return fd;
}

// Opens the lock file; a missing lock directory is created once.
int open_lock_file(const char *lock_dir, const char *lock_path) {
  int fd = open(lock_path, LOCK_FILE_FLAGS, LOCK_FILE_MODE);
  if (fd < 0 && errno == ENOENT) {
    if (mkdir(lock_dir, LOCK_DIR_MODE) == 0) {
      HTRACE_MSG(HTRACE_COMMON, 2, "created lock directory %s", lock_dir);
    }
    fd = open(lock_path, LOCK_FILE_FLAGS, LOCK_FILE_MODE);
  }
  if (fd < 0) {
    HTRACE_ERR("failed to open pty lock file, errno: %d", errno);
    return -1;
  }
  return fd;
}

bool is_regular_file(int fd) {
  struct stat st {};
  return fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
}

// The master never blocks the daemon: a write takes what fits and a read
// takes what is there, so a stack that stops reading cannot stop the loop.
int32_t make_master_nonblocking(int fd) {
  const int flags = fcntl(fd, F_GETFL);
  if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) {
    HTRACE_ERR("failed to make the master pty non-blocking, errno: %d", errno);
    return -1;
  }
  return 0;
}

int32_t configure_master(int fd, uint32_t baud_rate) {
  if (make_master_nonblocking(fd) != 0) return -1;
  termios tio{};
  if (tcgetattr(fd, &tio) != 0) {
    HTRACE_ERR("failed to get terminal attributes, errno: %d", errno);
    return -1;
  }
  cfmakeraw(&tio);
  set_speed(&tio, baud_rate);
  if (tcsetattr(fd, TCSANOW, &tio) != 0) {
    HTRACE_ERR("failed to set terminal attributes, errno: %d", errno);
    return -1;
  }
  return 0;
}

// Grants and unlocks the slave and stores its name.
int32_t unlock_slave(int fd, char *name, size_t size) {
  if (grantpt(fd) != 0) {
    HTRACE_ERR("failed to grant access to the slave pty, errno: %d", errno);
    return -1;
  }
  if (unlockpt(fd) != 0) {
    HTRACE_ERR("failed to unlock the slave pty, errno: %d", errno);
    return -1;
  }
  if (ptsname_r(fd, name, size) != 0) {
    HTRACE_ERR("failed to get the slave pty name");
    return -1;
  }
  HTRACE_MSG(HTRACE_COMMON, 2, "slave pty: %s", name);
  return 0;
}

// Configures a new master and links its slave at link_path.
int32_t prepare_master(int fd, const char *link_path, uint32_t baud_rate) {
  if (configure_master(fd, baud_rate) != 0) {
    HTRACE_ERR("failed to set master pty params");
    return -1;
  }
  char slave[OSIF_LINK_TARGET_MAX];
  if (unlock_slave(fd, slave, sizeof slave) != 0) return -1;
  if (create_slave_pty_symlink(slave, link_path) != 0) {
    HTRACE_ERR("failed to create pty slave symlink");
    return -1;
  }
  return 0;
}

// The part of pseudo-terminal creation that runs under the lock.
int32_t create_pty_locked(const char *link_path, uint32_t baud_rate) {
  const int fd = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) {
    HTRACE_ERR("failed to open the master pty, errno: %d", errno);
    return -1;
  }
  if (prepare_master(fd, link_path, baud_rate) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// Removes an old link at link_path; anything else there is refused.
int32_t remove_old_link(const char *link_path, const struct stat *st) {
  if (!S_ISLNK(st->st_mode)) {
    HTRACE_ERR("%s exists, can't create a symlink to slave pty", link_path);
    return -1;
  }
  char target[OSIF_LINK_TARGET_MAX];
  const ssize_t n = readlink(link_path, target, sizeof target);
  if (n < 0) {
    HTRACE_ERR("readlink failed, errno: %s", strerror(errno));
    return -1;
  }
  if (size_t(n) >= sizeof target) {
    HTRACE_ERR("readlink failed, too long filename");
    return -1;
  }
  target[n] = '\0';
  // stat follows the link itself, so a relative target is resolved from the
  // link's directory rather than from the working directory.
  struct stat target_st {};
  if (stat(link_path, &target_st) == 0) {
    HTRACE_ERR("%s exists and will be replaced (refers to %s)", link_path, target);
  }
  if (unlink(link_path) != 0) {
    HTRACE_ERR("failed to unlink %s", link_path);
    return -1;
  }
  return 0;
}

}  // namespace

speed_t osif_baud_rate_to_speed(uint32_t baud_rate) {
  for (const speed_entry &e : SPEED_TABLE) {
    if (e.baud_rate == baud_rate) return e.speed;
  }
  HTRACE_ASSERT(false);
  return B115200;
}

int32_t osif_open_n_config_serial_port(const char *path, uint32_t baud_rate) {
  HTRACE_MSG(HTRACE_COMMON, 1, ">osif_open_n_config_serial_port %s baud %u", path ? path : "",
             baud_rate);
  const int32_t fd = open_n_config_serial_port(path, baud_rate);
  HTRACE_MSG(HTRACE_COMMON, 1, "<osif_open_n_config_serial_port %d", fd);
  return fd;
}

int32_t osif_pty_lock_acquire(const char *lock_dir) {
  char lock_path[OSIF_LINK_TARGET_MAX];
  const int n = snprintf(lock_path, sizeof lock_path, "%s/%s", lock_dir, OSIF_PTY_LOCK_NAME);
  if (n < 0 || size_t(n) >= sizeof lock_path) {
    HTRACE_ERR("failed to open pty lock file, errno: %d", ENAMETOOLONG);
    return -1;
  }
  const int fd = open_lock_file(lock_dir, lock_path);
  if (fd < 0) return -1;
  if (!is_regular_file(fd)) {
    HTRACE_ERR("pty lock file %s is not a regular file", lock_path);
    close(fd);
    return -1;
  }
  if (flock(fd, LOCK_EX) != 0) {
    HTRACE_ERR("failed to lock pty, errno: %d", errno);
    close(fd);
    return -1;
  }
  return fd;
}

void osif_pty_lock_release(int32_t lock_fd) {
  if (flock(lock_fd, LOCK_UN) != 0) HTRACE_ERR("failed to unlock pty, errno: %d", errno);
  close(lock_fd);
}

int32_t osif_open_master_pty_in(const char *lock_dir, const char *link_path, uint32_t baud_rate) {
  HTRACE_MSG(HTRACE_COMMON, 1, ">open_master_pty %s", link_path ? link_path : "");
  const int32_t lock_fd = osif_pty_lock_acquire(lock_dir);
  const int32_t fd = lock_fd < 0 ? -1 : create_pty_locked(link_path, baud_rate);
  if (lock_fd >= 0) osif_pty_lock_release(lock_fd);
  HTRACE_MSG(HTRACE_COMMON, 1, "<open_master_pty %d", fd);
  return fd;
}

int32_t open_master_pty(const char *link_path, uint32_t baud_rate) {
  return osif_open_master_pty_in(OSIF_PTY_LOCK_DIR, link_path, baud_rate);
}

int32_t create_slave_pty_symlink(const char *slave_name, const char *link_path) {
  if (!HTRACE_ASSERT(link_path != nullptr)) return -1;
  if (!HTRACE_ASSERT(slave_name != nullptr)) return -1;
  HTRACE_MSG(HTRACE_MAC, 2, "Opening a port %s", link_path);
  struct stat st {};
  if (lstat(link_path, &st) == 0 && remove_old_link(link_path, &st) != 0) return -1;
  if (symlink(slave_name, link_path) != 0) {
    HTRACE_ERR("failed to create symlink %s to %s, errno: %d", link_path, slave_name, errno);
    return -1;
  }
  HTRACE_MSG(HTRACE_COMMON, 2, "created symlink %s to %s", link_path, slave_name);
  return 0;
}

void reopen_slave_pty(int32_t master_fd) {
  char name[OSIF_LINK_TARGET_MAX];
  if (ptsname_r(master_fd, name, sizeof name) != 0) return;
  const int fd = open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (fd >= 0) close(fd);
}

bool pty_has_hangup(int32_t fd) {
  pollfd p{fd, POLLHUP, 0};
  return poll(&p, 1, 0) > 0 && (p.revents & POLLHUP) != 0;
}
