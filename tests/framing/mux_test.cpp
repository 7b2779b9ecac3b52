#include <gtest/gtest.h>

#include <algorithm>
#include <array>

#include "framing/rcpd.h"
#include "framing/rcpd_hdlc.h"
#include "framing_fixture.h"

namespace {

// One combined device and four stacks, of which `connected` are reachable
// through the device hook. The intercept answers `verdict` and records what
// it saw at the front of the receive ring.
struct world {
  rcpd_dev_iface dev;
  std::array<rcpd_nli_iface, 4> nli;
  std::array<bool, 4> connected{true, true, false, false};
  int32_t verdict = 0;
  std::vector<bytes> seen;
};
world *g_world;

int32_t test_intercept(rcpd_iface *dev, uint32_t frame_size) {
  bytes front;
  for (uint32_t k = 0; k < frame_size; k++) front.push_back(rcpd_rb_at(dev->rx_rb, k));
  g_world->seen.push_back(front);
  return g_world->verdict;
}

rcpd_iface *test_device_get(uint8_t nli) {
  if (nli > 3 || !g_world->connected[nli]) return nullptr;
  return &g_world->nli[nli].io;
}

const rcpd_demux_hooks hooks = {test_intercept, test_device_get};

class Mux : public ::testing::Test {
 protected:
  void SetUp() override {
    g_world = &w;
    rcpd_iface_init(&w.dev, nullptr);
    for (uint8_t i = 0; i < 4; i++) rcpd_iface_init(&w.nli[i], nullptr, i);
  }
  world w;
};

// A frame body as a stack writes it: header, command, property, closing flag.
bytes body(uint8_t header, size_t len = 5) {
  bytes b(len - 1, 0x42);
  b[0] = header;
  b.push_back(0x7E);
  return b;
}

TEST_F(Mux, OpeningFlagIsDroppedAndFrameCopiedBetweenFlags) {
  const bytes frame = concat({0x7E}, body(0x80, 6));  // 7E + 5 bytes + 7E
  rb_append(&w.nli[0].rx, frame);
  EXPECT_EQ(rcpd_hdlc_stream_mux(&w.nli[0], &w.dev.io), 0);
  EXPECT_EQ(w.nli[0].rx.used, 0u);
  EXPECT_EQ(rb_contents(&w.dev.tx), frame);
  EXPECT_EQ(w.dev.tx.used, 7u);
}

TEST_F(Mux, FlagsOnlyAndPartialFrames) {
  rb_append(&w.dev.rx, {0x7E, 0x7E, 0x7E});
  EXPECT_EQ(rcpd_hdlc_stream_demux(&w.dev.io, &hooks), 0);
  EXPECT_EQ(w.dev.rx.used, 0u);
  EXPECT_TRUE(w.seen.empty());

  // Short frames (3 bytes with their flag) are dropped, bytes without a
  // flag wait for the rest.
  const bytes partial = {0x80, 0x06, 0x01, 0x02};
  rb_append(&w.nli[1].rx, concat({0x7E, 0x01, 0x02, 0x7E}, partial));
  EXPECT_EQ(rcpd_hdlc_stream_mux(&w.nli[1], &w.dev.io), 0);
  EXPECT_EQ(rb_contents(&w.nli[1].rx), partial);
  EXPECT_EQ(w.dev.tx.used, 0u);
}

TEST_F(Mux, DemuxRoutesByNliIncludingEscapedHeader) {
  struct {
    bytes header;  // as sent
    int nli;
  } cases[] = {{{0x80}, 0},       {{0x91}, 1},       {{0xA2}, 2},
               {{0xB3}, 3},       {{0x7D, 0x31}, 1},  // 0x11, read naively as 0x7D would be NLI 3
               {{0x7D, 0x33}, 1},                     // 0x13
               {{0x7D, 0xD8}, 3}};                    // 0xF8
  w.connected = {true, true, true, true};
  for (const auto &c : cases) {
    const bytes frame = concat(c.header, {0x06, 0x01, 0x02, 0x7E});
    rb_append(&w.dev.rx, concat({0x7E}, frame));
    EXPECT_EQ(rcpd_hdlc_stream_demux(&w.dev.io, &hooks), 0);
    for (int i = 0; i < 4; i++) {
      bytes want = i == c.nli ? concat({0x7E}, frame) : bytes{};
      EXPECT_EQ(rb_contents(&w.nli[i].tx), want)
          << "header " << int(c.header.back()) << " nli " << i;
      rcpd_rb_init(&w.nli[i].tx);
    }
  }
  EXPECT_EQ(w.dev.rx.used, 0u);
}

TEST_F(Mux, GetNliNeedsTwoBytes) {
  rb_append(&w.dev.rx, {0xA0});
  EXPECT_EQ(get_nli(&w.dev.rx), -1);
  rb_append(&w.dev.rx, {0x7E});
  EXPECT_EQ(get_nli(&w.dev.rx), 2);
}

TEST_F(Mux, DemuxDropsFramesForUnconnectedNli) {
  const bytes for2 = body(0xA0), for1 = body(0x90);
  rb_append(&w.dev.rx, concat(concat({0x7E}, for2), concat({0x7E}, for1)));
  EXPECT_EQ(rcpd_hdlc_stream_demux(&w.dev.io, &hooks), 0);
  EXPECT_EQ(w.dev.rx.used, 0u);
  EXPECT_EQ(w.nli[2].tx.used, 0u);
  EXPECT_EQ(rb_contents(&w.nli[1].tx), concat({0x7E}, for1));
}

TEST_F(Mux, InterceptSeesFrameAndDecides) {
  const bytes frame = body(0x80, 7);
  struct {
    int32_t verdict;
    bool routed;
  } cases[] = {{0, true}, {-3, false}, {-1, false}, {5, false}};
  for (const auto &c : cases) {
    w.verdict = c.verdict;
    w.seen.clear();
    rcpd_rb_init(&w.nli[0].tx);
    rb_append(&w.dev.rx, concat({0x7E}, frame));
    EXPECT_EQ(rcpd_hdlc_stream_demux(&w.dev.io, &hooks), 0) << c.verdict;
    ASSERT_EQ(w.seen.size(), 1u) << c.verdict;
    EXPECT_EQ(w.seen[0], frame) << c.verdict;
    EXPECT_EQ(w.dev.rx.used, 0u) << c.verdict;
    EXPECT_EQ(w.nli[0].tx.used, c.routed ? frame.size() + 1 : 0u) << c.verdict;
  }
}

// A frame needs its size plus one (the new opening flag) free at the
// destination; otherwise it stays at the front of its source.
TEST_F(Mux, DestinationNeedsSizePlusOne) {
  const bytes frame = body(0x80, 10);
  for (uint32_t room : {11u, 10u}) {
    SetUp();
    rb_leave_free(&w.dev.tx, room);
    rb_leave_free(&w.nli[0].tx, room);
    rb_append(&w.nli[0].rx, frame);
    rb_append(&w.dev.rx, frame);
    int32_t want = room == 11 ? 0 : -22;
    EXPECT_EQ(rcpd_hdlc_stream_mux(&w.nli[0], &w.dev.io), want) << room;
    EXPECT_EQ(rcpd_hdlc_stream_demux(&w.dev.io, &hooks), want) << room;
    bytes left = room == 11 ? bytes{} : frame;
    EXPECT_EQ(rb_contents(&w.nli[0].rx), left) << room;
    EXPECT_EQ(rb_contents(&w.dev.rx), left) << room;
    EXPECT_EQ(rcpd_rb_free(&w.dev.tx), room == 11 ? 0u : room);
    EXPECT_EQ(rcpd_rb_free(&w.nli[0].tx), room == 11 ? 0u : room);
  }
}

TEST_F(Mux, BlockedFrameKeepsOrderAndMovesOnceDrained) {
  const bytes f1 = body(0x90, 600), f2 = body(0x91, 700), f3 = body(0x92, 740);
  rb_leave_free(&w.nli[1].tx, 1400);
  rb_append(&w.dev.rx, concat(concat(f1, f2), f3));
  EXPECT_EQ(rcpd_hdlc_stream_demux(&w.dev.io, &hooks), -22);
  EXPECT_EQ(rb_contents(&w.dev.rx), f3);
  EXPECT_EQ(rcpd_hdlc_stream_demux(&w.dev.io, &hooks), -22);
  ASSERT_EQ(rcpd_buf_flush(&w.nli[1].io, 648), 0);  // the pty took the filler
  EXPECT_EQ(rcpd_hdlc_stream_demux(&w.dev.io, &hooks), 0);
  EXPECT_EQ(w.dev.rx.used, 0u);
  bytes want = concat(concat({0x7E}, f1), concat({0x7E}, f2));
  EXPECT_EQ(rb_contents(&w.nli[1].tx), concat(want, concat({0x7E}, f3)));
}

TEST_F(Mux, ThreePieceCopyAcrossBothStorageEnds) {
  bytes frame(300);
  for (size_t i = 0; i < frame.size(); i++) frame[i] = static_cast<uint8_t>(i % 0x7E);
  frame[0] = 0x80;
  frame.back() = 0x7E;
  rb_place(&w.nli[3].rx, 1900);  // source wraps after 148 bytes
  rb_place(&w.dev.tx, 1800);     // destination wraps after flag + 247 bytes
  rb_append(&w.nli[3].rx, frame);
  ASSERT_EQ(copy_frame_to_buf(&w.nli[3].rx, &w.dev.tx, 300), 0);
  EXPECT_EQ(rb_contents(&w.dev.tx), concat({0x7E}, frame));
  EXPECT_TRUE(rb_invariant(&w.dev.tx));
  EXPECT_TRUE(rb_invariant(&w.nli[3].rx));
  EXPECT_EQ(w.nli[3].rx.used, 0u);

  rb_append(&w.nli[3].rx, {0x01, 0x7E});
  EXPECT_EQ(copy_frame_to_buf(&w.nli[3].rx, &w.dev.tx, 3), -23);
}

TEST_F(Mux, FindEndAcrossStorageEnd) {
  rb_place(&w.dev.rx, 2040);
  rb_append(&w.dev.rx, bytes(20, 0x01));
  EXPECT_EQ(buffer_find_end(&w.dev.rx), -1);
  rb_append(&w.dev.rx, {0x7E});
  EXPECT_EQ(buffer_find_end(&w.dev.rx), 20);
}

// A full ring without a flag, or holding one frame too big for any ring,
// can never be delivered: it is dropped so that its device does not stall.
TEST_F(Mux, UndeliverableFullRingIsDropped) {
  rb_append(&w.nli[0].rx, bytes(RCPD_RB_SIZE, 0x01));
  EXPECT_EQ(rcpd_hdlc_stream_mux(&w.nli[0], &w.dev.io), 0);
  EXPECT_EQ(w.nli[0].rx.used, 0u);
  rb_append(&w.nli[0].rx, {0x7E});  // that frame's closing flag
  EXPECT_EQ(rcpd_hdlc_stream_mux(&w.nli[0], &w.dev.io), 0);
  EXPECT_EQ(w.nli[0].rx.used, 0u);

  bytes huge(RCPD_RB_SIZE, 0x80);
  huge.back() = 0x7E;
  rb_append(&w.dev.rx, huge);
  EXPECT_EQ(rcpd_hdlc_stream_demux(&w.dev.io, &hooks), 0);
  EXPECT_EQ(w.dev.rx.used, 0u);
  EXPECT_TRUE(w.seen.empty());

  // The largest frame that fits, into an empty ring, still goes through.
  huge.pop_back();
  huge.back() = 0x7E;
  rb_append(&w.nli[0].rx, huge);
  EXPECT_EQ(rcpd_hdlc_stream_mux(&w.nli[0], &w.dev.io), 0);
  EXPECT_EQ(w.dev.tx.used, RCPD_RB_SIZE);
}

// ---- Device I/O through callbacks ----

int32_t g_read_result;
uint16_t g_read_max;
int32_t fake_read(rcpd_iface *, uint8_t *dst, uint16_t max_len) {
  g_read_max = max_len;
  for (int32_t i = 0; i < g_read_result; i++) dst[i] = static_cast<uint8_t>(i);
  return g_read_result;
}

TEST_F(Mux, BufRxResults) {
  struct {
    int32_t cb;
    int32_t ret;
    uint32_t used;
  } cases[] = {{10, 0, 10},   {0, 0, 0},   {-261, -5, 0}, {-5, -5, 0},
               {-267, -1, 0}, {-1, -1, 0}, {-256, -1, 0}};
  for (const auto &c : cases) {
    rb_place(&w.dev.rx, 1000);
    g_read_result = c.cb;
    EXPECT_EQ(rcpd_buf_rx(&w.dev.io, fake_read), c.ret) << c.cb;
    EXPECT_EQ(g_read_max, RCPD_RB_SIZE) << c.cb;
    EXPECT_EQ(w.dev.rx.used, c.used) << c.cb;
    EXPECT_EQ(w.dev.rx.head, 0u) << c.cb;
    EXPECT_TRUE(rb_invariant(&w.dev.rx));
  }
  EXPECT_EQ(rcpd_buf_rx(&w.dev.io, nullptr), -23);
}

TEST_F(Mux, BufRxFillsToTheStorageEndThenFull) {
  rb_place(&w.dev.rx, 1000);
  rb_append(&w.dev.rx, bytes(48, 0));
  g_read_result = 1000;
  EXPECT_EQ(rcpd_buf_rx(&w.dev.io, fake_read), 0);
  EXPECT_EQ(g_read_max, 1000);
  EXPECT_EQ(w.dev.rx.tail, 0u);
  EXPECT_EQ(rcpd_buf_rx(&w.dev.io, fake_read), 0);
  EXPECT_EQ(g_read_max, 1000);
  EXPECT_EQ(w.dev.rx.used, RCPD_RB_SIZE);
  EXPECT_EQ(rcpd_buf_rx(&w.dev.io, fake_read), -22);

  // A callback claiming more than it was offered leaves the ring intact.
  rb_place(&w.dev.rx, 0);
  g_read_result = 10;
  rb_append(&w.dev.rx, bytes(RCPD_RB_SIZE - 5, 0));
  EXPECT_EQ(rcpd_buf_rx(&w.dev.io, fake_read), -1);
  EXPECT_EQ(w.dev.rx.used, RCPD_RB_SIZE - 5);
}

bytes g_written;
int32_t g_write_result;
int32_t fake_write(rcpd_iface *, const uint8_t *src, uint16_t len) {
  g_written.assign(src, src + len);
  return g_write_result < 0 ? g_write_result : std::min<int32_t>(len, g_write_result);
}

TEST_F(Mux, BufTxOffersStoredRunAndLeavesRing) {
  rb_place(&w.dev.tx, 2000);
  bytes data(100);
  for (size_t i = 0; i < data.size(); i++) data[i] = static_cast<uint8_t>(i);
  rb_append(&w.dev.tx, data);

  g_write_result = 1000;
  EXPECT_EQ(rcpd_buf_tx(&w.dev.io, 0, fake_write), 48);
  EXPECT_EQ(g_written, bytes(data.begin(), data.begin() + 48));
  EXPECT_EQ(w.dev.tx.used, 100u);
  ASSERT_EQ(rcpd_buf_flush(&w.dev.io, 48), 0);
  EXPECT_EQ(rcpd_buf_tx(&w.dev.io, 0, fake_write), 52);
  EXPECT_EQ(g_written, bytes(data.begin() + 48, data.end()));
  ASSERT_EQ(rcpd_buf_flush(&w.dev.io, 52), 0);

  g_written = {1};
  EXPECT_EQ(rcpd_buf_tx(&w.dev.io, 0, fake_write), 0);  // called with nothing
  EXPECT_TRUE(g_written.empty());
  g_write_result = -267;
  EXPECT_EQ(rcpd_buf_tx(&w.dev.io, 0, fake_write), -1);
}

// Frames written by a stack are encoded by the codec, travel through the
// multiplexer and the demultiplexer, and arrive byte for byte.
TEST_F(Mux, EncodedFramesTravelBothWays) {
  const bytes p = {0x90, 0x03, 0x7E, 0x7D, 0x11};  // NLI 1
  ASSERT_EQ(spnl_hdlc_tx(&w.nli[1].rx, p.data(), 5), 0);
  const bytes wire = rb_contents(&w.nli[1].rx);
  EXPECT_EQ(rcpd_hdlc_stream_mux(&w.nli[1], &w.dev.io), 0);
  EXPECT_EQ(rb_contents(&w.dev.tx), wire);

  const bytes reply = {0x91, 0x06, 0x13};  // NLI 1
  ASSERT_EQ(spnl_hdlc_tx(&w.dev.rx, reply.data(), 3), 0);
  const bytes reply_wire = rb_contents(&w.dev.rx);
  EXPECT_EQ(rcpd_hdlc_stream_demux(&w.dev.io, &hooks), 0);
  EXPECT_EQ(rb_contents(&w.nli[1].tx), reply_wire);
}

// What the drop hooks were told.
struct drop_seen {
  rcpd_iface *from;
  uint8_t why;
  int32_t nli;
};
std::vector<drop_seen> g_drops;
void record_drop(rcpd_iface *from, uint8_t why, int32_t nli) {
  g_drops.push_back({from, why, nli});
}
const rcpd_mux_hooks mux_hooks = {record_drop};
const rcpd_demux_hooks drop_hooks = {test_intercept, test_device_get, nullptr, record_drop};

// A frame longer than a ring fills it without a flag: it is dropped whole,
// over as many reads as it takes, up to its closing flag, and told once.
// The frame after it passes unharmed, both ways.
TEST_F(Mux, FrameLargerThanTheRingIsDroppedUpToItsClosingFlag) {
  const bytes next = concat({0x7E}, body(0x80, 6));
  for (const bool from_radio : {false, true}) {
    g_drops.clear();
    rcpd_iface *io = from_radio ? &w.dev.io : &w.nli[0].io;
    auto route = [&] {
      return from_radio ? rcpd_hdlc_stream_demux(io, &drop_hooks)
                        : rcpd_hdlc_stream_mux(&w.nli[0], &w.dev.io, &mux_hooks);
    };
    // 3000 bytes of frame, read as the ring has room.
    const bytes wire = concat(concat(concat({0x7E}, bytes(3000, 0x80)), {0x7E}), next);
    for (size_t at = 0; at < wire.size();) {
      const size_t n = std::min<size_t>(rcpd_rb_free(io->rx_rb), wire.size() - at);
      ASSERT_GT(n, 0u) << at;
      rb_append(io->rx_rb, bytes(wire.begin() + long(at), wire.begin() + long(at + n)));
      at += n;
      EXPECT_EQ(route(), 0);
    }
    EXPECT_EQ(io->rx_rb->used, 0u) << from_radio;
    const bytes &got = rb_contents(from_radio ? &w.nli[0].tx : &w.dev.tx);
    EXPECT_EQ(got, next) << from_radio;
    ASSERT_EQ(g_drops.size(), 1u) << from_radio;
    EXPECT_EQ(g_drops[0].from, io);
    EXPECT_EQ(g_drops[0].why, RCPD_FRAME_TOO_BIG);
    rcpd_rb_init(&w.nli[0].tx);
    rcpd_rb_init(&w.dev.tx);
  }
  // A reset stack starts in sync again.
  rb_append(&w.nli[1].rx, bytes(RCPD_RB_SIZE, 0x90));
  EXPECT_EQ(rcpd_hdlc_stream_mux(&w.nli[1], &w.dev.io), 0);
  rcpd_iface_reset(&w.nli[1].io);
  rb_append(&w.nli[1].rx, concat({0x7E}, body(0x90, 6)));
  EXPECT_EQ(rcpd_hdlc_stream_mux(&w.nli[1], &w.dev.io), 0);
  EXPECT_EQ(w.dev.tx.used, 7u);
}

// A stack speaks for its own NLI only: a frame whose header names another
// one is dropped and told, the frames around it pass.
TEST_F(Mux, StackFrameForAnotherNliIsDropped) {
  g_drops.clear();
  const bytes own = body(0x91, 6);  // NLI 1, TID 1
  rb_append(&w.nli[1].rx, concat(concat(concat({0x7E}, own), body(0xB0, 6)), own));
  rb_append(&w.nli[1].rx, {0x7D, 0x80 ^ 0x20, 0x03, 0x01, 0x7E});  // escaped header, NLI 0
  EXPECT_EQ(rcpd_hdlc_stream_mux(&w.nli[1], &w.dev.io, &mux_hooks), 0);
  EXPECT_EQ(rb_contents(&w.dev.tx), concat(concat({0x7E}, own), concat({0x7E}, own)));
  ASSERT_EQ(g_drops.size(), 2u);
  EXPECT_EQ(g_drops[0].from, &w.nli[1].io);
  EXPECT_EQ(g_drops[0].why, RCPD_FRAME_WRONG_NLI);
  EXPECT_EQ(g_drops[0].nli, 3);
  EXPECT_EQ(g_drops[1].nli, 0);
}

// A frame as a stack writes it, encoded by the daemon's own encoder.
bytes encoded(const bytes &frame) {
  static rcpd_rb rb;
  rcpd_rb_init(&rb);
  EXPECT_EQ(spnl_hdlc_tx(&rb, frame.data(), uint32_t(frame.size())), 0);
  return rb_contents(&rb);
}

// The check sequence as a receiver's decoder judges it, over escapes and
// the end of the ring.
TEST(FrontFrameFcs, JudgesAsADecoder) {
  const bytes good = encoded({0x80, 0x03, 0x7E, 0x7D, 0x11, 0x42});
  bytes flipped = good;
  flipped[2] ^= 0x01;
  const struct {
    const char *name;
    bytes wire;  // from the opening flag
    uint32_t head;
    bool ok;
  } cases[] = {
      {"good", good, 0, true},
      {"an escape split by the end of the ring", good, RCPD_RB_SIZE - 3, true},
      {"a payload byte changed", flipped, 0, false},
      {"a stack's start glued to the next one's flag",
       {0x7E, 0x81, 0x03, 0x55, 0x55, 0x7E},
       0,
       false},
      {"two bytes", {0x7E, 0x81, 0x03, 0x7E}, 0, false},
  };
  for (const auto &c : cases) {
    rcpd_rb rb;
    rb_place(&rb, c.head);
    rb_append(&rb, bytes(c.wire.begin() + 1, c.wire.end()));
    EXPECT_EQ(rcpd_rb_front_frame_fcs_ok(&rb, rb.used), c.ok) << c.name;
  }
}

// With check_fcs a frame with a bad check sequence is dropped and told, the
// frames around it pass; without, every frame moves as it is.
TEST_F(Mux, FrameWithABadCheckSequenceIsDroppedWhenChecked) {
  const bytes good = encoded({0x81, 0x03, 0x01});
  const bytes torn = {0x7E, 0x81, 0x03, 0x55, 0x55};  // no closing flag of its own
  const rcpd_mux_hooks checking = {.dropped = record_drop, .check_fcs = true};
  for (const bool check : {true, false}) {
    g_drops.clear();
    rcpd_iface_reset(&w.nli[0].io);
    rcpd_iface_reset(&w.dev.io);
    rb_append(&w.nli[0].rx, concat(concat(torn, good), good));
    EXPECT_EQ(rcpd_hdlc_stream_mux(&w.nli[0], &w.dev.io, check ? &checking : &mux_hooks), 0);
    const bytes as_frame = concat(torn, {0x7E});
    EXPECT_EQ(rb_contents(&w.dev.tx),
              check ? concat(good, good) : concat(concat(as_frame, good), good))
        << check;
    ASSERT_EQ(g_drops.size(), check ? 1u : 0u);
    if (check) {
      EXPECT_EQ(g_drops[0].why, RCPD_FRAME_BAD_FCS);
      EXPECT_EQ(g_drops[0].nli, 0);
    }
  }
}

// One call moves one frame, so that a caller can take turns between stacks.
TEST_F(Mux, MuxFrameMovesOneFrameAtATime) {
  rb_append(&w.nli[0].rx, concat(concat({0x7E}, body(0x80, 6)), concat({0x7E}, body(0x81, 6))));
  EXPECT_EQ(rcpd_hdlc_stream_mux_frame(&w.nli[0], &w.dev.io), 1);
  EXPECT_EQ(w.dev.tx.used, 7u);
  rb_leave_free(&w.dev.tx, 6);
  EXPECT_EQ(rcpd_hdlc_stream_mux_frame(&w.nli[0], &w.dev.io), -22);
  EXPECT_EQ(rcpd_rb_free(&w.dev.tx), 6u);
  rcpd_rb_init(&w.dev.tx);
  EXPECT_EQ(rcpd_hdlc_stream_mux_frame(&w.nli[0], &w.dev.io), 1);
  EXPECT_EQ(rcpd_hdlc_stream_mux_frame(&w.nli[0], &w.dev.io), 0);
  EXPECT_EQ(w.nli[0].rx.used, 0u);
}

// What the write-through and moved hooks were shown.
struct through_log {
  int32_t answer = 0;
  std::vector<bytes> offered;
  std::vector<bytes> moved;
};
through_log g_through;

bytes front_bytes(const rcpd_rb *rb, uint32_t size) {
  bytes b;
  for (uint32_t k = 0; k < size; k++) b.push_back(rcpd_rb_at(rb, k));
  return b;
}

int32_t test_through(rcpd_iface *, const rcpd_rb *src, uint32_t size) {
  g_through.offered.push_back(front_bytes(src, size));
  return g_through.answer;
}

void test_moved(rcpd_iface *, const rcpd_rb *src, uint32_t size) {
  g_through.moved.push_back(front_bytes(src, size));
}

// A frame that finds no room is offered to the write-through hook, which
// either takes it (the frame leaves its source) or leaves it waiting; the
// moved hook sees each frame once, whichever way it went.
TEST_F(Mux, FrameThatFindsNoRoomGoesWithTheWriteThroughHook) {
  g_through = through_log{};
  const rcpd_mux_hooks mux = {nullptr, test_through, test_moved};
  const bytes f1 = body(0x80, 6), f2 = body(0x80, 8);
  rb_append(&w.nli[0].rx, concat(concat({0x7E}, f1), concat({0x7E}, f2)));
  rb_leave_free(&w.dev.tx, 3);
  EXPECT_EQ(rcpd_hdlc_stream_mux_frame(&w.nli[0], &w.dev.io, &mux), -22);
  EXPECT_EQ(front_bytes(&w.nli[0].rx, uint32_t(f1.size())), f1);
  g_through.answer = 1;
  EXPECT_EQ(rcpd_hdlc_stream_mux_frame(&w.nli[0], &w.dev.io, &mux), 1);
  EXPECT_EQ(rcpd_rb_free(&w.dev.tx), 3u);  // the hook wrote it, not the ring
  rcpd_rb_init(&w.dev.tx);
  EXPECT_EQ(rcpd_hdlc_stream_mux_frame(&w.nli[0], &w.dev.io, &mux), 1);
  EXPECT_EQ(rb_contents(&w.dev.tx), concat({0x7E}, f2));
  EXPECT_EQ(g_through.offered, (std::vector<bytes>{f1, f1}));
  EXPECT_EQ(g_through.moved, (std::vector<bytes>{f1, f2}));
  EXPECT_EQ(w.nli[0].rx.used, 0u);

  g_through = through_log{};
  const rcpd_demux_hooks demux = {test_intercept, test_device_get, nullptr, nullptr, test_through};
  const bytes f3 = body(0x90, 6);
  rb_append(&w.dev.rx, f3);
  rb_leave_free(&w.nli[1].tx, 3);
  EXPECT_EQ(rcpd_hdlc_stream_demux(&w.dev.io, &demux), -22);
  EXPECT_EQ(rb_contents(&w.dev.rx), f3);
  g_through.answer = 1;
  EXPECT_EQ(rcpd_hdlc_stream_demux(&w.dev.io, &demux), 0);
  EXPECT_EQ(w.dev.rx.used, 0u);
  EXPECT_EQ(g_through.offered, (std::vector<bytes>{f3, f3}));
}

}  // namespace
