// A radio that stays silent while the stacks send: the watch's rule over
// explicit clock readings and counter totals.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "app/rcpd_silence.h"

namespace {

// A clock reading ms after an arbitrary start (a reading of zero means
// unset, and the clock never gives it).
timespec at_ms(uint64_t ms) {
  ms += 3600000;
  return timespec{time_t(ms / 1000), long(ms % 1000) * 1000000};
}

// One look at the link: time in ms, the link open for a stack, the counters'
// totals, and what the step is to say.
struct look {
  uint64_t ms;
  bool watching;
  uint64_t radio_bytes;
  uint64_t stack_frames;
  rcpd_silence_event said;
  uint64_t seconds;  // rcpd_silence_seconds_at right after
};

struct silence_case {
  const char *name;
  std::vector<look> looks;
  uint64_t frames;  // rcpd_silence_frames at the end
};

void PrintTo(const silence_case &c, std::ostream *os) {
  *os << c.name;
}

constexpr auto none = rcpd_silence_event::none;
constexpr auto silent = rcpd_silence_event::silent;
constexpr auto heard = rcpd_silence_event::heard;

class silence_rule : public testing::TestWithParam<silence_case> {};

TEST_P(silence_rule, says) {
  rcpd_silence w{};
  const silence_case &c = GetParam();
  for (size_t i = 0; i < c.looks.size(); ++i) {
    const look &l = c.looks[i];
    const timespec now = at_ms(l.ms);
    EXPECT_EQ(rcpd_silence_step(&w, l.watching, l.radio_bytes, l.stack_frames, &now), l.said)
        << "look " << i;
    EXPECT_EQ(rcpd_silence_seconds_at(&w, &now), l.seconds) << "look " << i;
  }
  EXPECT_EQ(rcpd_silence_frames(&w), c.frames);
}

INSTANTIATE_TEST_SUITE_P(
    rule, silence_rule,
    testing::Values(
        // Warned at 10 s from the first unanswered frame, again a minute
        // after the warning, not before.
        silence_case{"warned_at_ten_seconds_then_every_minute",
                     {{0, true, 0, 0, none, 0},
                      {1000, true, 0, 2, none, 0},
                      {10900, true, 0, 5, none, 0},
                      {11000, true, 0, 5, silent, 10},
                      {12000, true, 0, 6, none, 11},
                      {70900, true, 0, 9, none, 69},
                      {71000, true, 0, 9, silent, 70},
                      {131000, true, 0, 9, silent, 130}},
                     9},
        // The radio answering ends the silence: said after a warning only.
        silence_case{"an_answer_after_the_warning_is_said",
                     {{0, true, 0, 0, none, 0},
                      {0, true, 0, 1, none, 0},
                      {10000, true, 0, 1, silent, 10},
                      {15000, true, 4, 1, heard, 0},
                      {16000, true, 4, 2, none, 0},
                      {25900, true, 4, 2, none, 0},
                      {26000, true, 4, 2, silent, 10}},
                     1},
        silence_case{"an_answer_before_ten_seconds_is_not_said",
                     {{0, true, 0, 0, none, 0},
                      {0, true, 0, 1, none, 0},
                      {9000, true, 3, 1, none, 0},
                      {30000, true, 3, 1, none, 0}},
                     0},
        // No frame from the stacks, no silence: an idle link is quiet.
        silence_case{
            "idle_stacks_no_warning", {{0, true, 0, 0, none, 0}, {100000, true, 0, 0, none, 0}}, 0},
        // Frames counted before the link opened are not this link's.
        silence_case{"counters_at_the_opening_are_the_start",
                     {{0, false, 7, 40, none, 0},
                      {1000, true, 7, 40, none, 0},
                      {20000, true, 7, 40, none, 0},
                      {21000, true, 7, 41, none, 0},
                      {31000, true, 7, 41, silent, 10}},
                     1},
        // The link closing forgets the silence without a word.
        silence_case{"link_closed_forgets",
                     {{0, true, 0, 0, none, 0},
                      {0, true, 0, 1, none, 0},
                      {10000, true, 0, 1, silent, 10},
                      {11000, false, 0, 1, none, 0},
                      {12000, true, 0, 1, none, 0},
                      {13000, true, 2, 2, none, 0}},
                     0}),
    [](const testing::TestParamInfo<silence_case> &i) { return i.param.name; });

// The wait's limit: the rest of the ten seconds, then of the minute.
TEST(silence_rest, counts_down_to_each_warning) {
  rcpd_silence w{};
  timespec now = at_ms(0);
  EXPECT_EQ(rcpd_silence_rest_us(&w, &now), UINT64_MAX) << "no silence, no limit";
  rcpd_silence_step(&w, true, 0, 0, &now);
  now = at_ms(2000);
  rcpd_silence_step(&w, true, 0, 1, &now);
  now = at_ms(5000);
  EXPECT_EQ(rcpd_silence_rest_us(&w, &now), 7000000u);
  now = at_ms(12000);
  EXPECT_EQ(rcpd_silence_rest_us(&w, &now), 0u) << "due";
  ASSERT_EQ(rcpd_silence_step(&w, true, 0, 1, &now), rcpd_silence_event::silent);
  now = at_ms(42000);
  EXPECT_EQ(rcpd_silence_rest_us(&w, &now), 30000000u);
}

}  // namespace
