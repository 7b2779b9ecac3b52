// The multiplexer's life after the command line: initialization, the main
// loop with its wait-time computation, and deinitialization.

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "app/rcpd_broadcast.h"
#include "app/rcpd_capture.h"
#include "app/rcpd_devices.h"
#include "app/rcpd_locks.h"
#include "app/rcpd_notify.h"
#include "app/rcpd_outputs.h"
#include "app/rcpd_pidfile.h"
#include "app/rcpd_reconnect.h"
#include "app/rcpd_silence.h"
#include "app/rcpd_stall.h"
#include "app/rcpd_start_checks.h"
#include "app/rcpd_stats.h"
#include "kiv_trace.h"
#include "link/rcpd_radio.h"
#include "osif/zb_osif_fail.h"
#include "osif/zb_osif_ipc.h"
#include "osif/zb_osif_serial.h"
#include "osif/zb_osif_time.h"
#include "rcpd_version.h"
#include "trace/zb_trace.h"

static constexpr char HTRACE_MODULE[] = "rcpd_app";

static constexpr size_t CMDLINE_LINE_SIZE = 2048;
static constexpr size_t CMDLINE_PIECE_SIZE = 256;
static constexpr int32_t WAIT_TIMED_OUT = -30;

rcpd_app_state g_app;

void rcpd_app_state_reset(void) {
  g_app = rcpd_app_state{};
  for (rcpd_nli_device &d : g_app.nli) {
    d.dev.fd = -1;
    d.dev.io_index = -1;
    d.lock_fd = -1;
    rcpd_iface_init(&d.iface, &d.dev, 0);
  }
  g_app.radio.dev.fd = -1;
  g_app.radio.dev.io_index = -1;
  rcpd_iface_init(&g_app.radio.iface, &g_app.radio.dev);
  g_app.reset_line.fd = -1;
  g_app.radio_lock_fd = -1;
  for (pollfd &p : g_app.wait_table) p.fd = -1;
  g_app.handshake = OSIF_DAEMON_PIPE_NONE;
  rcpd_app_radio_attach();
}

void log_cmdline(int argc, char **argv) {
  char line[CMDLINE_LINE_SIZE] = {};
  size_t used = 0;
  for (int i = 0; i < argc; ++i) {
    char piece[CMDLINE_PIECE_SIZE];
    const int n = snprintf(piece, sizeof(piece), " %s", argv[i]);
    if (n < 0 || size_t(n) >= sizeof(piece) || used + size_t(n) >= sizeof(line)) return;
    memcpy(line + used, piece, size_t(n));
    used += size_t(n);
  }
  HTRACE_WARN("Muxer started as:%s", line);
}

static void open_trace(void) {
  const rcpd_config &cfg = g_rcpd_config;
  htrace_open("rcpd");
  htrace_set_level(0);
  htrace_set_mask(0);
  if (!cfg.trace_enabled) return;
  if (cfg.trace_level != 0) htrace_set_level(uint8_t(cfg.trace_level));
  if (cfg.trace_mask != 0) htrace_set_mask(cfg.trace_mask);
}

static void print_versions(void) {
  const rcpd_config &cfg = g_rcpd_config;
  if (kiv_out) kiv_printf(3, "QUARN HOST Version %s %s", "RELEASE", RCPD_BUILD_VERSION);
  if (kiv_out) kiv_printf(3, "TRACE_LEVEL: %u", cfg.trace_level);
  if (kiv_out) kiv_printf(3, "TRACE_MASK: %u", cfg.trace_mask);
}

static void open_reset_line(void) {
  const char *opt = g_rcpd_config.reset_gpio;
  g_app.reset_line_ok = 0;
  if (opt == nullptr) return;
  if (kiv_out) kiv_printf(3, "Try to init Reset GPIO: %s ...", opt);
  const int32_t r = zb_gpio_out_init(&g_app.reset_line, opt);
  if (r != 0) {
    HTRACE_ERR("Failed to init Reset Line GPIO: %s, errno: %d", opt, (-r) % 256);
    osif_fail_warn_noted("running without radio resets");
    return;
  }
  HTRACE_MSG(HTRACE_APP, 1, "...done");
  g_app.reset_line_ok = 1;
}

