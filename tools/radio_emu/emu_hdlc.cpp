/*
 * Frames payloads for the wire and recovers them from a stream fed one byte at a time. Both
 * directions use emu_fcs16: the encoder appends its complement, the decoder runs it over payload
 * and FCS together and compares the result with a constant. The decoder's state lives between
 * calls in emu_hdlc_decoder, and a frame is judged only when a flag arrives.
 */
#include "emu_hdlc.h"

namespace {

bool needs_escape(uint8_t b) {
  return b == 0x11 || b == 0x13 || b == EMU_HDLC_ESC || b == EMU_HDLC_FLAG || b == 0xF8;
}

void put_escaped(uint8_t b, std::vector<uint8_t> &out) {
  if (needs_escape(b)) {
    out.push_back(EMU_HDLC_ESC);
    out.push_back(b ^ EMU_HDLC_XOR);
  } else {
    out.push_back(b);
  }
}

// Handles a flag: decides what the bytes since the previous flag were.
bool close_frame(emu_hdlc_decoder &dec, std::vector<uint8_t> &out) {
  bool good = false;
  size_t n = dec.frame.size();
  if (dec.overflow) {
    dec.too_long++;
  } else if (n == 1 || n == 2) {
    dec.too_short++;
  } else if (n >= 3) {
    if (emu_fcs16(EMU_FCS_INIT, dec.frame.data(), n) == EMU_FCS_GOOD) {
      out.assign(dec.frame.begin(), dec.frame.end() - 2);
      dec.frames++;
      good = true;
    } else {
      dec.bad_fcs++;
    }
  }
  dec.frame.clear();
  dec.escaped = false;
  dec.overflow = false;
  dec.in_sync = true;
  return good;
}

}  // namespace

uint16_t emu_fcs16(uint16_t fcs, const uint8_t *data, size_t len) {
  for (size_t i = 0; i < len; i++) {
    fcs ^= data[i];
    // Low bit first, as the polynomial is reflected: a 1 shifted out folds 0x8408 in.
    for (int bit = 0; bit < 8; bit++) fcs = (fcs & 1) ? (fcs >> 1) ^ 0x8408 : fcs >> 1;
  }
  return fcs;
}

void emu_hdlc_encode(const uint8_t *payload, size_t len, std::vector<uint8_t> &out) {
  uint16_t fcs = static_cast<uint16_t>(~emu_fcs16(EMU_FCS_INIT, payload, len));
  out.push_back(EMU_HDLC_FLAG);
  for (size_t i = 0; i < len; i++) put_escaped(payload[i], out);
  put_escaped(static_cast<uint8_t>(fcs & 0xFF), out);
  put_escaped(static_cast<uint8_t>(fcs >> 8), out);
  out.push_back(EMU_HDLC_FLAG);
}

bool emu_hdlc_feed(emu_hdlc_decoder &dec, uint8_t byte, std::vector<uint8_t> &out) {
  if (byte == EMU_HDLC_FLAG) return close_frame(dec, out);
  if (!dec.in_sync || dec.overflow) return false;
  if (byte == EMU_HDLC_ESC) {
    dec.escaped = true;
    return false;
  }
  // Checked before the push; the rest of an oversized frame is then skipped up to its flag.
  if (dec.frame.size() >= dec.capacity) {
    dec.overflow = true;
    dec.frame.clear();
    return false;
  }
  // 7D 5E on the wire becomes 7E here.
  dec.frame.push_back(dec.escaped ? byte ^ EMU_HDLC_XOR : byte);
  dec.escaped = false;
  return false;
}
