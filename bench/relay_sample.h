// What the load generators read of the relay under test: its CPU time,
// context switches, memory and threads from /proc, and the allocation
// counter's page when the counter is preloaded into it.
#pragma once

#include <cstdint>
#include <string>

struct relay_sample {
  uint64_t utime = 0, stime = 0;  // clock ticks
  uint64_t run_ns = 0;            // schedstat: time on a CPU
  uint64_t vcsw = 0, ivcsw = 0;   // context switches
  uint64_t hwm_kb = 0, rss_kb = 0;
  uint64_t threads = 0;  // run_ns is the first thread's only
  uint64_t allocs = 0, frees = 0, alloc_bytes = 0;
  uint64_t t_ns = 0;  // CLOCK_MONOTONIC when the sample was taken
  bool ok = false;    // the process's stat could be read
};

struct relay {
  int pid = 0;
  int alloc_fd = -1;  // the counter's page, -1 without the counter
};

// The whole file, or "" when it cannot be opened.
std::string read_text(const std::string &path);

// utime and stime of pid into s; false when its stat cannot be read.
bool sample_stat(int pid, relay_sample &s);

// Everything above of the relay; only t_ns is set when its stat cannot be
// read (no pid yet, or the relay has gone).
relay_sample sample_relay(const relay &r);
