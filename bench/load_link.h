// The two ends of a relay as the load generators open them: the radio on
// the master of a pseudo-terminal whose slave is linked where the relay
// opens its UART, and a stack on the relay's pseudo-terminal (or, for a
// direct link, on the radio's slave itself). Also the clocks both
// generators read, one read of an end's terminal into its decoder, and the
// two threads that play the ends.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <thread>

#include "fast_hdlc.h"
#include "load_args.h"

// CLOCK_MONOTONIC in nanoseconds.
uint64_t now_ns();

// CPU time of the calling thread, in user space and in the kernel.
struct cpu_split {
  uint64_t user_ns = 0, sys_ns = 0;
};
cpu_split thread_cpu();

// Creates the radio's pseudo-terminal (raw, non-blocking) and links its
// slave at path. *slave_fd stays open, so that the master never reads end
// of file while the relay reopens its UART. False on any failure (errno
// set); the caller closes what was opened.
bool open_radio_pty(const char *path, int *master_fd, int *slave_fd);

// Waits up to 20 s for path to exist, then opens it raw and non-blocking.
// Returns the descriptor, or -1 (errno set).
int open_stack_tty(const char *path);

// Waits up to 20 s for file to hold a pid and a newline. Returns the pid,
// or 0 when none came.
int read_pid_file(const char *file);

// Reads once what fd holds (64 KiB at most), sets *read_ns to when the
// read returned and feeds the bytes to rx, which calls on_frame(ctx, ...)
// for each good frame; *bad grows by the frames it dropped (bad FCS, too
// long). Returns the bytes read, 0 when there were none yet (EAGAIN,
// EINTR), -1 at end of file or on an error.
ssize_t load_read_frames(int fd, fast_hdlc_rx &rx, fast_hdlc_frame_fn on_frame, void *ctx,
                         uint64_t *read_ns, uint64_t *bad);

// The ends of one run and the relay's pid (0 without --pid-file).
struct load_ends {
  int radio_fd = -1;     // the master of the radio's terminal
  int radio_slave = -1;  // held open, see open_radio_pty
  int stack_fd = -1;
  int relay_pid = 0;
};

// Creates the radio's terminal at a.radio and prints "ready", then waits
// for the relay's pid when a.pid_file is given and opens the stack's
// terminal a.tty. A failure is told on standard error after prog; false
// then, and the caller exits.
bool load_open_ends(const char *prog, const load_args &a, load_ends &e);

// Closes the ends and removes the radio's link.
void load_close_ends(const load_args &a, load_ends &e);

// Plays both ends at once: radio in a thread of its own, stack in the
// calling one; returns once both have ended.
template <typename Stack, typename Radio>
void load_run_ends(Stack stack, Radio radio) {
  std::thread radio_thread(radio);
  stack();
  radio_thread.join();
}
