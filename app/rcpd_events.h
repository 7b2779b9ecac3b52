// Console lines for the events an operator watches: the radio link opened,
// became ready, was lost and came back, the radio stayed silent and was
// heard again, a stack stalled and read again. One line each, at level 2
// (connection events) except the silent radio and a lost link that is
// opened again, warnings (level 1), and a lost link that ends the run, a
// failure (level 0), whose reason is also noted for the failure line on
// standard error.
#pragma once

#include <cstdint>

// The radio link at path, of the kind named, opened for the first stack;
// a link ready at once (a UART) is also told ready.
void rcpd_event_radio_open(const char *path, const char *kind, bool ready);

// The radio can take frames (at once on a UART, after the first interrupt
// on SPI).
void rcpd_event_radio_ready(const char *path);

// The radio's own I/O failed with code (-5: end of file, or
// -(256 + errno)): the main loop ends with it.
void rcpd_event_radio_lost(const char *path, int32_t code);

// The same loss, when the link is opened again (--reconnect): the run goes
// on, so nothing is left noted for a failure line.
void rcpd_event_radio_lost_retried(const char *path, int32_t code);

// The lost link at path, of the kind named, opened again seconds after it
// was lost; a link ready at once is also told ready.
void rcpd_event_radio_back(const char *path, const char *kind, bool ready, uint64_t seconds);

// The link at path was not opened, for the reason last noted for the
// failure line, and is tried again every second: what is "radio link
// lost" (the first stack's opening failed) or "radio link not back" (the
// radio device's lock is held by another process). The reason is said and
// forgotten.
void rcpd_event_radio_not_opened(const char *what, const char *path);

// The radio at path has sent nothing for seconds while the stacks sent it
// frames; also in the host trace as a warning.
void rcpd_event_radio_silent(const char *path, uint64_t seconds, uint64_t frames);

// The radio sent again after a silence of seconds that was warned of.
void rcpd_event_radio_heard(const char *path, uint64_t seconds);

// A stack stopped taking bytes and its frames are dropped.
void rcpd_event_stack_stalled(const char *path, uint8_t nli);

// A stalled stack reads again; dropped frames were lost meanwhile.
void rcpd_event_stack_recovered(const char *path, uint32_t dropped);
