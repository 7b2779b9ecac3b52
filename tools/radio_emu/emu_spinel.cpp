/*
 * Packs and unpacks Spinel integers and uses the decoder to recognise keep-alive frames.
 */
#include "emu_spinel.h"

size_t emu_spinel_unpack(const uint8_t *p, size_t len, uint32_t *value) {
  uint32_t v = 0;
  for (size_t i = 0; i < len && i < EMU_PACKED_MAX; i++) {
    v |= static_cast<uint32_t>(p[i] & 0x7F) << (7 * i);
    if ((p[i] & 0x80) == 0) {
      *value = v;
      return i + 1;
    }
  }
  return 0;
}

void emu_spinel_pack(uint32_t value, std::vector<uint8_t> &out) {
  // 0x3C01 gives 0x81 (low bits 1, more to come), then 0x3C01 >> 7 = 0x78 ends it.
  while (value >= 0x80) {
    out.push_back(static_cast<uint8_t>(0x80 | (value & 0x7F)));
    value >>= 7;
  }
  out.push_back(static_cast<uint8_t>(value));
}

bool emu_spinel_is_keepalive(const uint8_t *frame, size_t len) {
  uint32_t v = 0;
  return len >= 2 && emu_spinel_unpack(frame + 1, len - 1, &v) != 0 && v == EMU_PROP_KEEPALIVE;
}
