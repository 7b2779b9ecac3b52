// The interface I/O step: write before read, so that a device ready both
// ways first gets its queued output.
#include "link/rcpd_iface_io.h"

#include "app/rcpd_app.h"
#include "app/rcpd_dev.h"
#include "link/rcpd_spi_link.h"
#include "osif/zb_osif_ipc.h"
#include "trace/zb_trace.h"

static constexpr char HTRACE_MODULE[] = "rcpd_app";

static int32_t write_side(rcpd_iface *iface, rcpd_write_cb write_cb) {
  const int32_t written = rcpd_buf_tx(iface, 0, write_cb);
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

static int32_t read_side(rcpd_iface *iface, rcpd_read_cb read_cb) {
  const int32_t r = (read_cb == nullptr && g_rcpd_config.is_spi) ? rcpd_spi_read(iface)
                                                                 : rcpd_buf_rx(iface, read_cb);
  if (r == 0) return 0;
  HTRACE_ERR("failed to read, error: %d", r);
  if (r != -22) return r;
  iface->owner->rx_blocked = 1;
  return 0;
}

int32_t rcpd_iface_io(rcpd_iface *iface, uint32_t mask, rcpd_read_cb read_cb,
                      rcpd_write_cb write_cb) {
  HTRACE_MSG(HTRACE_APP, 3, ">rcpd_iface_io mask: 0x%x", mask);
  int32_t r = 0;
  if (mask & OSIF_IO_WRITE) r = write_side(iface, write_cb);
  if (r == 0 && (mask & OSIF_IO_READ)) r = read_side(iface, read_cb);
  HTRACE_MSG(HTRACE_APP, 3, "<rcpd_iface_io %d", r);
  return r;
}