static int32_t open_nli_devices(void) {
  g_app.nli_count = g_rcpd_config.binding_count;
  for (uint32_t i = 0; i < g_app.nli_count; ++i) {
    if (rcpd_app_nli_device_init(&g_app.nli[i], &g_rcpd_config.bindings[i]) != 0) return -1;
  }
  return 0;
}

// A start that failed with code while it waited (for a lock, for a
// network radio's connect): SIGTERM meanwhile stops it, which is no
// failure. The starting process is told; returns the code to end with.
static int32_t waited_start_failed(int32_t code) {
  if (ZB_OSIF_IS_EXIT()) {
    code = -3;
    osif_exit_report();
  }
  osif_daemon_report(&g_app.handshake, code);
  return code;
}

// Returns 0 to enter the loop, or the code the application ends with;
// *opened tells whether deinitialization must run.
static int32_t initialization(int argc, char **argv, bool *opened) {
  *opened = false;
  rcpd_radio_select(rcpd_radio_kind_of(&g_rcpd_config));
  osif_init();
  rcpd_stats_install_signal();
  rcpd_pcap_claim_stdout();
  open_trace();
  log_cmdline(argc, argv);
  print_versions();
  rcpd_notify_init();
  if (rcpd_app_start_checks() != 0) {
    osif_daemon_report(&g_app.handshake, -1);
    return -1;
  }
  if (g_rcpd_config.pcap_enabled && rcpd_pcap_open() != 0) {
    HTRACE_ERR("Failed to open pcap file %s", g_rcpd_config.pcap_file_name);
    HTRACE_ERR("Failed to initialize pcap sniffer");
    osif_daemon_report(&g_app.handshake, -48);
    return -48;
  }
  *opened = true;
  HTRACE_MSG(HTRACE_APP, 1, ">initialization...");
  open_reset_line();
  if (rcpd_app_radio_lock_take(g_rcpd_config.input_device) != 0 || open_nli_devices() != 0) {
    return waited_start_failed(-1);
  }
  // The probe must know whether the radio is there: a network radio's
  // connect is waited for, within its bounds.
  const int32_t r =
      rcpd_app_combined_device_init(g_rcpd_config.input_device, rcpd_radio_opening::wait);
  if (r != 0) return waited_start_failed(r);
  rcpd_app_combined_device_deinit();
  // Written once the locks are held, so a daemon refused for another's
  // radio or paths never touches that one's pid file.
  if (g_rcpd_config.pid_file != nullptr && rcpd_pidfile_write(g_rcpd_config.pid_file) != 0) {
    osif_daemon_report(&g_app.handshake, -1);
    return -1;
  }
  HTRACE_MSG(HTRACE_APP, 1, "<initialization done");
  osif_daemon_report(&g_app.handshake, 0);
  rcpd_notify_ready();
  return 0;
}

static void deinitialization(int32_t code) {
  rcpd_notify_stopping();
  HTRACE_MSG(HTRACE_APP, 1, "exit main loop with code: %d", code);
  HTRACE_MSG(HTRACE_APP, 1, ">deinitialization...");
  rcpd_app_radio_closing_end();
  rcpd_app_combined_device_deinit();
  for (uint32_t i = 0; i < g_app.nli_count; ++i) {
    rcpd_app_nli_disconnection_handle(&g_app.nli[i]);
    rcpd_app_nli_device_deinit(&g_app.nli[i]);
  }
  rcpd_app_reset_finish();
  if (g_app.reset_line.fd != -1) zb_gpio_deinit(&g_app.reset_line);
  rcpd_app_radio_lock_release();
  rcpd_pidfile_remove();
  HTRACE_MSG(HTRACE_APP, 1, "<deinitialization done");
}

// ---- Wait time ----

