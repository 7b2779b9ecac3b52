// The outputs that wait for their readers: the capture, the service
// manager's socket and the console's standard output. None of them holds up
// the loop; each has a wait-table entry while something waits for its
// reader, so that the wait ends when the reader takes bytes again.
#pragma once

#include <poll.h>

#include <cstdint>

// Adds the entries of the outputs that wait (capture, notification,
// console, in that order) at index n of the wait table; returns the next
// free index.
int32_t rcpd_outputs_wait_entries(pollfd *table, int32_t n);

// Writes the console lines that wait once their reader takes them.
void rcpd_console_after_wait(const pollfd *table);
