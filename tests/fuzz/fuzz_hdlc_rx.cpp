// Decoder fed arbitrary bytes: it never writes past its buffer, keeps len
// within the capacity, hands out only frames whose FCS checks, and a frame
// it hands out survives another encode and decode unchanged.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "framing/rcpd.h"
#include "framing/rcpd_hdlc.h"
#include "framing/zb_hdlc.h"
#include "osif/zb_random.h"

namespace {

void check(bool ok) {
  if (!ok) abort();
}

bool ring_ok(const rcpd_rb *rb) {
  return rb->used <= RCPD_RB_SIZE && rb->tail == ((rb->head + rb->used) & RCPD_RB_MASK);
}

// Encodes the payload into a ring at position at, decodes it back and
// compares.
void round_trip(const uint8_t *payload, uint32_t len, uint32_t at) {
  static rcpd_rb rb;
  rb.head = rb.tail = at & RCPD_RB_MASK;
  rb.used = 0;
  if (spnl_hdlc_tx(&rb, payload, len) != 0) {
    check(spnl_hdlc_encoded_len(payload, len, 0) > RCPD_RB_SIZE - 4);
    return;
  }
  check(ring_ok(&rb));
  static uint8_t buf[RCPD_RB_SIZE];
  spnl_hdlc_rx rx{};
  spnl_hdlc_rx_init(&rx, buf, sizeof(buf));
  for (uint32_t k = 0; k < rb.used; k++) {
    check(!rx.ready);
    spnl_hdlc_rx_byte(&rx, rcpd_rb_at(&rb, k));
  }
  check(rx.ready && rx.len == len && memcmp(buf, payload, len) == 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 2) return 0;
  // First two bytes: decoder capacity (0..4095) and a ring position.
  uint32_t capacity = ((data[0] << 8) | data[1]) & 0xFFF;
  data += 2;
  size -= 2;

  // An exactly sized heap buffer, so that any overrun is caught.
  std::unique_ptr<uint8_t[]> buf(new uint8_t[capacity]);
  spnl_hdlc_rx rx{};
  spnl_hdlc_rx_init(&rx, buf.get(), capacity);
  for (size_t i = 0; i < size; i++) {
    spnl_hdlc_rx_byte(&rx, data[i]);
    check(rx.len <= capacity);
    if (!rx.ready) continue;
    check(data[i] == HDLC_FLAG && rx.len >= 1 && rx.len + 2 <= capacity);
    uint16_t fcs = static_cast<uint16_t>(~fcs16_calc(buf.get(), HDLC_FCS_INIT, rx.len));
    check(buf[rx.len] == (fcs & 0xFF) && buf[rx.len + 1] == (fcs >> 8));
    round_trip(buf.get(), rx.len, capacity);
    spnl_hdlc_rx_flush(&rx);
  }
  // The input itself as a payload.
  if (size > 0 && size <= RCPD_RB_SIZE) round_trip(data, static_cast<uint32_t>(size), capacity);
  return 0;
}
