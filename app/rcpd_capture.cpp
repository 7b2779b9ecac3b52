#include "app/rcpd_capture.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/uio.h>
#include <unistd.h>

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstring>

#include "app/rcpd_app.h"
#include "app/rcpd_dev.h"
#include "app/rcpd_stall.h"
#include "framing/rcpd.h"
#include "kiv_trace/kiv_trace.h"
#include "link/rcpd_radio.h"
#include "osif/zb_osif_fail.h"
#include "osif/zb_osif_file.h"
#include "osif/zb_osif_ipc.h"
#include "osif/zb_osif_time.h"
#include "trace/zb_trace.h"

static constexpr char HTRACE_MODULE[] = "rcpd_app";

static_assert(sizeof(rcpd_capture::record_hdr) == RCPD_PCAP_RECORD_HDR_SIZE);
static_assert(sizeof(rcpd_capture::pseudo_hdr) == RCPD_PCAP_PSEUDO_HDR_SIZE);
// The rest of a record begun on a slow reader always finds room.
static_assert(RCPD_PCAP_RECORD_HDR_SIZE + RCPD_PCAP_SNAPLEN <= RCPD_PCAP_QUEUE_SIZE);

namespace {

// End of file on a descriptor reads as an I/O error: its client has gone.
constexpr int32_t RCPD_IPC_EOF = -(256 + EIO);
static_assert(RCPD_IPC_EOF == -261);

constexpr int32_t RCPD_PCAP_OPEN_FAILED = -48;
// --capture-size counts million bytes.
constexpr uint64_t RCPD_PCAP_MB = 1000000;
// Room a failing capture waits for, beyond the record, before it writes
// again: a disk that gives back a few bytes does not turn the capture on
// and off with every record.
constexpr uint64_t RCPD_PCAP_RESUME_ROOM = 16384;

void put_le16(uint8_t *p, uint16_t v) {
  p[0] = uint8_t(v);
  p[1] = uint8_t(v >> 8);
}

void put_le32(uint8_t *p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = uint8_t(v >> (8 * i));
}

// Result code of a failed system call, from errno as the call left it.
int32_t syscall_error(int err) {
  return err == 0 ? 0 : -(256 + err);
}

void fill_global_hdr(uint8_t *h) {
  put_le32(h + RCPD_PCAP_GH_MAGIC, RCPD_PCAP_MAGIC);
  put_le16(h + RCPD_PCAP_GH_VERSION_MAJOR, RCPD_PCAP_VERSION_MAJOR);
  put_le16(h + RCPD_PCAP_GH_VERSION_MINOR, RCPD_PCAP_VERSION_MINOR);
  put_le32(h + RCPD_PCAP_GH_THISZONE, 0);
  put_le32(h + RCPD_PCAP_GH_SIGFIGS, 0);
  put_le32(h + RCPD_PCAP_GH_SNAPLEN, RCPD_PCAP_SNAPLEN);
  put_le32(h + RCPD_PCAP_GH_LINKTYPE, RCPD_PCAP_LINKTYPE);
}

void fill_record_hdr(uint8_t *h, uint32_t incl_len, uint32_t orig_len) {
  timeval now{};
  gettimeofday(&now, nullptr);
  put_le32(h + RCPD_PCAP_RH_TS_SEC, uint32_t(now.tv_sec));
  put_le32(h + RCPD_PCAP_RH_TS_USEC, uint32_t(now.tv_usec));
  put_le32(h + RCPD_PCAP_RH_INCL_LEN, incl_len);
  put_le32(h + RCPD_PCAP_RH_ORIG_LEN, orig_len);
}

// The ":PORT" that ends a URL ("tcp://HOST:PORT"), or null; null too when
// '~' and the port do not fit in a name field (leading zeros make a port of
// any length).
const char *url_port(const char *name, size_t len) {
  const char *scheme_end = strstr(name, "://");
  const char *colon = strrchr(name, ':');
  if (scheme_end == nullptr || colon == nullptr || colon <= scheme_end + 2) return nullptr;
  const size_t digits = len - size_t(colon + 1 - name);
  if (digits == 0 || strspn(colon + 1, "0123456789") != digits) return nullptr;
  return 2 + digits <= RCPD_PCAP_NAME_MAX_LEN ? colon : nullptr;
}

// A name that does not fit keeps its first characters; a network radio's
// URL keeps its port too, with '~' where its host was cut, so that a cut
// never shows another port: "socket://zigbee-bridge.lo~:6638".
void fill_name(uint8_t *field, const char *name) {
  memset(field, 0, RCPD_PCAP_NAME_SIZE);
  if (name == nullptr) return;
  const size_t len = strnlen(name, RCPD_DEV_PATH_SIZE);
  const char *port = len > RCPD_PCAP_NAME_MAX_LEN ? url_port(name, len) : nullptr;
  if (port == nullptr) {
    memcpy(field, name, std::min(len, RCPD_PCAP_NAME_MAX_LEN));
    return;
  }
  const size_t tail = len - size_t(port - name);
  const size_t kept = RCPD_PCAP_NAME_MAX_LEN - tail - 1;
  memcpy(field, name, kept);
  field[kept] = '~';
  memcpy(field + kept + 1, port, tail);
}

void fill_pseudo_hdr(uint8_t *h, uint8_t iface_code, uint8_t direction, const char *name) {
  put_le32(h + RCPD_PCAP_PH_SEQUENCE, htrace_line_counter());
  h[RCPD_PCAP_PH_IFACE] = iface_code;
  h[RCPD_PCAP_PH_DIRECTION] = direction;
  fill_name(h + RCPD_PCAP_PH_NAME, name);
}

uint8_t run_iface_code(void) {
  return rcpd_radio_capture_iface();
}

// A descriptor with nothing to read now (a pseudo-terminal master is
// non-blocking) gives 0 bytes, not end of file.
int32_t read_device(const rcpd_dev_head *dev, uint8_t *dst, uint16_t max_len) {
  const int32_t n = osif_read(dev->fd, dst, max_len);
  if (osif_io_again(n)) return 0;
  if (n < 0) return syscall_error(-n);
  if (n == 0) return RCPD_IPC_EOF;
  rcpd_pcap_write_record(RCPD_PCAP_DIR_READ, dev->path, dst, uint16_t(n));
  return n;
}

// Only the bytes the device took are recorded: the rest is offered again,
// and recorded then, by the next write. A descriptor that takes nothing now
// takes 0 bytes; any byte taken tells the stall watch that its reader lives.
int32_t write_device(rcpd_dev_head *dev, const uint8_t *src, uint16_t len) {
  const int32_t n = osif_write(dev->fd, src, len);
  if (osif_io_again(n)) return 0;
  if (n < 0) return syscall_error(-n);
  if (n > 0) {
    rcpd_pcap_write_record(RCPD_PCAP_DIR_WRITE, dev->path, src, uint16_t(n));
    rcpd_stall_progress(dev);
  }
  return n;
}

// Descriptor of the standard stream a capture name stands for, or -1.
int std_stream_fd(const char *file_name) {
  if (strcmp(file_name, "/dev/stdout") == 0) return STDOUT_FILENO;
  if (strcmp(file_name, "/dev/stderr") == 0) return STDERR_FILENO;
  return -1;
}

void note_open_failure(const char *file_name, int err) {
  const char *hint = nullptr;
  if (err == ELOOP) hint = "a symbolic link is not followed; remove it or choose another name";
  if (err == EMLINK) {
    hint = "it has other hard links, which are not written; remove it or choose another name";
  }
  if (err == EINVAL) hint = "not a regular file, FIFO or character device";
  osif_fail_note("cannot open the capture file", file_name,
                 err == EINVAL || err == EMLINK ? 0 : err, hint);
}

// One line for the operator on standard error, in the failure line's form,
// built on the stack and written in one call. A standard error that takes
// nothing now (a pipe nobody reads) does not get it: the trace does.
void tell(const char *format, ...) __attribute__((format(printf, 1, 2)));
void tell(const char *format, ...) {
  char line[512];
  va_list args;
  va_start(args, format);
  const int n = vsnprintf(line, sizeof line, format, args);
  va_end(args);
  if (n <= 0) return;
  if (!osif_write_if_ready(STDERR_FILENO, line, std::min(size_t(n), sizeof line - 1))) {
    HTRACE_ERR("pcap: standard error took no line: %s", line);
  }
}

bool name_is_fifo(const char *path) {
  struct stat st {};
  return lstat(path, &st) == 0 && S_ISFIFO(st.st_mode);
}

// At most max bytes of the pieces from offset skip on, as pieces in out
// (room for count). Returns their count.
int iov_slice(const iovec *iov, int count, size_t skip, size_t max, iovec *out) {
  int k = 0;
  for (int i = 0; i < count && max > 0; ++i) {
    if (skip >= iov[i].iov_len) {
      skip -= iov[i].iov_len;
      continue;
    }
    const size_t len = std::min(iov[i].iov_len - skip, max);
    out[k++] = {static_cast<uint8_t *>(iov[i].iov_base) + skip, len};
    skip = 0;
    max -= len;
  }
  return k;
}

size_t iov_total(const iovec *iov, int count) {
  size_t total = 0;
  for (int i = 0; i < count; ++i) total += iov[i].iov_len;
  return total;
}

// ---- A regular file ----

// Writes every byte of iov or fails: bytes written, with errno set when
// fewer than total. A file that takes part of a record stops here (the
// disk is full, or a size limit is reached).
size_t write_all(int fd, iovec *iov, int count, size_t total) {
  size_t done = 0;
  while (done < total) {
    const ssize_t n = writev(fd, iov, count);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (n == 0) errno = ENOSPC;
      return done;
    }
    done += size_t(n);
    for (size_t left = size_t(n); left > 0 && count > 0;) {
      const size_t step = std::min(left, iov->iov_len);
      iov->iov_base = static_cast<uint8_t *>(iov->iov_base) + step;
      iov->iov_len -= step;
      left -= step;
      if (iov->iov_len == 0) {
        ++iov;
        --count;
      }
    }
  }
  return done;
}

