// HDLC-lite encoder into a ring.
#include "framing/rcpd_hdlc.h"

#include "osif/zb_random.h"
#include "trace/zb_trace.h"

// Encodes a frame in two passes: the first sums the escaped size, the second writes the bytes to
// the ring. Both decide on escaping through hdlc_needs_escape, so the space checked up front
// matches what is written.
static constexpr char HTRACE_MODULE[] = "rcpd_hdlc";

namespace {

void put_escaped(rcpd_rb *rb, uint8_t b) {
  if (hdlc_needs_escape(b)) {
    uint8_t x = b ^ HDLC_ESC_XOR;
    HTRACE_MSG(HTRACE_TRANSPORT, 4, "HDLC tx: escaping original 0x%hx -> 0x7D 0x%hx",
               static_cast<unsigned short>(b), static_cast<unsigned short>(x));
    rcpd_rb_put(rb, HDLC_ESC);
    rcpd_rb_put(rb, x);
  } else {
    HTRACE_MSG(HTRACE_TRANSPORT, 4, "HDLC tx: %hx", static_cast<unsigned short>(b));
    rcpd_rb_put(rb, b);
  }
}

}  // namespace

uint32_t spnl_hdlc_encoded_len(const uint8_t *frame, uint32_t len, uint16_t fcs) {
  HTRACE_ASSERT(len != 0);
  // With fcs 0x117E both FCS bytes need an escape, so the count starts at 2 + 2 + 2 = 6.
  uint32_t n = HDLC_FLAGS_LEN + spnl_hdlc_byte_len(fcs & 0xFF) + spnl_hdlc_byte_len(fcs >> 8);
  for (uint32_t i = 0; i < len; i++) n += spnl_hdlc_byte_len(frame[i]);
  return n;
}

int32_t spnl_hdlc_tx(rcpd_rb *rb, const uint8_t *frame, uint32_t len) {
  if (!HTRACE_ASSERT(rb != nullptr && (frame != nullptr || len == 0))) return -23;
  uint16_t raw = len != 0 ? fcs16_calc(frame, HDLC_FCS_INIT, len) : HDLC_FCS_INIT;
  uint16_t fcs = static_cast<uint16_t>(~raw);
  uint32_t hdlc_len = spnl_hdlc_encoded_len(frame, len, fcs);
  // Checked before the first put, so a frame that does not fit leaves no partial bytes behind.
  if (rcpd_rb_free(rb) < hdlc_len) {
    HTRACE_WARN(
        "UUps - no enough space to convert SPINEL to HDLC, data_len: %d, hdlc_len: %d, "
        "rb free space: %d",
        static_cast<int>(len), static_cast<int>(hdlc_len), static_cast<int>(rcpd_rb_free(rb)));
    return -22;
  }
  // Flags bypass put_escaped: escaped, 0x7E would become 0x7D 0x5E and no longer delimit.
  rcpd_rb_put(rb, HDLC_FLAG);
  for (uint32_t i = 0; i < len; i++) put_escaped(rb, frame[i]);
  put_escaped(rb, static_cast<uint8_t>(fcs & 0xFF));
  put_escaped(rb, static_cast<uint8_t>(fcs >> 8));
  rcpd_rb_put(rb, HDLC_FLAG);
  return 0;
}
