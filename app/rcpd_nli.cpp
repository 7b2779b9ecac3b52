// NLI devices: one pseudo-terminal per binding, the stack's connection to
// it, its I/O, and what the first connection and the last disconnection
// mean for the radio.
#include <cstdio>
#include <cstring>

#include "app/rcpd_broadcast.h"
#include "app/rcpd_capture.h"
#include "app/rcpd_devices.h"
#include "app/rcpd_events.h"
#include "app/rcpd_iov.h"
#include "app/rcpd_locks.h"
#include "app/rcpd_reconnect.h"
#include "app/rcpd_stall.h"
#include "app/rcpd_stats.h"
#include "framing/rcpd_hdlc.h"
#include "kiv_trace.h"
#include "link/rcpd_dump.h"
#include "link/rcpd_iface_io.h"
#include "link/rcpd_radio.h"
#include "osif/zb_osif_ipc.h"
#include "osif/zb_osif_lock.h"
#include "osif/zb_osif_serial.h"
#include "osif/zb_osif_time.h"
#include "trace/zb_trace.h"

static constexpr char HTRACE_MODULE[] = "rcpd_app";

static constexpr uint32_t PTY_BAUD_RATE = 115200;
static constexpr uint32_t SLOW_CLOCK_ABOVE_HZ = 3800000;

// Configuration frames queued at the first connection: header 0x80 (NLI 0,
// TID 0), PROP_VAL_SET, the packed property, the value.
static constexpr uint8_t CFG_HDR = 0x80;
static constexpr uint8_t CFG_CMD_SET = 3;
static constexpr uint8_t PROP_SPI_FREQ[] = {0x8E, 0x7A};          // 0x3D0E
static constexpr uint8_t PROP_SOFTRESET_MODE[] = {0x80, 0x7A};    // 0x3D00
static constexpr uint8_t PROP_SOFTRESET_THRESH[] = {0x8F, 0x7A};  // 0x3D0F

static void empty_ring(rcpd_rb *rb) {
  rcpd_rb_init(rb);
}

void rcpd_app_nli_device_reinit(rcpd_nli_device *d, uint8_t nli) {
  HTRACE_MSG(HTRACE_APP, 1, ">rcpd_app_nli_device_reinit");
  d->dev.rx_blocked = 0;
  rcpd_stall_reset(&d->dev);
  d->connected = 0;
  d->last_io = timespec{};
  d->wrong_nli_told = 0;
  d->bad_fcs_told = 0;
  rcpd_iface_init(&d->iface, &d->dev, nli);
  HTRACE_MSG(HTRACE_APP, 1, "<rcpd_app_nli_device_reinit");
}

int32_t rcpd_app_nli_device_init(rcpd_nli_device *d, const rcpd_binding *binding) {
  HTRACE_MSG(HTRACE_APP, 1, ">rcpd_app_nli_device_init path: %s, nli: %d", binding->pty_path,
             binding->nli);
  if (kiv_out) kiv_printf(3, "dev init %s nli: %d", binding->pty_path, binding->nli);
  rcpd_app_nli_device_reinit(d, binding->nli);
  memset(d->dev.path, 0, sizeof(d->dev.path));
  strncpy(d->dev.path, binding->pty_path, sizeof(d->dev.path) - 1);
  // Nothing is removed here: only a link left at the path by an earlier run
  // is replaced (create_slave_pty_symlink), and only under the path's lock,
  // so neither somebody's file nor a running multiplexer's link is lost.
  d->lock_fd = rcpd_app_binding_lock_take(d->dev.path);
  d->dev.fd = d->lock_fd < 0 ? -1 : open_master_pty(d->dev.path, PTY_BAUD_RATE);
  HTRACE_MSG(HTRACE_APP, 1, "osif_create_master_pty ret %d", d->dev.fd);
  if (d->dev.fd < 0) {
    d->dev.fd = -1;
    HTRACE_ERR("Failed to open nli device tty: %s", d->dev.path);
    HTRACE_MSG(HTRACE_APP, 1, "<rcpd_app_nli_device_init %d", -1);
    return -1;
  }
  reopen_slave_pty(d->dev.fd);
  HTRACE_MSG(HTRACE_APP, 1, "<rcpd_app_nli_device_init %d", 0);
  return 0;
}