// A regular file loses the part of a record it took; writing goes on at
// the end of the last whole record.
void cut_back(rcpd_capture *cap, int fd) {
  if (ftruncate(fd, cap->good_end) != 0 || lseek(fd, cap->good_end, SEEK_SET) < 0) {
    HTRACE_ERR("pcap: cannot cut back to %lld: errno %d", (long long)cap->good_end, errno);
  }
}

// Whether a regular file that failed has room again for total bytes and
// the margin, on its disk and under the file-size limit.
bool room_again(const rcpd_capture *cap, int fd, size_t total) {
  return osif_file_has_room(fd, uint64_t(cap->good_end), total + RCPD_PCAP_RESUME_ROOM);
}

// Name of capture file number index: the name itself, then name.1,
// name.2 and so on. False when it does not fit.
bool rotated_name(const rcpd_capture *cap, uint32_t index, char *buf, size_t size) {
  const int n = index == 0 ? snprintf(buf, size, "%s", cap->name)
                           : snprintf(buf, size, "%s.%u", cap->name, index);
  return n > 0 && size_t(n) < size;
}

// Rotation ends: writing goes on in the current file.
void stop_rotating(rcpd_capture *cap, const char *next, int err) {
  HTRACE_ERR("pcap: cannot start %s: errno %d", next, err);
  tell("rcpd: capture rotation stopped: %s: %s\n", next, strerror(err));
  cap->rotate_bytes = 0;
}

