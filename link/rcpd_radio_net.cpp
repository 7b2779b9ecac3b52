// The radio link on a TCP connection to a bridge that carries the radio's
// UART (ser2net and the like): the byte stream of a serial port
// (link/rcpd_radio_stream.h) on a connection opened to the URL of -i.
//
// Once the daemon runs, the connect goes on in the background: the
// opening returns with the link not yet ready, the socket's writability
// in the wait (or the bound of its address, through the link's due time)
// moves the connect on, address by address, and the step then tells the
// application that the link is ready, or that it did not open. Meanwhile
// the link takes no bytes: what is queued for it waits in its ring. The
// start's probe waits for its connect instead, within the same bounds.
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
#include "osif/zb_osif_ipc.h"
#include "osif/zb_osif_net.h"
#include "trace/zb_trace.h"

static constexpr char HTRACE_MODULE[] = "rcpd_app";

// Written by this file only, and set afresh at every opening.
// Invariant: connecting is false unless the link's descriptor is open.
struct net_link_state {
  int open_errno;   // why the last opening failed; 0 once one succeeded
  int lost_errno;   // the first error that showed the connection gone; 0: none, or end of file
  bool connecting;  // a background opening is under way
  osif_net_connecting connect;  // its addresses and bounds
};
static net_link_state s_net;

static void net_reset(void) {
  s_net = net_link_state{};
}

static int32_t open_failed(int err) {
  s_net.open_errno = err;
  return -(256 + err);
}

static int32_t net_open(const char *path, rcpd_radio_opening how) {
  s_net = net_link_state{};
  osif_net_url url{};
  // The command line has read the URL already; a path cut to fit the
  // device record would not be read again.
  if (osif_net_url_parse(path, &url) != osif_net_url_fault::none) {
    osif_fail_note("cannot open the radio device", path, EINVAL, "not a radio URL");
    return open_failed(EINVAL);
  }
  if (how == rcpd_radio_opening::wait) {
    const int32_t fd = osif_net_connect(&url, path, &s_net.connect);
    HTRACE_MSG(HTRACE_APP, 1, "osif_net_connect ret %d", fd);
    return fd < 0 ? open_failed(osif_fail_errno(fd)) : fd;
  }
  const int32_t r = osif_net_lookup(&url, path, &s_net.connect);
  if (r != 0) return open_failed(osif_fail_errno(r));
  int32_t fd = -1;
  // Connected at once or not, the step tells the link ready.
  s_net.connecting = osif_net_connect_start(&s_net.connect, &fd) != osif_net_progress::failed;
  HTRACE_MSG(HTRACE_APP, 1, "osif_net_connect_start ret %d", fd);
  return s_net.connecting ? fd : open_failed(s_net.connect.err);
}

static bool net_open_pending(void) {
  return s_net.connecting;
}

static void net_closed(void) {
  s_net.connecting = false;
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
  return RCPD_RADIO_GONE;
}

static int32_t net_readv(rcpd_iface *iface, const iovec *pieces, int count) {
  return lost_as_eio(rcpd_radio_stream_readv(iface, pieces, count));
}

static int32_t net_writev(rcpd_iface *iface, const iovec *pieces, int count) {
  return lost_as_eio(rcpd_radio_stream_writev(iface, pieces, count));
}

// Nothing moves before the connection is made.
static int32_t net_transfer(uint32_t mask) {
  return s_net.connecting ? 0 : rcpd_radio_stream_transfer(mask, net_readv, net_writev);
}

static int32_t net_write_through(rcpd_iface *to, const rcpd_rb *src, uint32_t size) {
  return s_net.connecting ? 0 : rcpd_radio_stream_write_through(to, src, size, net_writev);
}

// While connecting, the socket's writability completes the connect.
static void net_wait_entry(pollfd *table, uint32_t n) {
  if (!s_net.connecting) {
    rcpd_radio_stream_wait_entry(table, n);
    return;
  }
  rcpd_combined_device *radio = g_radio.radio;
  radio->dev.io_index = int32_t(n);
  HTRACE_MSG(HTRACE_APP, 4, "Setup for Combined Device TCP connect: idx: %d", int(n));
  osif_io_entry_set(table, int32_t(n), radio->dev.fd, OSIF_IO_WRITE);
}

// The bound of the address being tried is a deadline for the wait, not a
// reason to end its computation.
static rcpd_radio_wait net_due(uint32_t *us) {
  if (!s_net.connecting) return rcpd_radio_wait::go_on;
  *us = osif_net_connect_due_us(&s_net.connect);
  HTRACE_MSG(HTRACE_APP, 3, "TCP CONNECT, IO timeout: %u(us)", *us);
  return rcpd_radio_wait::due_by;
}

// A wait that timed out may have ended an address's bound.
static bool net_timed_work(void) {
  return s_net.connecting;
}

// The connect moved on: its end is told as the step's last act.
static int32_t connect_step(bool reported) {
  const osif_net_progress p =
      osif_net_connect_step(&s_net.connect, g_radio.radio->dev.fd, reported);
  if (p == osif_net_progress::pending) return 0;
  s_net.connecting = false;
  const bool connected = p == osif_net_progress::connected;
  if (connected) {
    HTRACE_MSG(HTRACE_APP, 1, "connected to %s", g_radio.radio->dev.path);
  } else {
    s_net.open_errno = s_net.connect.err;
  }
  return g_radio.hooks->opening_ended(connected);
}

static int32_t net_step(const pollfd *table) {
  if (!s_net.connecting) return rcpd_radio_stream_step(table);
  uint32_t actions = 0;
  return connect_step(osif_io_entry_actions(table, g_radio.radio->dev.io_index, &actions));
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
    .open_pending = net_open_pending,
    .closed = net_closed,
    .wait_entry = net_wait_entry,
    .due = net_due,
    .timed_work = net_timed_work,
    .step = net_step,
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
