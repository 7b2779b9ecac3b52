// Byte-wise HDLC-lite decoder.
#include "framing/zb_hdlc.h"

#include "osif/zb_random.h"
#include "trace/zb_trace.h"

// Rebuilds frames one byte at a time, with all state in the caller's record. Bytes are discarded
// until a flag sets in_sync, then unescaped and collected; the next flag checks the FCS and either
// marks the frame ready or drops it. Flushing returns len to 0, which makes a following flag an
// opener again.
static constexpr char HTRACE_MODULE[] = "zb_hdlc";

namespace {

// Received FCS: the last two collected bytes, little-endian.
uint16_t received_fcs(const spnl_hdlc_rx *rx) {
  return static_cast<uint16_t>(rx->buf[rx->len - 2] | (rx->buf[rx->len - 1] << 8));
}

// A flag after len collected bytes: opens a frame, or closes the current one.
void on_flag(spnl_hdlc_rx *rx) {
  if (rx->len == 0) {
    HTRACE_MSG(HTRACE_TRANSPORT, 3, "HDLC go into sync");
    rx->in_sync = 1;
    return;
  }
  // Also keeps the subtraction below and the indexes in received_fcs from wrapping.
  if (rx->len < HDLC_FCS_LEN + 1) {
    HTRACE_MSG(HTRACE_TRANSPORT, 1, "Got too short (%hd) HDLC packet", static_cast<short>(rx->len));
    rx->too_short++;
    spnl_hdlc_rx_flush(rx);
    return;
  }
  uint32_t payload_len = rx->len - HDLC_FCS_LEN;
  uint16_t fcs = static_cast<uint16_t>(~fcs16_calc(rx->buf, HDLC_FCS_INIT, payload_len));
  if (fcs != received_fcs(rx)) {
    HTRACE_ERR("Bad HDLC CRC - drop");
    rx->bad_fcs++;
    spnl_hdlc_rx_flush(rx);
    return;
  }
  rx->ready = 1;
  rx->len = payload_len;
  HTRACE_MSG(HTRACE_TRANSPORT, 3, "Got ready HDLC packet len %hd", static_cast<short>(rx->len));
}

// A data byte while in sync.
void on_data(spnl_hdlc_rx *rx, uint8_t b) {
  // With capacity 10 the eleventh byte drops the frame; clearing in_sync then skips its remainder
  // up to the next flag.
  if (rx->len >= rx->capacity) {
    HTRACE_MSG(HTRACE_TRANSPORT, 1, "Too big packet - going out of sync");
    rx->too_long++;
    spnl_hdlc_rx_flush(rx);
    rx->in_sync = 0;
    return;
  }
  if (rx->escaped) {
    rx->escaped = 0;
    // 0x7D 0x5E yields 0x7E, stored as data because the flag test saw the raw byte.
    b ^= HDLC_ESC_XOR;
    HTRACE_MSG(HTRACE_TRANSPORT, 3, "HDLC unescaped byte 0x%hx", static_cast<unsigned short>(b));
  } else {
    HTRACE_MSG(HTRACE_TRANSPORT, 4, "HDLC got 0x%hx", static_cast<unsigned short>(b));
  }
  rx->buf[rx->len++] = b;
}

}  // namespace

void spnl_hdlc_rx_init(spnl_hdlc_rx *rx, uint8_t *buf, uint32_t capacity) {
  rx->buf = buf;
  rx->capacity = capacity;
}

void spnl_hdlc_rx_byte(spnl_hdlc_rx *rx, uint8_t b) {
  if (!HTRACE_ASSERT(rx->buf != nullptr || rx->capacity == 0)) return;
  if (b == HDLC_FLAG) {
    on_flag(rx);
  } else if (!rx->in_sync) {
    return;
  } else if (b == HDLC_ESC) {
    rx->escaped = 1;
    HTRACE_MSG(HTRACE_TRANSPORT, 1, "Got HDLC ESC");
  } else {
    on_data(rx, b);
  }
}

void spnl_hdlc_rx_flush(spnl_hdlc_rx *rx) {
  HTRACE_MSG(HTRACE_TRANSPORT, 3, "spnl_hdlc_rx_flush");
  // Because in_sync is kept, the flag that ended a dropped frame can also open the next.
  rx->len = 0;
  rx->ready = 0;
  rx->escaped = 0;
}