// Starts the next file with its header, then lets the current one go and
// removes the oldest of those kept.
void rotate(rcpd_capture *cap) {
  char next[PATH_MAX];
  const uint32_t index = cap->file_index + 1;
  if (!rotated_name(cap, index, next, sizeof next)) {
    stop_rotating(cap, cap->name, ENAMETOOLONG);
    return;
  }
  const int fd = osif_open_own_file(next, O_TRUNC, OSIF_OWN_FILE_REGULAR);
  FILE *stream = fd >= 0 ? fdopen(fd, "w") : nullptr;
  uint8_t hdr[RCPD_PCAP_GLOBAL_HDR_SIZE];
  fill_global_hdr(hdr);
  iovec iov = {hdr, sizeof hdr};
  if (stream == nullptr || write_all(fd, &iov, 1, sizeof hdr) != sizeof hdr) {
    const int err = errno;
    if (stream != nullptr) {
      fclose(stream);
    } else if (fd >= 0) {
      close(fd);
    }
    stop_rotating(cap, next, err);
    return;
  }
  setvbuf(stream, nullptr, _IONBF, 0);
  fclose(cap->stream);
  cap->stream = stream;
  cap->good_end = int64_t(sizeof hdr);
  cap->lost = 0;
  cap->file_index = index;
  HTRACE_MSG(HTRACE_APP, 1, "pcap: capture goes on in %s", next);
  char oldest[PATH_MAX];
  if (cap->files_kept == 0 || index < cap->files_kept ||
      !rotated_name(cap, index - cap->files_kept, oldest, sizeof oldest)) {
    return;
  }
  if (unlink(oldest) != 0 && errno != ENOENT) {
    HTRACE_ERR("pcap: cannot remove %s: errno %d", oldest, errno);
  }
}