// Lowers *timeout to the rest of the keep-alive period. Returns true when
// the computation stops here.
static bool keepalive_timeout(uint32_t *timeout) {
  const timespec *sent = &g_app.keepalive.sent;
  const uint64_t elapsed =
      osif_time_is_unset(sent) ? RCPD_KEEPALIVE_PERIOD_US : osif_elapsed_since_us(sent);
  if (elapsed >= RCPD_KEEPALIVE_PERIOD_US) {
    *timeout = 0;
    HTRACE_MSG(HTRACE_APP, 3, "KEEPALIVE IS READY, IO timeout: %u(us)", *timeout);
    return true;
  }
  const uint64_t rest = RCPD_KEEPALIVE_PERIOD_US - elapsed;
  HTRACE_MSG(HTRACE_APP, 3, "KEEPALIVE timeout: %u(us), rest: %llu(us)", RCPD_KEEPALIVE_PERIOD_US,
             static_cast<unsigned long long>(rest));
  if (rest < *timeout) {
    *timeout = uint32_t(rest);
    HTRACE_MSG(HTRACE_APP, 3, "KEEPALIVE, IO timeout: %u(us)", *timeout);
  }
  return *timeout <= RCPD_RX_BLOCKED_PAUSE_US;
}

static bool any_connected_rx_blocked(void) {
  for (uint32_t i = 0; i < g_app.nli_count; ++i) {
    if (g_app.nli[i].connected && g_app.nli[i].dev.rx_blocked) return true;
  }
  return false;
}

// Lowers *timeout to due, traced as what (when named) if it does.
static void lower_to(uint32_t *timeout, uint32_t due, const char *what) {
  if (due >= *timeout) return;
  *timeout = due;
  if (what != nullptr) HTRACE_MSG(HTRACE_APP, 3, "%s, IO timeout: %u(us)", what, due);
}

uint32_t calc_ipc_timeout(void) {
  HTRACE_MSG(HTRACE_APP, 4, ">calc_ipc_timeout %d", -1);
  uint32_t timeout = OSIF_IO_NO_TIMEOUT;
  // The link's own work comes first and may decide the wait alone; a radio
  // held in reset takes none: its work waits for the pulse's end.
  uint32_t link_us = OSIF_IO_NO_TIMEOUT;
  const rcpd_radio_wait link = rcpd_radio_link_open() && !g_app.reset_held
                                   ? rcpd_radio_due(&link_us)
                                   : rcpd_radio_wait::go_on;
  bool done = link == rcpd_radio_wait::due_now || link == rcpd_radio_wait::due_in;
  if (done) timeout = link_us;
  if (!done) {
    const bool all = g_app.connected_count == g_app.nli_count;
    if (!all) {
      timeout = RCPD_NLI_PROBE_US;
      HTRACE_MSG(HTRACE_APP, 3, "NOT ALL SLAVES, IO timeout: %u(us)", timeout);
    }
    const bool ready = g_app.radio.radio_state == RADIO_READY;
    if (ready && rcpd_keepalive_active()) {
      done = keepalive_timeout(&timeout);
    } else {
      done = ready ? timeout <= RCPD_RX_BLOCKED_PAUSE_US : !all;
    }
  }
  if (!done && any_connected_rx_blocked()) {
    timeout = RCPD_RX_BLOCKED_PAUSE_US;
    HTRACE_MSG(HTRACE_APP, 3, "NLI RX NO MEMORY, IO timeout: %u(us)", timeout);
  }
  // Frames held back for a full stack are retried often enough for the
  // stall rule, and with other stacks the wait bound, to see its time run
  // out.
  const uint32_t retry = g_app.connected_count > 1 ? RCPD_WAIT_RETRY_US : RCPD_RX_BLOCKED_PAUSE_US;
  if (g_app.connected_count > 0 && g_app.radio.iface.io.rx_rb->used != 0 && timeout > retry) {
    timeout = retry;
    HTRACE_MSG(HTRACE_APP, 3, "RADIO RX HELD, IO timeout: %u(us)", timeout);
  }
  lower_to(&timeout, rcpd_app_reset_due_us(), "RESET PULSE");
  if (link == rcpd_radio_wait::due_by) lower_to(&timeout, link_us, "RADIO LINK DEADLINE");
  lower_to(&timeout, rcpd_reconnect_due_us(), "RADIO LINK LOST");
  // A RESET held for another stack's notice goes at the end of its wait.
  lower_to(&timeout, rcpd_broadcast_hold_due_us(), "RESET HELD");
  lower_to(&timeout, rcpd_silence_due_us(), "RADIO SILENT");
  lower_to(&timeout, rcpd_notify_due_us(), "NOTIFY");
  lower_to(&timeout, rcpd_pcap_due_us(), nullptr);
  if (rcpd_stats_pending()) timeout = 0;
  // Trace lines waiting in their buffer go out within a second.
  lower_to(&timeout, htrace_flush_due_us(), nullptr);
  HTRACE_MSG(HTRACE_APP, 4, "<calc_ipc_timeout %d", int(timeout));
  return timeout;
}

