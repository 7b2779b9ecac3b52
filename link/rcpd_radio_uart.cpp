// The radio link on a serial port: a byte stream (link/rcpd_radio_stream.h)
// on the port opened with the configured speed and flow control.
#include "app/rcpd_capture.h"
#include "link/rcpd_radio_backend.h"
#include "link/rcpd_radio_stream.h"
#include "osif/zb_osif_serial.h"
#include "trace/zb_trace.h"

// Supplies the serial port's entries in the radio backend table, adding only an opener and thin
// wrappers to the shared stream steps. After a wait, the step entry runs the transfer entry
// through rcpd_radio_transfer_and_route, and the counting callbacks move bytes between descriptor
// and rings. It keeps no state: settings come from g_rcpd_config, and the opened descriptor goes
// back to the caller.
static constexpr char HTRACE_MODULE[] = "rcpd_app";

static int32_t uart_open(const char *path, rcpd_radio_opening) {
  const rcpd_config &cfg = g_rcpd_config;
  // A configured speed of 0 selects the default.
  const uint32_t baud = cfg.uart_baud != 0 ? cfg.uart_baud : RCPD_DEFAULT_UART_BAUD;
  // Without either option the port is opened as it always was.
  const uint8_t strict = cfg.uart_baud_given || cfg.uart_flow_control;
  // An explicitly given speed makes strict 1 even if it equals the default.
  const osif_serial_line line = {baud, cfg.uart_flow_control, strict};
  const int32_t fd = osif_open_serial_line(path, &line);
  HTRACE_MSG(HTRACE_APP, 1, "osif_open_n_config_serial_port ret %d", fd);
  return fd;
}

static int32_t uart_transfer(uint32_t mask) {
  return rcpd_radio_stream_transfer(mask, rcpd_radio_stream_readv, rcpd_radio_stream_writev);
}

// Uses the same writev callback as uart_transfer, so bytes written this way also reach the radio's
// statistics.
static int32_t uart_write_through(rcpd_iface *to, const rcpd_rb *src, uint32_t size) {
  return rcpd_radio_stream_write_through(to, src, size, rcpd_radio_stream_writev);
}

const rcpd_radio_ops rcpd_radio_uart_ops = {
    .name = "UART",
    .capture_iface = RCPD_PCAP_IFACE_UART,
    .ready_at_open = true,
    .streams = true,
    .counts_exchanges = false,
    .reset = nullptr,
    .open = uart_open,
    .open_pending = nullptr,
    .closed = nullptr,
    .wait_entry = rcpd_radio_stream_wait_entry,
    .due = nullptr,
    .timed_work = nullptr,
    .step = rcpd_radio_stream_step,
    .transfer = uart_transfer,
    .frame_pending = nullptr,
    .write_through = uart_write_through,
    .stack_connected = nullptr,
    .booted = nullptr,
    .clock_change_queued = nullptr,
    .gone = nullptr,
    .open_gone_errno = nullptr,
    .lost_code = nullptr,
};
