/*
 * The console's standard-output side: lines to the console descriptor that
 * never wait for its reader (see kiv_console_out.h).
 *
 * All state is process-wide and unguarded: calls must not overlap.
 */
#include "kiv_console_out.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

namespace {

// Bytes that may wait for a slow reader: a few hundred console lines.
constexpr size_t KIV_PENDING_SIZE = 65536;

enum class kiv_write_mode {
  none,     // nothing looked at yet, or the descriptor is closed
  direct,   // plain writes of the inherited descriptor (a regular file)
  own,      // out_fd is the library's own non-blocking open file description
  checked,  // the inherited descriptor, written only when poll finds room
  socket,   // send with MSG_DONTWAIT
};

// The descriptor the lines go to and the bytes waiting for it. The bytes
// in g_pending from start on, used of them, are whole lines or the rest of
// a line that the reader took part of; they go out before anything else.
struct kiv_sink_state {
  int fd;     // the console descriptor as looked at
  dev_t dev;  // the open file behind fd then
  ino_t ino;
  int out_fd;  // what is written: fd itself, or the own description
  kiv_write_mode mode;
  kiv_line_form form;
  size_t start;
  size_t used;
  uint32_t dropped;  // lines lost since they were last reported
  bool flowing;      // the last write took all it was offered
};

kiv_sink_state g_sink = {-1, 0, 0, -1, kiv_write_mode::none, kiv_line_form::plain, 0, 0, 0, true};
// Zero-initialized: its pages become resident only once a reader lags.
char g_pending[KIV_PENDING_SIZE];

uint32_t kiv_lines_in(const char *text, size_t len) {
  const auto n = static_cast<uint32_t>(std::count(text, text + len, '\n'));
  return std::max<uint32_t>(n, 1);
}

// JOURNAL_STREAM is "<device>:<inode>" of the stream a service manager
// connected to the journal; it names st when both numbers match.
bool kiv_journal_names(const struct stat &st) {
  const char *value = getenv("JOURNAL_STREAM");
  if (value == nullptr) return false;
  char *end = nullptr;
  errno = 0;
  const unsigned long long dev = strtoull(value, &end, 10);
  if (end == value || *end != ':') return false;
  const char *ino_text = end + 1;
  const unsigned long long ino = strtoull(ino_text, &end, 10);
  if (end == ino_text || *end != '\0' || errno != 0) return false;
  return dev == st.st_dev && ino == st.st_ino;
}

// A new open file description of the pipe or terminal behind fd, opened
// non-blocking: the inherited one is shared with the processes that gave
// it, and its flags stay theirs. -1 when it cannot be had (no /proc, no
// right to open the terminal, a FIFO without a reader).
int kiv_open_own(int fd, const struct stat &st) {
  char path[32];
  snprintf(path, sizeof path, "/proc/self/fd/%d", fd);
  const int own = open(path, O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (own < 0) return -1;
  struct stat got {};
  if (fstat(own, &got) == 0 && got.st_dev == st.st_dev && got.st_ino == st.st_ino) return own;
  close(own);
  return -1;
}

// Gives up the descriptor looked at: the waiting lines were for its reader
// and count as dropped.
void kiv_sink_forget() {
  if (g_sink.mode == kiv_write_mode::own) close(g_sink.out_fd);
  if (g_sink.used > 0) g_sink.dropped += kiv_lines_in(g_pending + g_sink.start, g_sink.used);
  g_sink.start = 0;
  g_sink.used = 0;
  g_sink.fd = -1;
  g_sink.out_fd = -1;
  g_sink.mode = kiv_write_mode::none;
}

// Looks at fd again unless the open file behind it is the one looked at.
// False when fd is not open.
bool kiv_sink_probe(int fd) {
  struct stat st {};
  if (fstat(fd, &st) != 0) {
    kiv_sink_forget();
    return false;
  }
  if (g_sink.mode != kiv_write_mode::none && fd == g_sink.fd && st.st_dev == g_sink.dev &&
      st.st_ino == g_sink.ino) {
    return true;
  }
  kiv_sink_forget();
  const bool tty = isatty(fd) != 0;
  g_sink.fd = fd;
  g_sink.dev = st.st_dev;
  g_sink.ino = st.st_ino;
  g_sink.out_fd = fd;
  if (S_ISSOCK(st.st_mode)) {
    g_sink.mode = kiv_write_mode::socket;
  } else if (S_ISFIFO(st.st_mode) || tty) {
    const int own = kiv_open_own(fd, st);
    g_sink.mode = own >= 0 ? kiv_write_mode::own : kiv_write_mode::checked;
    if (own >= 0) g_sink.out_fd = own;
  } else {
    g_sink.mode = kiv_write_mode::direct;
  }
  g_sink.form = kiv_journal_names(st) ? kiv_line_form::journal
                : tty                 ? kiv_line_form::colour
                                      : kiv_line_form::plain;
  return true;
}

// Whether the inherited descriptor takes a write now. An error or hang-up
// counts as room: the write then tells what happened.
bool kiv_room_now(int fd) {
  pollfd pfd = {fd, POLLOUT, 0};
  return poll(&pfd, 1, 0) > 0;
}

// Offers n bytes once. Returns what the descriptor took (0: nothing now),
// or -1 with errno set when it failed.
ssize_t kiv_sink_offer(const char *text, size_t n) {
  ssize_t got = 0;
  switch (g_sink.mode) {
    case kiv_write_mode::socket:
      got = send(g_sink.out_fd, text, n, MSG_DONTWAIT | MSG_NOSIGNAL);
      break;
    case kiv_write_mode::checked:
      if (!kiv_room_now(g_sink.out_fd)) return 0;
      got = write(g_sink.out_fd, text, n);
      break;
    default:
      got = write(g_sink.out_fd, text, n);
      break;
  }
  if (got >= 0) return got;
  return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR ? 0 : -1;
}

// Length of the next write of text: at most PIPE_BUF bytes, which a pipe
// takes whole or not at all, and ending at a line end when one is within
// them, so that a pipe that others write too gets whole lines.
size_t kiv_chunk(const char *text, size_t n) {
  if (n <= PIPE_BUF) return n;
  const void *nl = memrchr(text, '\n', PIPE_BUF);
  return nl != nullptr ? size_t(static_cast<const char *>(nl) - text) + 1 : PIPE_BUF;
}

// Writes text from *done on while the descriptor takes whole chunks.
// Returns false when it failed.
bool kiv_sink_write_now(const char *text, size_t len, size_t *done) {
  while (*done < len) {
    const size_t n = kiv_chunk(text + *done, len - *done);
    const ssize_t got = kiv_sink_offer(text + *done, n);
    if (got < 0) return false;
    *done += size_t(got);
    g_sink.flowing = size_t(got) == n;
    if (!g_sink.flowing) return true;
  }
  return true;
}

// Keeps n bytes after the waiting ones. False when there is no room.
bool kiv_sink_keep(const char *text, size_t n) {
  if (KIV_PENDING_SIZE - g_sink.used < n) return false;
  if (g_sink.start + g_sink.used + n > KIV_PENDING_SIZE) {
    memmove(g_pending, g_pending + g_sink.start, g_sink.used);
    g_sink.start = 0;
  }
  memcpy(g_pending + g_sink.start + g_sink.used, text, n);
  g_sink.used += n;
  return true;
}

// A descriptor that failed takes nothing more of what waits: the waiting
// lines are lost with the lines being written.
void kiv_sink_failed(uint32_t lines) {
  const int err = errno;
  g_sink.dropped += lines;
  if (g_sink.used > 0) g_sink.dropped += kiv_lines_in(g_pending + g_sink.start, g_sink.used);
  g_sink.start = 0;
  g_sink.used = 0;
  g_sink.flowing = false;
  errno = err;
}

void kiv_sink_write_waiting() {
  size_t done = 0;
  if (!kiv_sink_write_now(g_pending + g_sink.start, g_sink.used, &done)) {
    kiv_sink_failed(0);
    return;
  }
  g_sink.start = g_sink.used == done ? 0 : g_sink.start + done;
  g_sink.used -= done;
}

}  // namespace

kiv_line_form kiv_sink_form(int fd) {
  return kiv_sink_probe(fd) ? g_sink.form : kiv_line_form::plain;
}

int kiv_sink_put(int fd, const char *text, size_t len) {
  if (len == 0) return 0;
  if (!kiv_sink_probe(fd)) {
    errno = EBADF;
    return -1;
  }
  if (g_sink.mode == kiv_write_mode::direct) {
    g_sink.flowing = kiv_write_whole(g_sink.out_fd, text, len) >= 0;
    if (g_sink.flowing) return int(len);
    kiv_sink_failed(kiv_lines_in(text, len));
    return -1;
  }
  if (g_sink.used > 0) kiv_sink_write_waiting();
  size_t done = 0;
  if (g_sink.used == 0 && !kiv_sink_write_now(text, len, &done)) {
    kiv_sink_failed(kiv_lines_in(text, len));
    return -1;
  }
  if (done == len) return int(len);
  // The rest of a line the reader took part of always fits, the buffer
  // being empty then (texts up to its size); a line nothing was taken of
  // is dropped whole when it does not.
  if (kiv_sink_keep(text + done, len - done)) return int(len);
  g_sink.dropped += kiv_lines_in(text, len);
  return 0;
}

int kiv_sink_wait_fd(void) {
  return g_sink.used > 0 ? g_sink.out_fd : -1;
}

void kiv_sink_drain(void) {
  // Also lets go of a description of its own once the host has put
  // another file under the console descriptor.
  if (g_sink.mode == kiv_write_mode::none || !kiv_sink_probe(g_sink.fd)) return;
  if (g_sink.used > 0) kiv_sink_write_waiting();
}

uint32_t kiv_sink_take_dropped(void) {
  if (g_sink.dropped == 0 || g_sink.used > 0 || !g_sink.flowing) return 0;
  const uint32_t dropped = g_sink.dropped;
  g_sink.dropped = 0;
  return dropped;
}

int kiv_write_whole(int fd, const char *text, size_t len) {
  size_t done = 0;
  while (done < len) {
    const ssize_t n = write(fd, text + done, len - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (n == 0) errno = ENOSPC;
      break;
    }
    done += size_t(n);
  }
  if (done == len) return int(len);
  const int err = errno;
  struct stat st {};
  if (done > 0 && fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
    // Appending: the torn line is the last thing in the file.
    const off_t end = lseek(fd, 0, SEEK_CUR);
    if (end >= off_t(done)) (void)!ftruncate(fd, end - off_t(done));
  }
  errno = err;
  return -1;
}
