// The radio link on a TCP connection to a bridge that carries the radio's
// UART (ser2net and the like): the byte stream of a serial port
// (link/rcpd_radio_stream.h) on a connection opened to the URL of -i.
//
// A connection that goes (the bridge closes it or resets it, its
// keep-alive times out) is a radio gone, as a UART's end of file is: the
// callbacks hand the ring layer an I/O error, and the console line says
// what happened to the connection.
#include <cerrno>

#include "app/rcpd_capture.h"
#include "link/rcpd_radio_backend.h"
#include "link/rcpd_radio_stream.h"
#include "osif/zb_osif_fail.h"
#include "osif/zb_osif_net.h"
#include "trace/zb_trace.h"

static constexpr char HTRACE_MODULE[] = "rcpd_app";

static constexpr int32_t RCPD_NET_GONE = -(256 + EIO);

// Written by this file only, and set afresh at every opening.
struct net_link_state {
  int open_errno;  // why the last opening failed; 0 once one succeeded
  int lost_errno;  // the first error that showed the connection gone; 0: none, or end of file
};
static net_link_state s_net;

static void net_reset(void) {
  s_net = net_link_state{};
}

static int32_t net_open(const char *path) {
  s_net = net_link_state{};
  osif_net_url url{};
  // The command line has read the URL already; a path cut to fit the
  // device record would not be read again.
  if (osif_net_url_parse(path, &url) != osif_net_url_fault::none) {
    osif_fail_note("cannot open the radio device", path, EINVAL, "not a radio URL");
    s_net.open_errno = EINVAL;
    return -1;
  }
  const int32_t fd = osif_net_connect(&url, path);
  HTRACE_MSG(HTRACE_APP, 1, "osif_net_connect ret %d", fd);
  if (fd < 0) s_net.open_errno = osif_fail_errno(fd);
  return fd;
}

// A bridge that refuses or cannot be reached has gone for the daemon, as
// a removed device node; a stop signal or a local failure has not.
static int net_open_gone_errno(void) {
  return osif_net_connection_lost(s_net.open_errno) ? s_net.open_errno : 0;
}

// A failed call on a connection that has gone reads as the I/O error of a
// lost UART; the first such reason is kept for the console line.
static int32_t lost_as_eio(int32_t n) {
  const int err = osif_fail_errno(n);
  if (n >= 0 || err == EIO || !osif_net_connection_lost(err)) return n;
  if (s_net.lost_errno == 0) s_net.lost_errno = err;
  return RCPD_NET_GONE;
}

static int32_t net_readv(rcpd_iface *iface, const iovec *pieces, int count) {
  return lost_as_eio(rcpd_radio_stream_readv(iface, pieces, count));
}

static int32_t net_writev(rcpd_iface *iface, const iovec *pieces, int count) {
  return lost_as_eio(rcpd_radio_stream_writev(iface, pieces, count));
}

static int32_t net_transfer(uint32_t mask) {
  return rcpd_radio_stream_transfer(mask, net_readv, net_writev);
}

static int32_t net_write_through(rcpd_iface *to, const rcpd_rb *src, uint32_t size) {
  return rcpd_radio_stream_write_through(to, src, size, net_writev);
}

// The radio gone (-5) with the connection's own reason, when it had one.
static int32_t net_lost_code(int32_t code) {
  return code == -5 && s_net.lost_errno != 0 ? -(256 + s_net.lost_errno) : code;
}

const rcpd_radio_ops rcpd_radio_net_ops = {
    .name = "TCP",
    .capture_iface = RCPD_PCAP_IFACE_TCP,
    .ready_at_open = true,
    .streams = true,
    .counts_exchanges = false,
    .reset = net_reset,
    .open = net_open,
    .closed = nullptr,
    .wait_entry = rcpd_radio_stream_wait_entry,
    .due = nullptr,
    .timed_work = nullptr,
    .step = rcpd_radio_stream_step,
    .transfer = net_transfer,
    .frame_pending = nullptr,
    .write_through = net_write_through,
    .stack_connected = nullptr,
    .booted = nullptr,
    .clock_change_queued = nullptr,
    // Every failure of a connection is its loss: it is of no further use.
    .gone = nullptr,
    .open_gone_errno = net_open_gone_errno,
    .lost_code = net_lost_code,
};
