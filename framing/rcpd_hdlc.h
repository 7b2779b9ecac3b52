// HDLC-lite encoder: one Spinel frame into a ring (wire format in
// framing/zb_hdlc.h).
#pragma once

#include <cstdint>

#include "framing/rcpd.h"
#include "framing/zb_hdlc.h"

// Encoded size of one byte: 2 for an escaped value, else 1.
inline constexpr uint32_t spnl_hdlc_byte_len(uint8_t b) {
  return hdlc_needs_escape(b) ? 2 : 1;
}

// Encoded size of a frame with that FCS (the sent, complemented value):
// both flags, the escaped payload and the escaped FCS bytes.
uint32_t spnl_hdlc_encoded_len(const uint8_t *frame, uint32_t len, uint16_t fcs);

// Appends the whole encoded frame to the ring. Returns 0, -22 when the ring
// lacks room for all of it (nothing is then written), or -23 for a missing
// ring or frame.
int32_t spnl_hdlc_tx(rcpd_rb *rb, const uint8_t *frame, uint32_t len);
