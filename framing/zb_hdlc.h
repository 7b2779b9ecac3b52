// HDLC-lite framing and its byte-wise decoder.
//
// One frame on a UART, a pseudo-terminal or in a ring:
//
//   +------+---------------------+---------+---------+------+
//   | 0x7E | payload, escaped    | FCS lo  | FCS hi  | 0x7E |
//   +------+---------------------+---------+---------+------+
//     1      n..2n                 1 or 2    1 or 2    1
//
// Escaped values: 0x11, 0x13, 0x7D, 0x7E, 0xF8. Each is sent as 0x7D followed
// by the value XOR 0x20 (0x7E -> 0x7D 0x5E). The FCS is the RFC 1662 FCS-16
// over the unescaped payload, sent low byte first and escaped like payload.
// The payload is a Spinel frame, header byte first.
#pragma once

#include <cstddef>
#include <cstdint>

inline constexpr uint8_t HDLC_FLAG = 0x7E;
inline constexpr uint8_t HDLC_ESC = 0x7D;
inline constexpr uint8_t HDLC_ESC_XOR = 0x20;
inline constexpr uint32_t HDLC_FCS_LEN = 2;
inline constexpr uint32_t HDLC_FLAGS_LEN = 2;
// Start value of the FCS; the sent value is the complement of the result.
inline constexpr uint16_t HDLC_FCS_INIT = 0xFFFF;

inline constexpr bool hdlc_needs_escape(uint8_t b) {
  return b == 0x11 || b == 0x13 || b == HDLC_ESC || b == HDLC_FLAG || b == 0xF8;
}

// Decoder state, owned by the caller together with buf. A caller starting
// from scratch zeroes the whole record, then calls spnl_hdlc_rx_init.
// Invariant: len <= capacity.
struct spnl_hdlc_rx {
  uint8_t *buf;       // unescaped bytes of the current frame
  uint32_t capacity;  // size of buf; frames carry at most capacity - 2 payload bytes
  uint32_t len;       // collected bytes: payload + FCS, payload only once ready
  uint8_t in_sync;    // a flag was seen; bytes are being collected
  uint8_t ready;      // buf holds len payload bytes with a good FCS
  uint8_t escaped;    // the previous data byte was 0x7D
  // Frames dropped, per cause.
  uint32_t bad_fcs;
  uint32_t too_short;
  uint32_t too_long;
};

static_assert(offsetof(spnl_hdlc_rx, buf) == 0);
static_assert(offsetof(spnl_hdlc_rx, capacity) == sizeof(void *));
static_assert(offsetof(spnl_hdlc_rx, len) == sizeof(void *) + 4);
static_assert(offsetof(spnl_hdlc_rx, in_sync) == sizeof(void *) + 8);
static_assert(offsetof(spnl_hdlc_rx, ready) == sizeof(void *) + 9);
static_assert(offsetof(spnl_hdlc_rx, escaped) == sizeof(void *) + 10);

// Sets buf and capacity only, so that a frame arriving in pieces can be
// continued across calls. buf is kept by pointer and must outlive the state.
void spnl_hdlc_rx_init(spnl_hdlc_rx *rx, uint8_t *buf, uint32_t capacity);

// Feeds one received byte. When ready is set afterwards, buf holds len
// payload bytes; call spnl_hdlc_rx_flush before feeding more.
void spnl_hdlc_rx_byte(spnl_hdlc_rx *rx, uint8_t b);

// Forgets the collected bytes (len, ready, escaped); in_sync stays.
void spnl_hdlc_rx_flush(spnl_hdlc_rx *rx);
