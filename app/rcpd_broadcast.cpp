// NLI 3 frames without an NLI 3 binding: copies for every stack, reset
// notices (there or on the stack's own NLI) for the stack that asked for
// the reset, and RESETs taken in turn.
#include "app/rcpd_broadcast.h"

#include "app/rcpd_spinel.h"
#include "app/rcpd_stall.h"
#include "app/rcpd_stats.h"
#include "framing/zb_hdlc.h"
#include "osif/zb_osif_time.h"
#include "trace/zb_trace.h"

static constexpr char HTRACE_MODULE[] = "rcpd_app";

static constexpr uint8_t NLI_BROADCAST = 3;
static constexpr uint32_t NO_DEADLINE = 0xFFFFFFFF;
// Longest frame still looked at for a RESET: header, command, reset type
// and the check sequence, with room to spare.
static constexpr uint32_t RESET_FRAME_MAX = 16;

// The RESETs of one stack that still wait for their notices. Invariants:
// at most one request per stack; s_requests[0..s_request_count) are in the
// order the requests opened; notices < resets. A notice on NLI 3 goes to
// the oldest request, one on a stack's own NLI to that stack's; only the
// request whose notice waits at the front of the radio's ring is matched.
struct reset_request {
  const rcpd_nli_device *stack;
  timespec last;     // its latest RESET
  uint32_t resets;   // RESETs sent since the request opened
  uint32_t notices;  // notices delivered for them
  uint8_t matched;   // a notice was given to it and waits for the stack's room
};

static reset_request s_requests[RCPD_MAX_BINDINGS];
static uint32_t s_request_count;
// Per device index: since when its RESET at the front of its ring waits;
// unset while none waits.
static timespec s_held_since[RCPD_MAX_BINDINGS];
// The frame at the front of the radio's ring is being copied to every
// stack; bit i: device i has its copy (or missed it).
static bool s_copy_pending;
static uint8_t s_copied;

void rcpd_broadcast_forget(void) {
  s_request_count = 0;
  for (timespec &t : s_held_since) t = timespec{};
}

void rcpd_broadcast_link_opened(void) {
  rcpd_broadcast_forget();
  s_copy_pending = false;
  s_copied = 0;
}

bool rcpd_broadcast_copy_pending(void) {
  return s_copy_pending;
}

uint32_t rcpd_broadcast_pending_resets(void) {
  uint32_t n = 0;
  for (uint32_t i = 0; i < s_request_count; ++i) n += s_requests[i].resets - s_requests[i].notices;
  return n;
}

static uint32_t device_index(const rcpd_nli_device *d) {
  return uint32_t(d - g_app.nli.data());
}

void rcpd_broadcast_stack_left(const rcpd_nli_device *d) {
  s_held_since[device_index(d)] = timespec{};
}

static void remove_request(uint32_t k) {
  for (uint32_t i = k + 1; i < s_request_count; ++i) s_requests[i - 1] = s_requests[i];
  s_request_count--;
}

// A matched request keeps its notice whatever the time.
static bool expired(const reset_request *r, const timespec *now) {
  return !r->matched && osif_elapsed_us(&r->last, now) > RCPD_RESET_ANSWER_US;
}

static void drop_expired(const timespec *now) {
  for (uint32_t k = 0; k < s_request_count;) {
    if (!expired(&s_requests[k], now)) {
      k++;
      continue;
    }
    HTRACE_MSG(HTRACE_APP, 2, "NLI %d stack: %u RESETs got no notice within %u ms, forgotten",
               int(s_requests[k].stack->iface.nli),
               unsigned(s_requests[k].resets - s_requests[k].notices),
               unsigned(RCPD_RESET_ANSWER_US / 1000));
    remove_request(k);
  }
}

static reset_request *request_of(const rcpd_nli_device *d) {
  for (uint32_t i = 0; i < s_request_count; ++i) {
    if (s_requests[i].stack == d) return &s_requests[i];
  }
  return nullptr;
}

// The request of the stack bound to nli (one binding per NLI), or null.
static reset_request *request_on(uint8_t nli) {
  for (uint32_t i = 0; i < s_request_count; ++i) {
    if (s_requests[i].stack->iface.nli == nli) return &s_requests[i];
  }
  return nullptr;
}

bool rcpd_broadcast_awaits_notice(uint8_t nli) {
  return request_on(nli) != nullptr;
}

