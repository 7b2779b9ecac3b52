// Service manager notifications: readiness, shutdown and the watchdog.
//
// A service manager that starts the daemon as a notify service sets
// NOTIFY_SOCKET to the address of a Unix datagram socket: a file system
// path ("/run/systemd/notify") or, when it starts with '@', an abstract
// name (the '@' stands for the leading zero byte). Each notification is one
// datagram holding one "NAME=value" assignment:
//
//   READY=1      initialization is done: the pseudo-terminals exist and the
//                radio answered its probe
//   STOPPING=1   shutdown has begun
//   WATCHDOG=1   the main loop is alive; due every WATCHDOG_USEC / 2
//                microseconds while WATCHDOG_USEC is set (and WATCHDOG_PID,
//                when set, names this process)
//   STATUS=radio ready: from radio 9 frames, to radio 8 frames
//                the radio's state (closed, waiting for the radio, ready,
//                powered down) and its frame counts each way: at start, and
//                then at most once a second while they change
//
// Without NOTIFY_SOCKET every call below does nothing and returns 0.
// Notifications never stop the daemon: a failed send is traced and
// reported to the caller, who may ignore it.
//
// Nothing waits for the manager either. A notification that its socket
// does not take now (the manager stopped reading) is kept, one of each
// kind, and sent once the socket takes datagrams again, in the order READY,
// STATUS, WATCHDOG, STOPPING; a later one of a kind that is still kept replaces it
// and counts as dropped, and one line on standard error tells how many
// once everything kept has gone.
#pragma once

#include <poll.h>

#include <cstdint>

// rcpd_notify_watchdog_due_us without a watchdog: no limit on the wait.
inline constexpr uint32_t RCPD_NOTIFY_NO_DEADLINE = 0xFFFFFFFF;

// Reads NOTIFY_SOCKET, WATCHDOG_USEC and WATCHDOG_PID, opens the datagram
// socket (close-on-exec; kept until rcpd_notify_close) and starts the first
// watchdog period. A second call closes what the first opened and starts
// afresh. Returns 0 (also without NOTIFY_SOCKET), -23 when NOTIFY_SOCKET is
// neither an absolute path nor an abstract name or is too long for a socket
// address, or -(256 + errno) when the socket cannot be created; in both
// failure cases notifications stay off.
int32_t rcpd_notify_init(void);

// Closes the socket; notifications are off until the next init.
void rcpd_notify_close(void);

// True while notifications go to a service manager.
bool rcpd_notify_enabled(void);

// Sends READY=1 (or keeps it, see above). Returns 0 or -(256 + errno) of
// the failed send.
int32_t rcpd_notify_ready(void);

// Sends STOPPING=1, as READY=1.
int32_t rcpd_notify_stopping(void);

// True while a notification waits for the socket to take it.
bool rcpd_notify_pending(void);

// Microseconds until the next WATCHDOG=1 is due: 0 when it is due now,
// RCPD_NOTIFY_NO_DEADLINE without a watchdog, otherwise at most 0xFFFFFFFE.
// The main loop folds it into its wait time.
uint32_t rcpd_notify_watchdog_due_us(void);

// Sends WATCHDOG=1 when it is due and starts the next period; does nothing
// before that. Returns 0 or -(256 + errno) of the failed send (the period
// restarts all the same, so a refused socket is not retried at once).
int32_t rcpd_notify_watchdog_kick(void);

// Microseconds until a STATUS= line is due: 0 now (first line, or a change
// a second after the last line), RCPD_NOTIFY_NO_DEADLINE while nothing
// changed (or without NOTIFY_SOCKET).
uint32_t rcpd_notify_status_due_us(void);

// Sends the STATUS= line when it is due. Returns 0 or -(256 + errno) of the
// failed send.
int32_t rcpd_notify_status_step(void);

// Main loop hooks. wait_entry adds the socket at index n of the wait table
// while a notification waits for it, and returns the next free index;
// after_wait sends what was kept once the socket takes it, then kicks the
// watchdog and tells the status when due. due_us is when the loop must wake
// for a notification.
int32_t rcpd_notify_wait_entry(pollfd *table, int32_t n);
void rcpd_notify_after_wait(const pollfd *table);
uint32_t rcpd_notify_due_us(void);