void rcpd_app_nli_device_deinit(rcpd_nli_device *d) {
  HTRACE_MSG(HTRACE_APP, 1, ">rcpd_app_nli_device_deinit");
  HTRACE_ASSERT(!d->connected);
  if (d->dev.fd != -1) {
    // While the path's lock is still held: the kernel soon gives the pty
    // to another program, and a stack must not find it through the path.
    osif_pty_link_remove(d->dev.fd, d->dev.path);
    osif_close(d->dev.fd);
    d->dev.fd = -1;
  }
  osif_lock_release(d->lock_fd);
  d->lock_fd = -1;
  HTRACE_MSG(HTRACE_APP, 1, "<rcpd_app_nli_device_deinit");
}

// A stack's frame that the multiplexer dropped: counted on the stack's own
// NLI; a frame for another NLI is traced once per connection.
static void stack_frame_dropped(rcpd_iface *from, uint8_t why, int32_t nli) {
  auto *d = reinterpret_cast<rcpd_nli_device *>(from);
  const uint8_t own = d->iface.nli;
  if (why == RCPD_FRAME_TOO_BIG) {
    rcpd_stats_drop(own, RCPD_DROP_TOO_BIG, 1);
    return;
  }
  if (why == RCPD_FRAME_BAD_FCS) {
    rcpd_stats_drop(own, RCPD_DROP_BAD_FRAME, 1);
    if (d->bad_fcs_told) return;
    d->bad_fcs_told = 1;
    HTRACE_WARN(
        "NLI %d stack on %s sent a frame with a bad check sequence, dropped (and its later ones)",
        int(own), d->dev.path);
    return;
  }
  rcpd_stats_drop(own, RCPD_DROP_WRONG_NLI, 1);
  if (d->wrong_nli_told) return;
  d->wrong_nli_told = 1;
  HTRACE_WARN("NLI %d stack on %s sent a frame for NLI %d, dropped (and its later ones)", int(own),
              d->dev.path, int(nli));
}

// A stack's frame on its way to the radio is shown to the NLI 3 routing,
// which remembers the stack's RESETs.
static void stack_frame_moved(rcpd_iface *from, const rcpd_rb *src, uint32_t size) {
  rcpd_broadcast_stack_sent(reinterpret_cast<const rcpd_nli_device *>(from), src, size);
}

// A RESET waits while another stack's RESETs wait for their notices.
static bool stack_frame_held(rcpd_iface *from, const rcpd_rb *src, uint32_t size) {
  return rcpd_broadcast_reset_held(reinterpret_cast<const rcpd_nli_device *>(from), src, size);
}

// A torn frame (the rest of a stack that went in the middle of one, glued
// to the next stack's first flag) never reaches the radio.
static const rcpd_mux_hooks k_mux_hooks = {.dropped = stack_frame_dropped,
                                           .write_through = rcpd_app_radio_write_through,
                                           .moved = stack_frame_moved,
                                           .held = stack_frame_held,
                                           .check_fcs = true};

// One frame of d towards the radio.
static int32_t mux_frame_to_radio(rcpd_nli_device *d, rcpd_iface *radio) {
  return rcpd_hdlc_stream_mux_frame(&d->iface, radio, &k_mux_hooks);
}

int32_t rcpd_app_nli_mux_stacks(void) {
  const uint32_t count = g_app.nli_count;
  if (!rcpd_radio_takes_frames() || count == 0) return 0;
  rcpd_iface *radio = &g_app.radio.iface.io;
  uint32_t i = g_app.mux_turn % count;
  // Ends once every stack in a row had no complete frame.
  for (uint32_t idle = 0; idle < count; i = (i + 1) % count) {
    rcpd_nli_device *d = &g_app.nli[i];
    const int32_t m = d->connected && d->iface.rx.used != 0 ? mux_frame_to_radio(d, radio) : 0;
    if (m < 0) {
      g_app.mux_turn = i;
      return m;
    }
    idle = m == 1 ? 0 : idle + 1;
  }
  g_app.mux_turn = i;
  return 0;
}

