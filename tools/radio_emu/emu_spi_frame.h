// SPI frame, the same in both directions (multi-byte fields little-endian):
//
//   offset  size  field
//   0       1     flag: bits 1-0 pattern 10, bit 7 reset, bits 6-2 zero
//   1       2     accept length: payload bytes the sender can take
//   3       2     data length: payload bytes that follow
//   5       data  payload: one raw Spinel frame
//
// A flag of 0x00 or 0xFF means that nobody drove the line. The host clocks
// body + 21 bytes per exchange (body = the larger of 48, its own frame and
// the radio's last announced data length), so a reply may start up to 16
// bytes late, its leading bytes reading 0xFF.
#pragma once

#include <cstddef>
#include <cstdint>

inline constexpr size_t EMU_SPI_HEADER_LEN = 5;
inline constexpr uint8_t EMU_SPI_FLAG_PATTERN = 0x02;
inline constexpr uint8_t EMU_SPI_PATTERN_MASK = 0x03;
inline constexpr uint8_t EMU_SPI_FLAG_RESET = 0x80;
inline constexpr uint16_t EMU_SPI_LEN_MAX = 2048;  // larger lengths make a broken header

struct emu_spi_header {
  uint8_t flag = 0;
  uint16_t accept = 0;
  uint16_t data = 0;
};

// Reads a header from 5 bytes.
emu_spi_header emu_spi_header_read(const uint8_t *p);
// Writes a header into 5 bytes.
void emu_spi_header_write(uint8_t *p, const emu_spi_header &h);

// How a host reads a reply header: only a valid one moves data either way.
enum emu_spi_verdict {
  EMU_SPI_VALID,
  EMU_SPI_NO_FRAME,  // flag 0x00 or 0xFF
  EMU_SPI_BUSY,      // both lengths 0
  EMU_SPI_BROKEN,    // 02 02 at the start, wrong pattern, or a length above 2048
};
emu_spi_verdict emu_spi_judge(const uint8_t *header);
