// HDLC-lite framing as the radio speaks it on its UART.
//
// One frame on the wire:
//
//   +------+---------------------------+----------+----------+------+
//   | 0x7E | Spinel frame, escaped     | FCS low  | FCS high | 0x7E |
//   +------+---------------------------+----------+----------+------+
//
// Escaped values: 0x11, 0x13, 0x7D, 0x7E, 0xF8, each sent as 0x7D followed by
// the value XOR 0x20; the two FCS bytes are escaped like payload bytes. The
// FCS is the 16-bit FCS of RFC 1662 (reflected polynomial 0x8408, start
// 0xFFFF, one's complement at the end) over the unescaped payload.
//
// This codec is the radio's own: it shares nothing with the daemon's framing
// code, so that a fault there shows up against it instead of cancelling out.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

inline constexpr uint8_t EMU_HDLC_FLAG = 0x7E;
inline constexpr uint8_t EMU_HDLC_ESC = 0x7D;
inline constexpr uint8_t EMU_HDLC_XOR = 0x20;
inline constexpr uint16_t EMU_FCS_INIT = 0xFFFF;
inline constexpr uint16_t EMU_FCS_GOOD = 0xF0B8;  // running FCS over payload and its FCS

// Continues the FCS from fcs over len bytes, without the final complement.
uint16_t emu_fcs16(uint16_t fcs, const uint8_t *data, size_t len);

// Appends one complete frame (both flags included) carrying payload to out.
void emu_hdlc_encode(const uint8_t *payload, size_t len, std::vector<uint8_t> &out);

// Byte-wise decoder. Bytes before the first flag are skipped; every flag
// closes the frame collected so far (if any) and opens the next one.
struct emu_hdlc_decoder {
  std::vector<uint8_t> frame;  // unescaped bytes since the last flag, FCS included
  size_t capacity = 4096;      // frame.size() never exceeds this
  bool in_sync = false;        // a flag has been seen; bytes are collected
  bool escaped = false;        // the previous byte was 0x7D
  bool overflow = false;       // the current frame outgrew capacity; dropped at its flag
  uint64_t frames = 0;         // frames delivered with a good FCS
  uint64_t bad_fcs = 0;
  uint64_t too_short = 0;  // 1 or 2 bytes between flags
  uint64_t too_long = 0;
};

// Feeds one byte. Returns true when it completed a frame with a good FCS:
// then out holds the payload (FCS removed) until the next call.
bool emu_hdlc_feed(emu_hdlc_decoder &dec, uint8_t byte, std::vector<uint8_t> &out);