static int32_t mux_to_radio(void) {
  const int32_t m = rcpd_app_nli_mux_stacks();
  if (m == -22) {
    HTRACE_WARN("rcpd_hdlc_stream_mux return no memory");
    return 0;
  }
  return m;
}

// On a streaming link the radio's queued frames leave at once instead of
// after another wait; the SPI link sends them in its exchanges.
int32_t rcpd_app_nli_send_to_radio(void) {
  const int32_t m = mux_to_radio();
  return m != 0 ? m : rcpd_app_radio_write_queued();
}

// Whether the radio write waits for the stack's next pass: a read that
// filled its room leaves more in the terminal, and a UART write then takes
// these frames together with those of the next read (write-through, once
// the radio's ring is full) instead of in a call of its own.
static bool radio_write_waits(const rcpd_nli_device *d) {
  return rcpd_radio_streams() && d->iface.io.rx_filled;
}

// Moves the stacks' complete frames towards the radio, or drops this
// stack's while the radio link is closed. While several stacks are read in
// one wakeup their frames wait until all have been read, so that each
// stack's turn finds its frames in its ring.
static int32_t forward_to_radio(rcpd_nli_device *d) {
  if (rcpd_radio_takes_frames()) {
    if (g_app.mux_deferred) return 0;
    return radio_write_waits(d) ? mux_to_radio() : rcpd_app_nli_send_to_radio();
  }
  const uint8_t state = g_app.radio.radio_state;
  if (kiv_out && rcpd_reconnect_say_drop()) {
    kiv_printf(0, "%s() Drop frame (radio state %d)", "rcpd_app_nli_device_io", state);
  }
  HTRACE_WARN("Recv Data from NLI#%d, but radio state is: %d, silently drop the data", d->iface.nli,
              state);
  rcpd_stats_drop_ring(d->iface.nli, RCPD_DROP_RADIO_CLOSED, &d->iface.rx);
  empty_ring(&d->iface.rx);
  return 0;
}

// The descriptor callbacks, counting what passes for the NLI's statistics.
static uint8_t nli_of(const rcpd_iface *iface) {
  return reinterpret_cast<const rcpd_nli_iface *>(iface)->nli;
}

static int32_t nli_readv_cb(rcpd_iface *iface, const iovec *pieces, int count) {
  const int32_t n = rcpd_ipc_readv_cb(iface, pieces, count);
  if (n > 0) rcpd_stats_hdlc_in_pieces(nli_of(iface), pieces, count, uint32_t(n));
  return n;
}

static int32_t nli_writev_cb(rcpd_iface *iface, const iovec *pieces, int count) {
  const int32_t n = rcpd_ipc_writev_cb(iface, pieces, count);
  if (n > 0) rcpd_stats_hdlc_out_pieces(nli_of(iface), pieces, count, uint32_t(n));
  return n;
}

int32_t rcpd_app_nli_write_through(rcpd_iface *to, const rcpd_rb *src, uint32_t size) {
  return rcpd_buf_txv_frame(to, src, size, nli_writev_cb) == 1 ? 1 : 0;
}

int32_t rcpd_app_nli_write_queued(void) {
  for (uint32_t i = 0; i < g_app.nli_count; ++i) {
    rcpd_nli_device *d = &g_app.nli[i];
    if (!d->connected || d->iface.io.tx_rb->used == 0) continue;
    const int32_t r = rcpd_app_nli_device_io(d, OSIF_IO_WRITE);
    if (r != 0) return r;
  }
  return 0;
}

// A stack has gone. Its whole frames still waiting go on to the radio,
// also while several stacks are read together; the rest of a frame it
// left unfinished goes with it when its rings are emptied. 0, or the code
// of a failed radio write.
static int32_t stack_left(rcpd_nli_device *d) {
  const bool waiting = d->iface.io.rx_rb->used != 0 && rcpd_radio_takes_frames();
  const int32_t r = waiting ? rcpd_app_nli_send_to_radio() : 0;
  rcpd_app_nli_disconnection_handle(d);
  rcpd_app_nli_device_reinit(d, d->iface.nli);
  return r;
}

