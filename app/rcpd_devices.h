// The application's device records and its state: one NLI device per
// binding (a stack's pseudo-terminal) and the combined device (the radio).
//
// Both records are an interface followed by a device part whose leading
// fields are rcpd_dev_head: the interface's owner points at that part, so
// the descriptor callbacks and the interface I/O step serve both.
#pragma once

#include <poll.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <ctime>

#include "app/rcpd_app.h"
#include "app/rcpd_dev.h"
#include "framing/rcpd.h"
#include "link/rcpd_radio.h"
#include "osif/zb_gpio_dev.h"
#include "osif/zb_unix.h"

// Four NLIs and the radio, then the outputs that wait for their readers:
// the capture, the notification socket and the console.
inline constexpr uint32_t RCPD_WAIT_TABLE_SIZE = 8;
inline constexpr uint32_t RCPD_KEEPALIVE_PERIOD_US = 1000000;
inline constexpr uint32_t RCPD_NLI_PROBE_US = 100000;
inline constexpr uint32_t RCPD_RX_BLOCKED_PAUSE_US = 200000;
// Longest the radio link stays open after the last stack left, for the
// frames it wrote before leaving.
inline constexpr uint32_t RCPD_RADIO_DRAIN_US = 1000000;

struct rcpd_nli_device {
  rcpd_nli_iface iface;    // owner == &dev
  rcpd_dev_head dev;       // fd: pty master, -1 before creation and after close
  uint8_t connected;       // a stack holds the slave open
  timespec last_io;        // start of the last I/O step; zero when unset
  uint8_t wrong_nli_told;  // a frame for another NLI was traced since the stack connected
  uint8_t bad_fcs_told;    // a frame with a bad check sequence was traced since then
  int32_t lock_fd;         // lock of the binding path, held from init to deinit; -1 when none
};

static_assert(offsetof(rcpd_nli_device, iface) == 0);

// Keep-alive supervision of a ready radio.
struct rcpd_keepalive {
  timespec sent;          // when the last request was queued; zero when none
  uint32_t missed;        // periods that ended without an answer
  uint8_t answered;       // an answer came since the last request
  uint8_t awaited;        // requests of the current period still without an answer
  uint8_t supported;      // the radio has answered at least once since the link opened
  uint8_t inactive_told;  // "inactive" was traced for this link
};

struct rcpd_app_state {
  std::array<rcpd_nli_device, RCPD_MAX_BINDINGS> nli;
  uint32_t nli_count;        // == binding_count
  uint32_t connected_count;  // the radio link is open exactly while > 0
  rcpd_combined_device radio;
  zb_gpio_line reset_line;
  uint8_t reset_line_ok;  // the reset line was opened at start
  // The reset line is held low (a pulse is under way) since reset_held_since;
  // the radio takes no I/O meanwhile.
  uint8_t reset_held;
  timespec reset_held_since;
  uint32_t reset_count;   // resets asked for since the line was last released
  int32_t radio_lock_fd;  // lock of the radio device for the whole run; -1 when none
  rcpd_keepalive keepalive;
  std::array<pollfd, RCPD_WAIT_TABLE_SIZE> wait_table;
  uint32_t mux_turn;     // index of the stack whose frame goes to the radio next
  uint8_t mux_deferred;  // several stacks are being read: their frames move after all
  // No stack is connected, but the link stays open until the frames the
  // last ones wrote have left (or RCPD_RADIO_DRAIN_US have passed).
  uint8_t radio_closing;
  timespec radio_closing_since;
  osif_daemon_pipe handshake;  // start-up report to the starting process (-D)
};

extern rcpd_app_state g_app;

// The radio link is open. While a stack is connected it is, except after a
// power-down report closed it: the radio then takes no wait-table entry and
// no I/O step until the last stack has left and a new one connects.
inline bool rcpd_radio_link_open(void) {
  return g_app.radio.dev.fd != -1;
}

// The radio takes part in the loop: its link is open for stacks, for
// what the last ones wrote, or to complete its opening, and it is not
// held in reset.
inline bool rcpd_radio_served(void) {
  return (g_app.connected_count > 0 || g_app.radio_closing || rcpd_radio_open_pending()) &&
         rcpd_radio_link_open() && !g_app.reset_held;
}

// The radio went away and its link is opened again once a second
// (--reconnect, app/rcpd_reconnect.h); the link is closed meanwhile.
inline bool rcpd_radio_link_lost(void) {
  return g_app.radio.radio_state == RADIO_LOST;
}

// Frames from the stacks go to the radio (states 1 and 2) or are dropped.
inline bool rcpd_radio_takes_frames(void) {
  return g_app.radio.radio_state == RADIO_SPI_WAIT || g_app.radio.radio_state == RADIO_READY;
}

// Zeroes the state with every descriptor at -1.
void rcpd_app_state_reset(void);

