/*
 * Opens and configures the radio's serial port, and creates the pseudo-terminals whose slaves are
 * reached through a symbolic link at a fixed path. A serial port is opened, left to settle,
 * flushed and set to raw mode, with the settings read back if the caller asks for that. A
 * pseudo-terminal is made under a lock file, so that processes using the same lock directory
 * replace links one at a time; the lock is dropped once the link is in place, while the master
 * stays with the caller. Failures are traced, mostly noted for the operator as well, and returned
 * as -1 with what was opened closed again.
 */
#include "osif/zb_osif_serial.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "osif/zb_osif_fail.h"
#include "osif/zb_osif_ipc.h"
#include "osif/zb_osif_lock.h"
#include "osif/zb_osif_time.h"
#include "osif/zb_unix.h"
#include "trace/zb_trace.h"

static constexpr char HTRACE_MODULE[] = "zb_osif_serial";

namespace {

// Pairs a rate in bit/s with the termios constant for it. The constants are codes and need not
// equal the rate, so a number cannot be passed to cfsetospeed directly.
struct speed_entry {
  uint32_t baud_rate;
  speed_t speed;
};

// The rates osif_baud_rate_to_speed accepts, for the plain serial open and for the pty master. A
// rate outside this list trips its assertion, even if TERMIOS_SPEEDS has it.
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

// Every speed the terminal interface names.
constexpr std::array<speed_entry, 30> TERMIOS_SPEEDS{{
    {50, B50},           {75, B75},           {110, B110},         {134, B134},
    {150, B150},         {200, B200},         {300, B300},         {600, B600},
    {1200, B1200},       {1800, B1800},       {2400, B2400},       {4800, B4800},
    {9600, B9600},       {19200, B19200},     {38400, B38400},     {57600, B57600},
    {115200, B115200},   {230400, B230400},   {460800, B460800},   {500000, B500000},
    {576000, B576000},   {921600, B921600},   {1000000, B1000000}, {1152000, B1152000},
    {1500000, B1500000}, {2000000, B2000000}, {2500000, B2500000}, {3000000, B3000000},
    {3500000, B3500000}, {4000000, B4000000},
}};

// The port settles for this long after opening before its queues are flushed.
constexpr uint16_t SERIAL_SETTLE_MS = 10;

// Nobody else may open the pty lock: whoever may open it may hold it.
constexpr uint32_t LOCK_FILE_MODE = 0600;
// The umask may take bits away. Others may enter the directory but not create files in it.
constexpr mode_t LOCK_DIR_MODE = 0755;
// Pause between two attempts at a pty lock that another process holds.
constexpr uint64_t PTY_LOCK_RETRY_US = 50000;
constexpr char LOCK_FAIL_HINT[] =
    "run as root, or give write access to the lock file and its directory";

int open_serial_retrying(const char *path) {
  int fd;
  do {
    errno = 0;
    // O_NONBLOCK keeps the open from waiting for a carrier signal, and O_NOCTTY keeps the port
    // from becoming the process's controlling terminal, which would let a hang-up on the line
    // signal the process.
    fd = open(path, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) osif_fail_note("cannot open the radio device", path, errno, nullptr);
  if (fd < 0) HTRACE_ERR("failed to open file %s, errno: %d", path, errno);
  return fd;
}

void set_speed(termios *tio, speed_t speed) {
  cfsetospeed(tio, speed);
  cfsetispeed(tio, speed);
}

// "cannot set the radio's serial port to N bit/s" for the failure line;
// the text is kept until the next call.
const char *speed_failure(uint32_t baud_rate) {
  static char what[64];
  snprintf(what, sizeof what, "cannot set the radio's serial port to %u bit/s", baud_rate);
  return what;
}

// A driver may take a request and keep another speed, or drop RTS/CTS:
// only what the port reads back counts.
int32_t check_line(int fd, const char *path, const osif_serial_line *line, speed_t speed) {
  termios got{};
  const bool read = tcgetattr(fd, &got) == 0;
  // A port that answers with other settings sets no errno, so EINVAL stands for "not accepted" in
  // the failure line.
  const int err = read ? EINVAL : errno;
  if (read && cfgetospeed(&got) == speed && cfgetispeed(&got) == speed &&
      (!line->rtscts || (got.c_cflag & CRTSCTS) != 0)) {
    return 0;
  }
  if (read && cfgetospeed(&got) == speed) {
    osif_fail_note("cannot turn on RTS/CTS flow control on the radio's serial port", path, err,
                   nullptr);
  } else {
    osif_fail_note(speed_failure(line->baud_rate), path, err, nullptr);
  }
  HTRACE_ERR("serial port %s keeps other settings than %u bit/s%s", path, line->baud_rate,
             line->rtscts ? " with RTS/CTS" : "");
  return -1;
}

// Raw 8N1 with the receiver on; stop bits stay as the device had them, and
// so does hardware flow control unless line asks for it.
int32_t configure_serial(int fd, const char *path, const osif_serial_line *line, speed_t speed) {
  termios tio{};
  // The settings start from what the device has, so whatever is not changed below is kept. This is
  // also the first call that needs a terminal: a device that is none, such as an SPI one, fails
  // here, hence the hint.
  if (tcgetattr(fd, &tio) != 0) {
    osif_fail_note("radio device is not a serial port", nullptr, errno, "SPI needs -s");
    HTRACE_ERR("failed to get terminal attributes, errno: %d", errno);
    return -1;
  }
  cfmakeraw(&tio);
  set_speed(&tio, speed);
  // CSIZE is a mask of several bits and has to be cleared before CS8 is set, or the two sizes
  // would mix.
  tio.c_cflag &= ~tcflag_t(PARENB | CSIZE);
  // CLOCAL makes the port ignore the modem status lines, so a radio without a carrier signal can
  // be read; HUPCL lowers the modem control lines at the last close.
  tio.c_cflag |= CS8 | CREAD | HUPCL | CLOCAL;
  // Set but never cleared: with rtscts at 0 the flow control the device already had stays on.
  if (line->rtscts) tio.c_cflag |= CRTSCTS;
  if (tcsetattr(fd, TCSANOW, &tio) != 0) {
    // Kept at once, as the calls below may change errno.
    const int err = errno;
    if (err == EINVAL) {
      osif_fail_note(speed_failure(line->baud_rate), path, err, nullptr);
    } else {
      osif_fail_note("cannot configure the radio's serial port", nullptr, err, nullptr);
    }
    HTRACE_ERR("failed to set terminal attributes, errno: %d", err);
    return -1;
  }
  // tcsetattr reports success when any of the changes could be made, so a strict caller has the
  // result read back.
  return line->strict ? check_line(fd, path, line, speed) : 0;
}

int32_t open_n_config_serial_port(const char *path, const osif_serial_line *line, speed_t speed) {
  if (path == nullptr) {
    HTRACE_ERR("Serial port name is not set, failed to open");
    return -1;
  }
  const int fd = open_serial_retrying(path);
  if (fd < 0) return -1;
  // The order matters: bytes that arrive while the port settles are dropped by the flush after it,
  // so the first read does not begin with leftovers.
  osif_sleep_ms(SERIAL_SETTLE_MS);
  tcflush(fd, TCIOFLUSH);
  if (configure_serial(fd, path, line, speed) != 0) {
    close(fd);
    return -1;
  }
  // The port stays non-blocking: a radio that stops taking bytes must not
  // hold the main loop in a write. Reads follow the wait's readiness.
  return fd;
}

// Opens the lock file (see osif_lock_file_open: read-only, no link
// followed, a regular file of one name); a missing lock directory is
// created once.
int open_lock_file(const char *lock_dir, const char *lock_path) {
  int32_t fd = osif_lock_file_open(lock_path, LOCK_FILE_MODE);
  // ENOENT means that the directory is missing, as a missing file would have been created.
  if (fd == -(256 + ENOENT)) {
    // A failed mkdir is not an error by itself. If another process made the directory in between,
    // the second open succeeds; otherwise that open fails and gives the reason. One level is
    // created, so the parent has to exist.
    if (mkdir(lock_dir, LOCK_DIR_MODE) == 0) {
      HTRACE_MSG(HTRACE_COMMON, 2, "created lock directory %s", lock_dir);
    }
    fd = osif_lock_file_open(lock_path, LOCK_FILE_MODE);
  }
  if (fd < 0) {
    const int err = osif_fail_errno(fd);
    HTRACE_ERR("failed to open pty lock file, errno: %d", err);
    // These three mean that something unsuitable lies at the lock's name, where more access rights
    // would not help, so they get a hint of their own.
    const bool planted = err == ELOOP || err == EINVAL || err == EMLINK;
    const char *hint = err == EPERM ? OSIF_LOCK_FOREIGN_HINT
                       : planted    ? "a link, another kind of file or a file of two names is there"
                                    : LOCK_FAIL_HINT;
    osif_fail_note("cannot open the pty lock file", lock_path, err, hint);
    return -1;
  }
  return fd;
}

void note_lock_busy(const char *lock_path, int32_t holder) {
  char hint[OSIF_LINK_TARGET_MAX + 64];
  // osif_lock_holder returns -1 when it finds no holder, and the message then does without a pid.
  if (holder > 0) {
    HTRACE_ERR("failed to lock pty: %s is held by pid %d", lock_path, int(holder));
    snprintf(hint, sizeof hint, "held by pid %d", int(holder));
  } else {
    HTRACE_ERR("failed to lock pty: %s is held by another process", lock_path);
    snprintf(hint, sizeof hint, "held by another process");
  }
  osif_fail_note("pty lock file busy", lock_path, EWOULDBLOCK, hint);
}

// Takes the lock without ever blocking in flock: whoever may open the lock
// file may hold it, so the attempts stop after wait_ms, or at SIGTERM. The
// pause between attempts is a wait that SIGTERM interrupts.
int32_t lock_waiting(int fd, const char *lock_path, uint32_t wait_ms) {
  timespec start;
  osif_now(&start);
  // told becomes true after the first round, so the warning appears once and not at every attempt.
  for (bool told = false;; told = true) {
    const int32_t r = osif_lock_try(fd);
    if (r == 0) return 0;
    const int err = osif_fail_errno(r);
    if (err != EWOULDBLOCK) {
      HTRACE_ERR("failed to lock pty, errno: %d", err);
      osif_fail_note("cannot lock the pty lock file", lock_path, err, nullptr);
      return -1;
    }
    if (!told) HTRACE_WARN("pty lock %s is held, waiting up to %u ms", lock_path, wait_ms);
    timespec now;
    osif_now(&now);
    const uint64_t waited_us = osif_elapsed_us(&start, &now);
    // Checked before the time, so a stop request ends the wait within one pause. It is traced but
    // not noted for the operator, since the lock is not at fault.
    if (ZB_OSIF_IS_EXIT()) {
      HTRACE_ERR("failed to lock pty: SIGTERM while waiting for %s", lock_path);
      return -1;
    }
    // The attempt at the top of the round comes before this test, so the lock is tried once more
    // after the last pause, and a wait_ms of 0 still makes one attempt.
    if (waited_us >= uint64_t(wait_ms) * 1000) {
      note_lock_busy(lock_path, osif_lock_holder(fd));
      return -1;
    }
    // Cannot wrap, as the test above has returned when the time was used up. With wait_ms at 120
    // the pauses are about 50, 50 and 20 ms.
    const uint64_t left_us = uint64_t(wait_ms) * 1000 - waited_us;
    // With no entries this is a pause. Its result does not matter: after a timeout or a signal the
    // next round checks the lock, the stop request and the time again.
    osif_io_wait(nullptr, 0, uint32_t(left_us < PTY_LOCK_RETRY_US ? left_us : PTY_LOCK_RETRY_US));
  }
}

// The master never blocks the daemon: a write takes what fits and a read
// takes what is there, so a stack that stops reading cannot stop the loop.
int32_t make_master_nonblocking(int fd) {
  const int flags = fcntl(fd, F_GETFL);
  // The flags are read first and written back with one added, as F_SETFL replaces the whole set.
  if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) {
    osif_fail_note("cannot configure a pseudo-terminal", nullptr, errno, nullptr);
    HTRACE_ERR("failed to make the master pty non-blocking, errno: %d", errno);
    return -1;
  }
  return 0;
}

int32_t configure_master(int fd, uint32_t baud_rate) {
  if (make_master_nonblocking(fd) != 0) return -1;
  termios tio{};
  if (tcgetattr(fd, &tio) != 0) {
    osif_fail_note("cannot configure a pseudo-terminal", nullptr, errno, nullptr);
    HTRACE_ERR("failed to get terminal attributes, errno: %d", errno);
    return -1;
  }
  cfmakeraw(&tio);
  // A pty has no line rate: the speed does not slow the bytes down, it is what a program asking
  // for the terminal's settings gets to see.
  set_speed(&tio, osif_baud_rate_to_speed(baud_rate));
  if (tcsetattr(fd, TCSANOW, &tio) != 0) {
    osif_fail_note("cannot configure a pseudo-terminal", nullptr, errno, nullptr);
    HTRACE_ERR("failed to set terminal attributes, errno: %d", errno);
    return -1;
  }
  return 0;
}

// Grants and unlocks the slave and stores its name.
int32_t unlock_slave(int fd, char *name, size_t size) {
  // Both steps have to precede any open of the slave: this one sets its owner and mode, and until
  // unlockpt the slave cannot be opened.
  if (grantpt(fd) != 0) {
    osif_fail_note("cannot grant the slave pseudo-terminal", nullptr, errno, nullptr);
    HTRACE_ERR("failed to grant access to the slave pty, errno: %d", errno);
    return -1;
  }
  if (unlockpt(fd) != 0) {
    osif_fail_note("cannot unlock the slave pseudo-terminal", nullptr, errno, nullptr);
    HTRACE_ERR("failed to unlock the slave pty, errno: %d", errno);
    return -1;
  }
  // ptsname_r returns the error number, and it writes to the caller's buffer, where ptsname would
  // use a shared one.
  if (const int err = ptsname_r(fd, name, size); err != 0) {
    osif_fail_note("cannot name the slave pseudo-terminal", nullptr, err, nullptr);
    HTRACE_ERR("failed to get the slave pty name");
    return -1;
  }
  HTRACE_MSG(HTRACE_COMMON, 2, "slave pty: %s", name);
  return 0;
}

// Configures a new master and links its slave at link_path.
int32_t prepare_master(int fd, const char *link_path, uint32_t baud_rate) {
  // The link is made last, so a program that follows it finds a slave that is unlocked and already
  // raw.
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
    const int err = errno;
    HTRACE_ERR("failed to open the master pty, errno: %d", err);
    osif_fail_note("cannot open a pseudo-terminal", "/dev/ptmx", err, nullptr);
    return -1;
  }
  // Closing the master also does away with its slave, so a failed attempt leaves no pty behind.
  if (prepare_master(fd, link_path, baud_rate) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// Removes an old link at link_path, the leftover of an earlier run, live
// or dangling. Anything else there may be somebody's file: it is refused.
int32_t remove_old_link(const char *link_path, const struct stat *st) {
  // st comes from lstat and describes the name itself, so a link is recognised even when it leads
  // to a regular file or to nothing.
  if (!S_ISLNK(st->st_mode)) {
    HTRACE_ERR("%s exists, can't create a symlink to slave pty", link_path);
    osif_fail_note("cannot create the pty link", link_path, EEXIST,
                   "it is no symbolic link; move it away or choose another path");
    return -1;
  }
  char target[OSIF_LINK_TARGET_MAX];
  const ssize_t n = readlink(link_path, target, sizeof target);
  if (n < 0) {
    const int err = errno;
    HTRACE_ERR("readlink failed, errno: %s", strerror(err));
    osif_fail_note("cannot read the old pty link", link_path, err, nullptr);
    return -1;
  }
  // readlink cuts a long target without saying so and adds no NUL. A result that fills the buffer
  // may be cut, and would leave no room for the terminator below.
  if (size_t(n) >= sizeof target) {
    HTRACE_ERR("readlink failed, too long filename");
    osif_fail_note("cannot replace the old pty link", link_path, ENAMETOOLONG,
                   "its target has 256 bytes or more");
    return -1;
  }
  target[n] = '\0';
  // stat follows the link itself, so a relative target is resolved from the
  // link's directory rather than from the working directory.
  struct stat target_st {};
  // The outcome decides about the trace line alone; a dangling link is removed just the same,
  // without a message.
  if (stat(link_path, &target_st) == 0) {
    HTRACE_ERR("%s exists and will be replaced (refers to %s)", link_path, target);
  }
  if (unlink(link_path) != 0) {
    const int err = errno;
    HTRACE_ERR("failed to unlink %s", link_path);
    osif_fail_note("cannot remove the old pty link", link_path, err, nullptr);
    return -1;
  }
  return 0;
}

}  // namespace

// For rates the program has already checked: an unknown one is an error in the program, and where
// the assertion returns, 115200 is used.
speed_t osif_baud_rate_to_speed(uint32_t baud_rate) {
  for (const speed_entry &e : SPEED_TABLE) {
    if (e.baud_rate == baud_rate) return e.speed;
  }
  HTRACE_ASSERT(false);
  return B115200;
}

// For rates that come from outside: an unknown one is an ordinary false, without an assertion, and
// *speed is left as it was.
bool osif_serial_speed(uint32_t baud_rate, speed_t *speed) {
  for (const speed_entry &e : TERMIOS_SPEEDS) {
    if (e.baud_rate == baud_rate) {
      *speed = e.speed;
      return true;
    }
  }
  return false;
}

int32_t osif_open_n_config_serial_port(const char *path, uint32_t baud_rate) {
  HTRACE_MSG(HTRACE_COMMON, 1, ">osif_open_n_config_serial_port %s baud %u", path ? path : "",
             baud_rate);
  // The fields at 0 mean that RTS/CTS is left as the device has it and that the settings are not
  // read back.
  const osif_serial_line line = {baud_rate, 0, 0};
  const int32_t fd = open_n_config_serial_port(path, &line, osif_baud_rate_to_speed(baud_rate));
  HTRACE_MSG(HTRACE_COMMON, 1, "<osif_open_n_config_serial_port %d", fd);
  return fd;
}

int32_t osif_open_serial_line(const char *path, const osif_serial_line *line) {
  HTRACE_MSG(HTRACE_COMMON, 1, ">osif_open_n_config_serial_port %s baud %u", path ? path : "",
             line->baud_rate);
  // A start value that never reaches the port, as speed is used only after the lookup has
  // succeeded.
  speed_t speed = B0;
  int32_t fd = -1;
  if (osif_serial_speed(line->baud_rate, &speed)) {
    fd = open_n_config_serial_port(path, line, speed);
  } else {
    HTRACE_ERR("%u bit/s is no speed of a serial port", line->baud_rate);
    osif_fail_note(speed_failure(line->baud_rate), path, EINVAL,
                   "not a speed the serial port interface knows");
  }
  HTRACE_MSG(HTRACE_COMMON, 1, "<osif_open_n_config_serial_port %d", fd);
  return fd;
}

int32_t osif_pty_lock_acquire(const char *lock_dir, uint32_t wait_ms) {
  char lock_path[OSIF_LINK_TARGET_MAX];
  const int n = snprintf(lock_path, sizeof lock_path, "%s/%s", lock_dir, OSIF_PTY_LOCK_NAME);
  // snprintf returns the length it needed, so a value of the buffer's size or more means a cut
  // path, which would name a different file.
  if (n < 0 || size_t(n) >= sizeof lock_path) {
    HTRACE_ERR("failed to open pty lock file, errno: %d", ENAMETOOLONG);
    osif_fail_note("cannot open the pty lock file", lock_dir, ENAMETOOLONG, nullptr);
    return -1;
  }
  const int fd = open_lock_file(lock_dir, lock_path);
  if (fd < 0) return -1;
  if (lock_waiting(fd, lock_path, wait_ms) != 0) {
    // The descriptor is closed when the lock was not obtained, so a caller that gets -1 has
    // nothing to release.
    close(fd);
    return -1;
  }
  return fd;
}

void osif_pty_lock_release(int32_t lock_fd) {
  // An flock lock belongs to the open file, which a forked child shares, so closing this
  // descriptor alone could leave it held. The explicit unlock ends it for all copies.
  if (flock(lock_fd, LOCK_UN) != 0) HTRACE_ERR("failed to unlock pty, errno: %d", errno);
  close(lock_fd);
}

int32_t osif_open_master_pty_in(const char *lock_dir, const char *link_path, uint32_t baud_rate) {
  HTRACE_MSG(HTRACE_COMMON, 1, ">open_master_pty %s", link_path ? link_path : "");
  // The lock covers the time from opening the master to placing the link, so two processes cannot
  // both remove an old link and then race to create the new one. It is released on failure as
  // well, and the master does not depend on it afterwards.
  const int32_t lock_fd = osif_pty_lock_acquire(lock_dir, OSIF_PTY_LOCK_WAIT_MS);
  const int32_t fd = lock_fd < 0 ? -1 : create_pty_locked(link_path, baud_rate);
  if (lock_fd >= 0) osif_pty_lock_release(lock_fd);
  HTRACE_MSG(HTRACE_COMMON, 1, "<open_master_pty %d", fd);
  return fd;
}

int32_t open_master_pty(const char *link_path, uint32_t baud_rate) {
  return osif_open_master_pty_in(OSIF_PTY_LOCK_DIR, link_path, baud_rate);
}

static int32_t link_slave(const char *slave_name, const char *link_path) {
  if (!HTRACE_ASSERT(link_path != nullptr)) return -1;
  if (!HTRACE_ASSERT(slave_name != nullptr)) return -1;
  HTRACE_MSG(HTRACE_MAC, 2, "Opening a port %s", link_path);
  struct stat st {};
  // lstat does not follow the link, so a dangling leftover is found too. When lstat fails, usually
  // because nothing is there, symlink below meets any real obstacle and reports it.
  if (lstat(link_path, &st) == 0 && remove_old_link(link_path, &st) != 0) return -1;
  // symlink never replaces an existing name: if something appears at the path after the check,
  // this fails with EEXIST and leaves it alone.
  if (symlink(slave_name, link_path) != 0) {
    const int err = errno;
    HTRACE_ERR("failed to create symlink %s to %s, errno: %d", link_path, slave_name, err);
    osif_fail_note("cannot create the pty link", link_path, err, nullptr);
    return -1;
  }
  HTRACE_MSG(HTRACE_COMMON, 2, "created symlink %s to %s", link_path, slave_name);
  return 0;
}

int32_t create_slave_pty_symlink(const char *slave_name, const char *link_path) {
  HTRACE_MSG(HTRACE_COMMON, 1, ">create_slave_pty_symlink %s %s", slave_name ? slave_name : "",
             link_path ? link_path : "");
  const int32_t r = link_slave(slave_name, link_path);
  HTRACE_MSG(HTRACE_COMMON, 1, "<create_slave_pty_symlink %d", r);
  return r;
}

void osif_pty_link_remove(int32_t master_fd, const char *link_path) {
  HTRACE_MSG(HTRACE_COMMON, 1, ">osif_pty_link_remove %s", link_path);
  char slave[OSIF_LINK_TARGET_MAX];
  char target[OSIF_LINK_TARGET_MAX];
  const ssize_t n = readlink(link_path, target, sizeof target);
  // The link may have been replaced by a later process, so it is removed only if it names this
  // master's slave exactly. Comparing n characters is not enough: a target "/dev/pts/1" matches
  // the start of "/dev/pts/12", and the test for the NUL at slave[10] tells them apart. The order
  // counts, as slave is filled by ptsname_r and n must be in range before it is used as an index.
  const bool ours = n > 0 && size_t(n) < sizeof target &&
                    ptsname_r(master_fd, slave, sizeof slave) == 0 &&
                    strncmp(target, slave, size_t(n)) == 0 && slave[n] == '\0';
  if (!ours) {
    HTRACE_MSG(HTRACE_COMMON, 2, "%s does not lead to this pty, left alone", link_path);
  } else if (unlink(link_path) != 0) {
    HTRACE_ERR("failed to remove the pty link %s, errno: %d", link_path, errno);
  } else {
    HTRACE_MSG(HTRACE_COMMON, 2, "removed symlink %s to %s", link_path, slave);
  }
  HTRACE_MSG(HTRACE_COMMON, 1, "<osif_pty_link_remove");
}

// Opens the slave once and closes it again. On Linux a master reports a hang-up after the last
// close of its slave, not while the slave has never been opened, so this brings a new master into
// the state pty_has_hangup detects. A failure is traced and otherwise ignored.
void reopen_slave_pty(int32_t master_fd) {
  HTRACE_MSG(HTRACE_COMMON, 1, ">reopen_slave_pty %d", master_fd);
  char name[OSIF_LINK_TARGET_MAX];
  int fd = -1;
  if (ptsname_r(master_fd, name, sizeof name) == 0) fd = open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (fd >= 0) close(fd);
  HTRACE_MSG(HTRACE_COMMON, 1, "<reopen_slave_pty %d", fd >= 0 ? 0 : -1);
}

bool pty_has_hangup(int32_t fd) {
  pollfd p{fd, POLLHUP, 0};
  // The timeout of 0 makes this a look at the present state, without waiting. A positive result
  // may also stand for POLLERR or POLLNVAL, so the hang-up bit is tested by itself.
  return poll(&p, 1, 0) > 0 && (p.revents & POLLHUP) != 0;
}

// Asks for the number of bytes waiting without taking them. A failed request counts as no input.
bool pty_has_input(int32_t fd) {
  int n = 0;
  return ioctl(fd, FIONREAD, &n) == 0 && n > 0;
}
