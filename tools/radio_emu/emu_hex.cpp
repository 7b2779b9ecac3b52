/*
 * Converts bytes to hexadecimal text and back, two digits per byte with the high half first.
 */
#include "emu_hex.h"

namespace {

int digit_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string emu_hex_format(const uint8_t *data, size_t len) {
  static const char digits[] = "0123456789ABCDEF";
  std::string s;
  s.reserve(2 * len);
  for (size_t i = 0; i < len; i++) {
    // 0x3F gives 3, then F.
    s.push_back(digits[data[i] >> 4]);
    s.push_back(digits[data[i] & 0xF]);
  }
  return s;
}

bool emu_hex_parse(const std::string &text, std::vector<uint8_t> &out) {
  if (text.size() % 2 != 0) return false;
  // Past the length check out is overwritten: a later non-digit fails with the pairs before it
  // already in out.
  out.clear();
  for (size_t i = 0; i < text.size(); i += 2) {
    int hi = digit_value(text[i]);
    int lo = digit_value(text[i + 1]);
    if (hi < 0 || lo < 0) return false;
    out.push_back(static_cast<uint8_t>(hi << 4 | lo));
  }
  return true;
}
