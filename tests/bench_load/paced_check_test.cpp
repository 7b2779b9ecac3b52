/*
 * Checks the receive-side accounting of a paced benchmark run. Frames are built and stamped with a
 * send time, then fed with a read time, in vector order, to a fresh paced_rx whose counters are
 * compared. The receiver expects COUNT sequence numbers from FIRST, so a frame is judged both by
 * its content and by its place in that window. Quantiles are checked apart from this, on plain
 * numbers.
 */
#include <gtest/gtest.h>

#include <vector>

#include "bench_wire.h"
#include "paced_check.h"

namespace {

using bytes = std::vector<uint8_t>;

constexpr uint8_t NLI = 1;
constexpr size_t SIZE = 64;
constexpr uint32_t FIRST = 1000;
constexpr uint32_t COUNT = 10;

// The defaults match what receive() sets up, so a test breaks one property by overriding one
// argument.
bytes timed_frame(uint32_t seq, uint64_t t_ns, size_t size = SIZE, uint8_t nli = NLI) {
  bytes f(size);
  bench_make_frame(f.data(), size, nli, seq);
  bench_stamp_frame(f.data(), t_ns);
  return f;
}

struct arrival {
  bytes frame;
  uint64_t rx_ns;
};

paced_rx receive(const std::vector<arrival> &in) {
  paced_rx rx;
  paced_rx_start(rx, NLI, SIZE, FIRST, COUNT);
  for (const arrival &a : in) paced_rx_frame(rx, a.frame.data(), a.frame.size(), a.rx_ns);
  return rx;
}

// In order and whole: every frame counts, with its one-way time.
TEST(PacedCheck, TakesFramesInOrderWithTheirOneWayTime) {
  std::vector<arrival> in;
  // Frame k is sent at 5000 + k and read at 5100 + 2k, a latency of 100 + k: 100 for the first,
  // 109 for the tenth.
  for (uint32_t k = 0; k < COUNT; ++k)
    in.push_back({timed_frame(FIRST + k, 5000 + k), 5100 + 2 * k});
  const paced_rx rx = receive(in);
  EXPECT_EQ(rx.got, COUNT);
  EXPECT_EQ(rx.disorder + rx.duplicate + rx.bad + rx.stale + rx.other, 0u);
  EXPECT_EQ(paced_rx_lost(rx, COUNT), 0u);
  ASSERT_EQ(rx.latency_ns.size(), COUNT);
  EXPECT_EQ(rx.latency_ns.front(), 100u);
  EXPECT_EQ(rx.latency_ns.back(), 100u + COUNT - 1);
}

// What a relay can do wrong, each on its own, after two good frames.
TEST(PacedCheck, CountsEachFaultByItsCause) {
  bytes bad_fill = timed_frame(FIRST + 2, 10);
  bad_fill.back() ^= 0x01;
  // The counts include the two good frames, so got stays 2 when the third is rejected. A jump
  // ahead is not disorder by itself. The window is 1000 to 1009, which makes 999 and 1010 stale.
  const struct {
    const char *name;
    bytes frame;
    uint64_t got, disorder, duplicate, bad, stale, keepalives, other;
  } cases[] = {
      {"next in order", timed_frame(FIRST + 2, 10), 3, 0, 0, 0, 0, 0, 0},
      {"a gap: later frame first", timed_frame(FIRST + 5, 10), 3, 0, 0, 0, 0, 0, 0},
      {"a repeated frame", timed_frame(FIRST, 10), 2, 0, 1, 0, 0, 0, 0},
      {"shorter than sent", timed_frame(FIRST + 2, 10, SIZE - 1), 2, 0, 0, 1, 0, 0, 0},
      {"another NLI", timed_frame(FIRST + 2, 10, SIZE, 2), 2, 0, 0, 1, 0, 0, 0},
      {"fill changed", bad_fill, 2, 0, 0, 1, 0, 0, 0},
      {"sent after it was read", timed_frame(FIRST + 2, 900), 2, 0, 0, 1, 0, 0, 0},
      {"of an earlier phase", timed_frame(FIRST - 1, 10), 2, 0, 0, 0, 1, 0, 0},
      {"beyond the phase", timed_frame(FIRST + COUNT, 10), 2, 0, 0, 0, 1, 0, 0},
      {"the relay's keep-alive request", {0xB0, 0x81, 0x78}, 2, 0, 0, 0, 0, 1, 0},
      {"not a benchmark frame", {0x80, 0x06, 0x00, 0x06}, 2, 0, 0, 0, 0, 0, 1},
  };
  for (const auto &c : cases) {
    const paced_rx rx =
        receive({{timed_frame(FIRST, 1), 100}, {timed_frame(FIRST + 1, 2), 100}, {c.frame, 500}});
    EXPECT_EQ(rx.got, c.got) << c.name;
    EXPECT_EQ(rx.disorder, c.disorder) << c.name;
    EXPECT_EQ(rx.duplicate, c.duplicate) << c.name;
    EXPECT_EQ(rx.bad, c.bad) << c.name;
    EXPECT_EQ(rx.stale, c.stale) << c.name;
    EXPECT_EQ(rx.keepalives, c.keepalives) << c.name;
    EXPECT_EQ(rx.other, c.other) << c.name;
    EXPECT_EQ(rx.latency_ns.size(), c.got) << c.name;
  }
}

// A frame overtaken by a later one still counts, once, as out of order;
// the frames that never came are the lost ones.
TEST(PacedCheck, ReorderedFramesCountOnceAndMissingOnesAreLost) {
  // 1002 arrives after 1003 and counts as disorder; its second copy is a duplicate, not a second
  // disorder.
  const paced_rx rx = receive({{timed_frame(FIRST, 1), 10},
                               {timed_frame(FIRST + 3, 1), 10},
                               {timed_frame(FIRST + 2, 1), 10},
                               {timed_frame(FIRST + 2, 1), 10}});
  EXPECT_EQ(rx.got, 3u);
  EXPECT_EQ(rx.disorder, 1u);
  EXPECT_EQ(rx.duplicate, 1u);
  // Of 1000 to 1003 only 1001 is absent: 4 - 3 = 1. With 2 sent and 3 got, the result stops at 0
  // instead of wrapping.
  EXPECT_EQ(paced_rx_lost(rx, 4), 1u);
  EXPECT_EQ(paced_rx_lost(rx, 2), 0u);
}

TEST(PacedCheck, QuantilesAreNearestRank) {
  const std::vector<uint32_t> v = {50, 10, 40, 20, 30, 60, 70, 80, 90, 100};
  // The input is unsorted. Of ten values, 0.5 gives rank 5, and 0.99 gives 9.9, rounded up to rank
  // 10.
  EXPECT_EQ(paced_quantile(v, 0.5), 50u);
  EXPECT_EQ(paced_quantile(v, 0.99), 100u);
  EXPECT_EQ(paced_quantile(v, 0.0), 10u);
  EXPECT_EQ(paced_quantile(v, 1.0), 100u);
  EXPECT_EQ(paced_quantile({}, 0.5), 0u);
  EXPECT_EQ(paced_quantile({7}, 0.99), 7u);
}

}  // namespace