// One record as one write. Returns whether it went out whole.
bool file_write_whole(rcpd_capture *cap, iovec *iov, int count) {
  const size_t total = iov_total(iov, count);
  // A file that holds records already goes on in the next one; a record
  // larger than the bound alone still goes whole into its file.
  if (cap->rotate_bytes != 0 && uint64_t(cap->good_end) + total > cap->rotate_bytes &&
      cap->good_end > int64_t(RCPD_PCAP_GLOBAL_HDR_SIZE)) {
    rotate(cap);
  }
  const int fd = fileno(cap->stream);
  if (cap->lost > 0 && !room_again(cap, fd, total)) {
    cap->lost++;
    return false;
  }
  const size_t done = write_all(fd, iov, count, total);
  if (done == total) {
    cap->good_end += int64_t(total);
    if (cap->lost > 0) tell("rcpd: capture resumed: %s (%u records lost)\n", cap->name, cap->lost);
    cap->lost = 0;
    return true;
  }
  const int err = errno;
  if (done > 0) cut_back(cap, fd);
  if (cap->lost++ == 0) {
    HTRACE_ERR("pcap: write failed, errno %d", err);
    tell("rcpd: capture write failed: %s: %s\n", cap->name, strerror(err));
  }
  errno = err;
  return false;
}

// ---- A pipe, FIFO, terminal, device or socket: nothing waits ----

// A shared blocking pipe or terminal takes bytes in steps that poll says
// it takes now: a pipe with room takes PIPE_BUF bytes whole, a terminal
// that polls writable has room for more than a short step.
constexpr size_t RCPD_PCAP_TTY_STEP = 256;

ssize_t write_shared(int fd, const iovec *iov, int count) {
  struct stat st {};
  const size_t step = fstat(fd, &st) == 0 && S_ISFIFO(st.st_mode) ? PIPE_BUF : RCPD_PCAP_TTY_STEP;
  size_t done = 0;
  for (;;) {
    pollfd p = {fd, POLLOUT, 0};
    if (poll(&p, 1, 0) != 1) return ssize_t(done);
    iovec part[3];
    const int k = iov_slice(iov, count, done, step, part);
    if (k == 0) return ssize_t(done);
    const ssize_t n = writev(fd, part, k);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) return ssize_t(done);
    if (n < 0) return done > 0 ? ssize_t(done) : -errno;
    done += size_t(n);
  }
}

