// The radio's broadcast interface, NLI 3, on a host that binds no stack to
// it.
//
// A multi-PAN radio speaks to every host at once on NLI 3: its restart
// notice, and the answer to one host's RESET, come there. Without an NLI 3
// binding such a frame would have no stack to go to, so instead:
//
//   - a reset notice (LAST_STATUS with a status of 0x70 to 0x7F) that comes
//     within RCPD_RESET_ANSWER_US of a stack's RESET goes to that stack
//     alone: with several resets outstanding, to the oldest requester, one
//     notice each. One host's restart stays invisible to the others;
//   - every other NLI 3 frame, and a reset notice that no stack asked for
//     (the radio really restarted), is copied to every connected stack.
//
// A notice for one stack follows the demultiplexer's rules: it waits while
// that stack's ring is full and the stack still reads, and is dropped once
// the stack is stalled (app/rcpd_stall.h). A copy for every stack never
// waits: a stack without room for it, or stalled, misses it (counted as a
// "no room" drop of its NLI) and the others get theirs.
//
// The keep-alive answers are taken out before (app/rcpd_combined.cpp); with
// an NLI 3 binding, NLI 3 frames are routed to it as any other frame.
#pragma once

#include <cstdint>

#include "app/rcpd_devices.h"
#include "framing/rcpd.h"

inline constexpr uint32_t RCPD_RESET_ANSWER_US = 3000000;
// RESETs remembered at once; a further one makes room by forgetting the oldest.
inline constexpr uint32_t RCPD_RESET_REQUESTS_MAX = 8;

// The intercept's step for an NLI 3 frame of size bytes at the front of
// radio's receive ring (closing flag included); f and len are the decoded
// frame, or null and 0 when it did not decode. Returns 0 to route it as
// usual (there is an NLI 3 binding), -3 when it was copied to its stacks or
// dropped, -22 when it waits at the front of the ring for its stack's room.
// The ring is left unchanged.
int32_t rcpd_broadcast_route(rcpd_iface *radio, uint32_t size, const uint8_t *f, uint32_t len);

// The stack d sends the radio the frame that is the first size bytes of rx
// (its receive ring; closing flag included). Remembers it when it is a
// RESET.
void rcpd_broadcast_stack_sent(const rcpd_nli_device *d, const rcpd_rb *rx, uint32_t size);

// Forgets every outstanding RESET (the link opened, or the radio was reset
// through its reset line).
void rcpd_broadcast_forget(void);

// Outstanding RESETs, oldest first.
uint32_t rcpd_broadcast_pending_resets(void);
