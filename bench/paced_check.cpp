// Checking the frames of a paced phase.
#include "paced_check.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "bench_wire.h"

namespace {

// rcpd's keep-alive request: NLI 3, TID 0, then 0x3C01 as a packed integer.
constexpr uint8_t KEEPALIVE_REQUEST[] = {0xB0, 0x81, 0x78};

// The fill is checked from BENCH_TIMED_MIN on. Requiring a send time no later than rx_ns keeps the
// latency subtraction in paced_rx_frame from wrapping below zero.
bool intact(const paced_rx &rx, const uint8_t *f, size_t len, uint64_t rx_ns) {
  return len == rx.size && bench_nli(f) == rx.nli && bench_fill_ok(f, len, BENCH_TIMED_MIN) &&
         bench_frame_time(f) <= rx_ns;
}

}  // namespace

void paced_rx_start(paced_rx &rx, uint8_t nli, size_t size, uint32_t first_seq, uint32_t count) {
  rx = paced_rx{};
  rx.nli = nli;
  rx.size = size;
  rx.first_seq = first_seq;
  rx.count = count;
  rx.next = first_seq;
  rx.seen.assign(count, 0);
  rx.latency_ns.reserve(count);
}

void paced_rx_frame(paced_rx &rx, const uint8_t *f, size_t len, uint64_t rx_ns) {
  if (len == sizeof KEEPALIVE_REQUEST && memcmp(f, KEEPALIVE_REQUEST, len) == 0) {
    rx.keepalives++;
    return;
  }
  if (!bench_is_frame(f, len) || len < BENCH_TIMED_MIN) {
    rx.other++;
    return;
  }
  const uint32_t seq = bench_le32(f + BENCH_OFF_SEQ);
  const uint32_t k = seq - rx.first_seq;
  // This test guards the index into seen. With first_seq 100 and count 10, seq 109 gives k 9 and
  // passes, while 99 and 110 are stale.
  if (seq < rx.first_seq || k >= rx.count) {
    rx.stale++;
    return;
  }
  // Checked before seen is touched, so a broken frame does not make a later intact copy count as a
  // duplicate.
  if (!intact(rx, f, len, rx_ns)) {
    rx.bad++;
    return;
  }
  if (rx.seen[k]) {
    rx.duplicate++;
    return;
  }
  rx.seen[k] = 1;
  rx.got++;
  // For arrivals 5, 7, 6 only the 6 counts as disorder, since next is already 8; the gap before 7
  // does not.
  if (seq < rx.next) {
    rx.disorder++;
  } else {
    rx.next = seq + 1;
  }
  const uint64_t t = rx_ns - bench_frame_time(f);
  // Times above UINT32_MAX ns, about 4.29 s, are stored as that limit.
  rx.latency_ns.push_back(uint32_t(std::min<uint64_t>(t, UINT32_MAX)));
}

uint32_t paced_quantile(std::vector<uint32_t> v, double q) {
  if (v.empty()) return 0;
  // Nearest rank: the smallest value with at least q of the values at or below it.
  const auto rank = size_t(std::ceil(q * double(v.size())));
  const size_t i = rank == 0 ? 0 : std::min(rank, v.size()) - 1;
  std::nth_element(v.begin(), v.begin() + long(i), v.end());
  return v[i];
}
