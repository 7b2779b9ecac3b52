// What the benchmark helpers put on the wire and what they log about it.
//
// Benchmark frame (the radio emulator's traffic frames have the same
// layout, so frames of either origin are told apart by their sequence
// numbers only):
//
//   offset  bytes  content
//   0       1      Spinel header: 0x80 | NLI << 4 (flag bits 10, TID 0)
//   1       1      0x06 PROP_VAL_IS
//   2       2      0x80 0x7C, property 0x3E00 as a packed integer
//   4       4      sequence number, little-endian
//   8       S-8    (seq + i) & 0xFF for i = 8 .. S-1
//
// The smallest frame is 8 bytes: the fill is then empty.
//
// A timed frame (paced_load) carries, in place of its first fill bytes,
// the time it was written:
//
//   8       8      CLOCK_MONOTONIC in nanoseconds, little-endian
//   16      S-16   (seq + i) & 0xFF for i = 16 .. S-1
//
// On a UART or a pseudo-terminal each frame travels HDLC-lite framed:
// 0x7E, the escaped frame and its FCS-16 (RFC 1662, low byte first), 0x7E;
// 0x11, 0x13, 0x7D, 0x7E and 0xF8 are sent as 0x7D, value ^ 0x20.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

inline constexpr size_t BENCH_FRAME_MIN = 8;
inline constexpr size_t BENCH_FRAME_MAX = 2040;
inline constexpr size_t BENCH_OFF_SEQ = 4;
inline constexpr size_t BENCH_OFF_TIME = 8;
inline constexpr size_t BENCH_TIMED_MIN = 16;
inline constexpr uint8_t BENCH_CMD = 0x06;
inline constexpr uint8_t BENCH_PROP_LO = 0x80;
inline constexpr uint8_t BENCH_PROP_HI = 0x7C;
inline constexpr uint8_t BENCH_HDR_FLAG = 0x80;
inline constexpr uint8_t BENCH_NLI_SHIFT = 4;
inline constexpr uint8_t BENCH_NLI_MASK = 0x30;

inline constexpr uint8_t HDLC_FLAG_BYTE = 0x7E;
inline constexpr uint8_t HDLC_ESC_BYTE = 0x7D;
inline constexpr uint8_t HDLC_XOR = 0x20;
inline constexpr uint16_t HDLC_FCS_INIT = 0xFFFF;
inline constexpr uint16_t HDLC_FCS_GOOD = 0xF0B8;  // FCS over frame and FCS

// One logged event of a frame, 24 bytes, written raw (host byte order) by
// the stack load generator and by the radio tap.
enum bench_event_kind : uint8_t {
  BENCH_EV_STACK_SENT = 0,  // the stack handed the frame's last byte to write()
  BENCH_EV_STACK_GOT = 1,   // the stack's read() returned the frame's last byte
  BENCH_EV_RADIO_GOT = 2,   // the radio's read() returned the frame's last byte
  BENCH_EV_RADIO_SENT = 3,  // the radio handed the frame's last byte to write()
  // Seen inside a relay (the tap preloaded into it): its pseudo-terminal
  // master faces the stack, the slave it opened faces the radio.
  BENCH_EV_RELAY_FROM_STACK = 4,  // read() from the master returned the last byte
  BENCH_EV_RELAY_TO_RADIO = 5,    // the last byte was handed to write() on the slave
  BENCH_EV_RELAY_FROM_RADIO = 6,  // read() from the slave returned the last byte
  BENCH_EV_RELAY_TO_STACK = 7,    // the last byte was handed to write() on the master
  BENCH_EV_LOST = 0xFF,           // the log was full: t_ns events were not kept
};

struct bench_event {
  uint64_t t_ns;  // CLOCK_MONOTONIC
  uint32_t seq;
  uint16_t size;  // frame bytes, HDLC-lite removed
  uint8_t nli;
  uint8_t kind;  // bench_event_kind
  uint64_t spare;
};
static_assert(sizeof(bench_event) == 24);

inline bool hdlc_escaped(uint8_t b) {
  return b == 0x11 || b == 0x13 || b == 0x7D || b == 0x7E || b == 0xF8;
}

uint16_t bench_fcs_step(uint16_t fcs, uint8_t b);

inline uint32_t bench_le32(const uint8_t *p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

// True when f (len bytes) has the benchmark frame's header layout.
inline bool bench_is_frame(const uint8_t *f, size_t len) {
  return len >= BENCH_FRAME_MIN && (f[0] & 0xC0) == BENCH_HDR_FLAG && f[1] == BENCH_CMD &&
         f[2] == BENCH_PROP_LO && f[3] == BENCH_PROP_HI;
}

inline uint8_t bench_nli(const uint8_t *f) {
  return uint8_t((f[0] & BENCH_NLI_MASK) >> BENCH_NLI_SHIFT);
}

// Writes the benchmark frame (size bytes) into f.
void bench_make_frame(uint8_t *f, size_t size, uint8_t nli, uint32_t seq);
// True when the fill of a benchmark frame from offset `from` on is what
// bench_make_frame writes.
bool bench_fill_ok(const uint8_t *f, size_t len, size_t from = BENCH_FRAME_MIN);
// Writes t_ns as the send time of a timed frame of at least
// BENCH_TIMED_MIN bytes made by bench_make_frame.
void bench_stamp_frame(uint8_t *f, uint64_t t_ns);
// The send time of a timed frame.
uint64_t bench_frame_time(const uint8_t *f);
// Appends the HDLC-lite encoding of f to out.
void bench_hdlc_encode(const uint8_t *f, size_t len, std::vector<uint8_t> &out);

// Byte-wise HDLC-lite decoder. The caller owns it; buf holds the frame
// being collected, FCS included until the frame is complete.
struct bench_hdlc_rx {
  uint8_t buf[BENCH_FRAME_MAX + 2];
  size_t len = 0;
  bool escaped = false;
  bool overflow = false;  // the frame being collected is too long: dropped at its flag
  bool complete = false;  // buf holds a complete frame of frame_len bytes
  size_t frame_len = 0;
  uint16_t fcs = HDLC_FCS_INIT;
  uint64_t bad_fcs = 0;
  uint64_t too_long = 0;
};

enum bench_rx_result { BENCH_RX_MORE, BENCH_RX_FRAME, BENCH_RX_BAD };

// Feeds one byte. BENCH_RX_FRAME: a frame with a good FCS is complete, its
// frame_len bytes are in buf (valid until the next call). When check_fcs is
// false the FCS is not computed and every complete frame is taken.
bench_rx_result bench_hdlc_feed(bench_hdlc_rx &rx, uint8_t b, bool check_fcs);
