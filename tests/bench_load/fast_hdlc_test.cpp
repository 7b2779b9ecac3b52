#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "bench_wire.h"
#include "fast_hdlc.h"

namespace {

using bytes = std::vector<uint8_t>;

bytes fast_encode(const bytes &f) {
  bytes out(fast_hdlc_max_encoded(f.size()));
  out.resize(fast_hdlc_encode(f.data(), f.size(), out.data()));
  return out;
}

bytes reference_encode(const bytes &f) {
  bytes out;
  bench_hdlc_encode(f.data(), f.size(), out);
  return out;
}

// Feeds the stream in pieces of the given lengths (the rest in one piece)
// and collects the good frames.
struct collector {
  fast_hdlc_rx rx;
  std::vector<bytes> frames;

  static void take(void *ctx, const uint8_t *f, size_t len) {
    static_cast<collector *>(ctx)->frames.emplace_back(f, f + len);
  }
  void feed(const bytes &in, const std::vector<size_t> &pieces = {}) {
    size_t at = 0;
    for (size_t n : pieces) {
      n = std::min(n, in.size() - at);
      fast_hdlc_feed(rx, in.data() + at, n, take, this);
      at += n;
    }
    fast_hdlc_feed(rx, in.data() + at, in.size() - at, take, this);
  }
};

bytes random_frame(std::mt19937 &rng, size_t len) {
  // One byte in four is one that travels escaped.
  static const uint8_t special[] = {0x11, 0x13, 0x7D, 0x7E, 0xF8};
  bytes f(len);
  for (uint8_t &b : f) b = rng() % 4 == 0 ? special[rng() % 5] : uint8_t(rng());
  return f;
}

// Every length around the four-byte steps of the FCS and up to the largest
// frame: the same bytes as the byte-wise reference encoder.
TEST(FastHdlc, EncodesAsTheReferenceDoes) {
  std::mt19937 rng(1);
  for (size_t len = 0; len <= BENCH_FRAME_MAX; len += len < 16 ? 1 : 61) {
    const bytes f = random_frame(rng, len);
    ASSERT_EQ(fast_encode(f), reference_encode(f)) << "length " << len;
  }
  // The bound the load generator sizes its queue by holds at its worst.
  const bytes all_escaped(BENCH_FRAME_MAX, 0x7E);
  EXPECT_LE(fast_encode(all_escaped).size(), fast_hdlc_max_encoded(all_escaped.size()));
}

// Random frames cut into random pieces, an escape byte and the byte it
// escapes often in different pieces: every frame comes out whole, in order.
TEST(FastHdlc, DecodesFramesCutAnywhere) {
  std::mt19937 rng(2);
  std::vector<bytes> sent;
  bytes stream;
  for (int i = 0; i < 2000; ++i) {
    sent.push_back(random_frame(rng, 1 + rng() % 300));
    const bytes e = reference_encode(sent.back());
    stream.insert(stream.end(), e.begin(), e.end());
  }
  std::vector<size_t> pieces;
  for (size_t at = 0; at < stream.size(); at += pieces.back()) pieces.push_back(1 + rng() % 9);
  collector c;
  c.feed(stream, pieces);
  EXPECT_EQ(c.frames, sent);
  EXPECT_EQ(c.rx.bad_fcs, 0u);
  EXPECT_EQ(c.rx.frames, sent.size());
}

// A broken frame is counted by its cause and never taken; the good frame
// after it still is.
TEST(FastHdlc, CountsBrokenFramesAndGoesOn) {
  const bytes good = {0x80, 0x06, 0x7E, 0x7D, 0x01};
  const bytes good_encoded = reference_encode(good);
  bytes bad_fcs = good_encoded;
  bad_fcs[1] ^= 0x01;
  bytes too_long = reference_encode(bytes(BENCH_FRAME_MAX + 1, 0x55));
  struct {
    const char *name;
    bytes before;
    uint64_t bad_fcs, too_long;
  } cases[] = {
      {"bad FCS", bad_fcs, 1, 0},
      {"longer than the buffer", too_long, 0, 1},
      {"doubled flag", {0x7E, 0x7E}, 0, 0},
      {"shorter than an FCS", {0x7E, 0x42, 0x7E}, 0, 0},
      {"bytes before the first flag", {0x01, 0x02, 0x03}, 1, 0},
  };
  for (const auto &k : cases) {
    collector c;
    bytes stream = k.before;
    stream.insert(stream.end(), good_encoded.begin(), good_encoded.end());
    c.feed(stream);
    ASSERT_EQ(c.frames.size(), 1u) << k.name;
    EXPECT_EQ(c.frames[0], good) << k.name;
    EXPECT_EQ(c.rx.bad_fcs, k.bad_fcs) << k.name;
    EXPECT_EQ(c.rx.too_long, k.too_long) << k.name;
  }
}

}  // namespace
