// Reading the Spinel frames that the application inspects.
//
//   +--------+---------+----------------------+-------------+
//   | header | command | property (packed)    | value ...   |
//   +--------+---------+----------------------+-------------+
//
// Header: flag bits 7-6, NLI bits 5-4, TID bits 3-0. A packed unsigned
// integer has 7 bits per byte, least significant group first, bit 7 set on
// every byte but the last.
//
// LAST_STATUS (property 0) carries a status as a packed integer; the
// statuses 0x70 to 0x7F tell that the radio (or one of its interfaces)
// has just been reset. UNIMPLEMENTED, INVALID_COMMAND and INVALID_INTERFACE
// are what a radio answers to a request it does not know.
#pragma once

#include <cstdint>

#include "framing/rcpd.h"

inline constexpr uint8_t SPINEL_CMD_RESET = 1;
inline constexpr uint8_t SPINEL_CMD_PROP_VAL_IS = 6;
inline constexpr uint8_t SPINEL_PROP_LAST_STATUS = 0;  // one byte when packed
inline constexpr uint8_t SPINEL_HDR_TID_MASK = 0x0F;
inline constexpr uint32_t SPINEL_STATUS_UNIMPLEMENTED = 2;
inline constexpr uint32_t SPINEL_STATUS_INVALID_COMMAND = 5;
inline constexpr uint32_t SPINEL_STATUS_INVALID_INTERFACE = 6;
inline constexpr uint32_t SPINEL_STATUS_RESET_FIRST = 0x70;
inline constexpr uint32_t SPINEL_STATUS_RESET_LAST = 0x7F;
inline constexpr uint32_t SPINEL_PACKED_MAX_BYTES = 5;

inline uint8_t spinel_nli(uint8_t header) {
  return (header & SPINEL_HDR_NLI_MASK) >> SPINEL_HDR_NLI_SHIFT;
}

// Packed unsigned integer at frame[off]. Taken only when it ends within the
// frame and within 5 bytes.
inline bool spinel_unpack(const uint8_t *frame, uint32_t len, uint32_t off, uint32_t *value) {
  uint32_t v = 0;
  for (uint32_t i = 0; i < SPINEL_PACKED_MAX_BYTES && off + i < len; ++i) {
    const uint8_t b = frame[off + i];
    v |= uint32_t(b & 0x7F) << (7 * i);
    if ((b & 0x80) == 0) {
      *value = v;
      return true;
    }
  }
  return false;
}

// PROP_VAL_IS of LAST_STATUS; *status is its status.
inline bool spinel_last_status(const uint8_t *f, uint32_t len, uint32_t *status) {
  return len >= 4 && f[1] == SPINEL_CMD_PROP_VAL_IS && f[2] == SPINEL_PROP_LAST_STATUS &&
         spinel_unpack(f, len, 3, status);
}

inline bool spinel_is_reset_status(uint32_t status) {
  return status >= SPINEL_STATUS_RESET_FIRST && status <= SPINEL_STATUS_RESET_LAST;
}

// The radio did not know the request it answers.
inline bool spinel_is_unknown_request_status(uint32_t status) {
  return status == SPINEL_STATUS_UNIMPLEMENTED || status == SPINEL_STATUS_INVALID_COMMAND ||
         status == SPINEL_STATUS_INVALID_INTERFACE;
}
