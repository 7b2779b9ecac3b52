/*
 * Reads the raw monotonic clock, measures spans between readings and sleeps through usleep.
 */
#include "osif/zb_osif_time.h"

#include <unistd.h>

void osif_now(timespec *reading) {
  *reading = timespec{};
  clock_gettime(CLOCK_MONOTONIC_RAW, reading);
}

// Folding seconds into nanoseconds avoids a borrow: 1 s 999999000 ns to 2 s 1000 ns is 2000 ns,
// giving 2.
uint64_t osif_elapsed_us(const timespec *earlier, const timespec *later) {
  const uint64_t e = uint64_t(earlier->tv_sec) * 1000000000u + uint64_t(earlier->tv_nsec);
  const uint64_t l = uint64_t(later->tv_sec) * 1000000000u + uint64_t(later->tv_nsec);
  return (l - e) / 1000u;
}

uint64_t osif_elapsed_since_us(const timespec *earlier) {
  timespec now;
  osif_now(&now);
  return osif_elapsed_us(earlier, &now);
}

void osif_sleep_us(uint32_t us) {
  usleep(us);
}

void osif_sleep_ms(uint16_t ms) {
  for (uint16_t i = 0; i < ms; ++i) osif_sleep_us(1000);
}