// Bytes of the pieces the capture's reader takes now, without waiting: a
// count, or -errno when the write failed (the reader quit).
ssize_t write_now(rcpd_capture *cap, const iovec *iov, int count) {
  const int fd = fileno(cap->stream);
  ssize_t n = 0;
  if (cap->kind == rcpd_capture_kind::shared) return write_shared(fd, iov, count);
  if (cap->kind == rcpd_capture_kind::socket) {
    msghdr m{};
    m.msg_iov = const_cast<iovec *>(iov);
    m.msg_iovlen = size_t(count);
    n = sendmsg(fd, &m, MSG_DONTWAIT | MSG_NOSIGNAL);
  } else {
    n = writev(fd, iov, count);
  }
  if (n >= 0) return n;
  return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR ? 0 : -errno;
}

// Writes a record, or queues what the reader does not take now. The queue
// keeps the order: while it holds bytes, a record goes behind them.
// Returns 0, or -errno of a failed write.
int stream_put(rcpd_capture *cap, const iovec *iov, int count) {
  rcpd_capture_queue *q = &cap->queue;
  if (q->used > 0 || q->dropping) {
    if (!rcpd_capture_queue_put(q, iov, count, 0) && q->dropped == 1) {
      HTRACE_WARN("pcap: the reader of %s is slow, records are dropped", cap->name);
    }
    return 0;
  }
  const ssize_t n = write_now(cap, iov, count);
  if (n < 0) return int(n);
  if (size_t(n) < iov_total(iov, count)) rcpd_capture_queue_put(q, iov, count, size_t(n));
  return 0;
}

void start_waiting(rcpd_capture *cap) {
  cap->waiting = 1;
  osif_now(&cap->last_try);
}

// The reader quit, or its terminal went: the capture stops with one line,
// and a FIFO waits for its next reader.
void stream_failed(rcpd_capture *cap, int err) {
  HTRACE_ERR("pcap: write failed, errno %d", err);
  rcpd_capture_close(cap);
  if (cap->fifo) {
    tell("rcpd: capture paused: %s: %s (the next reader gets a new stream)\n", cap->name,
         strerror(err));
    start_waiting(cap);
  } else {
    tell("rcpd: capture stopped: %s: %s\n", cap->name, strerror(err));
  }
}

// Writes what the reader takes now.
void drain(rcpd_capture *cap) {
  while (cap->stream != nullptr && cap->queue.used > 0) {
    iovec pieces[2];
    const int k = rcpd_capture_queue_pieces(&cap->queue, PIPE_BUF, pieces);
    const ssize_t n = write_now(cap, pieces, k);
    if (n < 0) {
      stream_failed(cap, int(-n));
      return;
    }
    if (n == 0) return;
    const uint32_t lost = rcpd_capture_queue_taken(&cap->queue, size_t(n));
    if (lost > 0) tell("rcpd: capture resumed: %s (%u records lost)\n", cap->name, lost);
  }
}

// A write end that polls with an error has no reader any more.
bool reader_gone(int fd) {
  pollfd p = {fd, POLLOUT, 0};
  return poll(&p, 1, 0) == 1 && (p.revents & POLLERR) != 0;
}

// ---- Opening ----

constexpr uint32_t RCPD_PCAP_KINDS =
    OSIF_OWN_FILE_REGULAR | OSIF_OWN_FILE_FIFO | OSIF_OWN_FILE_DEVICE;

