/*
 * Builds and checks benchmark frames and converts them to and from HDLC-lite. A sender fills a
 * frame with bench_make_frame, may then stamp the time over its first fill bytes, and encodes it
 * last, so that the FCS covers the stamp. A receiver passes bytes one at a time to
 * bench_hdlc_feed, which keeps its state between calls in the caller's bench_hdlc_rx.
 */
#include "bench_wire.h"

namespace {

struct fcs_table {
  uint16_t v[256];
  constexpr fcs_table() : v() {
    for (unsigned i = 0; i < 256; ++i) {
      uint16_t c = uint16_t(i);
      // Works from the low bit up with the reflected polynomial; entry 1, for example, comes out
      // as 0x1189.
      for (int k = 0; k < 8; ++k) c = (c & 1) ? uint16_t((c >> 1) ^ 0x8408) : uint16_t(c >> 1);
      v[i] = c;
    }
  }
};

constexpr fcs_table k_fcs;

void put_escaped(uint8_t b, std::vector<uint8_t> &out) {
  if (hdlc_escaped(b)) {
    out.push_back(HDLC_ESC_BYTE);
    out.push_back(uint8_t(b ^ HDLC_XOR));
  } else {
    out.push_back(b);
  }
}

void rx_reset(bench_hdlc_rx &rx) {
  rx.len = 0;
  rx.escaped = false;
  rx.overflow = false;
  rx.fcs = HDLC_FCS_INIT;
}

}  // namespace

uint16_t bench_fcs_step(uint16_t fcs, uint8_t b) {
  return uint16_t((fcs >> 8) ^ k_fcs.v[(fcs ^ b) & 0xFF]);
}

// size must be at least BENCH_FRAME_MIN, as the header bytes are written unchecked. The fill wraps
// at 256: with seq 300, f[8] is 308 & 0xFF = 52.
void bench_make_frame(uint8_t *f, size_t size, uint8_t nli, uint32_t seq) {
  f[0] = uint8_t(BENCH_HDR_FLAG | (nli << BENCH_NLI_SHIFT));
  f[1] = BENCH_CMD;
  f[2] = BENCH_PROP_LO;
  f[3] = BENCH_PROP_HI;
  for (size_t i = 0; i < 4; ++i) f[BENCH_OFF_SEQ + i] = uint8_t(seq >> (8 * i));
  for (size_t i = BENCH_FRAME_MIN; i < size; ++i) f[i] = uint8_t(seq + i);
}

bool bench_fill_ok(const uint8_t *f, size_t len, size_t from) {
  const uint32_t seq = bench_le32(f + BENCH_OFF_SEQ);
  for (size_t i = from; i < len; ++i) {
    if (f[i] != uint8_t(seq + i)) return false;
  }
  return true;
}

void bench_stamp_frame(uint8_t *f, uint64_t t_ns) {
  for (size_t i = 0; i < 8; ++i) f[BENCH_OFF_TIME + i] = uint8_t(t_ns >> (8 * i));
}

uint64_t bench_frame_time(const uint8_t *f) {
  return uint64_t(bench_le32(f + BENCH_OFF_TIME)) | uint64_t(bench_le32(f + BENCH_OFF_TIME + 4))
                                                        << 32;
}

void bench_hdlc_encode(const uint8_t *f, size_t len, std::vector<uint8_t> &out) {
  uint16_t fcs = HDLC_FCS_INIT;
  out.push_back(HDLC_FLAG_BYTE);
  for (size_t i = 0; i < len; ++i) {
    fcs = bench_fcs_step(fcs, f[i]);
    put_escaped(f[i], out);
  }
  // Sending the complement makes the receiver's FCS over frame and FCS end at HDLC_FCS_GOOD,
  // whatever the frame holds.
  fcs = uint16_t(~fcs);
  put_escaped(uint8_t(fcs), out);
  put_escaped(uint8_t(fcs >> 8), out);
  out.push_back(HDLC_FLAG_BYTE);
}

bench_rx_result bench_hdlc_feed(bench_hdlc_rx &rx, uint8_t b, bool check_fcs) {
  // The reset waits until here so that the caller can read buf after BENCH_RX_FRAME.
  if (rx.complete) {
    rx_reset(rx);
    rx.complete = false;
  }
  if (b == HDLC_FLAG_BYTE) {
    bench_rx_result r = BENCH_RX_MORE;
    if (rx.overflow) {
      rx.too_long++;
      r = BENCH_RX_BAD;
    } else if (rx.len >= 3 && (!check_fcs || rx.fcs == HDLC_FCS_GOOD)) {
      rx.frame_len = rx.len - 2;
      rx.complete = true;
      return BENCH_RX_FRAME;
    } else if (rx.len >= 3) {
      rx.bad_fcs++;
      r = BENCH_RX_BAD;
    }
    // One or two bytes between flags are dropped without being counted, and adjacent flags do
    // nothing.
    rx_reset(rx);
    return r;
  }
  if (b == HDLC_ESC_BYTE) {
    rx.escaped = true;
    return BENCH_RX_MORE;
  }
  if (rx.escaped) {
    b ^= HDLC_XOR;
    rx.escaped = false;
  }
  // buf takes 2042 bytes, the longest frame and its FCS; one more marks the frame as too long
  // until its flag.
  if (rx.len == sizeof rx.buf) {
    rx.overflow = true;
    return BENCH_RX_MORE;
  }
  rx.buf[rx.len++] = b;
  if (check_fcs) rx.fcs = bench_fcs_step(rx.fcs, b);
  return BENCH_RX_MORE;
}
