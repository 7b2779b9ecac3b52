// A lost radio link, and its openings until the radio is back.
#include "app/rcpd_reconnect.h"

#include "app/rcpd_broadcast.h"
#include "app/rcpd_devices.h"
#include "app/rcpd_events.h"
#include "app/rcpd_locks.h"
#include "app/rcpd_stats.h"
#include "link/rcpd_radio.h"
#include "osif/zb_osif_fail.h"
#include "osif/zb_osif_time.h"
#include "trace/zb_trace.h"

static constexpr char HTRACE_MODULE[] = "rcpd_app";

// What a lost link's step returns when its device has gone, on every link:
// RCPD_RADIO_GONE, or the ring layer's code for a device gone (the link
// may tell the lost hook a reason of its own, a connection reset say).
static constexpr int32_t RCPD_DEVICE_GONE = -5;

struct rcpd_reconnect_state {
  int32_t noted;         // a loss the lost hook reported, not yet taken; 0 when none
  timespec since;        // when the link was lost
  timespec tried;        // the last try, or the loss
  uint8_t refusal_told;  // a try refused in this loss was said
  uint8_t drop_told;     // a stack's frame dropped in this loss was said
};

static rcpd_reconnect_state s_lost;

bool rcpd_reconnect_note(int32_t code) {
  if (!g_rcpd_config.reconnect || !rcpd_radio_failure_is_loss(code)) return false;
  HTRACE_MSG(HTRACE_APP, 1, "radio link lost with %d, taken after the step", code);
  s_lost.noted = code;
  return true;
}

// Frames on their way between the stacks and the radio when the link went:
// nothing of them can reach the radio that comes back.
static void drop_in_flight(void) {
  const rcpd_iface *io = &g_app.radio.iface.io;
  rcpd_stats_drop_ring(RCPD_STATS_RADIO, RCPD_DROP_RADIO_CLOSED, io->tx_rb);
  rcpd_stats_drop_ring(RCPD_STATS_RADIO, RCPD_DROP_RADIO_CLOSED, io->rx_rb);
  if (rcpd_radio_frame_pending()) rcpd_stats_drop(RCPD_STATS_RADIO, RCPD_DROP_RADIO_CLOSED, 1);
  for (uint32_t i = 0; i < g_app.nli_count; ++i) {
    rcpd_nli_device *d = &g_app.nli[i];
    if (!d->connected || d->iface.rx.used == 0) continue;
    rcpd_stats_drop_ring(d->iface.nli, RCPD_DROP_RADIO_CLOSED, &d->iface.rx);
    rcpd_rb_init(&d->iface.rx);
  }
}

// The descriptor and the lock go together: no other daemon may find this
// one holding the lock of numbers the kernel has given to a new device.
static void take_loss(void) {
  drop_in_flight();
  rcpd_app_combined_device_deinit();
  rcpd_app_radio_lock_release();
  g_app.radio_closing = 0;
  g_app.radio.radio_state = RADIO_LOST;
  // The radio restarts as a whole: its notice is for every stack.
  rcpd_broadcast_forget();
  osif_now(&s_lost.since);
  s_lost.tried = s_lost.since;
  s_lost.refusal_told = 0;
  s_lost.drop_told = 0;
}

int32_t rcpd_reconnect_after_step(int32_t r) {
  const int32_t code = s_lost.noted;
  if (code == 0) return r;
  s_lost.noted = 0;
  rcpd_event_radio_lost_retried(g_app.radio.dev.path, code);
  take_loss();
  return r == 0 || r == code || r == RCPD_RADIO_GONE || r == RCPD_DEVICE_GONE ? 0 : r;
}

bool rcpd_reconnect_open_failed(void) {
  if (!g_rcpd_config.reconnect) return false;
  rcpd_event_radio_not_opened("radio link lost", g_rcpd_config.input_device);
  take_loss();
  return true;
}

uint32_t rcpd_reconnect_due_us(void) {
  // A try whose opening goes on is not tried again meanwhile.
  if (!rcpd_radio_link_lost() || rcpd_radio_open_pending()) return 0xFFFFFFFF;
  const uint64_t elapsed = osif_elapsed_since_us(&s_lost.tried);
  return elapsed >= RCPD_RECONNECT_US ? 0 : uint32_t(RCPD_RECONNECT_US - elapsed);
}

bool rcpd_reconnect_say_drop(void) {
  if (!rcpd_radio_link_lost()) return true;
  if (s_lost.drop_told) return false;
  s_lost.drop_told = 1;
  return true;
}

// The lock of the device at the path now, then the link itself. An opening
// that fails leaves nothing open or locked; its reason is traced only, as
// a radio that is not back yet is the usual case.
static bool open_again(const char *path) {
  if (rcpd_app_radio_lock_take(path) != 0) {
    if (!s_lost.refusal_told) rcpd_event_radio_not_opened("radio link not back", path);
    s_lost.refusal_told = 1;
    osif_fail_clear();
    return false;
  }
  if (rcpd_app_combined_device_init(path, rcpd_radio_opening::background) != 0) {
    rcpd_radio_close();
    rcpd_app_radio_lock_release();
    osif_fail_clear();
    return false;
  }
  return true;
}

// The stacks stay connected: the radio that came back is configured as
// for the first of them.
static void link_back(const char *path) {
  const uint64_t seconds = osif_elapsed_since_us(&s_lost.since) / 1000000;
  rcpd_event_radio_back(path, rcpd_radio_name(), rcpd_radio_ready_at_open(), seconds);
  if (g_app.connected_count == 0) {
    rcpd_app_combined_device_deinit();
    return;
  }
  rcpd_app_queue_radio_config();
  // A radio that asserted its interrupt line before the line was requested
  // sends no new edge.
  rcpd_radio_stack_connected();
  rcpd_keepalive_clear_time();
}

void rcpd_reconnect_step(void) {
  if (rcpd_reconnect_due_us() != 0) return;
  const char *path = g_rcpd_config.input_device;
  osif_now(&s_lost.tried);
  HTRACE_MSG(HTRACE_APP, 1, "radio link lost: trying %s again", path);
  if (!open_again(path)) return;
  if (!rcpd_radio_open_pending()) {
    link_back(path);
    return;
  }
  // Not back before its connect is made: the stacks' frames are still
  // dropped, and no keep-alive runs.
  g_app.radio.radio_state = RADIO_LOST;
}

// Only a try opens the link while it is lost.
bool rcpd_reconnect_try_ended(bool opened) {
  if (!rcpd_radio_link_lost()) return false;
  const char *path = g_rcpd_config.input_device;
  if (opened) {
    g_app.radio.radio_state = RADIO_READY;
    link_back(path);
    return true;
  }
  HTRACE_MSG(HTRACE_APP, 1, "radio link lost: %s not back yet", path);
  rcpd_radio_close();
  rcpd_app_radio_lock_release();
  osif_fail_clear();
  return true;
}
