#include "app/rcpd_capture.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "app/rcpd_app.h"
#include "app/rcpd_dev.h"
#include "app/rcpd_stall.h"
#include "framing/rcpd.h"
#include "kiv_trace/kiv_trace.h"
#include "osif/zb_osif_fail.h"
#include "osif/zb_osif_file.h"
#include "osif/zb_osif_ipc.h"
#include "trace/zb_trace.h"

static constexpr char HTRACE_MODULE[] = "rcpd_app";

static_assert(sizeof(rcpd_capture::record_hdr) == RCPD_PCAP_RECORD_HDR_SIZE);
static_assert(sizeof(rcpd_capture::pseudo_hdr) == RCPD_PCAP_PSEUDO_HDR_SIZE);

namespace {

// End of file on a descriptor reads as an I/O error: its client has gone.
constexpr int32_t RCPD_IPC_EOF = -(256 + EIO);
static_assert(RCPD_IPC_EOF == -261);

constexpr int32_t RCPD_PCAP_OPEN_FAILED = -48;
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

void fill_pseudo_hdr(uint8_t *h, uint8_t iface_code, uint8_t direction, const char *name) {
  put_le32(h + RCPD_PCAP_PH_SEQUENCE, htrace_line_counter());
  h[RCPD_PCAP_PH_IFACE] = iface_code;
  h[RCPD_PCAP_PH_DIRECTION] = direction;
  uint8_t *field = h + RCPD_PCAP_PH_NAME;
  memset(field, 0, RCPD_PCAP_NAME_SIZE);
  if (name != nullptr) memcpy(field, name, strnlen(name, RCPD_PCAP_NAME_MAX_LEN));
}

uint8_t run_iface_code(void) {
  return g_rcpd_config.is_spi ? RCPD_PCAP_IFACE_SPI : RCPD_PCAP_IFACE_UART;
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
  if (err == EINVAL) hint = "not a regular file";
  osif_fail_note("cannot open the capture file", file_name, err == EINVAL ? 0 : err, hint);
}

// One line for the operator on standard error, in the failure line's form,
// built on the stack and written in one call.
void report(const rcpd_capture *cap, const char *what, int err) {
  char line[512];
  const int n =
      err != 0 ? snprintf(line, sizeof line, "rcpd: %s: %s: %s\n", what, cap->name, strerror(err))
               : snprintf(line, sizeof line, "rcpd: %s: %s (%u records lost)\n", what, cap->name,
                          cap->lost);
  if (n > 0 && write(STDERR_FILENO, line, std::min(size_t(n), sizeof line - 1)) < 0) {
    HTRACE_ERR("pcap: cannot tell on standard error: errno %d", errno);
  }
}

// Waits until a non-blocking stream takes bytes again.
bool wait_writable(int fd) {
  pollfd p = {fd, POLLOUT, 0};
  int r = 0;
  while ((r = poll(&p, 1, -1)) < 0 && errno == EINTR) {
  }
  return r > 0 && (p.revents & POLLOUT) != 0;
}

// Writes every byte of iov or fails: bytes written, with errno set when
// fewer than total. A regular file that takes part of a record stops here
// (the disk is full, or a size limit is reached); a pipe is waited on.
size_t write_all(int fd, iovec *iov, int count, size_t total, bool regular) {
  size_t done = 0;
  while (done < total) {
    const ssize_t n = writev(fd, iov, count);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN && !regular && wait_writable(fd)) continue;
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

// One record as one write. Returns whether it went out whole.
bool write_whole(rcpd_capture *cap, iovec *iov, int count) {
  const int fd = fileno(cap->stream);
  const bool regular = cap->good_end >= 0;
  size_t total = 0;
  for (int i = 0; i < count; ++i) total += iov[i].iov_len;
  if (regular && cap->lost > 0 && !room_again(cap, fd, total)) {
    cap->lost++;
    return false;
  }
  const size_t done = write_all(fd, iov, count, total, regular);
  if (done == total) {
    if (regular) cap->good_end += int64_t(total);
    if (cap->lost > 0) report(cap, "capture resumed", 0);
    cap->lost = 0;
    return true;
  }
  const int err = errno;
  if (regular && done > 0) cut_back(cap, fd);
  if (cap->lost++ == 0 || !regular) {
    HTRACE_ERR("pcap: write failed, errno %d", err);
    report(cap, regular ? "capture write failed" : "capture stopped", err);
  }
  if (!regular) rcpd_capture_close(cap);
  errno = err;
  return false;
}

}  // namespace

int32_t rcpd_capture_open(rcpd_capture *cap, const char *file_name) {
  const int std_fd = std_stream_fd(file_name);
  const int fd =
      std_fd >= 0 ? fcntl(std_fd, F_DUPFD_CLOEXEC, 3) : osif_open_regular_file(file_name, O_TRUNC);
  cap->stream = fd >= 0 ? fdopen(fd, "w") : nullptr;
  if (cap->stream == nullptr) {
    note_open_failure(file_name, errno);
    if (fd >= 0) close(fd);
    return RCPD_PCAP_OPEN_FAILED;
  }
  setvbuf(cap->stream, nullptr, _IONBF, 0);
  cap->name = file_name;
  cap->lost = 0;
  // Standard output may be a regular file too (a shell redirection): cut
  // back there as well, from where it stands now.
  struct stat st {};
  const bool regular = fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
  cap->good_end = regular ? std::max<int64_t>(lseek(fd, 0, SEEK_CUR), 0) : -1;
  uint8_t hdr[RCPD_PCAP_GLOBAL_HDR_SIZE];
  fill_global_hdr(hdr);
  iovec iov = {hdr, sizeof hdr};
  if (write_all(fd, &iov, 1, sizeof hdr, regular) == sizeof hdr) {
    if (regular) cap->good_end += int64_t(sizeof hdr);
    return 0;
  }
  // A capture that cannot take its header is as unwritable as one that
  // cannot be opened.
  const int err = errno;
  if (regular) cut_back(cap, fd);
  note_open_failure(file_name, err);
  rcpd_capture_close(cap);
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
  write_whole(cap, iov, kept > 0 ? 3 : 2);
}

void rcpd_capture_close(rcpd_capture *cap) {
  if (cap->stream == nullptr) return;
  fclose(cap->stream);
  cap->stream = nullptr;
}

void rcpd_pcap_claim_stdout(void) {
  const rcpd_config &cfg = g_rcpd_config;
  if (!cfg.pcap_enabled || cfg.pcap_file_name == nullptr) return;
  if (std_stream_fd(cfg.pcap_file_name) != STDOUT_FILENO) return;
  kiv_set_console_fd(STDERR_FILENO);
  htrace_fallback_to_stderr();
}

int32_t rcpd_pcap_open(void) {
  if (!g_rcpd_config.pcap_enabled) return 0;
  if (!HTRACE_ASSERT(g_rcpd_config.pcap_file_name != nullptr)) return RCPD_PCAP_OPEN_FAILED;
  return rcpd_capture_open(&g_rcpd_config.capture, g_rcpd_config.pcap_file_name);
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