// One pass of the stack's I/O: its terminal, then its frames to the radio.
static int32_t nli_io_pass(rcpd_nli_device *d, uint32_t actions) {
  const int32_t r = rcpd_iface_iov(&d->iface.io, actions, nli_readv_cb, nli_writev_cb);
  if (r == -5) return stack_left(d);
  return r == 0 && (actions & OSIF_IO_READ) ? forward_to_radio(d) : r;
}

int32_t rcpd_app_nli_hung_up(rcpd_nli_device *d) {
  int32_t r = 0;
  for (uint32_t pass = 0; r == 0 && d->connected && pass < RCPD_IO_PASSES; ++pass) {
    r = nli_io_pass(d, OSIF_IO_READ);
    // Frames held back for the other stacks read in this wakeup would
    // fill the ring before the terminal is read out.
    if (r == 0 && d->connected && g_app.mux_deferred && rcpd_radio_takes_frames()) {
      r = rcpd_app_nli_send_to_radio();
    }
  }
  return r == 0 && d->connected ? stack_left(d) : r;
}

// A read that took all the room it was offered may have left more in the
// terminal: it is read at once, without another wait. On SPI only once
// what the last pass brought has left for the radio; a streaming link
// writes a full ring through (radio_write_waits).
static bool read_again(const rcpd_nli_device *d) {
  return d->connected && d->iface.io.rx_filled && rcpd_rb_free(d->iface.io.rx_rb) != 0 &&
         (rcpd_radio_streams() || g_app.radio.iface.io.tx_rb->used == 0);
}

int32_t rcpd_app_nli_device_io(rcpd_nli_device *d, uint32_t actions) {
  HTRACE_MSG(HTRACE_APP, 3, ">rcpd_app_nli_device_io nli: %d", d->iface.nli);
  if (actions & OSIF_IO_HUP) {
    const int32_t r = rcpd_app_nli_hung_up(d);
    HTRACE_MSG(HTRACE_APP, 3, "<rcpd_app_nli_device_io %d", r);
    return r;
  }
  osif_now(&d->last_io);
  int32_t r = nli_io_pass(d, actions);
  const bool reading = (actions & OSIF_IO_READ) != 0;
  for (uint32_t pass = 1; r == 0 && reading && pass < RCPD_IO_PASSES && read_again(d); ++pass) {
    r = nli_io_pass(d, OSIF_IO_READ);
  }
  // Frames the last pass held back for a next one leave now; a pass that
  // read short has written them itself.
  if (r == 0 && reading && d->connected && !g_app.mux_deferred && radio_write_waits(d) &&
      rcpd_radio_takes_frames()) {
    r = rcpd_app_radio_write_queued();
  }
  HTRACE_MSG(HTRACE_APP, 3, "<rcpd_app_nli_device_io %d", r);
  return r;
}

rcpd_iface *rcpd_nli_device_get(uint8_t nli) {
  HTRACE_MSG(HTRACE_APP, 3, ">rcpd_nli_device_get %hd", short(nli));
  rcpd_iface *result = nullptr;
  for (uint32_t i = 0; i < g_app.nli_count; ++i) {
    rcpd_nli_device *d = &g_app.nli[i];
    if (d->iface.nli != nli) continue;
    if (d->connected) {
      result = &d->iface.io;
    } else {
      HTRACE_MSG(HTRACE_ALL, 3, "Get data for NLI#%hd, but it isn't connected, drop", short(nli));
    }
    break;
  }
  if (result == nullptr) rcpd_stats_drop(nli, RCPD_DROP_NO_STACK, 1);
  HTRACE_MSG(HTRACE_APP, 3, "<rcpd_nli_device_get %p", static_cast<void *>(result));
  return result;
}

