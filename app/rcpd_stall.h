// Isolation of a stack that is slow to read its terminal, or has stopped
// (a stopped process, a debugger, a hang).
//
// Frames from the radio wait at the front of the radio's receive ring while
// their stack's transmit ring has no room, so a stack that reads slowly
// would hold back the frames of every other stack. Two bounds keep it to
// itself:
//
//   - while another stack is connected, a stack's frames wait for its room
//     at most RCPD_WAIT_MAX_US from the first that found none, until the
//     stack has caught up (its pseudo-terminal took all its ring held).
//     Once that time has run out the stack is behind: its frames that find
//     no room are dropped at once, until it has caught up. A stack that
//     pauses for less than the bound loses nothing; a slow one keeps what
//     fits and loses the rest, however little it reads at a time;
//   - a stack counts as stalled once a frame for it has found no room and
//     its pseudo-terminal has then taken no byte for RCPD_STALL_TIMEOUT_US:
//     its frames are dropped from then on, also while it is the only
//     stack. The first byte the terminal takes again ends the stall.
//
// Every frame dropped here is counted as "no room" on the stack's NLI.
// Traces: one warning when a stack stalls, one when it reads again (or
// leaves while stalled) with the number of frames dropped meanwhile; a
// line at level 1 each time a stack falls behind.
#pragma once

#include <cstdint>
#include <ctime>

#include "app/rcpd_dev.h"
#include "framing/rcpd.h"

inline constexpr uint32_t RCPD_STALL_TIMEOUT_US = 1000000;
// Longer than a pause a stack is allowed (100 ms), short enough that a
// frame behind it waits no more than 250 ms with the loop's own delays.
inline constexpr uint32_t RCPD_WAIT_MAX_US = 150000;
// How often frames that wait for room are tried again while other stacks
// are connected: a wait ends at most this long after its bound.
inline constexpr uint32_t RCPD_WAIT_RETRY_US = 25000;

// A frame for dev (NLI nli) found no room in its transmit ring at now.
// Returns true when the frame is to be dropped (dev stalled, or behind);
// false when it waits.
bool rcpd_stall_no_room(rcpd_dev_head *dev, uint8_t nli, const timespec *now);

// dev took bytes: the wait for room starts afresh, and a stalled device
// reads again.
void rcpd_stall_progress(rcpd_dev_head *dev);

// Forgets the current stall and wait (a stack left, its rings were
// emptied); the total of dropped frames is kept.
void rcpd_stall_reset(rcpd_dev_head *dev);

// The demultiplexer's stalled hook: rcpd_stall_no_room for the owner of to,
// at the current time.
bool rcpd_stall_demux_hook(rcpd_iface *to, uint8_t nli);

// dev took every byte its transmit ring held: a wait for its room ends,
// and it is behind no more.
void rcpd_stall_caught_up(rcpd_dev_head *dev);
