// A ring's free space and stored bytes as two pieces, and the vectored
// reads and writes that fill and drain a wrapping ring in one call.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <vector>

#include "framing/rcpd.h"
#include "framing_fixture.h"

namespace {

// Piece lengths, 0 for a piece that is not there.
using two = std::array<size_t, 2>;

struct piece_case {
  const char *name;
  uint32_t head;
  uint32_t used;
  two free;
  two stored;
};

two lengths(const iovec *p, int n) {
  two out{};
  for (int i = 0; i < n; ++i) out[size_t(i)] = p[i].iov_len;
  return out;
}

// The second piece of either kind always starts at the storage's start.
TEST(Pieces, FreeAndStoredPiecesCoverTheRingInOrder) {
  const piece_case cases[] = {
      {"empty, rewound", 1000, 0, {2048, 0}, {0, 0}},
      {"full", 0, 2048, {0, 0}, {2048, 0}},
      {"stored in one piece, free wraps", 100, 500, {1448, 100}, {500, 0}},
      {"stored wraps, free in one piece", 2000, 100, {1948, 0}, {48, 52}},
      {"stored ends at the storage end", 1048, 1000, {1048, 0}, {1000, 0}},
  };
  for (const piece_case &c : cases) {
    rcpd_rb rb;
    rb_place(&rb, c.head);
    rb_leave_free(&rb, RCPD_RB_SIZE - c.used);
    iovec p[2];
    const int nf = rcpd_rb_free_pieces(&rb, p);
    EXPECT_EQ(lengths(p, nf), c.free) << c.name;
    EXPECT_TRUE(nf < 2 || p[1].iov_base == rb.data) << c.name;
    const int ns = rcpd_rb_stored_pieces(&rb, p);
    EXPECT_EQ(lengths(p, ns), c.stored) << c.name;
    EXPECT_TRUE(ns < 2 || p[1].iov_base == rb.data) << c.name;
  }
}

struct fake_dev {
  bytes input;     // what the next read returns, cut to the room offered
  bytes output;    // everything written
  int32_t result;  // an error to return instead, when negative
  int calls = 0;
  int last_count = 0;
};
fake_dev g_dev;

int32_t fake_readv(rcpd_iface *, const iovec *p, int count) {
  g_dev.calls++;
  g_dev.last_count = count;
  if (g_dev.result < 0) return g_dev.result;
  size_t at = 0;
  for (int i = 0; i < count && at < g_dev.input.size(); ++i) {
    auto *dst = static_cast<uint8_t *>(p[i].iov_base);
    for (size_t k = 0; k < p[i].iov_len && at < g_dev.input.size(); ++k) dst[k] = g_dev.input[at++];
  }
  return int32_t(at);
}

int32_t fake_writev(rcpd_iface *, const iovec *p, int count) {
  g_dev.calls++;
  g_dev.last_count = count;
  if (g_dev.result < 0) return g_dev.result;
  for (int i = 0; i < count; ++i) {
    const auto *src = static_cast<const uint8_t *>(p[i].iov_base);
    g_dev.output.insert(g_dev.output.end(), src, src + p[i].iov_len);
  }
  return int32_t(g_dev.output.size());
}

class PiecesIo : public testing::Test {
 protected:
  void SetUp() override {
    g_dev = fake_dev{};
    rcpd_iface_init(&iface_, nullptr);
  }
  rcpd_dev_iface iface_;
};

// One read fills the room up to the storage end and on from position 0,
// and tells whether it took all the room offered.
TEST_F(PiecesIo, ReadFillsBothPiecesInOneCall) {
  rb_place(&iface_.rx, 2000);
  rb_append(&iface_.rx, bytes(100, 0x11));
  rcpd_rb_drop(&iface_.rx, 60);  // front at 12, 40 bytes stored, tail at 52
  g_dev.input = bytes(2008, 0x22);
  EXPECT_EQ(rcpd_buf_rxv(&iface_.io, fake_readv), 0);
  EXPECT_EQ(g_dev.calls, 1);
  EXPECT_EQ(g_dev.last_count, 2);
  EXPECT_EQ(iface_.rx.used, RCPD_RB_SIZE);
  EXPECT_EQ(iface_.io.rx_filled, 1);
  bytes want(40, 0x11);
  want.resize(RCPD_RB_SIZE, 0x22);
  EXPECT_EQ(rb_contents(&iface_.rx), want);

  rcpd_rb_drop(&iface_.rx, 100);
  g_dev.input = bytes(10, 0x33);
  EXPECT_EQ(rcpd_buf_rxv(&iface_.io, fake_readv), 0);
  EXPECT_EQ(iface_.io.rx_filled, 0);
  EXPECT_EQ(rcpd_buf_rxv(&iface_.io, fake_readv), 0);
  rb_leave_free(&iface_.rx, 0);
  EXPECT_EQ(rcpd_buf_rxv(&iface_.io, fake_readv), -22);
}

TEST_F(PiecesIo, ReadErrorsAsTheSingleRead) {
  const struct {
    int32_t result;
    int32_t want;
  } rows[] = {{-261, -5}, {-5, -5}, {-267, -1}};
  for (const auto &r : rows) {
    g_dev.result = r.result;
    EXPECT_EQ(rcpd_buf_rxv(&iface_.io, fake_readv), r.want) << r.result;
    EXPECT_EQ(iface_.rx.used, 0u);
  }
}

// One write offers every stored byte, wrapped or not, and leaves the ring
// to the caller; an empty ring makes no call.
TEST_F(PiecesIo, WriteOffersAllStoredBytesInOneCall) {
  EXPECT_EQ(rcpd_buf_txv(&iface_.io, fake_writev), 0);
  EXPECT_EQ(g_dev.calls, 0);
  rb_place(&iface_.tx, 2040);
  const bytes frame = {0x7E, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 0x7E};
  rb_append(&iface_.tx, frame);
  EXPECT_EQ(rcpd_buf_txv(&iface_.io, fake_writev), int32_t(frame.size()));
  EXPECT_EQ(g_dev.last_count, 2);
  EXPECT_EQ(g_dev.output, frame);
  EXPECT_EQ(iface_.tx.used, frame.size());
  g_dev.result = -(256 + 5);
  EXPECT_EQ(rcpd_buf_txv(&iface_.io, fake_writev), -5);
  g_dev.result = -(256 + 32);
  EXPECT_EQ(rcpd_buf_txv(&iface_.io, fake_writev), -1);
}

// Takes at most g_take bytes, as a terminal with that much room does.
size_t g_take = 0;

int32_t taking_writev(rcpd_iface *, const iovec *p, int count) {
  g_dev.calls++;
  g_dev.last_count = count;
  size_t taken = 0;
  for (int i = 0; i < count && taken < g_take; ++i) {
    const auto *src = static_cast<const uint8_t *>(p[i].iov_base);
    const size_t n = std::min(p[i].iov_len, g_take - taken);
    g_dev.output.insert(g_dev.output.end(), src, src + n);
    taken += n;
  }
  return int32_t(taken);
}

// A frame that finds the ring full is written along with it. Whatever the
// device takes, what it took and what the ring then holds are, in order,
// the ring's old bytes and 0x7E plus the frame once the ring left whole,
// else the ring's old bytes alone; the frame's source is never changed.
TEST_F(PiecesIo, WriteThroughSendsTheRingAndTheFrameThatFoundItFull) {
  bytes ring_bytes(2010, 0x44);
  ring_bytes.front() = ring_bytes.back() = 0x7E;
  bytes frame(59, 0x66);
  frame.push_back(0x7E);
  const bytes after = {0x81, 0x02};  // the next frame's front stays behind
  const size_t ring = ring_bytes.size();
  const struct {
    const char *what;
    size_t take;
    int32_t want;
  } rows[] = {
      {"nothing", 0, 0},
      {"part of the ring", 100, 0},
      {"the ring exactly", ring, 1},
      {"the ring and the opening flag", ring + 1, 1},
      {"the ring and part of the frame", ring + 31, 1},
      {"all of it", ring + 1 + frame.size(), 1},
  };
  for (const auto &r : rows) {
    SCOPED_TRACE(r.what);
    g_dev = fake_dev{};
    g_take = r.take;
    rcpd_iface_init(&iface_, nullptr);
    rb_place(&iface_.tx, 2000);  // the ring's bytes wrap
    rb_append(&iface_.tx, ring_bytes);
    rcpd_rb src;
    rb_place(&src, 2030);  // so does the frame
    rb_append(&src, frame);
    rb_append(&src, after);
    const bytes src_before = rb_contents(&src);

    EXPECT_EQ(rcpd_buf_txv_frame(&iface_.io, &src, uint32_t(frame.size()), taking_writev), r.want);
    EXPECT_EQ(g_dev.calls, 1);
    EXPECT_EQ(g_dev.last_count, 5);
    bytes sent = g_dev.output;
    const bytes left = rb_contents(&iface_.tx);
    sent.insert(sent.end(), left.begin(), left.end());
    bytes want = ring_bytes;
    if (r.want == 1) {
      want.push_back(0x7E);
      want.insert(want.end(), frame.begin(), frame.end());
    }
    EXPECT_EQ(sent, want);
    EXPECT_EQ(rb_contents(&src), src_before);
  }
  g_dev = fake_dev{};
  g_dev.result = -(256 + 5);
  rcpd_rb src;
  rcpd_rb_init(&src);
  rb_append(&src, frame);
  EXPECT_EQ(rcpd_buf_txv_frame(&iface_.io, &src, uint32_t(frame.size()), fake_writev), -5);
}

}  // namespace
