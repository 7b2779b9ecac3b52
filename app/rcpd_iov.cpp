// Vectored descriptor callbacks with their capture records.
#include "app/rcpd_iov.h"

#include <cerrno>
#include <cstring>

#include "app/rcpd_app.h"
#include "app/rcpd_capture.h"
#include "app/rcpd_dev.h"
#include "app/rcpd_stall.h"
#include "osif/zb_osif_ipc.h"
#include "trace/zb_trace.h"

static constexpr char HTRACE_MODULE[] = "rcpd_app";

// End of file on a descriptor reads as an I/O error: its client has gone.
static constexpr int32_t RCPD_IPC_EOF = -(256 + EIO);

static int32_t syscall_error(int err) {
  return err == 0 ? 0 : -(256 + err);
}

static size_t total_length(const iovec *pieces, int count) {
  size_t total = 0;
  for (int i = 0; i < count; ++i) total += pieces[i].iov_len;
  return total;
}

// One record for n bytes of the pieces. Bytes that wrap are gathered first;
// that copy is made only while a capture is written.
static void capture(uint8_t direction, const char *name, const iovec *pieces, int count,
                    uint32_t n) {
  if (g_rcpd_config.capture.stream == nullptr || n == 0) return;
  if (n <= pieces[0].iov_len) {
    rcpd_pcap_write_record(direction, name, static_cast<const uint8_t *>(pieces[0].iov_base),
                           uint16_t(n));
    return;
  }
  // A ring and a frame written through with it.
  static uint8_t joined[2 * RCPD_RB_SIZE];
  if (!HTRACE_ASSERT(n <= sizeof(joined))) n = sizeof(joined);
  uint32_t at = 0;
  rcpd_iov_each(pieces, count, n, [&](const uint8_t *p, uint32_t len) {
    memcpy(joined + at, p, len);
    at += len;
  });
  rcpd_pcap_write_record(direction, name, joined, uint16_t(at));
}

// The texts of the one-piece read callback, which this one stands for:
// one entry line per piece offered.
static void trace_read_pieces(const iovec *pieces, int count) {
  if (!htrace_wanted(3, HTRACE_APP)) return;
  for (int i = 0; i < count; ++i) {
    HTRACE_MSG(HTRACE_APP, 3, ">rcpd_ipc_read_cb ptr %p, available continuous portion: %d",
               pieces[i].iov_base, int(pieces[i].iov_len));
  }
}

int32_t rcpd_ipc_readv_cb(rcpd_iface *iface, const iovec *pieces, int count) {
  HTRACE_MSG(HTRACE_APP, 3, ">rcpd_ipc_readv_cb pieces: %d", count);
  trace_read_pieces(pieces, count);
  int32_t ret = -23;
  if (HTRACE_ASSERT(iface != nullptr && iface->owner != nullptr && count > 0)) {
    const rcpd_dev_head *dev = iface->owner;
    const int32_t n = osif_readv(dev->fd, pieces, count);
    if (osif_io_again(n)) {
      ret = 0;
    } else if (n < 0) {
      ret = syscall_error(-n);
    } else if (n == 0) {
      ret = RCPD_IPC_EOF;
    } else {
      capture(RCPD_PCAP_DIR_READ, dev->path, pieces, count, uint32_t(n));
      ret = n;
    }
  }
  HTRACE_MSG(HTRACE_APP, 3, "<rcpd_ipc_read_cb %d", ret);
  HTRACE_MSG(HTRACE_APP, 3, "<rcpd_ipc_readv_cb %d", ret);
  return ret;
}

int32_t rcpd_ipc_writev_cb(rcpd_iface *iface, const iovec *pieces, int count) {
  HTRACE_MSG(HTRACE_APP, 3, ">rcpd_ipc_writev_cb pieces: %d", count);
  HTRACE_MSG(HTRACE_APP, 3, ">rcpd_ipc_write_cb");
  int32_t ret = -23;
  if (HTRACE_ASSERT(iface != nullptr && iface->owner != nullptr && count > 0)) {
    rcpd_dev_head *dev = iface->owner;
    const int32_t n = osif_writev(dev->fd, pieces, count);
    if (osif_io_again(n)) {
      ret = 0;
    } else if (n < 0) {
      ret = syscall_error(-n);
    } else {
      if (n > 0) {
        capture(RCPD_PCAP_DIR_WRITE, dev->path, pieces, count, uint32_t(n));
        rcpd_stall_progress(dev);
        if (size_t(n) == total_length(pieces, count)) rcpd_stall_caught_up(dev);
      }
      ret = n;
    }
  }
  HTRACE_MSG(HTRACE_APP, 3, "<rcpd_ipc_write_cb %d", ret);
  HTRACE_MSG(HTRACE_APP, 3, "<rcpd_ipc_writev_cb %d", ret);
  return ret;
}
