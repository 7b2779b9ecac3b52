// HDLC-lite codec of the relay load generator (relay_load.cpp), built so
// that the generator stays far cheaper per byte than any relay it drives:
// a table FCS four bytes a step, runs of plain bytes copied in one piece,
// encoding straight into a flat buffer and decoding a whole read at a
// time. The wire format is the one drawn in bench_wire.h.
#pragma once

#include <cstddef>
#include <cstdint>

#include "bench_wire.h"

// Most bytes one frame of len bytes can take encoded: both flags, every
// byte of the frame and of its FCS escaped.
inline constexpr size_t fast_hdlc_max_encoded(size_t len) {
  return 2 + 2 * (len + 2);
}

// Encodes f (len bytes) into out, which has room for
// fast_hdlc_max_encoded(len) bytes; returns the bytes written.
size_t fast_hdlc_encode(const uint8_t *f, size_t len, uint8_t *out);

// Byte stream decoder. buf holds the frame being collected, unescaped,
// FCS included; the FCS is checked at the closing flag. A frame passed to
// the callback stays valid until decoding goes on.
struct fast_hdlc_rx {
  uint8_t buf[BENCH_FRAME_MAX + 2];
  size_t len = 0;
  bool escaped = false;   // the last byte fed was the escape byte
  bool overflow = false;  // the frame is too long: dropped at its closing flag
  uint64_t frames = 0;    // frames with a good FCS
  uint64_t bad_fcs = 0;
  uint64_t too_long = 0;
};

// Called with each complete frame with a good FCS (FCS removed).
using fast_hdlc_frame_fn = void (*)(void *ctx, const uint8_t *frame, size_t len);

// Feeds n bytes; on_frame runs once per good frame, in order.
void fast_hdlc_feed(fast_hdlc_rx &rx, const uint8_t *p, size_t n, fast_hdlc_frame_fn on_frame,
                    void *ctx);
