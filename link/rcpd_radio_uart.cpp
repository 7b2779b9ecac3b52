// The radio link on a serial port: HDLC-lite bytes both ways, read and
// written with one readv or writev over the rings' pieces, several passes
// per wakeup while the reads fill their room.
#include <sys/uio.h>

#include "app/rcpd_capture.h"
#include "app/rcpd_iov.h"
#include "app/rcpd_stats.h"
#include "link/rcpd_iface_io.h"
#include "link/rcpd_radio_backend.h"
#include "osif/zb_osif_ipc.h"
#include "osif/zb_osif_serial.h"
#include "trace/zb_trace.h"

static constexpr char HTRACE_MODULE[] = "rcpd_app";

static int32_t uart_open(const char *path) {
  const rcpd_config &cfg = g_rcpd_config;
  const uint32_t baud = cfg.uart_baud != 0 ? cfg.uart_baud : RCPD_DEFAULT_UART_BAUD;
  // Without either option the port is opened as it always was.
  const uint8_t strict = cfg.uart_baud_given || cfg.uart_flow_control;
  const osif_serial_line line = {baud, cfg.uart_flow_control, strict};
  const int32_t fd = osif_open_serial_line(path, &line);
  HTRACE_MSG(HTRACE_APP, 1, "osif_open_n_config_serial_port ret %d", fd);
  return fd;
}

// No read interest while the receive ring is full: the frames in it wait
// for a stack, and reading could only fail again at once.
static uint32_t uart_actions(void) {
  const rcpd_iface *io = rcpd_radio_iface();
  uint32_t actions = io->rx_rb->used < RCPD_RB_SIZE ? OSIF_IO_READ : 0;
  if (io->tx_rb->used != 0) actions |= OSIF_IO_WRITE;
  return actions;
}

static void uart_wait_entry(pollfd *table, uint32_t n) {
  rcpd_combined_device *radio = g_radio.radio;
  const uint32_t actions = uart_actions();
  radio->dev.io_index = int32_t(n);
  HTRACE_MSG(HTRACE_APP, 4, "Setup for Combined Device UART: idx: %d, actions: 0x%x", int(n),
             actions);
  osif_io_entry_set(table, int32_t(n), radio->dev.fd, actions);
}

// The descriptor callbacks, counting what passes for the radio's statistics.
static int32_t uart_readv_cb(rcpd_iface *iface, const iovec *pieces, int count) {
  const int32_t n = rcpd_ipc_readv_cb(iface, pieces, count);
  if (n > 0) rcpd_stats_hdlc_in_pieces(RCPD_STATS_RADIO, pieces, count, uint32_t(n));
  return n;
}

static int32_t uart_writev_cb(rcpd_iface *iface, const iovec *pieces, int count) {
  const int32_t n = rcpd_ipc_writev_cb(iface, pieces, count);
  if (n > 0) rcpd_stats_hdlc_out_pieces(RCPD_STATS_RADIO, pieces, count, uint32_t(n));
  return n;
}

static int32_t uart_transfer(uint32_t mask) {
  return rcpd_iface_iov(rcpd_radio_iface(), mask, uart_readv_cb, uart_writev_cb);
}

static int32_t uart_write_through(rcpd_iface *to, const rcpd_rb *src, uint32_t size) {
  return rcpd_buf_txv_frame(to, src, size, uart_writev_cb) == 1 ? 1 : 0;
}

// A read that took all the room it was offered may have left more in the
// UART: it is read at once, without another wait.
static bool uart_read_again(void) {
  return g_radio.radio->dev.fd != -1 && rcpd_radio_iface()->rx_filled &&
         (uart_actions() & OSIF_IO_READ) != 0;
}

// While reads fill their room, the frames routed stay in the stacks' rings
// for the next pass: a stack's ring that fills up is written through with
// the frame that found it full, so one write takes two reads' frames. What
// is left leaves once the passes end.
static int32_t uart_step(const pollfd *table) {
  uint32_t actions = 0;
  if (!osif_io_entry_actions(table, g_radio.radio->dev.io_index, &actions)) return 0;
  HTRACE_MSG(HTRACE_APP, 3, "Combined Device IPC is signalled with mask: 0x%x", actions);
  int32_t r = rcpd_radio_transfer_and_route(actions);
  const bool reading = (actions & OSIF_IO_READ) != 0;
  for (uint32_t pass = 1; r == 0 && reading && pass < RCPD_IO_PASSES && uart_read_again(); ++pass) {
    r = rcpd_radio_transfer_and_route(uart_actions());
  }
  if (r == 0 && reading) r = g_radio.hooks->stacks_write();
  return r;
}

const rcpd_radio_ops rcpd_radio_uart_ops = {
    .name = "UART",
    .capture_iface = RCPD_PCAP_IFACE_UART,
    .ready_at_open = true,
    .streams = true,
    .counts_exchanges = false,
    .reset = nullptr,
    .open = uart_open,
    .closed = nullptr,
    .wait_entry = uart_wait_entry,
    .due = nullptr,
    .timed_work = nullptr,
    .step = uart_step,
    .transfer = uart_transfer,
    .frame_pending = nullptr,
    .write_through = uart_write_through,
    .stack_connected = nullptr,
    .booted = nullptr,
    .clock_change_queued = nullptr,
    .gone = nullptr,
};
