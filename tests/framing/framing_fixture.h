// Helpers shared by the framing tests: rings placed at chosen positions and
// their contents read back in order.
#pragma once

#include <cstdint>
#include <vector>

#include "framing/rcpd.h"

using bytes = std::vector<uint8_t>;

// Empties the ring with its front at position head.
inline void rb_place(rcpd_rb *rb, uint32_t head) {
  rb->head = head & RCPD_RB_MASK;
  rb->tail = rb->head;
  rb->used = 0;
}

inline void rb_append(rcpd_rb *rb, const bytes &b) {
  for (uint8_t v : b) rcpd_rb_put(rb, v);
}

inline bytes rb_contents(const rcpd_rb *rb) {
  bytes out;
  for (uint32_t k = 0; k < rb->used; k++) out.push_back(rcpd_rb_at(rb, k));
  return out;
}

// Fills the ring with filler bytes until exactly free bytes are left.
inline void rb_leave_free(rcpd_rb *rb, uint32_t free, uint8_t filler = 0x55) {
  while (rcpd_rb_free(rb) > free) rcpd_rb_put(rb, filler);
}

inline bool rb_invariant(const rcpd_rb *rb) {
  return rb->used <= RCPD_RB_SIZE && rb->head <= RCPD_RB_MASK &&
         rb->tail == ((rb->head + rb->used) & RCPD_RB_MASK);
}

inline bytes concat(bytes a, const bytes &b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}
