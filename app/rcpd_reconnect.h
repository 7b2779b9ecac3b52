// A radio link that is lost and opened again (--reconnect).
//
// Without --reconnect a radio that goes away ends the run (251). With it,
// a loss that the link reports (rcpd_radio_failure_is_loss: end of file or
// an error on a UART, a spidev device gone, a connection lost) or that the
// first stack's connection meets (the device node removed) is taken once
// the step that met it has returned:
//
//   - the link closes and its frames in flight (both rings of the radio,
//     a frame the link took for the radio, the stacks' frames not yet moved
//     to it) are dropped and counted as "radio closed";
//   - the radio lock is released at once with the descriptor: the device
//     has gone, and the kernel may give its numbers to another device;
//   - radio_state becomes RADIO_LOST: the stacks stay connected, their
//     frames are dropped as while the link is closed, no keep-alive runs,
//     the silence watch stops, and no reset pulse is given;
//   - once a second the radio's path is tried again: the lock of the device
//     found there now, then the opening. A refused lock keeps the link lost
//     and is said once per loss. Once it opens, the configuration frames of
//     the first connection are queued again; what the radio then says on its
//     boot reaches the stacks as any frame of its own does. With no stack
//     connected, the link that opened is closed again at once with its lock
//     kept, as at the start.
//
// State: noted is 0 unless the lost hook reported a loss that the main
// loop has not yet taken; since and tried are set while the link is lost.
// A try whose opening goes on leaves the link lost with its descriptor
// open.
#pragma once

#include <cstdint>

// Time between two tries of a lost link.
inline constexpr uint32_t RCPD_RECONNECT_US = 1000000;

// The lost hook's part: true when the loss of code is taken (with
// --reconnect and a failure that means the radio went away), to be acted on
// by rcpd_reconnect_after_step; false when the run ends with it.
bool rcpd_reconnect_note(int32_t code);

// After one iteration of the main loop with result r: takes the loss noted
// since the last call. Returns 0 when the loss was r (the run goes on),
// else r.
int32_t rcpd_reconnect_after_step(int32_t r);

// The first stack's connection could not open the radio link, for the
// reason last noted for the failure line. True when the link is taken as
// lost instead of ending the run (--reconnect): the radio was opened at the
// start, so it has gone or is going.
bool rcpd_reconnect_open_failed(void);

// Tries the lost link again once RCPD_RECONNECT_US have passed since the
// last try. Once per iteration, before the wait time is computed. A try
// whose opening goes on in the background (a network radio's connect)
// keeps the link lost until it ends (rcpd_reconnect_try_ended); no other
// try starts meanwhile.
void rcpd_reconnect_step(void);

// A lost link's try that opened in the background has ended: opened, the
// link is back (and closed again at once when no stack is connected);
// else the try failed, the link is closed with its lock and stays lost.
// False when no such try was under way.
bool rcpd_reconnect_try_ended(bool opened);

// Microseconds until the next try (0: due now), or 0xFFFFFFFF while the
// link is not lost: a bound for the main loop's wait.
uint32_t rcpd_reconnect_due_us(void);

// Whether a stack's frame dropped now is said on the console: always while
// the link is closed, only the first time in each loss while it is lost
// (the loss itself was said).
bool rcpd_reconnect_say_drop(void);
