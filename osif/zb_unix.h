// Process control: platform start-up, the SIGTERM exit flag, daemon mode
// with its start-up handshake.
//
// Handshake: the starting process forks, the child detaches (setsid) and
// forks the daemon, then ends. The daemon reports its initialization result
// as one int32_t in host byte order through a close-on-exec pipe:
//
//   starting process            first child            daemon
//   pipe2, fork  ---------->    setsid, fork  ------>  stdio on /dev/null
//   read 4 bytes  <------------------------------------ osif_daemon_report
//   exit with the result        _exit(0)               main loop
#pragma once

#include <cstdint>

// Result of osif_daemonize in the starting process when the daemon ended
// without reporting its start-up; the process should exit with it.
inline constexpr int32_t OSIF_DAEMON_LOST = 1;

// The handshake pipe. Both ends are -1 unless osif_daemonize created them;
// osif_daemon_report closes them and sets them back to -1.
struct osif_daemon_pipe {
  int32_t read_fd;
  int32_t write_fd;
};
inline constexpr osif_daemon_pipe OSIF_DAEMON_PIPE_NONE = {-1, -1};

// First call only: installs the stop handler for SIGTERM, SIGINT and
// SIGHUP (unblocked; it sets the exit flag and wakes osif_io_wait), then
// builds the base path
// table from its configuration files (zb_file_path_init). Later calls do
// nothing.
void osif_init(void);

// True once a stop signal has arrived, from osif_init on (also during the
// start-up); never cleared. The handler only sets it.
bool osif_is_exit(void);
#define ZB_OSIF_IS_EXIT() osif_is_exit()

// Called by the main loop when it finds the exit flag after its wait: writes
// "SIGTERM caught" (or "SIGINT caught", "SIGHUP caught") to the console log and the trace, flushes
// them, forces a console log rotation and flushes standard output and error. Runs once; later calls
// do nothing.
void osif_exit_report(void);

// Turns the process into a daemon. Returns 0 in the daemon (standard streams
// on /dev/null, no controlling terminal); in the starting process -3 when the
// daemon reported 0, the daemon's non-zero report otherwise, OSIF_DAEMON_LOST
// (with a message on standard error) when it ended before reporting, or
// -(256 + errno) when a step failed. A child whose detaching step fails
// reports that code through the pipe and gets it returned.
int32_t osif_daemonize(osif_daemon_pipe *handshake);

// Daemon side: sends result to the starting process and closes the pipe.
// Does nothing when the pipe is not open (foreground, or already reported).
void osif_daemon_report(osif_daemon_pipe *handshake, int32_t result);
