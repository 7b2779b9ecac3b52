// Raw monotonic clock readings and sleeps.
//
// A reading is a timespec from CLOCK_MONOTONIC_RAW, which neither jumps with
// the wall clock nor is slewed. A reading with both fields zero means unset.
#pragma once

#include <cstdint>
#include <ctime>

// Clears the reading, then fills it from CLOCK_MONOTONIC_RAW.
void osif_now(timespec *reading);
// Microseconds from earlier to later, in unsigned 64-bit arithmetic;
// meaningful only when later is not before earlier.
uint64_t osif_elapsed_us(const timespec *earlier, const timespec *later);
// Microseconds from earlier to a reading taken now.
uint64_t osif_elapsed_since_us(const timespec *earlier);
inline bool osif_time_is_unset(const timespec *t) {
  return t->tv_sec == 0 && t->tv_nsec == 0;
}
// One usleep call.
void osif_sleep_us(uint32_t us);
// ms sleeps of 1000 us each; 0 returns at once.
void osif_sleep_ms(uint16_t ms);
