// A radio that stays silent while the stacks send to it (a dongle that
// hangs, a pty nobody serves, wrong firmware): said on the console instead
// of passing unseen.
//
// The watch runs while the radio link is open for a connected stack. It
// looks at the traffic counters of rcpd_stats once per main-loop
// iteration: a silence starts with the first frame read from a stack after
// the last byte read from the radio, and ends with the next byte from the
// radio. A silence of RCPD_SILENCE_WARN_US is warned of on the console,
// naming the radio, and again every RCPD_SILENCE_REPEAT_US while it lasts;
// the radio's statistics line shows "silent for N s" meanwhile. The first
// byte from the radio after a warning is said too. Only frames from the
// stacks start a silence, not the daemon's own keep-alive requests; any
// byte from the radio ends it, a keep-alive answer too.
//
// The rules are pure functions of a rcpd_silence record, the counters and
// a clock reading; the app-level calls below apply them to the daemon's
// own record, counters and clock.
#pragma once

#include <cstdint>
#include <ctime>

inline constexpr uint64_t RCPD_SILENCE_WARN_US = 10000000;
inline constexpr uint64_t RCPD_SILENCE_REPEAT_US = 60000000;

struct rcpd_silence {
  uint8_t watching;        // the link was open for a stack at the last step
  uint64_t radio_bytes;    // bytes read from the radio, at the last step
  uint64_t stack_frames;   // frames read from the stacks, at the last step
  uint64_t frames_before;  // stack_frames when the silence started
  timespec since;          // start of the silence; unset while there is none
  timespec warned;         // the last warning of this silence; unset: none yet
};

enum class rcpd_silence_event : uint8_t {
  none,
  silent,  // a warning is due now
  heard,   // the radio sent after a warning
};

// One look at the link at now: watching tells whether the link is open
// for a stack, radio_bytes and stack_frames are the counters' totals.
// Updates w and returns what is to be said. A watch that stops (the link
// closed) forgets its silence without a word.
rcpd_silence_event rcpd_silence_step(rcpd_silence *w, bool watching, uint64_t radio_bytes,
                                     uint64_t stack_frames, const timespec *now);

// Microseconds from now to the next warning of w (0 when it is due), or
// UINT64_MAX when no silence runs.
uint64_t rcpd_silence_rest_us(const rcpd_silence *w, const timespec *now);

// Whole seconds the silence of w has lasted at now, once it has lasted
// RCPD_SILENCE_WARN_US; 0 before and without a silence.
uint64_t rcpd_silence_seconds_at(const rcpd_silence *w, const timespec *now);

// Frames the stacks sent during the silence of w; 0 without a silence.
uint64_t rcpd_silence_frames(const rcpd_silence *w);

// ---- The daemon's watch ----

// Steps the daemon's watch with its counters and the clock, and writes the
// warning or the end of the silence on the console. Once per iteration,
// before the wait time is computed.
void rcpd_silence_check(void);

// The wait's limit for the next warning, at most 0xFFFFFFFF (no limit).
uint32_t rcpd_silence_due_us(void);

// rcpd_silence_seconds_at for the daemon's watch, now.
uint64_t rcpd_silence_seconds(void);
