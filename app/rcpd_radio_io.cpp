// The application's side of the radio link (link/rcpd_radio.h): the hooks
// it hands to the link, and the gates of a radio held in reset.
#include "app/rcpd_devices.h"
#include "app/rcpd_events.h"
#include "app/rcpd_reconnect.h"
#include "app/rcpd_stall.h"
#include "app/rcpd_stats.h"
#include "link/rcpd_radio.h"

// A radio frame too big for a ring, counted on its NLI when its header was
// seen, else on the radio.
static void radio_frame_dropped(rcpd_iface *, uint8_t why, int32_t nli) {
  if (why != RCPD_FRAME_TOO_BIG) return;
  const bool known = nli >= 0 && nli < int32_t(RCPD_STATS_NLI_SLOTS);
  rcpd_stats_drop(known ? uint8_t(nli) : RCPD_STATS_RADIO, RCPD_DROP_TOO_BIG, 1);
}

static const rcpd_demux_hooks k_demux_hooks = {
    rcpd_hdlc_stream_demux_intercept,
    rcpd_nli_device_get,
    rcpd_stall_demux_hook,
    radio_frame_dropped,
    rcpd_app_nli_write_through,
};

// A loss taken for --reconnect is said once the loop acts on it.
static void radio_lost(int32_t code) {
  if (!rcpd_reconnect_note(code)) rcpd_event_radio_lost(g_app.radio.dev.path, code);
}

static const rcpd_radio_hooks k_radio_hooks = {
    .demux = &k_demux_hooks,
    .routed = rcpd_app_combined_device_after_demux,
    .stacks_write = rcpd_app_nli_write_queued,
    .ready = rcpd_app_combined_device_ready,
    .opening_ended = rcpd_app_combined_device_opening_ended,
    .lost = radio_lost,
};

void rcpd_app_radio_attach(void) {
  rcpd_radio_setup(&g_app.radio, &k_radio_hooks);
}

int32_t rcpd_app_radio_write_through(rcpd_iface *to, const rcpd_rb *src, uint32_t size) {
  return g_app.reset_held ? 0 : rcpd_radio_write_through(to, src, size);
}

int32_t rcpd_app_radio_write_queued(void) {
  return g_app.reset_held ? 0 : rcpd_radio_write_queued();
}
