// The reason a run ends with a non-zero status, as one plain line for the
// operator on standard error:
//
//   rcpd: <what failed>: <path or value>: <strerror>[ (<what to do>)]
//
// Failure sites note the reason where they know it; the line is printed
// once, when the process ends with a failure status (in daemon mode the
// starting process prints the daemon's line). The latest note wins: the
// failure that ends the run is the last one noted, so only the site that
// knows the path and the error notes, never its callers.
#pragma once

#include <cstddef>
#include <cstdint>

inline constexpr size_t OSIF_FAIL_LINE_SIZE = 512;

// Records the reason. subject may be null (no path or value part); err 0
// leaves out the strerror part; hint may be null. Never allocates.
void osif_fail_note(const char *what, const char *subject, int err, const char *hint);

// errno of a -(256 + errno) result code, 0 for any other code.
int osif_fail_errno(int32_t code);

// Records a line made elsewhere (the daemon's, passed back through the
// start-up pipe), cut to OSIF_FAIL_LINE_SIZE - 1 characters and at its
// first line end.
void osif_fail_set_line(const char *line, size_t len);

// The noted line without its newline, or "" when nothing was noted. Valid
// until the next note.
const char *osif_fail_line(void);

// Forgets the noted line (a failure that was recovered from).
void osif_fail_clear(void);

// Writes the noted line and a newline to standard error, once; nothing when
// no line was noted.
void osif_fail_print(void);

// The noted line went to another process that prints it (the daemon's
// report to the starting process): this one prints nothing.
void osif_fail_passed_on(void);

// At a non-zero exit status: prints the noted line, or, when no site noted
// one, a line that names the code and where to look for the reason.
void osif_fail_print_exit(int code);

// A failure the run survives: the noted line goes to standard error at
// once, followed by " (<what happens now>)", and is forgotten.
void osif_fail_warn_noted(const char *consequence);