static void remember_reset(const rcpd_nli_device *d) {
  timespec now;
  osif_now(&now);
  drop_expired(&now);
  reset_request *r = request_of(d);
  if (r == nullptr && HTRACE_ASSERT(s_request_count < RCPD_MAX_BINDINGS)) {
    r = &s_requests[s_request_count++];
    *r = reset_request{d, now, 0, 0, 0};
  }
  if (r == nullptr) return;
  r->last = now;
  r->resets++;
  s_held_since[device_index(d)] = timespec{};
  HTRACE_MSG(HTRACE_APP, 2, "NLI %d stack on %s sent RESET, %u outstanding", int(d->iface.nli),
             d->dev.path, unsigned(r->resets - r->notices));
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

static bool front_is_reset(const rcpd_rb *rx, uint32_t size) {
  if (size < 2 || size > rx->used) return false;
  const uint32_t end = size - 1;  // the closing flag
  return may_be_reset(rx, 0, end) && is_reset_frame(rx, 0, end);
}

void rcpd_broadcast_stack_sent(const rcpd_nli_device *d, const rcpd_rb *rx, uint32_t size) {
  if (!rcpd_nli_bound(NLI_BROADCAST) && front_is_reset(rx, size)) remember_reset(d);
}

// The oldest request of a connected stack other than d, or null.
static const reset_request *other_request(const rcpd_nli_device *d) {
  for (uint32_t i = 0; i < s_request_count; ++i) {
    const reset_request *r = &s_requests[i];
    if (r->stack != d && r->stack->connected) return r;
  }
  return nullptr;
}

bool rcpd_broadcast_reset_held(const rcpd_nli_device *d, const rcpd_rb *rx, uint32_t size) {
  timespec *since = &s_held_since[device_index(d)];
  // A RESET that was held is released here, also once no request is left.
  if (s_request_count == 0 && osif_time_is_unset(since)) return false;
  if (rcpd_nli_bound(NLI_BROADCAST) || !front_is_reset(rx, size)) return false;
  timespec now;
  osif_now(&now);
  drop_expired(&now);
  const reset_request *other = other_request(d);
  if (other == nullptr) {
    if (!osif_time_is_unset(since)) {
      HTRACE_MSG(HTRACE_APP, 2,
                 "NLI %d stack's RESET goes after %u ms: no other stack's RESETs wait for "
                 "their notices",
                 int(d->iface.nli), unsigned(osif_elapsed_us(since, &now) / 1000));
    }
    *since = timespec{};
    return false;
  }
  if (osif_time_is_unset(since)) {
    *since = now;
    if (osif_time_is_unset(since)) since->tv_nsec = 1;
    HTRACE_MSG(HTRACE_APP, 2, "NLI %d stack's RESET waits for the notice of NLI %d stack's",
               int(d->iface.nli), int(other->stack->iface.nli));
    return true;
  }
  if (osif_elapsed_us(since, &now) < RCPD_RESET_ANSWER_US) return true;
  HTRACE_MSG(HTRACE_APP, 1, "NLI %d stack's RESET waited %u ms for another stack's notice: sent",
             int(d->iface.nli), unsigned(RCPD_RESET_ANSWER_US / 1000));
  return false;
}

static uint32_t rest_us(const timespec *from, const timespec *now) {
  const uint64_t elapsed = osif_elapsed_us(from, now);
  return elapsed >= RCPD_RESET_ANSWER_US ? 0 : uint32_t(RCPD_RESET_ANSWER_US - elapsed);
}

uint32_t rcpd_broadcast_hold_due_us(void) {
  // Without a request no RESET is held: no clock reading in every pass.
  if (s_request_count == 0) return NO_DEADLINE;
  timespec now;
  osif_now(&now);
  uint32_t due = NO_DEADLINE;
  for (uint32_t i = 0; i < g_app.nli_count; ++i) {
    if (osif_time_is_unset(&s_held_since[i])) continue;
    // Released already: the next pass of the multiplexer takes it.
    if (!g_app.nli[i].connected || other_request(&g_app.nli[i]) == nullptr) continue;
    // A wait that has run out is over: the RESET goes with the next frames
    // the radio's ring takes, which wake the loop themselves.
    const uint32_t rest = rest_us(&s_held_since[i], &now);
    if (rest != 0 && rest < due) due = rest;
  }
  if (due == NO_DEADLINE) return due;
  // An expiring request releases the RESETs that wait for it.
  for (uint32_t i = 0; i < s_request_count; ++i) {
    const uint32_t rest = rest_us(&s_requests[i].last, &now);
    if (rest != 0 && rest < due) due = rest;
  }
  return due;
}

// ---- Radio -> stacks ----

static bool has_room(const rcpd_nli_device *d, uint32_t size) {
  return rcpd_rb_free(d->iface.io.tx_rb) >= size + 1;
}

// Hands d the frame at the front of the radio's ring: into its ring, or
// written along with it. True when it was delivered or, the stack being
// behind or stalled, missed (counted there); false while it waits.
static bool deliver(rcpd_nli_device *d, const rcpd_iface *radio, uint32_t size) {
  rcpd_iface *to = &d->iface.io;
  if (has_room(d, size)) {
    rcpd_rb_copy_front_frame(radio->rx_rb, size, to->tx_rb);
    return true;
  }
  if (rcpd_app_nli_write_through(to, radio->rx_rb, size) == 1) return true;
  if (!rcpd_stall_demux_hook(to, d->iface.nli)) return false;
  HTRACE_MSG(HTRACE_APP, 2, "NLI %d stack on %s misses an NLI 3 frame", int(d->iface.nli),
             d->dev.path);
  return true;
}

static int32_t copy_to_every_stack(const rcpd_iface *radio, uint32_t size) {
  s_copy_pending = true;
  bool waits = false;
  for (uint32_t i = 0; i < g_app.nli_count; ++i) {
    rcpd_nli_device *d = &g_app.nli[i];
    const uint8_t bit = uint8_t(1u << i);
    if (!d->connected || (s_copied & bit) != 0) continue;
    if (deliver(d, radio, size)) {
      s_copied |= bit;
    } else {
      waits = true;
    }
  }
  if (waits) return -22;
  s_copy_pending = false;
  s_copied = 0;
  return -3;
}

// The notice answers one of req's RESETs. -22 while it waits for the
// stack's room.
static int32_t notice_to_requester(const rcpd_iface *radio, uint32_t size, reset_request *req) {
  rcpd_nli_device *d = const_cast<rcpd_nli_device *>(req->stack);
  const uint8_t nli = d->iface.nli;
  if (!d->connected) {
    HTRACE_MSG(HTRACE_APP, 1, "reset notice for NLI %d, whose stack has left: drop", int(nli));
    rcpd_stats_drop(nli, RCPD_DROP_NO_STACK, 1);
  } else if (!deliver(d, radio, size)) {
    req->matched = 1;
    return -22;
  } else {
    HTRACE_MSG(HTRACE_APP, 2, "reset notice to NLI %d stack on %s, which asked for it", int(nli),
               d->dev.path);
  }
  req->matched = 0;
  if (++req->notices == req->resets) {
    HTRACE_MSG(HTRACE_APP, 2, "NLI %d stack's RESETs all have their notices", int(nli));
    remove_request(uint32_t(req - s_requests));
  }
  return -3;
}

int32_t rcpd_broadcast_own_notice(rcpd_iface *radio, uint32_t size, uint8_t nli) {
  if (s_request_count == 0) return 0;
  timespec now;
  osif_now(&now);
  drop_expired(&now);
  reset_request *req = request_on(nli);
  return req != nullptr ? notice_to_requester(radio, size, req) : 0;
}

int32_t rcpd_broadcast_route(rcpd_iface *radio, uint32_t size, const uint8_t *f, uint32_t len) {
  if (rcpd_nli_bound(NLI_BROADCAST)) return 0;
  // A copy under way goes on as it started, whatever was sent meanwhile.
  if (s_copy_pending) return copy_to_every_stack(radio, size);
  uint32_t status = 0;
  if (f != nullptr && spinel_last_status(f, len, &status) && spinel_is_reset_status(status)) {
    timespec now;
    osif_now(&now);
    drop_expired(&now);
    if (s_request_count > 0) return notice_to_requester(radio, size, &s_requests[0]);
    HTRACE_MSG(HTRACE_APP, 1, "reset notice 0x%x that no stack asked for: to every stack",
               unsigned(status));
  }
  return copy_to_every_stack(radio, size);
}
