// The intercept fed arbitrary radio frames at arbitrary ring positions,
// with the frame size as the demultiplexer would pass it or any size the
// ring holds: it leaves the ring as it was, answers only 0 or -3, and -3
// only for a keep-alive answer on NLI 3. The power-down step after it, with
// and without a reset line, never leaves a half-closed link.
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
  check(r == 0 || r == -3);
  if (r == -3) check(g_app.keepalive.answered == 1);

  rcpd_app_combined_device_after_demux();
  const uint8_t state = g_app.radio.radio_state;
  check(state == RADIO_READY || (state == RADIO_CLOSED && g_app.reset_line_ok));
  if (state == RADIO_CLOSED) check(g_app.radio.iface.rx.used == 0 && g_app.radio.dev.fd == -1);
  return 0;
}
