// Event wait over select, and the descriptor read/write/close wrappers.
#include "osif/zb_osif_ipc.h"

#include <signal.h>
#include <sys/select.h>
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

// Signals that stay blocked except while the wait sleeps, so that one that
// arrives between the loop's flag test and the wait still ends the wait.
struct osif_wait_signals {
  bool used;
  sigset_t during_wait;  // the process mask less those signals
};
static osif_wait_signals s_wait_signals;

int32_t osif_io_wait_unblock(int sig) {
  sigset_t block;
  sigemptyset(&block);
  sigaddset(&block, sig);
  sigset_t old;
  if (sigprocmask(SIG_BLOCK, &block, &old) != 0) return sys_error();
  if (!s_wait_signals.used) s_wait_signals.during_wait = old;
  sigdelset(&s_wait_signals.during_wait, sig);
  s_wait_signals.used = true;
  return 0;
}

static int wait_select(osif_io_sets *sets, timeval *limit) {
  if (!s_wait_signals.used)
    return select(sets->count, &sets->read, &sets->write, &sets->except, limit);
  timespec t{};
  if (limit != nullptr) {
    t.tv_sec = limit->tv_sec;
    t.tv_nsec = limit->tv_usec * 1000;
  }
  return pselect(sets->count, &sets->read, &sets->write, &sets->except,
                 limit != nullptr ? &t : nullptr, &s_wait_signals.during_wait);
}

static int32_t wait_entries(pollfd *table, int32_t n, timeval *limit) {
  osif_io_sets sets;
  if (n <= 0 && s_wait_signals.used) {
    FD_ZERO(&sets.read);
    FD_ZERO(&sets.write);
    FD_ZERO(&sets.except);
    sets.count = 0;
    const int r = wait_select(&sets, limit);
    return r < 0 ? sys_error() : 0;
  }
  if (n <= 0) return sleep_select(limit);
  if (!fill_sets(table, n, &sets)) return -23;
  int found = wait_select(&sets, limit);
  if (found < 0) return sys_error();
  if (found == 0) return 0;
  return collect_events(table, n, &sets);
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

bool osif_io_again(int32_t result) {
  return result == -EAGAIN || result == -EINTR;
}

int32_t osif_close(int32_t fd) {
  if (fd < 0) return -23;
  return close(fd) == 0 ? 0 : sys_error();
}
