// Isolation of a stack that has stopped reading its terminal (a stopped
// process, a debugger, a hang).
//
// Frames from the radio wait at the front of the radio's receive ring while
// their stack's transmit ring has no room, so a stack that never reads would
// hold back the frames of every other stack. A stack counts as stalled once
// a frame for it has found no room and its pseudo-terminal has then taken no
// byte for RCPD_STALL_TIMEOUT_US: the demultiplexer drops its frames from
// then on, instead of letting them wait. The first byte the terminal takes
// again ends the stall. A stack that is only slow takes bytes within that
// time and keeps the demultiplexer's rule: nothing lost, nothing reordered.
//
// Traces: one warning when a stack stalls, one when it reads again (or
// leaves while stalled) with the number of frames dropped meanwhile.
#pragma once

#include <cstdint>
#include <ctime>

#include "app/rcpd_dev.h"
#include "framing/rcpd.h"

inline constexpr uint32_t RCPD_STALL_TIMEOUT_US = 1000000;

// A frame for dev (NLI nli) found no room in its transmit ring at now.
// Returns true when the frame is to be dropped: dev has taken no byte for
// RCPD_STALL_TIMEOUT_US since it was first found without room.
bool rcpd_stall_no_room(rcpd_dev_head *dev, uint8_t nli, const timespec *now);

// dev took bytes: the wait for room starts afresh, and a stalled device
// reads again.
void rcpd_stall_progress(rcpd_dev_head *dev);

// Forgets the current stall (a stack left, its rings were emptied); the
// total of dropped frames is kept.
void rcpd_stall_reset(rcpd_dev_head *dev);

// The demultiplexer's stalled hook: rcpd_stall_no_room for the owner of to,
// at the current time.
bool rcpd_stall_demux_hook(rcpd_iface *to, uint8_t nli);