// The capture's descriptor for a standard stream, and how to write it. A
// pipe or terminal gets an open file description of the capture's own
// (opened again through /proc/self/fd), non-blocking without changing the
// stream that the process shares with others; where that is refused, the
// shared stream is written only as far as poll allows. A regular file or a
// socket is written through a copy of the descriptor.
int open_std_stream(int std_fd, rcpd_capture_kind *kind) {
  struct stat st {};
  if (fstat(std_fd, &st) != 0) return -1;
  if (S_ISFIFO(st.st_mode) || S_ISCHR(st.st_mode)) {
    char path[32];
    snprintf(path, sizeof path, "/proc/self/fd/%d", std_fd);
    const int fd = open(path, O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd >= 0) {
      *kind = rcpd_capture_kind::own;
      return fd;
    }
    HTRACE_WARN("pcap: %s cannot be opened again (errno %d), writes are polled", path, errno);
  }
  *kind = S_ISREG(st.st_mode)    ? rcpd_capture_kind::file
          : S_ISSOCK(st.st_mode) ? rcpd_capture_kind::socket
                                 : rcpd_capture_kind::shared;
  return fcntl(std_fd, F_DUPFD_CLOEXEC, 3);
}

rcpd_capture_kind kind_of_own(int fd) {
  struct stat st {};
  return fstat(fd, &st) == 0 && S_ISREG(st.st_mode) ? rcpd_capture_kind::file
                                                    : rcpd_capture_kind::own;
}

// Takes fd as the capture's stream and writes the global header. Returns 0,
// or the errno value of the failure (the stream is closed again).
int start_stream(rcpd_capture *cap, int fd, rcpd_capture_kind kind) {
  cap->stream = fdopen(fd, "w");
  if (cap->stream == nullptr) {
    const int err = errno;
    close(fd);
    return err;
  }
  setvbuf(cap->stream, nullptr, _IONBF, 0);
  cap->kind = kind;
  cap->lost = 0;
  rcpd_capture_queue_reset(&cap->queue);
  struct stat st {};
  const int fl = fcntl(fd, F_GETFL);
  cap->watch_reader =
      fstat(fd, &st) == 0 && S_ISFIFO(st.st_mode) && fl >= 0 && (fl & O_ACCMODE) == O_WRONLY;
  // Standard output may be a regular file too (a shell redirection): cut
  // back there as well, from where it stands now.
  const bool regular = kind == rcpd_capture_kind::file;
  cap->good_end = regular ? std::max<int64_t>(lseek(fd, 0, SEEK_CUR), 0) : -1;
  uint8_t hdr[RCPD_PCAP_GLOBAL_HDR_SIZE];
  fill_global_hdr(hdr);
  iovec iov = {hdr, sizeof hdr};
  int err = 0;
  if (regular) {
    if (write_all(fd, &iov, 1, sizeof hdr) == sizeof hdr) {
      cap->good_end += int64_t(sizeof hdr);
    } else {
      err = errno;
      cut_back(cap, fd);
    }
  } else if (const int r = stream_put(cap, &iov, 1); r < 0) {
    err = -r;
  }
  if (err != 0) rcpd_capture_close(cap);
  return err;
}

// A FIFO that waited: opened again; the stream starts once a reader is
// there.
void try_reader(rcpd_capture *cap) {
  osif_now(&cap->last_try);
  const int fd = osif_open_own_file(cap->name, O_TRUNC, RCPD_PCAP_KINDS);
  int err = fd < 0 ? errno : 0;
  if (fd < 0 && err == ENXIO && name_is_fifo(cap->name)) return;
  if (fd >= 0) err = start_stream(cap, fd, kind_of_own(fd));
  if (err == EPIPE) return;  // the reader went before the header
  cap->waiting = 0;
  if (err != 0) {
    HTRACE_ERR("pcap: %s cannot be opened again: errno %d", cap->name, err);
    tell("rcpd: capture stopped: %s: %s\n", cap->name, strerror(err));
    return;
  }
  HTRACE_MSG(HTRACE_APP, 1, "pcap: a reader opened %s, the stream starts", cap->name);
}

}  // namespace

