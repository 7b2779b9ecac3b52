// The interface I/O step: write before read, so that a device ready both
// ways first gets its queued output.
#include "link/rcpd_iface_io.h"

#include "app/rcpd_dev.h"
#include "osif/zb_osif_ipc.h"
#include "trace/zb_trace.h"

static constexpr char HTRACE_MODULE[] = "rcpd_app";

// Removes what the device took; a written count of -5 or -1 is a failure.
static int32_t written_out(rcpd_iface *iface, int32_t written) {
  if (written < 0) {
    HTRACE_ERR("failed to write, error: %d", written);
    // A device gone (-5) reads the same whichever side meets it first.
    return written == -5 ? -5 : -1;
  }
  const int32_t f = rcpd_buf_flush(iface, uint32_t(written));
  if (f != 0) {
    HTRACE_ERR("failed to flush, error: %d", f);
    return f;
  }
  return 0;
}

// A read's result: a full receive ring (-22) blocks the owner's reading
// and counts as done.
static int32_t read_done(rcpd_iface *iface, int32_t r) {
  if (r == 0) return 0;
  HTRACE_ERR("failed to read, error: %d", r);
  if (r != -22) return r;
  iface->owner->rx_blocked = 1;
  return 0;
}

// One of read_cb and ring_read_cb is given.
static int32_t iface_io(rcpd_iface *iface, uint32_t mask, rcpd_read_cb read_cb,
                        rcpd_ring_read_cb ring_read_cb, rcpd_write_cb write_cb) {
  HTRACE_MSG(HTRACE_APP, 3, ">rcpd_iface_io mask: 0x%x", mask);
  int32_t r = 0;
  if (mask & OSIF_IO_WRITE) r = written_out(iface, rcpd_buf_tx(iface, 0, write_cb));
  if (r == 0 && (mask & OSIF_IO_READ)) {
    r = read_done(iface, ring_read_cb ? ring_read_cb(iface) : rcpd_buf_rx(iface, read_cb));
  }
  HTRACE_MSG(HTRACE_APP, 3, "<rcpd_iface_io %d", r);
  return r;
}

int32_t rcpd_iface_io(rcpd_iface *iface, uint32_t mask, rcpd_read_cb read_cb,
                      rcpd_write_cb write_cb) {
  return iface_io(iface, mask, read_cb, nullptr, write_cb);
}

int32_t rcpd_iface_io_ring(rcpd_iface *iface, uint32_t mask, rcpd_ring_read_cb read_cb,
                           rcpd_write_cb write_cb) {
  return iface_io(iface, mask, nullptr, read_cb, write_cb);
}

int32_t rcpd_iface_iov(rcpd_iface *iface, uint32_t mask, rcpd_readv_cb readv_cb,
                       rcpd_writev_cb writev_cb) {
  HTRACE_MSG(HTRACE_APP, 3, ">rcpd_iface_iov mask: 0x%x", mask);
  int32_t r = 0;
  if ((mask & OSIF_IO_WRITE) && iface->tx_rb->used != 0) {
    r = written_out(iface, rcpd_buf_txv(iface, writev_cb));
  }
  if (r == 0 && (mask & OSIF_IO_READ)) r = read_done(iface, rcpd_buf_rxv(iface, readv_cb));
  HTRACE_MSG(HTRACE_APP, 3, "<rcpd_iface_iov %d", r);
  return r;
}
