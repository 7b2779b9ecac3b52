// NLI 3 frames without an NLI 3 binding: copies for every stack, and reset
// notices for the stack that asked for the reset.
#include "app/rcpd_broadcast.h"

#include <span>

#include "app/rcpd_spinel.h"
#include "app/rcpd_stall.h"
#include "app/rcpd_stats.h"
#include "framing/zb_hdlc.h"
#include "osif/zb_osif_time.h"
#include "trace/zb_trace.h"

static constexpr char HTRACE_MODULE[] = "rcpd_app";

static constexpr uint8_t NLI_BROADCAST = 3;
// Longest frame still looked at for a RESET: header, command, reset type
// and the check sequence, with room to spare.
static constexpr uint32_t RESET_FRAME_MAX = 16;

// One RESET a stack sent. Invariant: s_requests[0..s_request_count) are in
// the order the RESETs were sent; only s_requests[0] may be matched.
struct reset_request {
  const rcpd_nli_device *stack;
  timespec sent;
  uint8_t matched;  // a notice was given to it and waits for the stack's room
};

static reset_request s_requests[RCPD_RESET_REQUESTS_MAX];
static uint32_t s_request_count;

void rcpd_broadcast_forget(void) {
  s_request_count = 0;
}

uint32_t rcpd_broadcast_pending_resets(void) {
  return s_request_count;
}

static void drop_oldest_request(void) {
  for (uint32_t i = 1; i < s_request_count; ++i) s_requests[i - 1] = s_requests[i];
  if (s_request_count > 0) s_request_count--;
}

static void remember_reset(const rcpd_nli_device *d) {
  if (s_request_count == RCPD_RESET_REQUESTS_MAX) {
    HTRACE_MSG(HTRACE_APP, 1, "too many RESETs outstanding, forget the oldest");
    drop_oldest_request();
  }
  reset_request *r = &s_requests[s_request_count++];
  r->stack = d;
  osif_now(&r->sent);
  r->matched = 0;
  HTRACE_MSG(HTRACE_APP, 2, "NLI %d stack on %s sent RESET, %u outstanding", int(d->iface.nli),
             d->dev.path, unsigned(s_request_count));
}

// The oldest request still within its time, or null. Older ones are
// forgotten; a matched one keeps its notice whatever the time.
static reset_request *oldest_request(const timespec *now) {
  while (s_request_count > 0 && !s_requests[0].matched &&
         osif_elapsed_us(&s_requests[0].sent, now) > RCPD_RESET_ANSWER_US) {
    drop_oldest_request();
  }
  return s_request_count > 0 ? &s_requests[0] : nullptr;
}

// ---- Stack -> radio ----

// Decodes the frame of the bytes [start, end) of rb (flags excluded) when
// it is short enough to be a RESET. True for a RESET with a good check
// sequence.
static bool is_reset_frame(const rcpd_rb *rb, uint32_t start, uint32_t end) {
  if (end - start > 2 * RESET_FRAME_MAX) return false;
  uint8_t buf[RESET_FRAME_MAX];
  spnl_hdlc_rx rx{};
  spnl_hdlc_rx_init(&rx, buf, sizeof(buf));
  rx.in_sync = 1;
  for (uint32_t k = start; k < end; ++k) spnl_hdlc_rx_byte(&rx, rcpd_rb_at(rb, k));
  spnl_hdlc_rx_byte(&rx, HDLC_FLAG);
  return rx.ready && rx.len >= 2 && buf[1] == SPINEL_CMD_RESET;
}

// The command byte is never escaped: it is looked at before decoding. A
// frame is the bytes [start, end) of rb, flags excluded.
static bool may_be_reset(const rcpd_rb *rb, uint32_t start, uint32_t end) {
  const uint32_t cmd_at = rcpd_rb_at(rb, start) == HDLC_ESC ? start + 2 : start + 1;
  return cmd_at + 2 < end && rcpd_rb_at(rb, cmd_at) == SPINEL_CMD_RESET;
}

void rcpd_broadcast_stack_sent(const rcpd_nli_device *d, const rcpd_rb *rx, uint32_t size) {
  if (size < 2 || size > rx->used) return;
  const uint32_t end = size - 1;  // the closing flag
  if (may_be_reset(rx, 0, end) && is_reset_frame(rx, 0, end)) remember_reset(d);
}

// ---- Radio -> stacks ----

static bool has_room(const rcpd_nli_device *d, uint32_t size) {
  return rcpd_rb_free(d->iface.io.tx_rb) >= size + 1;
}

static void copy_to_every_stack(const rcpd_iface *radio, uint32_t size) {
  timespec now;
  osif_now(&now);
  for (uint32_t i = 0; i < g_app.nli_count; ++i) {
    rcpd_nli_device *d = &g_app.nli[i];
    if (!d->connected) continue;
    if (has_room(d, size)) {
      rcpd_rb_copy_front_frame(radio->rx_rb, size, d->iface.io.tx_rb);
      continue;
    }
    // A full ring still counts towards the stall, so that a stack that
    // stopped reading is found even while only broadcasts come for it.
    rcpd_stall_no_room(&d->dev, d->iface.nli, &now);
    rcpd_stats_drop(d->iface.nli, RCPD_DROP_NO_ROOM, 1);
    HTRACE_MSG(HTRACE_APP, 2, "NLI %d stack on %s has no room for a broadcast frame",
               int(d->iface.nli), d->dev.path);
  }
}

// The notice answers req's RESET. -22 while it waits for the stack's room.
static int32_t notice_to_requester(const rcpd_iface *radio, uint32_t size, reset_request *req) {
  rcpd_nli_device *d = const_cast<rcpd_nli_device *>(req->stack);
  const uint8_t nli = d->iface.nli;
  if (!d->connected) {
    HTRACE_MSG(HTRACE_APP, 1, "reset notice for NLI %d, whose stack has left: drop", int(nli));
    rcpd_stats_drop(nli, RCPD_DROP_NO_STACK, 1);
  } else if (has_room(d, size)) {
    HTRACE_MSG(HTRACE_APP, 2, "reset notice to NLI %d stack on %s, which asked for it", int(nli),
               d->dev.path);
    rcpd_rb_copy_front_frame(radio->rx_rb, size, d->iface.io.tx_rb);
  } else if (!rcpd_stall_demux_hook(&d->iface.io, nli)) {
    req->matched = 1;
    return -22;
  } else {
    rcpd_stats_drop(nli, RCPD_DROP_NO_ROOM, 1);
  }
  drop_oldest_request();
  return -3;
}

int32_t rcpd_broadcast_route(rcpd_iface *radio, uint32_t size, const uint8_t *f, uint32_t len) {
  if (rcpd_nli_bound(NLI_BROADCAST)) return 0;
  uint32_t status = 0;
  if (f != nullptr && spinel_last_status(f, len, &status) && spinel_is_reset_status(status)) {
    timespec now;
    osif_now(&now);
    reset_request *req = oldest_request(&now);
    if (req != nullptr) return notice_to_requester(radio, size, req);
    HTRACE_MSG(HTRACE_APP, 1, "reset notice 0x%x that no stack asked for: to every stack",
               unsigned(status));
  }
  copy_to_every_stack(radio, size);
  return -3;
}