int32_t rcpd_capture_open(rcpd_capture *cap, const char *file_name) {
  *cap = rcpd_capture{};
  cap->name = file_name;
  cap->io_index = -1;
  cap->good_end = -1;
  const int std_fd = std_stream_fd(file_name);
  rcpd_capture_kind kind = rcpd_capture_kind::none;
  int fd = -1;
  if (std_fd >= 0) {
    fd = open_std_stream(std_fd, &kind);
  } else {
    cap->fifo = name_is_fifo(file_name);
    fd = osif_open_own_file(file_name, O_TRUNC, RCPD_PCAP_KINDS);
    if (fd >= 0) kind = kind_of_own(fd);
  }
  int err = fd < 0 ? errno : start_stream(cap, fd, kind);
  if (err == 0) return 0;
  if (cap->fifo && (err == ENXIO || err == EPIPE)) {
    HTRACE_WARN("pcap: FIFO %s has no reader yet", file_name);
    tell("rcpd: capture FIFO without a reader: %s (the capture starts when one opens it)\n",
         file_name);
    start_waiting(cap);
    return 0;
  }
  note_open_failure(file_name, err);
  return RCPD_PCAP_OPEN_FAILED;
}

void rcpd_capture_write(rcpd_capture *cap, uint8_t iface_code, uint8_t direction, const char *name,
                        const uint8_t *data, uint16_t len) {
  if (cap->stream == nullptr) return;
  const uint32_t kept = std::min<uint32_t>(len, RCPD_PCAP_MAX_DATA);
  fill_record_hdr(cap->record_hdr, kept + RCPD_PCAP_PSEUDO_HDR_SIZE,
                  len + RCPD_PCAP_PSEUDO_HDR_SIZE);
  fill_pseudo_hdr(cap->pseudo_hdr, iface_code, direction, name);
  iovec iov[3] = {{cap->record_hdr, sizeof cap->record_hdr},
                  {cap->pseudo_hdr, sizeof cap->pseudo_hdr},
                  {const_cast<uint8_t *>(data), kept}};
  const int count = kept > 0 ? 3 : 2;
  if (cap->kind == rcpd_capture_kind::file) {
    file_write_whole(cap, iov, count);
  } else if (const int r = stream_put(cap, iov, count); r < 0) {
    stream_failed(cap, -r);
  }
}

void rcpd_capture_rotate_by(rcpd_capture *cap, uint64_t max_bytes, uint32_t files_kept) {
  if (max_bytes == 0) return;
  if (cap->kind != rcpd_capture_kind::file || std_stream_fd(cap->name) >= 0) {
    tell("rcpd: capture not rotated: %s is not a regular file\n", cap->name);
    return;
  }
  cap->rotate_bytes = max_bytes;
  cap->files_kept = files_kept;
}

void rcpd_capture_close(rcpd_capture *cap) {
  cap->waiting = 0;
  cap->io_index = -1;
  rcpd_capture_queue_reset(&cap->queue);
  if (cap->stream == nullptr) return;
  fclose(cap->stream);
  cap->stream = nullptr;
  cap->kind = rcpd_capture_kind::none;
  cap->watch_reader = 0;
}

int32_t rcpd_capture_wait_entry(rcpd_capture *cap, pollfd *table, int32_t n) {
  cap->io_index = -1;
  if (cap->stream == nullptr || cap->kind == rcpd_capture_kind::file) return n;
  uint32_t actions = 0;
  if (cap->queue.used > 0) actions |= OSIF_IO_WRITE;
  // A pipe's write end polls "readable" (an error) once its reader is gone.
  if (cap->watch_reader) actions |= OSIF_IO_READ;
  if (actions == 0) return n;
  osif_io_entry_set(table, n, fileno(cap->stream), actions);
  cap->io_index = n;
  return n + 1;
}

