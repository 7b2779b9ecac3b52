// The page through which the radio tap (pty_tap.cpp, preloaded into the
// radio emulator) shows, while the emulator runs, what benchmark frames it
// has seen: a file mapped shared by the emulator, read by the load
// generator with pread. Host byte order; both ends run on one machine.
#pragma once

#include <cstddef>
#include <cstdint>

inline constexpr uint32_t TAP_PAGE_MAGIC = 0x54415031;  // "TAP1"
inline constexpr size_t TAP_PAGE_NLIS = 4;
inline constexpr size_t TAP_PAGE_SIZE = 4096;

struct tap_page {
  uint32_t magic;                    // TAP_PAGE_MAGIC once the emulator has mapped the file
  uint32_t pid;                      // the emulator
  uint64_t got[TAP_PAGE_NLIS];       // benchmark frames the emulator read, per NLI
  uint32_t last_got[TAP_PAGE_NLIS];  // sequence number of the latest of them
  uint64_t sent[TAP_PAGE_NLIS];      // benchmark frames the emulator wrote, per NLI
};
static_assert(sizeof(tap_page) <= TAP_PAGE_SIZE);