static bool queue_config_frame(const uint8_t *frame, uint32_t len, const char *name) {
  if (spnl_hdlc_tx(g_app.radio.iface.io.tx_rb, frame, len) == 0) return true;
  if (kiv_out) kiv_printf(0, "Failed to place %s into Combined Device TX Ring Buffer", name);
  return false;
}

// The radio's configuration, in this order: SPI clock (only above
// 3.8 MHz), soft-reset mode, soft-reset threshold.
void rcpd_app_queue_radio_config(void) {
  const rcpd_config &cfg = g_rcpd_config;
  if (cfg.spi_speed_hz > SLOW_CLOCK_ABOVE_HZ) {
    rcpd_radio_clock_change_queued();
    const uint32_t hz = cfg.spi_speed_hz;
    const uint8_t freq[] = {CFG_HDR,     CFG_CMD_SET,      PROP_SPI_FREQ[0],  PROP_SPI_FREQ[1],
                            uint8_t(hz), uint8_t(hz >> 8), uint8_t(hz >> 16), uint8_t(hz >> 24)};
    queue_config_frame(freq, sizeof(freq), "SET SPI FREQ");
  }
  const uint8_t mode[] = {CFG_HDR, CFG_CMD_SET, PROP_SOFTRESET_MODE[0], PROP_SOFTRESET_MODE[1],
                          cfg.softreset_mode};
  queue_config_frame(mode, sizeof(mode), "softresetmode");
  const uint16_t t = cfg.softreset_threshold;
  const uint8_t thresh[] = {
      CFG_HDR, CFG_CMD_SET, PROP_SOFTRESET_THRESH[0], PROP_SOFTRESET_THRESH[1], 0x02,
      0x00,    uint8_t(t),  uint8_t(t >> 8)};
  queue_config_frame(thresh, sizeof(thresh), "softreset threshold");
}

// The start opened the radio once; a first stack that cannot open it
// again finds it gone (its node or link removed, its bridge no longer
// taking connections) and ends the run as a lost link does; anything else
// keeps its own code. With --reconnect a device that does not open is a
// link lost (0), whatever the reason: it may be going at that moment.
int32_t rcpd_app_radio_not_opened(int32_t r) {
  if (rcpd_reconnect_open_failed()) return 0;
  const int err = rcpd_radio_open_gone_errno(g_rcpd_config.input_device);
  if (err == 0) return r;
  HTRACE_ERR("radio device %s has gone, errno: %d", g_rcpd_config.input_device, err);
  return RCPD_RADIO_GONE;
}

// A network radio's connect goes on in the background, so that the stacks
// are served meanwhile. A stop signal during an opening ends it as a stop.
static int32_t radio_open_for_stacks(void) {
  const int32_t r =
      rcpd_app_combined_device_init(g_rcpd_config.input_device, rcpd_radio_opening::background);
  if (r != -1) return r;
  if (ZB_OSIF_IS_EXIT()) {
    osif_exit_report();
    return -3;
  }
  return rcpd_app_radio_not_opened(r);
}

int32_t rcpd_app_nli_connection_handle(rcpd_nli_device *d) {
  HTRACE_MSG(HTRACE_APP, 1, ">rcpd_app_nli_connection_handle");
  HTRACE_ASSERT(!d->connected);
  d->last_io = timespec{};
  d->dev.rx_blocked = 0;
  d->connected = 1;
  HTRACE_MSG(HTRACE_APP, 1, "NLI %d (%s) is connected", d->iface.nli, d->dev.path);
  g_app.connected_count++;
  if (kiv_out) kiv_printf(2, "dev connect %s nli: %d", d->dev.path, d->iface.nli);
  int32_t r = 0;
  if (g_app.connected_count == 1) rcpd_app_radio_closing_step();
  if (g_app.connected_count == 1 && g_app.radio_closing) {
    // The link was still delivering what the last stacks wrote: it stays
    // open and configured.
    g_app.radio_closing = 0;
    HTRACE_MSG(HTRACE_APP, 1, "radio link kept open for NLI %d", d->iface.nli);
  } else if (g_app.connected_count == 1 && rcpd_radio_link_lost()) {
    HTRACE_MSG(HTRACE_APP, 1, "radio link lost: NLI %d waits for it", d->iface.nli);
  } else if (g_app.connected_count == 1) {
    r = radio_open_for_stacks();
    // A link found lost is configured once it is back; one that opens in
    // the background takes its configuration now and is told open once it
    // is.
    if (r == 0 && !rcpd_radio_link_lost()) {
      rcpd_app_queue_radio_config();
      if (!rcpd_radio_open_pending()) {
        rcpd_event_radio_open(g_rcpd_config.input_device, rcpd_radio_name(),
                              rcpd_radio_ready_at_open());
      }
    }
  }
  rcpd_keepalive_clear_time();
  HTRACE_MSG(HTRACE_APP, 1, "<rcpd_app_nli_connection_handle %d", r);
  return r;
}

