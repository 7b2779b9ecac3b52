// What every fuzz target shares: a failed invariant aborts (libFuzzer then
// keeps the input), and the input is read as a stream of bytes that reads
// zeros once it runs out.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>

namespace fuzz {

inline void check(bool ok) {
  if (!ok) abort();
}

struct input {
  const uint8_t *p;
  size_t n;
  uint8_t take() {
    if (n == 0) return 0;
    n--;
    return *p++;
  }
  // Little-endian, like the wire fields it usually feeds.
  uint32_t take16() { return uint32_t(take()) | uint32_t(take()) << 8; }
};

}  // namespace fuzz
