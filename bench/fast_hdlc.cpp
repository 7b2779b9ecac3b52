#include "fast_hdlc.h"

#include <cstring>

namespace {

// 1 for the bytes that travel escaped (hdlc_escaped).
struct escape_table {
  uint8_t v[256];
  constexpr escape_table() : v() {
    for (unsigned i : {0x11u, 0x13u, 0x7Du, 0x7Eu, 0xF8u}) v[i] = 1;
  }
};

constexpr escape_table k_escape;

// The FCS-16 of bench_wire.cpp, four bytes a step: t[k][v] is what byte v
// followed by k zero bytes does to the register, so the four lookups of a
// step are independent of each other.
struct fcs_tables {
  uint16_t t[4][256];
  constexpr fcs_tables() : t() {
    for (unsigned i = 0; i < 256; ++i) {
      uint16_t c = uint16_t(i);
      for (int k = 0; k < 8; ++k) c = (c & 1) ? uint16_t((c >> 1) ^ 0x8408) : uint16_t(c >> 1);
      t[0][i] = c;
    }
    for (unsigned k = 1; k < 4; ++k) {
      for (unsigned i = 0; i < 256; ++i) {
        t[k][i] = uint16_t((t[k - 1][i] >> 8) ^ t[0][t[k - 1][i] & 0xFF]);
      }
    }
  }
};

constexpr fcs_tables k_fcs;

inline uint16_t fcs_step(uint16_t fcs, uint8_t b) {
  return uint16_t((fcs >> 8) ^ k_fcs.t[0][(fcs ^ b) & 0xFF]);
}

uint16_t fcs_block(uint16_t fcs, const uint8_t *p, size_t n) {
  size_t i = 0;
  for (; i + 4 <= n; i += 4) {
    const uint16_t x = uint16_t(fcs ^ (p[i] | p[i + 1] << 8));
    fcs = uint16_t(k_fcs.t[3][x & 0xFF] ^ k_fcs.t[2][x >> 8] ^ k_fcs.t[1][p[i + 2]] ^
                   k_fcs.t[0][p[i + 3]]);
  }
  for (; i < n; ++i) fcs = fcs_step(fcs, p[i]);
  return fcs;
}

inline uint8_t *put(uint8_t *o, uint8_t b) {
  if (k_escape.v[b]) {
    *o++ = HDLC_ESC_BYTE;
    *o++ = uint8_t(b ^ HDLC_XOR);
  } else {
    *o++ = b;
  }
  return o;
}

// Copies f escaped: runs of plain bytes in one piece.
uint8_t *put_escaped(uint8_t *o, const uint8_t *f, size_t len) {
  size_t i = 0;
  while (i < len) {
    size_t j = i;
    while (j < len && !k_escape.v[f[j]]) ++j;
    memcpy(o, f + i, j - i);
    o += j - i;
    if (j == len) break;
    o = put(o, f[j]);
    i = j + 1;
  }
  return o;
}

}  // namespace

size_t fast_hdlc_encode(const uint8_t *f, size_t len, uint8_t *out) {
  uint8_t *o = out;
  const uint16_t fcs = uint16_t(~fcs_block(HDLC_FCS_INIT, f, len));
  *o++ = HDLC_FLAG_BYTE;
  o = put_escaped(o, f, len);
  o = put(o, uint8_t(fcs));
  o = put(o, uint8_t(fcs >> 8));
  *o++ = HDLC_FLAG_BYTE;
  return size_t(o - out);
}

// The frame collected ends at a flag: a frame when its FCS is good.
static void end_frame(fast_hdlc_rx &rx, fast_hdlc_frame_fn on_frame, void *ctx) {
  if (rx.overflow) {
    rx.too_long++;
  } else if (rx.len >= 3 && fcs_block(HDLC_FCS_INIT, rx.buf, rx.len) == HDLC_FCS_GOOD) {
    rx.frames++;
    on_frame(ctx, rx.buf, rx.len - 2);
  } else if (rx.len >= 3) {
    rx.bad_fcs++;
  }
  rx.len = 0;
  rx.escaped = false;
  rx.overflow = false;
}

// Unescapes into buf and checks the FCS once per frame, over the whole of it.
void fast_hdlc_feed(fast_hdlc_rx &rx, const uint8_t *p, size_t n, fast_hdlc_frame_fn on_frame,
                    void *ctx) {
  size_t i = 0;
  while (i < n) {
    if (p[i] == HDLC_FLAG_BYTE) {
      end_frame(rx, on_frame, ctx);
      ++i;
      continue;
    }
    if (p[i] == HDLC_ESC_BYTE) {
      rx.escaped = true;
      ++i;
      continue;
    }
    size_t j = i + 1;
    while (j < n && p[j] != HDLC_FLAG_BYTE && p[j] != HDLC_ESC_BYTE) ++j;
    const size_t run = j - i;
    if (rx.overflow || run > sizeof rx.buf - rx.len) {
      rx.overflow = true;
    } else {
      memcpy(rx.buf + rx.len, p + i, run);
      if (rx.escaped) rx.buf[rx.len] ^= HDLC_XOR;
      rx.len += run;
    }
    rx.escaped = false;
    i = j;
  }
}
