// A radio link that carries HDLC-lite bytes both ways on one descriptor, as
// a serial port or a TCP connection does: read and written with one readv
// or writev over the rings' pieces, several passes per wakeup while the
// reads fill their room, and a full transmit ring written through together
// with the frame that found it full. The backends that stream share these
// steps; each gives the descriptor callbacks its transfer uses.
#pragma once

#include <poll.h>
#include <sys/uio.h>

#include <cstdint>

#include "framing/rcpd.h"

// Adds the link's descriptor at index n of the wait table: read interest
// while the receive ring has room, write interest while bytes wait.
void rcpd_radio_stream_wait_entry(pollfd *table, uint32_t n);

// The descriptor callbacks, counting what passes for the radio's
// statistics (rcpd_ipc_readv_cb, rcpd_ipc_writev_cb with their capture
// records).
int32_t rcpd_radio_stream_readv(rcpd_iface *iface, const iovec *pieces, int count);
int32_t rcpd_radio_stream_writev(rcpd_iface *iface, const iovec *pieces, int count);

// The interface I/O step by mask with the given callbacks.
int32_t rcpd_radio_stream_transfer(uint32_t mask, rcpd_readv_cb readv_cb, rcpd_writev_cb writev_cb);

// Writes the transmit ring and the stack frame that found it full in one
// writev_cb call. 1 when the frame went with it, else 0.
int32_t rcpd_radio_stream_write_through(rcpd_iface *to, const rcpd_rb *src, uint32_t size,
                                        rcpd_writev_cb writev_cb);

// Serves the link after the wait: the backend's transfer (through
// rcpd_radio_transfer_and_route) for what the wait reported, passes while
// the reads fill their room, then the stacks' writes.
int32_t rcpd_radio_stream_step(const pollfd *table);
