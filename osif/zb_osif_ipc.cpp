// Event wait over select, and the descriptor read/write/close wrappers.
#include "osif/zb_osif_ipc.h"

#include <fcntl.h>
#include <sys/select.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>

#include "trace/zb_trace.h"

static constexpr char HTRACE_MODULE[] = "zb_osif_ipc";

static constexpr uint32_t US_PER_S = 1000000;

// The three sets of one wait and the count select is given.
struct osif_io_sets {
  fd_set read;
  fd_set write;
  fd_set except;
  int count;  // highest descriptor + 1, 0 when no entry is in use
};

static int32_t sys_error() {
  return errno != 0 ? -(256 + errno) : -1;
}

void osif_io_table_reset(pollfd *table, int32_t n) {
  for (int32_t i = 0; i < n; i++) table[i] = pollfd{-1, 0, 0};
}

void osif_io_entry_set(pollfd *table, int32_t index, int32_t fd, uint32_t actions) {
  if (!HTRACE_ASSERT(index >= 0)) return;
  short events = 0;
  if (actions & OSIF_IO_READ) events |= POLLIN;
  if (actions & OSIF_IO_WRITE) events |= POLLOUT;
  if (actions & OSIF_IO_PRI) events |= POLLPRI;
  table[index] = pollfd{fd, events, 0};
}

// Fills the sets from the table. Refuses (false) a descriptor that a set
// cannot hold rather than writing past the set.
static bool fill_sets(const pollfd *table, int32_t n, osif_io_sets *sets) {
  FD_ZERO(&sets->read);
  FD_ZERO(&sets->write);
  FD_ZERO(&sets->except);
  sets->count = 0;
  for (int32_t i = 0; i < n; i++) {
    int fd = table[i].fd;
    if (fd < 0) continue;
    if (fd >= FD_SETSIZE) {
      HTRACE_ERR("osif_io_wait: entry %d holds descriptor %d, select handles only below %d", i, fd,
                 FD_SETSIZE);
      return false;
    }
    if (table[i].events & POLLIN) FD_SET(fd, &sets->read);
    if (table[i].events & POLLOUT) FD_SET(fd, &sets->write);
    if (table[i].events & POLLPRI) FD_SET(fd, &sets->except);
    if (fd + 1 > sets->count) sets->count = fd + 1;
  }
  return true;
}

// Stores what select found in revents; returns the entries with events.
static int32_t collect_events(pollfd *table, int32_t n, const osif_io_sets *sets) {
  int32_t ready = 0;
  for (int32_t i = 0; i < n; i++) {
    int fd = table[i].fd;
    if (fd < 0) continue;
    short revents = 0;
    if ((table[i].events & POLLIN) && FD_ISSET(fd, &sets->read)) revents |= POLLIN;
    if ((table[i].events & POLLOUT) && FD_ISSET(fd, &sets->write)) revents |= POLLOUT;
    if ((table[i].events & POLLPRI) && FD_ISSET(fd, &sets->except)) revents |= POLLPRI;
    table[i].revents = revents;
    if (revents != 0) ready++;
  }
  return ready;
}

// A plain sleep: select with a count of 1 and three empty sets.
static int32_t sleep_select(timeval *limit) {
  osif_io_sets sets;
  FD_ZERO(&sets.read);
  FD_ZERO(&sets.write);
  FD_ZERO(&sets.except);
  if (select(1, &sets.read, &sets.write, &sets.except, limit) < 0) return sys_error();
  return 0;
}

// The wake pipe: a signal handler writes a byte into it and the wait holds
// its read end, so a signal that comes at any moment (also between the
// loop's flag test and the wait) ends the next wait at once, whatever else
// is ready. Both ends are non-blocking: a full pipe already wakes the wait.
struct osif_wake_pipe {
  int read_fd;
  int write_fd;
};
static osif_wake_pipe s_wake = {-1, -1};