// ---- One iteration ----

static uint32_t nli_actions(rcpd_nli_device *d) {
  uint32_t actions = d->iface.io.tx_rb->used ? OSIF_IO_READ | OSIF_IO_WRITE : OSIF_IO_READ;
  if (d->dev.rx_blocked) {
    // The pause keeps a full ring from being read in vain; once its frames
    // have left for the radio there is room again and the stack is read at
    // once, or a stack streaming to a radio that drains would wait 200 ms.
    if (rcpd_rb_free(d->iface.io.rx_rb) == 0 && !osif_time_is_unset(&d->last_io) &&
        osif_elapsed_since_us(&d->last_io) < RCPD_RX_BLOCKED_PAUSE_US) {
      actions &= ~OSIF_IO_READ;
      HTRACE_MSG(HTRACE_APP, 3, "Do not do RX for NLI: num: %d, actions: 0x%x", d->iface.nli,
                 actions);
    }
    d->dev.rx_blocked = 0;
  }
  return actions;
}

static int32_t build_wait_table(void) {
  pollfd *table = g_app.wait_table.data();
  osif_io_table_reset(table, RCPD_WAIT_TABLE_SIZE);
  int32_t n = 0;
  for (uint32_t i = 0; i < g_app.nli_count; ++i) {
    rcpd_nli_device *d = &g_app.nli[i];
    d->dev.io_index = -1;
    if (!d->connected) continue;
    const uint32_t actions = nli_actions(d);
    if (actions == 0) {
      HTRACE_MSG(HTRACE_APP, 4, "Do not do setup for NLI: num: %d, actions: 0x%x", d->iface.nli,
                 actions);
      continue;
    }
    d->dev.io_index = n;
    HTRACE_MSG(HTRACE_APP, 4, "Setup for NLI: idx: %d, NLI num: %d, actions: 0x%x", n, d->iface.nli,
               actions);
    osif_io_entry_set(table, n++, d->dev.fd, actions);
  }
  if (rcpd_radio_served()) rcpd_radio_wait_entry(table, uint32_t(n++));
  n = rcpd_outputs_wait_entries(table, n);
  for (uint32_t i = 0; i < g_app.nli_count; ++i) {
    HTRACE_ASSERT(g_app.nli[i].dev.fd >= 0);
    HTRACE_MSG(HTRACE_APP, 4, "HUP on nli %d - %d", int(i), pty_has_hangup(g_app.nli[i].dev.fd));
  }
  return n;
}

// Connects the stacks that opened their slave. A stack that opened, wrote
// and closed it since the last probe is never seen holding it, but what it
// wrote waits in the master: it is connected, read out and disconnected at
// once. Returns true when a stack came; *result is then the last one's
// result.
static bool handle_connections(int32_t *result) {
  bool any = false;
  for (uint32_t i = 0; i < g_app.nli_count; ++i) {
    rcpd_nli_device *d = &g_app.nli[i];
    if (d->connected) continue;
    const bool held = !pty_has_hangup(d->dev.fd);
    if (!held && !pty_has_input(d->dev.fd)) continue;
    if (held) {
      HTRACE_MSG(HTRACE_APP, 3, "HUP on nli # %d cleared", int(i));
    } else {
      HTRACE_MSG(HTRACE_APP, 1, "nli # %d: a stack wrote and closed between probes", int(i));
    }
    *result = rcpd_app_nli_connection_handle(d);
    rcpd_radio_stack_connected();
    if (!held && *result == 0) *result = rcpd_app_nli_hung_up(d);
    any = true;
  }
  return any;
}

static uint32_t nli_reported(rcpd_nli_device *d) {
  uint32_t actions = 0;
  if (!d->connected || d->dev.io_index < 0) return 0;
  osif_io_entry_actions(g_app.wait_table.data(), d->dev.io_index, &actions);
  return actions;
}

