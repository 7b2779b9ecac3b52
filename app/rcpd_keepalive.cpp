// Keep-alive supervision of a ready radio: a request on NLI 3 every second,
// misses counted once the radio has shown that it answers, and a reset of
// the radio after -k missed periods in a row, followed by its configuration
// frames.
#include "app/rcpd_devices.h"
#include "app/rcpd_stats.h"
#include "framing/rcpd_hdlc.h"
#include "osif/zb_osif_time.h"
#include "trace/zb_trace.h"

static constexpr char HTRACE_MODULE[] = "rcpd_app";

// NLI 3, TID 0, then 0x3C01 as a packed integer.
static constexpr uint8_t KEEPALIVE_REQUEST[] = {0xB0, 0x81, 0x78};
// Answers still due at most: requests sent within one period.
static constexpr uint8_t RCPD_KEEPALIVE_AWAITED_MAX = 4;

void rcpd_keepalive_link_opened(void) {
  g_app.keepalive = rcpd_keepalive{};
}

void rcpd_keepalive_clear_time(void) {
  g_app.keepalive.sent = timespec{};
}

void rcpd_keepalive_answered(void) {
  g_app.keepalive.answered = 1;
  g_app.keepalive.supported = 1;
  g_app.keepalive.missed = 0;
  if (g_app.keepalive.awaited > 0) g_app.keepalive.awaited--;
}

// The request stays due: should its answer still come, it is taken as
// the answer and reaches no stack.
void rcpd_keepalive_radio_alive(void) {
  g_app.keepalive.answered = 1;
  g_app.keepalive.missed = 0;
}

bool rcpd_keepalive_awaited(void) {
  return g_app.keepalive.awaited != 0;
}

// Not for a link that only delivers what the last stacks wrote, nor for a
// radio held in reset.
bool rcpd_keepalive_active(void) {
  return g_rcpd_config.missed_keepalive_max != 0 && g_app.radio.radio_state == RADIO_READY &&
         !g_app.radio_closing && !g_app.reset_held;
}

static bool period_running(const rcpd_keepalive *ka) {
  if (osif_time_is_unset(&ka->sent)) return false;
  timespec now;
  osif_now(&now);
  return osif_elapsed_us(&ka->sent, &now) < RCPD_KEEPALIVE_PERIOD_US;
}

// A request is outstanding and its period ended without an answer.
static void count_miss(rcpd_keepalive *ka) {
  if (!ka->supported) {
    if (!ka->inactive_told) {
      HTRACE_MSG(HTRACE_APP, 1, "keep-alive supervision inactive: the radio has not answered");
      ka->inactive_told = 1;
    }
    return;
  }
  ka->missed++;
  rcpd_stats_radio_event(RCPD_STAT_KEEPALIVE_MISSED);
  HTRACE_MSG(HTRACE_APP, 2, "keep-alive missed %u of %u", ka->missed,
             unsigned(g_rcpd_config.missed_keepalive_max));
  if (ka->missed < g_rcpd_config.missed_keepalive_max) return;
  HTRACE_WARN("radio missed %u keep-alives%s", ka->missed,
              g_app.reset_line_ok ? ", resetting it" : ", no reset line");
  if (g_app.reset_line_ok) {
    rcpd_app_reset_radio();
    // The stacks stay connected: the radio gets its configuration again, as
    // when the first of them connected.
    rcpd_app_queue_radio_config();
  }
  ka->missed = 0;
}

// A request sent before its period ended (a stack connected or left) adds
// to the answers still due; once a period has ended, older requests are
// taken as lost, so a radio that stayed silent never has its later frames
// taken for answers.
static void count_request(rcpd_keepalive *ka) {
  if (!osif_time_is_unset(&ka->sent)) {
    ka->awaited = 1;
  } else if (ka->awaited < RCPD_KEEPALIVE_AWAITED_MAX) {
    ka->awaited++;
  }
}

void rcpd_keepalive_step(void) {
  rcpd_keepalive *ka = &g_app.keepalive;
  if (!rcpd_keepalive_active() || period_running(ka)) return;
  if (!osif_time_is_unset(&ka->sent) && !ka->answered) count_miss(ka);
  if (!rcpd_keepalive_active()) return;  // the misses reset the radio: it cannot answer now
  if (spnl_hdlc_tx(g_app.radio.iface.io.tx_rb, KEEPALIVE_REQUEST, sizeof(KEEPALIVE_REQUEST)) != 0) {
    HTRACE_MSG(HTRACE_APP, 2, "no room for the keep-alive request");
  } else {
    count_request(ka);
  }
  // Also when there was no room: the next try is a period later, not at once.
  osif_now(&ka->sent);
  ka->answered = 0;
}