void rcpd_capture_after_wait(rcpd_capture *cap, const pollfd *table) {
  if (cap->waiting) {
    if (rcpd_capture_due_us(cap) == 0) try_reader(cap);
    return;
  }
  uint32_t actions = 0;
  if (cap->stream == nullptr || !osif_io_entry_actions(table, cap->io_index, &actions)) return;
  if (actions & OSIF_IO_WRITE) drain(cap);
  if (cap->stream != nullptr && (actions & OSIF_IO_READ) && reader_gone(fileno(cap->stream))) {
    stream_failed(cap, EPIPE);
  }
}

uint32_t rcpd_capture_due_us(const rcpd_capture *cap) {
  if (!cap->waiting) return OSIF_IO_NO_TIMEOUT;
  const uint64_t elapsed = osif_elapsed_since_us(&cap->last_try);
  return elapsed >= RCPD_PCAP_READER_RETRY_US ? 0 : uint32_t(RCPD_PCAP_READER_RETRY_US - elapsed);
}

void rcpd_pcap_claim_stdout(void) {
  const rcpd_config &cfg = g_rcpd_config;
  if (!cfg.pcap_enabled || cfg.pcap_file_name == nullptr) return;
  if (std_stream_fd(cfg.pcap_file_name) != STDOUT_FILENO) return;
  kiv_set_console_fd(STDERR_FILENO);
  htrace_fallback_to_stderr();
}

int32_t rcpd_pcap_wait_entry(pollfd *table, int32_t n) {
  return rcpd_capture_wait_entry(&g_rcpd_config.capture, table, n);
}

void rcpd_pcap_after_wait(const pollfd *table) {
  rcpd_capture_after_wait(&g_rcpd_config.capture, table);
}

uint32_t rcpd_pcap_due_us(void) {
  return rcpd_capture_due_us(&g_rcpd_config.capture);
}

int32_t rcpd_pcap_open(void) {
  if (!g_rcpd_config.pcap_enabled) return 0;
  if (!HTRACE_ASSERT(g_rcpd_config.pcap_file_name != nullptr)) return RCPD_PCAP_OPEN_FAILED;
  rcpd_config &cfg = g_rcpd_config;
  const int32_t r = rcpd_capture_open(&cfg.capture, cfg.pcap_file_name);
  if (r == 0) {
    rcpd_capture_rotate_by(&cfg.capture, uint64_t(cfg.capture_size_mb) * RCPD_PCAP_MB,
                           cfg.capture_files);
  }
  return r;
}

void rcpd_pcap_write_record(uint8_t direction, const char *name, const uint8_t *data,
                            uint16_t len) {
  rcpd_capture_write(&g_rcpd_config.capture, run_iface_code(), direction, name, data, len);
}

int32_t rcpd_ipc_read_cb(rcpd_iface *iface, uint8_t *dst, uint16_t max_len) {
  HTRACE_MSG(HTRACE_APP, 3, ">rcpd_ipc_read_cb ptr %p, available continuous portion: %d",
             static_cast<void *>(dst), max_len);
  int32_t ret = -23;
  if (HTRACE_ASSERT(iface != nullptr && iface->owner != nullptr)) {
    ret = read_device(iface->owner, dst, max_len);
  }
  HTRACE_MSG(HTRACE_APP, 3, "<rcpd_ipc_read_cb %d", ret);
  return ret;
}

int32_t rcpd_ipc_write_cb(rcpd_iface *iface, const uint8_t *src, uint16_t len) {
  HTRACE_MSG(HTRACE_APP, 3, ">rcpd_ipc_write_cb");
  int32_t ret = -23;
  if (HTRACE_ASSERT(iface != nullptr && iface->owner != nullptr)) {
    ret = write_device(iface->owner, src, len);
  }
  HTRACE_MSG(HTRACE_APP, 3, "<rcpd_ipc_write_cb %d", ret);
  return ret;
}
