// Vectored descriptor callbacks for the UART and the pseudo-terminals: one
// readv or writev over both pieces of a ring, so that a ring that wraps
// costs one system call, not two.
#pragma once

#include <sys/uio.h>

#include <cstdint>

#include "framing/rcpd.h"

// As rcpd_ipc_read_cb over the pieces: the count read, 0 when nothing is
// there now, -261 at end of file, -(256 + errno) on failure. What was read
// makes one capture record (direction 3), however many pieces it spans.
int32_t rcpd_ipc_readv_cb(rcpd_iface *iface, const iovec *pieces, int count);

// As rcpd_ipc_write_cb over the pieces: the count written (one capture
// record, direction 4), 0 when the device takes nothing now, or
// -(256 + errno). Any byte taken is reported to the stall watch.
int32_t rcpd_ipc_writev_cb(rcpd_iface *iface, const iovec *pieces, int count);

// Calls fn on each stretch of the first n bytes of the pieces, in order.
template <typename Fn>
void rcpd_iov_each(const iovec *pieces, int count, uint32_t n, Fn fn) {
  for (int i = 0; i < count && n > 0; ++i) {
    const uint32_t len = pieces[i].iov_len < n ? uint32_t(pieces[i].iov_len) : n;
    fn(static_cast<const uint8_t *>(pieces[i].iov_base), len);
    n -= len;
  }
}
