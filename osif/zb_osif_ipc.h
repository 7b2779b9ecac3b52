// Event wait over a poll-style descriptor table, carried out with select,
// and the read, write and close wrappers used on the daemon's descriptors.
//
// The table and its size belong to the caller. An entry with fd -1 is free:
// it is skipped when the wait builds its sets and when it reports. Every
// descriptor placed in the table must be below FD_SETSIZE (1024); the wait
// refuses a table that holds a larger one.
#pragma once

#include <poll.h>
#include <sys/uio.h>

#include <cstddef>
#include <cstdint>

// Action bits: what a caller wants of a descriptor, or what it is ready for.
inline constexpr uint32_t OSIF_IO_READ = 0x01;   // readable / wanted for reading
inline constexpr uint32_t OSIF_IO_WRITE = 0x02;  // writable / wanted for writing
inline constexpr uint32_t OSIF_IO_ERROR = 0x04;  // POLLERR
inline constexpr uint32_t OSIF_IO_HUP = 0x08;    // POLLHUP
inline constexpr uint32_t OSIF_IO_PRI = 0x10;    // POLLPRI, exceptional condition

// Wait timeout meaning "no limit".
inline constexpr uint32_t OSIF_IO_NO_TIMEOUT = 0xFFFFFFFF;

// Sets the first n entries free: fd -1, events and revents 0.
void osif_io_table_reset(pollfd *table, int32_t n);

// Stores fd in entry index, clears revents and sets events from actions:
// OSIF_IO_READ to POLLIN, OSIF_IO_WRITE to POLLOUT, OSIF_IO_PRI to POLLPRI;
// other bits are ignored.
void osif_io_entry_set(pollfd *table, int32_t index, int32_t fd, uint32_t actions);

// Waits until a descriptor of the first n entries is ready or timeout_us
// microseconds have passed (OSIF_IO_NO_TIMEOUT: no limit, 0: poll). With n
// of 0 or less it only sleeps. Returns the number of entries with events in
// revents, 0 on timeout (revents untouched), -(256 + errno) when select failed
// (EINTR after a signal, also when osif_io_wake ended the wait and no entry
// is ready) or -23 when an entry's descriptor is FD_SETSIZE or
// more (nothing waited, revents untouched).
int32_t osif_io_wait(pollfd *table, int32_t n, uint32_t timeout_us);

// Creates the wake pipe that osif_io_wait holds besides the table's
// descriptors (close-on-exec, non-blocking). Called once, before a signal
// handler can call osif_io_wake; later calls do nothing. Returns 0 or
// -(256 + errno); without the pipe a wait is only ended by the signal
// itself.
int32_t osif_io_wake_init(void);

// Async-signal-safe, for signal handlers: ends the current or the next
// osif_io_wait, which then reports -(256 + EINTR) unless a descriptor of
// its table is ready too. errno is left as it was.
void osif_io_wake(void);

// Converts the revents of entry index into action bits (POLLIN, POLLOUT,
// POLLERR, POLLHUP, POLLPRI). Returns true and stores them in *actions when
// at least one is set; returns false and leaves *actions alone otherwise,
// also for a negative index.
bool osif_io_entry_actions(const pollfd *table, int32_t index, uint32_t *actions);

// One read / write call each: never retried, never waiting on a
// non-blocking descriptor. Return the count (length at most INT32_MAX; a
// write may take fewer bytes than offered, a read returns 0 at end of file)
// or -errno with errno left set. -EAGAIN (also for EWOULDBLOCK) means that
// the descriptor has nothing now, or takes nothing now; -EINTR that a signal
// came first. See osif_io_again.
int32_t osif_read(int32_t fd, void *buffer, size_t length);
int32_t osif_write(int32_t fd, const void *buffer, size_t length);

// The same over count pieces (readv, writev): one call fills or drains
// them in order.
int32_t osif_readv(int32_t fd, const iovec *pieces, int count);
int32_t osif_writev(int32_t fd, const iovec *pieces, int count);

// True for the results of osif_read and osif_write that only mean "not
// now" (-EAGAIN, -EINTR): the caller tries again at its next wait.
bool osif_io_again(int32_t result);

// Closes fd. Returns 0, -(256 + errno), or -23 for a negative fd (nothing
// to close).
int32_t osif_close(int32_t fd);
