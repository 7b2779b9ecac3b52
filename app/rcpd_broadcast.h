// The radio's broadcast interface, NLI 3, on a host that binds no stack to
// it, and the stacks' RESETs, which a multi-PAN radio answers there.
//
// A multi-PAN radio speaks to every host at once on NLI 3: its restart
// notice, and the answer to one host's RESET, come there. Without an NLI 3
// binding such a frame would have no stack to go to, so instead:
//
//   - a reset notice (LAST_STATUS with a status of 0x70 to 0x7F) that comes
//     within RCPD_RESET_ANSWER_US of a stack's RESET goes to that stack
//     alone, one notice per RESET. One host's restart stays invisible to
//     the others;
//   - every other NLI 3 frame, and a reset notice that no stack asked for
//     (the radio really restarted), is copied to every connected stack.
//
// Resets are taken in turn. Such a radio empties its queue of answers when
// it takes a RESET, so two RESETs that reach it together get one notice,
// and it could not be told whose it is. While one stack's RESETs wait for
// their notices, another stack's RESET waits in that stack's ring, and so
// does everything it sent after it, until the notices have been delivered
// or RCPD_RESET_ANSWER_US have passed; stacks without a RESET go on. A
// stack's repeated RESETs join its own request: it is owed one notice for
// each, and no other stack gets one of them.
//
// A radio that answers a RESET on the stack's own NLI instead (a single-PAN
// firmware, one interface per NLI) sends the reset notice there: it goes
// to that stack as any of its frames, and counts as the notice of its
// RESET, so that the RESETs held behind it go at once.
//
// A notice for one stack and a copy for every stack follow the
// demultiplexer's rules: each waits while its stack's ring is full and the
// stack still reads, is written through with the stack's ring when it can,
// and is dropped once the stack is behind or stalled (app/rcpd_stall.h).
// The frame stays at the front of the radio's ring until every stack has
// its copy or has missed it.
//
// The keep-alive answers are taken out before (app/rcpd_combined.cpp); with
// an NLI 3 binding, NLI 3 frames are routed to it as any other frame, and
// RESETs are neither remembered nor held.
#pragma once

#include <cstdint>

#include "app/rcpd_devices.h"
#include "framing/rcpd.h"

inline constexpr uint32_t RCPD_RESET_ANSWER_US = 3000000;

// The intercept's step for an NLI 3 frame of size bytes at the front of
// radio's receive ring (closing flag included); f and len are the decoded
// frame, or null and 0 when it did not decode. Returns 0 to route it as
// usual (there is an NLI 3 binding), -3 when it was copied to its stacks or
// dropped, -22 when it waits at the front of the ring for a stack's room.
// The ring is left unchanged.
int32_t rcpd_broadcast_route(rcpd_iface *radio, uint32_t size, const uint8_t *f, uint32_t len);

// The intercept's step for a reset notice on NLI 0 to 2 (nli), size bytes
// at the front of radio's receive ring. When the stack of nli has RESETs
// waiting for their notices, it is handed to that stack here as the notice
// of one of them: -3 once delivered (or dropped, the stack having left),
// -22 while it waits for the stack's room. Otherwise 0: route it as usual.
// The ring is left unchanged.
int32_t rcpd_broadcast_own_notice(rcpd_iface *radio, uint32_t size, uint8_t nli);

// Whether the stack of nli has RESETs that wait for their notices: only
// then may a frame on nli be its notice. Reads no clock.
bool rcpd_broadcast_awaits_notice(uint8_t nli);

// The frame at the front of the radio's ring is an NLI 3 copy that some
// stacks still wait for: the next rcpd_broadcast_route goes on with it.
bool rcpd_broadcast_copy_pending(void);

// The stack d sends the radio the frame that is the first size bytes of rx
// (its receive ring; closing flag included). Remembers it when it is a
// RESET.
void rcpd_broadcast_stack_sent(const rcpd_nli_device *d, const rcpd_rb *rx, uint32_t size);

// Whether the frame that is the first size bytes of rx, d's receive ring,
// waits there: a RESET while another stack's RESETs wait for their notices.
bool rcpd_broadcast_reset_held(const rcpd_nli_device *d, const rcpd_rb *rx, uint32_t size);

// Microseconds until a held RESET may go at the latest (0 when it may go
// now), or 0xFFFFFFFF while none is held: a bound for the main loop's wait.
uint32_t rcpd_broadcast_hold_due_us(void);

// Forgets every outstanding RESET and releases the held ones (the radio
// was reset through its reset line).
void rcpd_broadcast_forget(void);

// Stack d left: a RESET of its that was held is forgotten, so that its
// next one waits from when it is sent.
void rcpd_broadcast_stack_left(const rcpd_nli_device *d);

// The link opened: nothing outstanding, no copy under way.
void rcpd_broadcast_link_opened(void);

// RESETs still without their notice.
uint32_t rcpd_broadcast_pending_resets(void);
