// The page through which the allocation counter (alloc_count.cpp, preloaded
// into a relay) shows its counts to the benchmark while the relay runs: a
// file mapped shared by the relay, read and armed by the load generator
// with pread and pwrite. Host byte order; both ends run on one machine.
#pragma once

#include <cstddef>
#include <cstdint>

inline constexpr uint32_t ALLOC_PAGE_MAGIC = 0x414C4331;  // "ALC1"
inline constexpr size_t ALLOC_PAGE_CALLERS = 32;
inline constexpr size_t ALLOC_PAGE_SIZE = 4096;

struct alloc_page {
  uint32_t magic;   // ALLOC_PAGE_MAGIC once the relay has mapped the file
  uint32_t pid;     // the relay
  uint64_t allocs;  // malloc, calloc, realloc, memalign family: every call that returns a block
  uint64_t frees;   // free of a block (free(NULL) not counted)
  uint64_t bytes;   // bytes asked for by the counted calls
  uint32_t armed;   // written by the reader: from now on callers are noted
  uint32_t noted;   // callers noted since armed (may exceed ALLOC_PAGE_CALLERS)
  uint64_t callers[ALLOC_PAGE_CALLERS];  // return addresses of the first noted calls
};
static_assert(sizeof(alloc_page) <= ALLOC_PAGE_SIZE);
inline constexpr size_t ALLOC_PAGE_ARMED_OFFSET = offsetof(alloc_page, armed);
