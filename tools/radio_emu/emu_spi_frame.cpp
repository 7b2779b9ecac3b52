/*
 * Converts SPI headers between their five wire bytes and the struct, and judges a reply header as
 * the host would.
 */
#include "emu_spi_frame.h"

namespace {

uint16_t get_le16(const uint8_t *p) {
  return static_cast<uint16_t>(p[0] | p[1] << 8);
}

void put_le16(uint8_t *p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}

}  // namespace

emu_spi_header emu_spi_header_read(const uint8_t *p) {
  emu_spi_header h;
  h.flag = p[0];
  h.accept = get_le16(p + 1);
  h.data = get_le16(p + 3);
  return h;
}

void emu_spi_header_write(uint8_t *p, const emu_spi_header &h) {
  p[0] = h.flag;
  put_le16(p + 1, h.accept);
  put_le16(p + 3, h.data);
}

emu_spi_verdict emu_spi_judge(const uint8_t *header) {
  emu_spi_header h = emu_spi_header_read(header);
  bool pattern_ok = (h.flag & EMU_SPI_PATTERN_MASK) == EMU_SPI_FLAG_PATTERN;
  if (h.flag == 0x00 || h.flag == 0xFF) return EMU_SPI_NO_FRAME;
  // Must come before the length checks: 02 02 00 00 00 would otherwise pass as accept 2, data 0.
  // Any accept length with low byte 02, such as 258, is caught too unless the reset bit is set.
  if (h.flag == EMU_SPI_FLAG_PATTERN && header[1] == EMU_SPI_FLAG_PATTERN) return EMU_SPI_BROKEN;
  if (h.accept == 0 && h.data == 0) return pattern_ok ? EMU_SPI_BUSY : EMU_SPI_BROKEN;
  if (!pattern_ok || h.accept > EMU_SPI_LEN_MAX || h.data > EMU_SPI_LEN_MAX) return EMU_SPI_BROKEN;
  return EMU_SPI_VALID;
}