// Several stacks readable at once are all read before their frames move to
// the radio in turn: a stack read first would otherwise take the radio's
// room before the others' turns come.
static int32_t serve_nlis(void) {
  uint32_t readable = 0;
  for (uint32_t i = 0; i < g_app.nli_count; ++i) {
    if (nli_reported(&g_app.nli[i]) & OSIF_IO_READ) readable++;
  }
  g_app.mux_deferred = readable > 1;
  int32_t r = 0;
  for (uint32_t i = 0; i < g_app.nli_count && r == 0; ++i) {
    rcpd_nli_device *d = &g_app.nli[i];
    const uint32_t actions = nli_reported(d);
    if (actions == 0) continue;
    HTRACE_MSG(HTRACE_APP, 3, "NLI device I/O is signalled with mask: 0x%x", actions);
    r = rcpd_app_nli_device_io(d, actions);
  }
  const bool deferred = g_app.mux_deferred;
  g_app.mux_deferred = 0;
  if (r == 0 && deferred && rcpd_radio_takes_frames()) r = rcpd_app_nli_send_to_radio();
  return r;
}

// Frames that found no room when they arrived move on as soon as there is
// some: the radio or a stack may have nothing more to send that would
// bring them along.
static int32_t move_pending(void) {
  int32_t r = rcpd_radio_route_pending();
  if (r == 0) r = rcpd_app_nli_mux_stacks();
  return r == -22 ? 0 : r;
}

// True once SIGTERM has come; reports it the first time.
static bool exit_requested(void) {
  if (!ZB_OSIF_IS_EXIT()) return false;
  HTRACE_MSG(HTRACE_APP, 1, "ZB_OSIF_IS_EXIT");
  osif_exit_report();
  return true;
}

// One iteration; 0 to go on, otherwise the code the loop ends with.
static int32_t loop_iteration(void) {
  rcpd_app_reset_step();
  rcpd_reconnect_step();
  rcpd_app_radio_closing_step();
  rcpd_silence_check();
  const uint32_t timeout = calc_ipc_timeout();
  HTRACE_MSG(HTRACE_APP, 4, "main loop iteration ipc_timeout %d(us)", int(timeout));
  const int32_t n = build_wait_table();
  // A SIGTERM that came while the last iteration was busy interrupted no
  // wait: without this test the loop could sleep on with no time limit.
  if (exit_requested()) return -3;
  if (rcpd_stats_pending()) rcpd_stats_print();
  HTRACE_MSG(HTRACE_APP, 4, "Waiting for i/o n %d timeout %d(us)...", n, int(timeout));
  const int32_t r = osif_io_wait(g_app.wait_table.data(), n, timeout);
  HTRACE_MSG(HTRACE_APP, 4, "... wait done %d", r);
  if (r > 0) rcpd_console_after_wait(g_app.wait_table.data());
  htrace_flush_if_due();
  if (exit_requested()) return -3;
  rcpd_pcap_after_wait(g_app.wait_table.data());
  rcpd_notify_after_wait(g_app.wait_table.data());
  if (rcpd_stats_pending()) rcpd_stats_print();
  // A signal ended the wait: nothing became ready. The flags it may have
  // set were looked at above, also when a descriptor was ready as well.
  if (r == -(256 + EINTR)) return 0;
  int32_t c = 0;
  if (handle_connections(&c)) return c;
  if (r < 0) {
    HTRACE_WARN("osif_ipc_wait_for_io %d", r);
    osif_fail_note("waiting for I/O", nullptr, osif_fail_errno(r), nullptr);
    return -1;
  }
  rcpd_keepalive_step();
  if (r == 0 && timeout != 0 && !rcpd_radio_timed_work()) {
    HTRACE_MSG(HTRACE_APP, 3, "code: %d, continue I/O", WAIT_TIMED_OUT);
    return move_pending();
  }
  if (rcpd_radio_served()) {
    const int32_t rr = rcpd_radio_step(g_app.wait_table.data());
    if (rr != 0) return rr;
  }
  const int32_t rn = serve_nlis();
  return rn != 0 ? rn : move_pending();
}

int32_t rcpd_app_main(int argc, char **argv) {
  bool opened = false;
  int32_t code = initialization(argc, argv, &opened);
  if (!opened) return code;
  // A lost link taken to be opened again (--reconnect) does not end the loop.
  while (code == 0) code = rcpd_reconnect_after_step(loop_iteration());
  deinitialization(code);
  return code == -3 ? 0 : code;
}
