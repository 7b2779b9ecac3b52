// Console lines for the events an operator watches: the radio link opened,
// became ready and was lost, a stack stalled and read again. One line each,
// at level 2 (connection events) except the lost link, a failure (level 0),
// whose reason is also noted for the failure line on standard error.
#pragma once

#include <cstdint>

// The radio link at path opened for the first stack; a UART is ready at
// once.
void rcpd_event_radio_open(const char *path, bool is_spi);

// The radio can take frames (at once on a UART, after the first interrupt
// on SPI).
void rcpd_event_radio_ready(const char *path);

// The radio's own I/O failed with code (-5: end of file, or
// -(256 + errno)): the main loop ends with it.
void rcpd_event_radio_lost(const char *path, int32_t code);

// A stack stopped taking bytes and its frames are dropped.
void rcpd_event_stack_stalled(const char *path, uint8_t nli);

// A stalled stack reads again; dropped frames were lost meanwhile.
void rcpd_event_stack_recovered(const char *path, uint32_t dropped);