int32_t osif_io_wake_init(void) {
  if (s_wake.read_fd >= 0) return 0;
  int fds[2];
  if (pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return sys_error();
  s_wake.read_fd = fds[0];
  s_wake.write_fd = fds[1];
  return 0;
}

void osif_io_wake(void) {
  if (s_wake.write_fd < 0) return;
  const int saved = errno;
  const char b = 1;
  // A full pipe (EAGAIN) still wakes the wait: nothing else to do.
  [[maybe_unused]] const ssize_t n = write(s_wake.write_fd, &b, 1);
  errno = saved;
}

// Empties the wake pipe; true when it held a byte.
static bool drain_wake(void) {
  char buf[64];
  bool woken = false;
  while (read(s_wake.read_fd, buf, sizeof buf) > 0) woken = true;
  return woken;
}

static void add_wake(osif_io_sets *sets) {
  if (s_wake.read_fd < 0) return;
  FD_SET(s_wake.read_fd, &sets->read);
  if (s_wake.read_fd + 1 > sets->count) sets->count = s_wake.read_fd + 1;
}

// True when the wait ended for a signal: the wake pipe was readable. The
// pipe is drained here so that the next wait sleeps again.
static bool woken_by_signal(const osif_io_sets *sets) {
  return s_wake.read_fd >= 0 && FD_ISSET(s_wake.read_fd, &sets->read) && drain_wake();
}

// Runs select over the table's sets and the wake pipe. A wait that only the
// wake pipe ended reports EINTR, as an interrupted select does.
static int32_t wait_entries(pollfd *table, int32_t n, timeval *limit) {
  osif_io_sets sets;
  if (n > 0) {
    if (!fill_sets(table, n, &sets)) return -23;
  } else {
    FD_ZERO(&sets.read);
    FD_ZERO(&sets.write);
    FD_ZERO(&sets.except);
    sets.count = 0;
  }
  if (s_wake.read_fd < 0 && n <= 0) return sleep_select(limit);
  add_wake(&sets);
  const int found = select(sets.count, &sets.read, &sets.write, &sets.except, limit);
  if (found < 0) {
    const int32_t err = sys_error();
    // The signal's byte belongs to this wait; left in the pipe it would end
    // the next one too.
    if (err == -(256 + EINTR)) drain_wake();
    return err;
  }
  if (found == 0) return 0;
  const bool woken = woken_by_signal(&sets);
  const int32_t ready = n > 0 ? collect_events(table, n, &sets) : 0;
  if (ready == 0 && woken) {
    errno = EINTR;
    return -(256 + EINTR);
  }
  return ready;
}

int32_t osif_io_wait(pollfd *table, int32_t n, uint32_t timeout_us) {
  HTRACE_MSG(HTRACE_COMMON, 4, ">osif_io_wait n %d timeout %u(us)", n, timeout_us);
  timeval limit{};
  timeval *limit_ptr = nullptr;
  if (timeout_us != OSIF_IO_NO_TIMEOUT) {
    limit.tv_sec = timeout_us / US_PER_S;
    limit.tv_usec = timeout_us % US_PER_S;
    limit_ptr = &limit;
  }
  int32_t result = wait_entries(table, n, limit_ptr);
  HTRACE_MSG(HTRACE_COMMON, 4, "<osif_io_wait %d", result);
  return result;
}

bool osif_io_entry_actions(const pollfd *table, int32_t index, uint32_t *actions) {
  if (index < 0) return false;
  short revents = table[index].revents;
  uint32_t found = 0;
  if (revents & POLLIN) found |= OSIF_IO_READ;
  if (revents & POLLOUT) found |= OSIF_IO_WRITE;
  if (revents & POLLERR) found |= OSIF_IO_ERROR;
  if (revents & POLLHUP) found |= OSIF_IO_HUP;
  if (revents & POLLPRI) found |= OSIF_IO_PRI;
  if (found == 0) return false;
  *actions = found;
  return true;
}

// -errno of a failed call, with EWOULDBLOCK reported as EAGAIN.
static int32_t call_error() {
  if (errno == EWOULDBLOCK) errno = EAGAIN;
  return -errno;
}

int32_t osif_read(int32_t fd, void *buffer, size_t length) {
  const ssize_t n = read(fd, buffer, length);
  return n < 0 ? call_error() : static_cast<int32_t>(n);
}

int32_t osif_write(int32_t fd, const void *buffer, size_t length) {
  const ssize_t n = write(fd, buffer, length);
  return n < 0 ? call_error() : static_cast<int32_t>(n);
}

int32_t osif_readv(int32_t fd, const iovec *pieces, int count) {
  const ssize_t n = readv(fd, pieces, count);
  return n < 0 ? call_error() : static_cast<int32_t>(n);
}

int32_t osif_writev(int32_t fd, const iovec *pieces, int count) {
  const ssize_t n = writev(fd, pieces, count);
  return n < 0 ? call_error() : static_cast<int32_t>(n);
}

bool osif_io_again(int32_t result) {
  return result == -EAGAIN || result == -EINTR;
}

int32_t osif_close(int32_t fd) {
  if (fd < 0) return -23;
  return close(fd) == 0 ? 0 : sys_error();
}
