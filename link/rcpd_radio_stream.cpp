// The steps of a radio link that streams HDLC-lite bytes on one
// descriptor, shared by the UART and the network backends.
#include "link/rcpd_radio_stream.h"

#include "app/rcpd_iov.h"
#include "app/rcpd_stats.h"
#include "link/rcpd_iface_io.h"
#include "link/rcpd_radio_backend.h"
#include "osif/zb_osif_ipc.h"
#include "trace/zb_trace.h"

static constexpr char HTRACE_MODULE[] = "rcpd_app";

// No read interest while the receive ring is full: the frames in it wait
// for a stack, and reading could only fail again at once.
static uint32_t stream_actions(void) {
  const rcpd_iface *io = rcpd_radio_iface();
  uint32_t actions = io->rx_rb->used < RCPD_RB_SIZE ? OSIF_IO_READ : 0;
  if (io->tx_rb->used != 0) actions |= OSIF_IO_WRITE;
  return actions;
}

void rcpd_radio_stream_wait_entry(pollfd *table, uint32_t n) {
  rcpd_combined_device *radio = g_radio.radio;
  const uint32_t actions = stream_actions();
  radio->dev.io_index = int32_t(n);
  HTRACE_MSG(HTRACE_APP, 4, "Setup for Combined Device UART: idx: %d, actions: 0x%x", int(n),
             actions);
  osif_io_entry_set(table, int32_t(n), radio->dev.fd, actions);
}

int32_t rcpd_radio_stream_readv(rcpd_iface *iface, const iovec *pieces, int count) {
  const int32_t n = rcpd_ipc_readv_cb(iface, pieces, count);
  if (n > 0) rcpd_stats_hdlc_in_pieces(RCPD_STATS_RADIO, pieces, count, uint32_t(n));
  return n;
}

int32_t rcpd_radio_stream_writev(rcpd_iface *iface, const iovec *pieces, int count) {
  const int32_t n = rcpd_ipc_writev_cb(iface, pieces, count);
  if (n > 0) rcpd_stats_hdlc_out_pieces(RCPD_STATS_RADIO, pieces, count, uint32_t(n));
  return n;
}

int32_t rcpd_radio_stream_transfer(uint32_t mask, rcpd_readv_cb readv_cb,
                                   rcpd_writev_cb writev_cb) {
  return rcpd_iface_iov(rcpd_radio_iface(), mask, readv_cb, writev_cb);
}

int32_t rcpd_radio_stream_write_through(rcpd_iface *to, const rcpd_rb *src, uint32_t size,
                                        rcpd_writev_cb writev_cb) {
  return rcpd_buf_txv_frame(to, src, size, writev_cb) == 1 ? 1 : 0;
}

// A read that took all the room it was offered may have left more in the
// descriptor: it is read at once, without another wait.
static bool read_again(void) {
  return g_radio.radio->dev.fd != -1 && rcpd_radio_iface()->rx_filled &&
         (stream_actions() & OSIF_IO_READ) != 0;
}

// While reads fill their room, the frames routed stay in the stacks' rings
// for the next pass: a stack's ring that fills up is written through with
// the frame that found it full, so one write takes two reads' frames. What
// is left leaves once the passes end.
int32_t rcpd_radio_stream_step(const pollfd *table) {
  uint32_t actions = 0;
  if (!osif_io_entry_actions(table, g_radio.radio->dev.io_index, &actions)) return 0;
  HTRACE_MSG(HTRACE_APP, 3, "Combined Device IPC is signalled with mask: 0x%x", actions);
  int32_t r = rcpd_radio_transfer_and_route(actions);
  const bool reading = (actions & OSIF_IO_READ) != 0;
  for (uint32_t pass = 1; r == 0 && reading && pass < RCPD_IO_PASSES && read_again(); ++pass) {
    r = rcpd_radio_transfer_and_route(stream_actions());
  }
  if (r == 0 && reading) r = g_radio.hooks->stacks_write();
  return r;
}
