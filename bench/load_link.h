// The two ends of a relay as the load generators open them: the radio on
// the master of a pseudo-terminal whose slave is linked where the relay
// opens its UART, and a stack on the relay's pseudo-terminal (or, for a
// direct link, on the radio's slave itself). Also the clocks both
// generators read.
#pragma once

#include <cstdint>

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
