// Opening the ends of a relay for the load generators.
#include "load_link.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "relay_sample.h"

namespace {

constexpr int START_WAIT_MS = 20000;  // for the relay's pid and terminal
constexpr int START_POLL_MS = 10;
constexpr size_t READ_CHUNK = 65536;

uint64_t tv_ns(const timeval &t) {
  return uint64_t(t.tv_sec) * 1000000000u + uint64_t(t.tv_usec) * 1000u;
}

template <typename Ready>
bool wait_until(Ready ready) {
  // Only the sleeps are counted: 20000 / 10 gives at most 2000 tries, and the time spent inside
  // ready() comes on top.
  for (int waited = 0; waited < START_WAIT_MS; waited += START_POLL_MS) {
    if (ready()) return true;
    usleep(START_POLL_MS * 1000);
  }
  return false;
}

// Without raw mode the terminal would echo input, translate line ends and act on control
// characters, which corrupts binary frames.
bool make_raw(int fd) {
  termios t;
  if (tcgetattr(fd, &t) != 0) return false;
  cfmakeraw(&t);
  return tcsetattr(fd, TCSANOW, &t) == 0;
}

}  // namespace

// The monotonic clock is common to all threads, so a time stamped by one end can be subtracted
// from a time read by the other.
uint64_t now_ns() {
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return uint64_t(t.tv_sec) * 1000000000u + uint64_t(t.tv_nsec);
}

// Counts the calling thread only, so each end has to take both its samples from its own thread.
cpu_split thread_cpu() {
  rusage u{};
  getrusage(RUSAGE_THREAD, &u);
  return {tv_ns(u.ru_utime), tv_ns(u.ru_stime)};
}

bool open_radio_pty(const char *path, int *master_fd, int *slave_fd) {
  *master_fd = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
  // The slave can be opened only after grantpt and unlockpt have succeeded on the master.
  if (*master_fd < 0 || grantpt(*master_fd) != 0 || unlockpt(*master_fd) != 0) return false;
  char name[128];
  if (ptsname_r(*master_fd, name, sizeof name) != 0) return false;
  *slave_fd = open(name, O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
  if (*slave_fd < 0 || !make_raw(*slave_fd)) return false;
  // The link comes last, so whoever finds path gets a terminal that is already raw. symlink does
  // not replace an existing path: it fails with EEXIST.
  return symlink(name, path) == 0;
}

int open_stack_tty(const char *path) {
  if (!wait_until([path] { return access(path, F_OK) == 0; })) return -1;
  const int fd = open(path, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return -1;
  if (!make_raw(fd)) {
    close(fd);
    return -1;
  }
  return fd;
}

int read_pid_file(const char *file) {
  std::string s;
  // The newline marks a complete write: a file caught at "12" on its way to "1234\n" is read
  // again, not taken as pid 12.
  if (!wait_until([&] {
        s = read_text(file);
        return !s.empty() && s.back() == '\n';
      })) {
    return 0;
  }
  return atoi(s.c_str());
}

ssize_t load_read_frames(int fd, fast_hdlc_rx &rx, fast_hdlc_frame_fn on_frame, void *ctx,
                         uint64_t *read_ns, uint64_t *bad) {
  // Both ends read at the same time from their own threads, so each needs its own buffer; static
  // storage also keeps 64 KiB off the stack.
  static thread_local uint8_t buf[READ_CHUNK];
  const ssize_t n = read(fd, buf, sizeof buf);
  if (n < 0) return errno == EAGAIN || errno == EINTR ? 0 : -1;
  if (n == 0) return -1;
  *read_ns = now_ns();
  // The decoder's counters run on from read to read, so only their growth is added: 5 before and 7
  // after adds 2 to *bad.
  const uint64_t bad_before = rx.bad_fcs + rx.too_long;
  // on_frame runs inside this call and may look at *read_ns, which is why the time is stored
  // first.
  fast_hdlc_feed(rx, buf, size_t(n), on_frame, ctx);
  *bad += rx.bad_fcs + rx.too_long - bad_before;
  return n;
}

bool load_open_ends(const char *prog, const load_args &a, load_ends &e) {
  if (!open_radio_pty(a.radio, &e.radio_fd, &e.radio_slave)) {
    fprintf(stderr, "%s: cannot create the radio terminal %s: %s\n", prog, a.radio,
            strerror(errno));
    return false;
  }
  // The relay can open its UART only once the link exists, so this line must come before the waits
  // below. The flush matters when stdout is a pipe, where the line would otherwise stay buffered.
  printf("ready\n");
  fflush(stdout);
  if (a.pid_file != nullptr && (e.relay_pid = read_pid_file(a.pid_file)) <= 0) {
    fprintf(stderr, "%s: no pid in %s\n", prog, a.pid_file);
    return false;
  }
  e.stack_fd = open_stack_tty(a.tty);
  if (e.stack_fd < 0) {
    fprintf(stderr, "%s: cannot open %s: %s\n", prog, a.tty, strerror(errno));
    return false;
  }
  return true;
}

void load_close_ends(const load_args &a, load_ends &e) {
  close(e.stack_fd);
  close(e.radio_fd);
  close(e.radio_slave);
  // Removing the link lets a later run create it again at the same path.
  unlink(a.radio);
}
