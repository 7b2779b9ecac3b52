// Monotonic time in nanoseconds, for the emulator's schedules.
#pragma once

#include <cstdint>
#include <ctime>

inline uint64_t emu_now_ns() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000000000u + static_cast<uint64_t>(ts.tv_nsec);
}

// Milliseconds from now until deadline_ns, rounded up, for poll(); 0 once due.
inline int emu_ms_until(uint64_t deadline_ns, uint64_t now_ns) {
  if (deadline_ns <= now_ns) return 0;
  return static_cast<int>((deadline_ns - now_ns + 999999) / 1000000);
}
