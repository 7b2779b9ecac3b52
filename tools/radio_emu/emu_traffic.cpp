/*
 * Feeds generated frames into the radio's queue, paced by the rate and the queue depth.
 */
#include "emu_traffic.h"

#include "emu_frames.h"

void emu_traffic_start(emu_traffic &t, uint8_t nli, uint32_t count, size_t size, uint32_t rate,
                       uint64_t now_ns) {
  t.nli = nli;
  t.left = count;
  t.size = size;
  t.rate = rate;
  t.next_ns = now_ns;
}

uint64_t emu_traffic_step(emu_traffic &t, emu_radio &r, uint64_t now_ns) {
  while (t.left > 0 && now_ns >= t.next_ns && r.tx_queue.size() < EMU_TRAFFIC_DEPTH) {
    emu_radio_send(r, emu_traffic_frame(t.nli, t.seq++, t.size));
    t.left--;
    t.queued++;
    // The step starts from the due time, not from now, so a late call catches up. A rate of 0
    // leaves next_ns alone and only the depth limits it.
    if (t.rate != 0) t.next_ns += 1000000000ull / t.rate;
  }
  if (t.left == 0) return 0;
  if (r.tx_queue.size() >= EMU_TRAFFIC_DEPTH) {
    if (t.next_ns < now_ns) t.next_ns = now_ns;  // a slow link sets the pace: no burst later
    return 0;
  }
  return t.next_ns;
}
