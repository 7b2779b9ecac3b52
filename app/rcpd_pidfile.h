// The pid file of --pid-file: one line with the running daemon's pid in
// decimal, present from the end of a successful start to the stop.
//
// The file may live in a directory others write (/run, /tmp), so it is
// never written through a link and never truncated in place: the pid goes
// into a new file beside it (mode 0644), which is then hard-linked at the
// path only if nothing is there, so a reader sees the whole line or no
// file. A file already at the path is removed only when it is proven
// stale: a regular file holding nothing but a pid line, whose process is
// gone or is not an rcpd. Anything else there (a link, another kind of
// file, other text, a running rcpd) refuses the start. At the stop the
// file is removed only while it is still the one this process made.
#pragma once

#include <cstdint>

// Writes the pid file at path. Returns 0, -1 when something at path
// refuses it, or -(256 + errno) when a system call failed; a failure is
// noted for the failure line.
int32_t rcpd_pidfile_write(const char *path);

// Removes the file rcpd_pidfile_write made, if it is still at its path.
void rcpd_pidfile_remove(void);