// ---- NLI devices ----
int32_t rcpd_app_nli_device_init(rcpd_nli_device *d, const rcpd_binding *binding);
void rcpd_app_nli_device_reinit(rcpd_nli_device *d, uint8_t nli);
int32_t rcpd_app_nli_device_io(rcpd_nli_device *d, uint32_t actions);
void rcpd_app_nli_device_deinit(rcpd_nli_device *d);
int32_t rcpd_app_nli_connection_handle(rcpd_nli_device *d);
void rcpd_app_nli_disconnection_handle(rcpd_nli_device *d);
// The stack closed its terminal: what it wrote before is read out and its
// whole frames go on to the radio, then it is disconnected. Also for a
// stack that opened, wrote and closed its terminal between two probes,
// once connected. 0, or the code of a failed radio write.
int32_t rcpd_app_nli_hung_up(rcpd_nli_device *d);
// Closes the link that stayed open for the last stacks' frames once they
// have left or RCPD_RADIO_DRAIN_US have passed; now when stopping.
void rcpd_app_radio_closing_step(void);
void rcpd_app_radio_closing_end(void);
// Demultiplexer hook: the connected stack of that NLI, or null.
rcpd_iface *rcpd_nli_device_get(uint8_t nli);
// A binding names nli, whether its stack is connected or not.
inline bool rcpd_nli_bound(uint8_t nli) {
  for (uint32_t i = 0; i < g_app.nli_count; ++i) {
    if (g_app.nli[i].iface.nli == nli) return true;
  }
  return false;
}
// Queues the radio's configuration frames (SPI clock above 3.8 MHz, soft-reset
// mode and threshold) into its transmit ring: when the link opens for the
// first stack, and after a reset that the stacks did not ask for.
void rcpd_app_queue_radio_config(void);
// Moves the connected stacks' complete frames into the radio's transmit
// ring, one frame per stack in turn, the turn going on where the ring last
// had no room. Returns 0, -22 when the ring filled up, or the
// multiplexer's error.
int32_t rcpd_app_nli_mux_stacks(void);
// Moves the stacks' frames into the radio's transmit ring in turn and, on a
// UART, writes them at once. 0, or the code of a failed radio write.
int32_t rcpd_app_nli_send_to_radio(void);
// Write-through hook of the demultiplexer: writes the stack's transmit ring
// and the radio frame that found it full in one call. 1 when the frame went
// with it, else 0 (a failure is met again by the stack's next write).
int32_t rcpd_app_nli_write_through(rcpd_iface *to, const rcpd_rb *src, uint32_t size);

// The first stack's opening of the radio link failed with r, at once or
// in the background: 0 when the link is taken as lost (--reconnect), else
// the code that ends the run (251 for a radio gone, else r).
int32_t rcpd_app_radio_not_opened(int32_t r);

// ---- Combined device ----
// Opens the radio link at path (rcpd_radio_open with how) and sets the
// radio's state for it. 0, or rcpd_radio_open's failure.
int32_t rcpd_app_combined_device_init(const char *path, rcpd_radio_opening how);
void rcpd_app_combined_device_deinit(void);
// Demultiplexer hook: inspects a radio frame; 0 routes it, -3 drops it.
int32_t rcpd_hdlc_stream_demux_intercept(rcpd_iface *iface, uint32_t size);
void rcpd_app_combined_device_event(uint16_t event);
// Radio hook: a link that was not ready at its opening served the radio's
// first request (SPI).
void rcpd_app_combined_device_ready(void);
// Radio hook: a link whose opening went on in the background (TCP) has
// opened, or did not. 0, or the code that ends the main loop.
int32_t rcpd_app_combined_device_opening_ended(bool opened);
// Acts on a power-down report once the demultiplexer has routed it.
void rcpd_app_combined_device_after_demux(void);
// Starts a reset pulse: the line goes low now and high again once
// softreset_threshold / 2 ms have passed (rcpd_app_reset_step). Nothing
// more while one is under way. Returns the result of driving it low.
int32_t rcpd_app_reset_radio(void);
int32_t rcpd_app_hold_radio(void);
int32_t rcpd_app_release_radio(void);
// Microseconds until the pulse under way ends (0: now), OSIF_IO_NO_TIMEOUT
// when there is none.
uint32_t rcpd_app_reset_due_us(void);
// Ends the pulse under way once its time has come.
void rcpd_app_reset_step(void);
// Ends the pulse under way after the rest of its time (the stop).
void rcpd_app_reset_finish(void);

// ---- Keep-alive ----
// The link opened: nothing sent, nothing missed, the radio not yet heard.
void rcpd_keepalive_link_opened(void);
// Forgets when the last request was queued, so the next one is due now
// (a stack connected or left).
void rcpd_keepalive_clear_time(void);
// Queues a request when a period has ended and counts a miss; may reset
// the radio after missed_keepalive_max misses.
void rcpd_keepalive_step(void);
// The radio answered a keep-alive.
void rcpd_keepalive_answered(void);
// The radio showed in another way that it is alive (a reset notice): the
// current period ends without a miss.
void rcpd_keepalive_radio_alive(void);
// A request of the current period has had no answer yet.
bool rcpd_keepalive_awaited(void);
// Supervision runs: -k is not 0 and the radio is ready.
bool rcpd_keepalive_active(void);

// ---- The radio link's hooks ----
// Hands the radio's record and the application's hooks to the link.
void rcpd_app_radio_attach(void);
// Write-through hook of the multiplexer: the link's (link/rcpd_radio.h);
// 0 while the radio is held in reset.
int32_t rcpd_app_radio_write_through(rcpd_iface *to, const rcpd_rb *src, uint32_t size);
// Writes the radio's queued bytes at once on a streaming link, unless the
// radio is held in reset. 0, or the code of a failed radio write.
int32_t rcpd_app_radio_write_queued(void);
// Writes what the stacks' transmit rings hold without waiting for the next
// wait to report them writable (pty masters are non-blocking).
int32_t rcpd_app_nli_write_queued(void);

// ---- Main loop ----
int32_t rcpd_app_main(int argc, char **argv);
uint32_t calc_ipc_timeout(void);
void log_cmdline(int argc, char **argv);