// ---- The radio link after the last stack ----

// Frames the stacks wrote that the radio has not taken yet.
static bool radio_frames_queued(void) {
  return rcpd_radio_link_open() && rcpd_radio_takes_frames() && rcpd_radio_queued();
}

// Closes the link for want of stacks; with a reset line and mode 1 or 3
// the radio is reset.
static void close_radio_link(void) {
  g_app.radio_closing = 0;
  // Nothing is open, and a radio that is not there gets no reset.
  if (rcpd_radio_link_lost()) return;
  rcpd_app_combined_device_deinit();
  HTRACE_MSG(HTRACE_APP, 1, "All NLIs are disconnected");
  const rcpd_config &cfg = g_rcpd_config;
  if (kiv_out) {
    kiv_printf(3, "rcpd_app_reset_radio (Mode %d Mount %d)", cfg.softreset_mode,
               g_app.reset_line_ok);
  }
  if (g_app.reset_line_ok && (cfg.softreset_mode & ~0x2u) == 1) rcpd_app_reset_radio();
}

// What the last stacks wrote before they left still reaches the radio:
// on SPI it waits for its exchanges, on a UART for room. The link closes
// once it has gone, or after RCPD_RADIO_DRAIN_US.
static void last_stack_left(void) {
  if (!radio_frames_queued()) {
    close_radio_link();
    return;
  }
  g_app.radio_closing = 1;
  osif_now(&g_app.radio_closing_since);
  HTRACE_MSG(HTRACE_APP, 1, "radio link closes once the frames queued for it have left");
}

void rcpd_app_radio_closing_end(void) {
  if (g_app.radio_closing) close_radio_link();
}

void rcpd_app_radio_closing_step(void) {
  if (!g_app.radio_closing) return;
  if (radio_frames_queued()) {
    if (osif_elapsed_since_us(&g_app.radio_closing_since) < RCPD_RADIO_DRAIN_US) return;
    HTRACE_WARN("radio took not all frames of the stacks that left in %u ms, dropped",
                RCPD_RADIO_DRAIN_US / 1000);
  }
  close_radio_link();
}

void rcpd_app_nli_disconnection_handle(rcpd_nli_device *d) {
  HTRACE_MSG(HTRACE_APP, 1, ">rcpd_app_nli_disconnection_handle");
  if (!d->connected) {
    HTRACE_MSG(HTRACE_APP, 1, "<rcpd_app_nli_disconnection_handle");
    return;
  }
  d->connected = 0;
  rcpd_iface_reset(&d->iface.io);
  rcpd_broadcast_stack_left(d);
  HTRACE_MSG(HTRACE_APP, 1, "NLI %d (%s) is disconnected", d->iface.nli, d->dev.path);
  if (HTRACE_ASSERT(g_app.connected_count > 0)) g_app.connected_count--;
  if (kiv_out) {
    kiv_printf(2, "dev disconnect %s nli: %d (remaining %d)", d->dev.path, d->iface.nli,
               int(g_app.connected_count));
  }
  dump_stored_frames();
  if (g_app.connected_count == 0) last_stack_left();
  rcpd_keepalive_clear_time();
  HTRACE_MSG(HTRACE_APP, 1, "<rcpd_app_nli_disconnection_handle");
}
