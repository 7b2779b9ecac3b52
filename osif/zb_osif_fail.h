// The reason a run ends with a non-zero status, as one plain line for the
// operator on standard error:
//
//   rcpd: <what failed>: <path or value>: <strerror>[ (<what to do>)]
//
// Failure sites note the reason where they know it; the line is printed
// once, when the process ends with a failure status (in daemon mode the
// starting process prints the daemon's line). The latest note wins: the
// failure that ends the run is the last one noted.
#pragma once

#include <cstddef>

inline constexpr size_t OSIF_FAIL_LINE_SIZE = 512;

// Records the reason. subject may be null (no path or value part); err 0
// leaves out the strerror part; hint may be null. Never allocates.
void osif_fail_note(const char *what, const char *subject, int err, const char *hint);

// The noted line without its newline, or "" when nothing was noted. Valid
// until the next note.
const char *osif_fail_line(void);

// Forgets the noted line (a failure that was recovered from).
void osif_fail_clear(void);

// Writes the noted line and a newline to standard error, once; nothing when
// no line was noted.
void osif_fail_print(void);
