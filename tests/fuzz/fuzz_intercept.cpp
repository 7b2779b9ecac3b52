// The intercept fed arbitrary radio frames at arbitrary ring positions,
// with the frame size as the demultiplexer would pass it or any size the
// ring holds: it leaves the ring as it was, answers only 0 or -3, and -3
// only for NLI 3 frames (keep-alive answers, or copies for the stacks).
// The power-down step after it, with and without a reset line, never
// leaves a half-closed link.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "app/rcpd_devices.h"
#include "framing/rcpd.h"
#include "framing/zb_hdlc.h"
#include "fuzz_input.h"

namespace {

using fuzz::check;
using fuzz::input;

// NLI of the header as the intercept reads it: the first byte that is not
// a flag, unescaped. -1 when the frame has none.
int header_nli(const rcpd_rb *rb, uint32_t size) {
  bool escaped = false;
  for (uint32_t k = 0; k < size && k < rb->used; ++k) {
    const uint8_t b = rcpd_rb_at(rb, k);
    if (b == HDLC_FLAG) continue;
    if (b == HDLC_ESC) {
      escaped = true;
      continue;
    }
    return ((escaped ? b ^ HDLC_ESC_XOR : b) & SPINEL_HDR_NLI_MASK) >> SPINEL_HDR_NLI_SHIFT;
  }
  return -1;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  input in{data, size};
  rcpd_app_state_reset();
  g_rcpd_config = rcpd_config{};
  const uint8_t mode = in.take();
  const uint32_t head = uint32_t(in.take()) << 8 | in.take();
  g_app.reset_line_ok = mode & 1;
  g_app.radio.radio_state = RADIO_READY;
  g_app.keepalive.answered = 0;

  rcpd_rb *rb = &g_app.radio.iface.rx;
  rb->head = rb->tail = head & RCPD_RB_MASK;
  rb->used = 0;
  while (in.n > 0 && rb->used < RCPD_RB_SIZE) rcpd_rb_put(rb, in.take());
  if (rb->used == 0) return 0;

  // The size the demultiplexer passes: up to the first flag; else any size.
  uint32_t frame_size = rb->used;
  const int32_t end = buffer_find_end(rb);
  if ((mode & 2) && end >= 0) frame_size = uint32_t(end) + 1;
  if (mode & 4) frame_size = 1 + (uint32_t(mode) << 3) % rb->used;

  static rcpd_rb before;
  memcpy(&before, rb, sizeof before);
  const int32_t r = rcpd_hdlc_stream_demux_intercept(&g_app.radio.iface.io, frame_size);
  check(memcmp(&before, rb, sizeof before) == 0);
  // Without stacks an NLI 3 frame is copied to nobody, and consumed.
  check(r == 0 || r == -3);
  if (g_app.keepalive.answered == 1) check(r == -3);
  if (r == -3) check(header_nli(rb, frame_size) == 3);

  rcpd_app_combined_device_after_demux();
  const uint8_t state = g_app.radio.radio_state;
  check(state == RADIO_READY || (state == RADIO_CLOSED && g_app.reset_line_ok));
  if (state == RADIO_CLOSED) check(g_app.radio.iface.rx.used == 0 && g_app.radio.dev.fd == -1);
  return 0;
}
