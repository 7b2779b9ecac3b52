// Spinel frames as the radio builds and reads them.
//
// Header byte:
//
//     7   6   5   4   3   2   1   0
//   +-------+-------+---------------+
//   | flag  |  NLI  |      TID      |     flag is 10 in every frame
//   +-------+-------+---------------+
//
// Then the command byte and a property as a packed unsigned integer (7 bits
// per byte, least significant group first, bit 7 set on every byte but the
// last), then the property's value.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

inline constexpr uint8_t EMU_SPINEL_FLAG = 0x80;
inline constexpr uint8_t EMU_SPINEL_NLI_SHIFT = 4;
inline constexpr uint8_t EMU_SPINEL_NLI_MASK = 0x30;
inline constexpr uint8_t EMU_SPINEL_TID_MASK = 0x0F;

inline constexpr uint8_t EMU_CMD_RESET = 1;
inline constexpr uint8_t EMU_CMD_PROP_VAL_SET = 3;
inline constexpr uint8_t EMU_CMD_PROP_VAL_REMOVE = 5;
inline constexpr uint8_t EMU_CMD_PROP_VAL_IS = 6;

inline constexpr uint8_t EMU_PROP_LAST_STATUS = 0;
inline constexpr uint8_t EMU_STATUS_INVALID_COMMAND = 5;
inline constexpr uint8_t EMU_STATUS_INVALID_INTERFACE = 6;
inline constexpr uint8_t EMU_STATUS_RESET_POWER_ON = 0x70;
inline constexpr uint8_t EMU_STATUS_RESET_SOFTWARE = 0x72;
inline constexpr uint8_t EMU_NLI_BROADCAST = 3;

inline constexpr uint32_t EMU_PROP_MCU_POWER_STATE = 13;
inline constexpr uint32_t EMU_PROP_MACSPLIT = 0x72;
inline constexpr uint32_t EMU_PROP_KEEPALIVE = 0x3C01;
inline constexpr uint32_t EMU_PROP_TRAFFIC = 0x3E00;  // vendor range, nothing else uses it

inline constexpr uint8_t EMU_POWER_STATE_OFF = 2;
inline constexpr size_t EMU_PACKED_MAX = 5;  // longest packed integer that is decoded

inline uint8_t emu_spinel_nli(uint8_t header) {
  return (header & EMU_SPINEL_NLI_MASK) >> EMU_SPINEL_NLI_SHIFT;
}
inline uint8_t emu_spinel_header(uint8_t nli, uint8_t tid) {
  return EMU_SPINEL_FLAG | ((nli << EMU_SPINEL_NLI_SHIFT) & EMU_SPINEL_NLI_MASK) |
         (tid & EMU_SPINEL_TID_MASK);
}

// Decodes the packed integer at p (at most len bytes). Returns the bytes it
// takes, or 0 when it does not end within len and EMU_PACKED_MAX bytes.
size_t emu_spinel_unpack(const uint8_t *p, size_t len, uint32_t *value);
// Appends value as a packed integer.
void emu_spinel_pack(uint32_t value, std::vector<uint8_t> &out);

// True for a keep-alive request or answer: the packed integer right after
// the header is 0x3C01 (bytes 81 78).
bool emu_spinel_is_keepalive(const uint8_t *frame, size_t len);
