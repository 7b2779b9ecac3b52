// A stack that stops reading: the stall watch's rule over explicit clock
// readings, the demultiplexer with and without the stalled verdict, and the
// descriptor callbacks on a real, non-blocking pseudo-terminal master.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <array>
#include <filesystem>
#include <string>
#include <vector>

#include "app/rcpd_capture.h"
#include "app/rcpd_dev.h"
#include "app/rcpd_devices.h"
#include "app/rcpd_stall.h"
#include "app/rcpd_stats.h"
#include "framing/rcpd.h"
#include "osif/zb_osif_serial.h"

namespace {

using bytes = std::vector<uint8_t>;

timespec at_ms(uint64_t ms) {
  return timespec{time_t(ms / 1000), long(ms % 1000) * 1000000};
}

// ---- The rule ----

// One step: a frame finds no room at a time, or the device takes a byte.
struct step {
  enum { no_room, progress, reset } what;
  uint64_t ms;
  bool drop;  // expected verdict of no_room
};

struct policy_case {
  const char *name;
  std::vector<step> steps;
  uint8_t stalled;
  uint32_t dropped;
  uint32_t dropped_total;
};

void PrintTo(const policy_case &c, std::ostream *os) {
  *os << c.name;
}

class stall_policy : public testing::TestWithParam<policy_case> {};

TEST_P(stall_policy, verdicts) {
  rcpd_dev_head dev{};
  const policy_case &c = GetParam();
  for (size_t i = 0; i < c.steps.size(); ++i) {
    const step &s = c.steps[i];
    if (s.what == step::progress) {
      rcpd_stall_progress(&dev);
    } else if (s.what == step::reset) {
      rcpd_stall_reset(&dev);
    } else {
      const timespec now = at_ms(s.ms);
      EXPECT_EQ(rcpd_stall_no_room(&dev, 1, &now), s.drop) << "step " << i;
    }
  }
  EXPECT_EQ(dev.stall.stalled, c.stalled);
  EXPECT_EQ(dev.stall.dropped, c.dropped);
  EXPECT_EQ(dev.stall.dropped_total, c.dropped_total);
}

INSTANTIATE_TEST_SUITE_P(
    rule, stall_policy,
    testing::Values(policy_case{"full_for_a_second_stalls",
                                {{step::no_room, 5000, false},
                                 {step::no_room, 5999, false},
                                 {step::no_room, 6000, true},
                                 {step::no_room, 6001, true}},
                                1,
                                2,
                                2},
                    // Taking a byte now and then restarts the wait each time.
                    policy_case{"slow_reader_never_stalls",
                                {{step::no_room, 0, false},
                                 {step::no_room, 900, false},
                                 {step::progress, 0, false},
                                 {step::no_room, 1800, false},
                                 {step::no_room, 2700, false},
                                 {step::progress, 0, false},
                                 {step::no_room, 3600, false},
                                 {step::no_room, 4500, false}},
                                0,
                                0,
                                0},
                    policy_case{"reading_again_ends_the_stall",
                                {{step::no_room, 100, false},
                                 {step::no_room, 1100, true},
                                 {step::no_room, 1200, true},
                                 {step::progress, 0, false},
                                 {step::no_room, 1300, false},
                                 {step::no_room, 2299, false}},
                                0,
                                0,
                                2},
                    policy_case{"leaving_while_stalled_keeps_the_total",
                                {{step::no_room, 100, false},
                                 {step::no_room, 1100, true},
                                 {step::reset, 0, false},
                                 {step::no_room, 1200, false}},
                                0,
                                0,
                                1},
                    // A first reading at the clock's origin is still a reading.
                    policy_case{"wait_starting_at_clock_origin",
                                {{step::no_room, 0, false}, {step::no_room, 1001, true}},
                                1,
                                1,
                                1}),
    [](const auto &info) { return std::string(info.param.name); });

// ---- The wait bound while other stacks are connected ----

// One step on stack 0 (NLI 1) of the application's records: a frame finds
// no room at a time, the stack takes bytes, or it takes all it was offered.
struct wait_step {
  enum { no_room, progress, caught_up } what;
  uint64_t ms;
  bool drop;  // expected verdict of no_room
};

struct wait_case {
  const char *name;
  uint32_t connected;  // stacks connected
  std::vector<wait_step> steps;
  uint64_t no_room;  // frames counted as "no room"
};

void PrintTo(const wait_case &c, std::ostream *os) {
  *os << c.name;
}

class wait_bound : public testing::TestWithParam<wait_case> {
 protected:
  void SetUp() override {
    rcpd_app_state_reset();
    rcpd_stats_reset();
    g_app.nli_count = 2;
    for (uint8_t i = 0; i < 2; ++i) rcpd_iface_init(&g_app.nli[i].iface, &g_app.nli[i].dev, i + 1);
  }
};

TEST_P(wait_bound, verdicts) {
  const wait_case &c = GetParam();
  g_app.connected_count = c.connected;
  rcpd_dev_head *dev = &g_app.nli[0].dev;
  for (size_t i = 0; i < c.steps.size(); ++i) {
    const wait_step &s = c.steps[i];
    if (s.what == wait_step::progress) {
      rcpd_stall_progress(dev);
    } else if (s.what == wait_step::caught_up) {
      rcpd_stall_caught_up(dev);
    } else {
      const timespec now = at_ms(s.ms + 1000);  // clear of the clock's origin
      EXPECT_EQ(rcpd_stall_no_room(dev, 1, &now), s.drop) << "step " << i;
    }
  }
  EXPECT_EQ(rcpd_stats_get()->slot[1].dropped[RCPD_DROP_NO_ROOM], c.no_room);
  EXPECT_EQ(dev->stall.dropped_total, uint32_t(c.no_room));
}

constexpr uint64_t W = RCPD_WAIT_MAX_US / 1000;

INSTANTIATE_TEST_SUITE_P(
    rule, wait_bound,
    testing::Values(wait_case{"runs_out_then_drops_at_once",
                              2,
                              {{wait_step::no_room, 0, false},
                               {wait_step::no_room, W - 1, false},
                               {wait_step::no_room, W, true},
                               {wait_step::no_room, W + 1, true}},
                              2},
                    // Alone, a stack holds back nobody: only the stall rule applies.
                    wait_case{"alone_only_the_stall",
                              1,
                              {{wait_step::no_room, 0, false},
                               {wait_step::no_room, 999, false},
                               {wait_step::no_room, 1000, true}},
                              1},
                    // A reader that takes a little now and then keeps no frame waiting
                    // longer than the bound.
                    wait_case{"taking_some_bytes_restarts_nothing",
                              2,
                              {{wait_step::no_room, 0, false},
                               {wait_step::progress, 0, false},
                               {wait_step::no_room, W - 50, false},
                               {wait_step::progress, 0, false},
                               {wait_step::no_room, W, true}},
                              1},
                    wait_case{"catching_up_restarts_it",
                              2,
                              {{wait_step::no_room, 0, false},
                               {wait_step::no_room, W - 50, false},
                               {wait_step::caught_up, 0, false},
                               {wait_step::no_room, 300, false},
                               {wait_step::no_room, 300 + W - 1, false},
                               {wait_step::no_room, 300 + W, true}},
                              1},
                    wait_case{"behind_until_caught_up",
                              2,
                              {{wait_step::no_room, 0, false},
                               {wait_step::no_room, W, true},
                               {wait_step::progress, 0, false},
                               {wait_step::no_room, 900, true},
                               {wait_step::caught_up, 0, false},
                               {wait_step::no_room, 950, false}},
                              2}),
    [](const auto &info) { return std::string(info.param.name); });

// ---- The demultiplexer ----

struct demux_world {
  rcpd_dev_iface radio;
  std::array<rcpd_nli_iface, 2> nli;
  std::array<rcpd_dev_head, 2> owner;
  bool verdict = false;
  std::vector<uint8_t> asked;  // NLIs the stalled hook was asked about
};
demux_world *g_demux;

rcpd_iface *device_get(uint8_t nli) {
  return nli < 2 ? &g_demux->nli[nli].io : nullptr;
}

bool stalled(rcpd_iface *to, uint8_t nli) {
  EXPECT_EQ(to, &g_demux->nli[nli].io);
  g_demux->asked.push_back(nli);
  return g_demux->verdict;
}

const rcpd_demux_hooks k_hooks = {nullptr, device_get, stalled};

bytes ring_contents(const rcpd_rb *rb) {
  bytes out;
  for (uint32_t k = 0; k < rb->used; ++k) out.push_back(rcpd_rb_at(rb, k));
  return out;
}

// 7E, header, three bytes of tag, 7E, as the radio's frames sit in its ring.
bytes frame(uint8_t nli, uint8_t tag) {
  return {0x7E, uint8_t(0x80 | nli << 4), 0x03, tag, tag, 0x7E};
}

class demux_stall : public testing::Test {
 protected:
  void SetUp() override {
    g_demux = &w_;
    rcpd_iface_init(&w_.radio, nullptr);
    for (uint8_t i = 0; i < 2; ++i) rcpd_iface_init(&w_.nli[i], &w_.owner[i], i);
    // Stack 1's transmit ring has room for nothing more.
    while (rcpd_rb_free(&w_.nli[1].tx) > 0) rcpd_rb_put(&w_.nli[1].tx, 0x55);
    for (const bytes &f : {frame(1, 0xA1), frame(0, 0xA0), frame(1, 0xB1), frame(0, 0xB0)}) {
      for (uint8_t b : f) rcpd_rb_put(&w_.radio.rx, b);
    }
  }
  bytes stack0() const { return ring_contents(&w_.nli[0].tx); }
  demux_world w_{};
};

// A stack that still reads keeps the rule: its frame waits at the front,
// and the frames behind it, for any stack, wait with it.
TEST_F(demux_stall, reading_stack_holds_its_frame_and_those_behind) {
  const bytes before = ring_contents(&w_.radio.rx);
  w_.verdict = false;
  EXPECT_EQ(rcpd_hdlc_stream_demux(&w_.radio.io, &k_hooks), -22);
  EXPECT_EQ(w_.asked, bytes{1});
  EXPECT_EQ(stack0(), bytes{});
  EXPECT_EQ(ring_contents(&w_.radio.rx), bytes(before.begin() + 1, before.end()));  // its flag
}

TEST_F(demux_stall, stalled_stack_loses_its_frames_and_the_others_pass_in_order) {
  w_.verdict = true;
  EXPECT_EQ(rcpd_hdlc_stream_demux(&w_.radio.io, &k_hooks), 0);
  EXPECT_EQ(w_.asked, (bytes{1, 1}));
  bytes want = frame(0, 0xA0);
  const bytes second = frame(0, 0xB0);
  want.insert(want.end(), second.begin(), second.end());
  EXPECT_EQ(stack0(), want);
  EXPECT_EQ(w_.radio.rx.used, 0u);
  EXPECT_EQ(w_.nli[1].tx.used, RCPD_RB_SIZE);  // untouched
}

// The hook is asked only when a frame does not fit.
TEST_F(demux_stall, hook_not_asked_while_frames_fit) {
  rcpd_rb_init(&w_.nli[1].tx);
  EXPECT_EQ(rcpd_hdlc_stream_demux(&w_.radio.io, &k_hooks), 0);
  EXPECT_TRUE(w_.asked.empty());
  EXPECT_EQ(w_.nli[1].tx.used, 2 * frame(1, 0).size());
}

// ---- Descriptor callbacks on a pseudo-terminal master ----

class pty_callbacks : public testing::Test {
 protected:
  void SetUp() override {
    const char *base = getenv("TMPDIR");
    std::string t = std::string(base != nullptr && *base ? base : "/tmp") + "/rcpd-stall-XXXXXX";
    std::vector<char> buf(t.begin(), t.end());
    buf.push_back('\0');
    ASSERT_NE(mkdtemp(buf.data()), nullptr);
    dir_ = buf.data();
    link_ = dir_ + "/tty";
    dev_.fd = osif_open_master_pty_in(dir_.c_str(), link_.c_str(), 115200);
    ASSERT_GE(dev_.fd, 0);
    snprintf(dev_.path, sizeof dev_.path, "%s", link_.c_str());
    iface_.owner = &dev_;
    slave_ = open(link_.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(slave_, 0);
    termios tio{};
    ASSERT_EQ(tcgetattr(slave_, &tio), 0);
    cfmakeraw(&tio);
    ASSERT_EQ(tcsetattr(slave_, TCSANOW, &tio), 0);
  }
  void TearDown() override {
    if (slave_ >= 0) close(slave_);
    if (dev_.fd >= 0) close(dev_.fd);
    std::filesystem::remove_all(dir_);
  }
  std::string dir_, link_;
  rcpd_dev_head dev_{};
  rcpd_iface iface_{};
  int slave_ = -1;
};

TEST_F(pty_callbacks, master_is_non_blocking) {
  EXPECT_NE(fcntl(dev_.fd, F_GETFL) & O_NONBLOCK, 0);
}

// The slave never reads: writes take what fits, then nothing, and return at
// once instead of waiting for the reader.
TEST_F(pty_callbacks, write_to_a_reader_that_stopped_takes_what_fits) {
  std::vector<uint8_t> block(RCPD_RB_SIZE, 0x42);
  size_t taken = 0;
  int32_t n = 0;
  // The terminal moves bytes on behind our back, so room may open again a
  // few times before it is full for good.
  for (int round = 0; round < 1000; ++round) {
    while ((n = rcpd_ipc_write_cb(&iface_, block.data(), uint16_t(block.size()))) > 0) {
      taken += size_t(n);
    }
    ASSERT_EQ(n, 0);
    // A device that takes nothing leaves the stall watch as it was.
    dev_.stall.stalled = 1;
    dev_.stall.full_since = timespec{1, 0};
    n = rcpd_ipc_write_cb(&iface_, block.data(), 16);
    if (n == 0) break;
    taken += size_t(n);
    usleep(1000);
  }
  EXPECT_EQ(n, 0);
  EXPECT_GT(taken, 0u);
  EXPECT_EQ(dev_.stall.stalled, 1);

  // Once the reader takes bytes, so does the master (when the terminal has
  // moved them on), and the stall ends.
  std::vector<uint8_t> sink(65536);
  ASSERT_GT(read(slave_, sink.data(), sink.size()), 0);
  pollfd p{dev_.fd, POLLOUT, 0};
  ASSERT_EQ(poll(&p, 1, 10000), 1);
  EXPECT_GT(rcpd_ipc_write_cb(&iface_, block.data(), 16), 0);
  EXPECT_EQ(dev_.stall.stalled, 0);
  EXPECT_TRUE(dev_.stall.full_since.tv_sec == 0 && dev_.stall.full_since.tv_nsec == 0);
}

// Nothing written yet reads as "nothing now"; a closed slave as gone.
TEST_F(pty_callbacks, read_tells_nothing_now_from_gone) {
  uint8_t buf[64];
  EXPECT_EQ(rcpd_ipc_read_cb(&iface_, buf, sizeof buf), 0);
  ASSERT_EQ(write(slave_, "\x7e\x80\x7e", 3), 3);
  EXPECT_EQ(rcpd_ipc_read_cb(&iface_, buf, sizeof buf), 3);
  close(slave_);
  slave_ = -1;
  EXPECT_EQ(rcpd_ipc_read_cb(&iface_, buf, sizeof buf), -261);
}

}  // namespace
