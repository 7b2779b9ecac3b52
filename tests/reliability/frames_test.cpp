// Frames the daemon must not pass on, with the real daemon between a test
// radio and the stacks: frames larger than a ring, and a stack's frames
// for another NLI than its own. Each is dropped whole, counted and traced
// once; the frames around it pass unharmed.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tests/reliability/pty_radio.h"
#include "tests/reliability/rel_harness.h"

namespace {

constexpr size_t FRAME_SIZE = 64;
constexpr uint32_t SETUP_SEQ = 1000;

// Takes decoded frames until a stack frame of nli with sequence number seq
// has come; every other stack frame is recorded in others.
bool took(std::deque<rel_bytes> &frames, uint8_t want_nli, uint32_t want_seq,
          std::vector<std::pair<uint8_t, uint32_t>> *others) {
  for (; !frames.empty(); frames.pop_front()) {
    uint8_t nli = 0;
    uint32_t seq = 0;
    const rel_kind kind = rel_classify(frames.front(), &nli, &seq);
    if (kind == REL_OTHER) continue;
    if (kind == REL_STACK && nli == want_nli && seq == want_seq) {
      frames.pop_front();
      return true;
    }
    others->push_back({nli, seq});
  }
  return false;
}

class frames : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(radio_.open());
    ASSERT_TRUE(daemon_.start(
        {rel_daemon(), "-i", radio_.slave, "-o", "0:" + dir_.file("tty0"), "-t", "1:0x800"},
        dir_.path, dir_.file("rcpd.out"), {"RCPD_OUT=2"}));
    ASSERT_TRUE(stack_.open(dir_.file("tty0")));
    // The daemon opens the UART, flushing it, once the stack has come: a
    // round trip shows that it has.
    ASSERT_TRUE(stack_.send(rel_stack_frame(0, SETUP_SEQ, FRAME_SIZE)));
    ASSERT_TRUE(wait_frame(false, 0, SETUP_SEQ));
  }
  // Reads on both sides until the stack frame (nli, seq) reaches the stack
  // (to_stack) or the radio.
  bool wait_frame(bool to_stack, uint8_t nli, uint32_t seq) {
    const uint64_t deadline = rel_now_ms() + REL_WAIT_MS;
    while (rel_now_ms() < deadline) {
      if (!stack_.pump(5)) return false;
      radio_.read_some(65536);
      if (took(to_stack ? stack_.frames : radio_.frames, nli, seq, &others_)) return true;
    }
    return false;
  }
  // The statistics line that starts with prefix, once SIGUSR1 printed it.
  std::string stats_line(const std::string &prefix) {
    daemon_.signal(SIGUSR1);
    const uint64_t deadline = rel_now_ms() + REL_WAIT_MS;
    while (rel_now_ms() < deadline) {
      const std::string c = rel_read_file(dir_.file("rcpd.console"));
      const size_t at = c.find(prefix);
      const size_t radio = c.find("stats radio");
      if (at != std::string::npos && radio != std::string::npos && c.find('\n', radio) != c.npos)
        return c.substr(at, c.find('\n', at) - at);
      stack_.pump(5);
    }
    return "";
  }
  // Stops the daemon; its trace, flushed by the stop.
  std::string stop() {
    daemon_.signal(SIGTERM);
    EXPECT_EQ(daemon_.wait_exit(), 0);
    return rel_read_file(dir_.file("rcpd.log"));
  }
  rel_dir dir_;
  pty_radio radio_;
  rel_proc daemon_;
  rel_stack stack_;
  std::vector<std::pair<uint8_t, uint32_t>> others_;
};

struct big_case {
  const char *name;
  bool to_stack;  // the radio sends it, else the stack
  size_t size;
  const char *counted_on;  // statistics line that counts it
};

void PrintTo(const big_case &c, std::ostream *os) {
  *os << c.name;
}

class too_big : public frames, public testing::WithParamInterface<big_case> {};

// A frame larger than a ring, then a frame that fits: the large one is
// dropped up to its closing flag, the next one arrives intact, and nothing
// with a bad check sequence goes on.
TEST_P(too_big, frame_larger_than_a_ring_is_dropped_whole) {
  const big_case &c = GetParam();
  const rel_bytes wire = rel_hdlc_encode(rel_stack_frame(0, 0, c.size));
  const rel_bytes next = rel_hdlc_encode(rel_stack_frame(0, 1, FRAME_SIZE));
  if (c.to_stack) {
    ASSERT_TRUE(radio_.write(wire));
    ASSERT_TRUE(radio_.write(next));
  } else {
    ASSERT_TRUE(stack_.write(wire));
    ASSERT_TRUE(stack_.write(next));
  }
  EXPECT_TRUE(wait_frame(c.to_stack, 0, 1));
  EXPECT_TRUE(others_.empty());
  EXPECT_EQ((c.to_stack ? stack_.rx : radio_.rx).bad_fcs, 0u);
  EXPECT_NE(stats_line(c.counted_on).find("too big 1,"), std::string::npos) << c.counted_on;
  EXPECT_EQ(rel_count_of(stop(), "frame larger than the ring"), 1u);
}

const big_case BIG_CASES[] = {
    {"radio_frame_of_3000_bytes", true, 3000, "stats radio"},
    {"stack_frame_of_10000_bytes", false, 10000, "stats nli 0"},
};

INSTANTIATE_TEST_SUITE_P(frames, too_big, testing::ValuesIn(BIG_CASES),
                         [](const testing::TestParamInfo<big_case> &i) { return i.param.name; });

// A stack bound to NLI 0 sends frames on NLI 2 among its own: the radio
// gets only its own, in order; the others are counted and traced once.
TEST_F(frames, stack_frame_for_another_nli_is_dropped) {
  for (uint32_t i = 0; i < 4; ++i) {
    ASSERT_TRUE(stack_.send(rel_stack_frame(0, i, FRAME_SIZE)));
    if (i < 3) {
      ASSERT_TRUE(stack_.send(rel_stack_frame(2, i, FRAME_SIZE)));
    }
  }
  for (uint32_t i = 0; i < 4; ++i) EXPECT_TRUE(wait_frame(false, 0, i)) << i;
  EXPECT_TRUE(others_.empty());
  const std::string line = stats_line("stats nli 0");
  EXPECT_NE(line.find("dropped 3 ("), std::string::npos) << line;
  EXPECT_NE(line.find("wrong nli 3, "), std::string::npos) << line;
  EXPECT_EQ(rel_count_of(stop(), "sent a frame for NLI 2"), 1u);
}

}  // namespace
