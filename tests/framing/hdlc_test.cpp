/*
 * Checks the HDLC codec from both ends: the checksum, the encoder that writes whole frames into a
 * ring, and the decoder that takes one byte at a time. Payloads pass through encode() to become
 * wire bytes, which the encoder tests compare and most decoder tests feed back in. The decoder
 * keeps its state between bytes, so a frame may arrive in pieces, and a ready frame is copied out
 * and flushed before the next byte goes in. The round trip at the end joins both halves through
 * one wrapping ring.
 */
#include <gtest/gtest.h>

#include <random>

#include "framing/rcpd_hdlc.h"
#include "framing/zb_hdlc.h"
#include "framing_fixture.h"
#include "osif/zb_random.h"

namespace {

// The sent FCS of a payload.
uint16_t fcs_of(const bytes &b) {
  // The sent value is the complement of the running checksum: for "123456789" the running value
  // 0x6F91 is sent as 0x906E. The cast drops the upper bits that ~ sets when it promotes to int.
  return static_cast<uint16_t>(
      ~fcs16_calc(b.data(), HDLC_FCS_INIT, static_cast<uint32_t>(b.size())));
}

// Returns the wire bytes with both flags. The encoded frame must fit an empty ring; otherwise the
// expectation fails and the result is empty, as a refused frame writes nothing.
bytes encode(const bytes &payload) {
  rcpd_rb rb{};
  EXPECT_EQ(spnl_hdlc_tx(&rb, payload.data(), static_cast<uint32_t>(payload.size())), 0);
  return rb_contents(&rb);
}

// A decoder over its own buffer, zeroed as a fresh caller does.
struct decoder {
  std::vector<uint8_t> buf;
  spnl_hdlc_rx rx{};
  explicit decoder(uint32_t capacity = 2048) : buf(capacity) {
    // Decoded bytes land in buf's storage from here on, so buf must not be resized afterwards.
    spnl_hdlc_rx_init(&rx, buf.data(), capacity);
  }
  // Feeds bytes; returns every frame that became ready, flushing after each.
  std::vector<bytes> feed(const bytes &in) {
    std::vector<bytes> out;
    for (uint8_t b : in) {
      spnl_hdlc_rx_byte(&rx, b);
      if (rx.ready) {
        // The copy comes before the flush because the flush sets len back to 0 and the next frame
        // reuses the same buffer.
        out.emplace_back(buf.begin(), buf.begin() + rx.len);
        spnl_hdlc_rx_flush(&rx);
      }
    }
    return out;
  }
};

TEST(Fcs16, KnownValues) {
  const bytes check = {'1', '2', '3', '4', '5', '6', '7', '8', '9'};
  EXPECT_EQ(fcs_of(check), 0x906E);
  // The FCS goes out low byte first, so 0x906E appears as 6E 90.
  EXPECT_EQ(encode(check), concat(concat({0x7E}, check), {0x6E, 0x90, 0x7E}));
  // With length 0 or a null pointer the seed comes back unchanged.
  EXPECT_EQ(fcs16_calc(check.data(), 0x1234, 0), 0x1234);
  EXPECT_EQ(fcs16_calc(nullptr, 0xBEEF, 4), 0xBEEF);
  // Continuing from a partial result gives the same value as one pass.
  uint16_t part = fcs16_calc(check.data(), HDLC_FCS_INIT, 4);
  EXPECT_EQ(fcs16_calc(check.data() + 4, part, 5), fcs16_calc(check.data(), HDLC_FCS_INIT, 9));
}

TEST(Fcs16, PayloadFollowedByItsFcsGivesTheGoodResidue) {
  std::mt19937 gen(7);
  for (int i = 0; i < 200; i++) {
    bytes b(1 + gen() % 64);
    for (auto &v : b) v = static_cast<uint8_t>(gen());
    uint16_t fcs = fcs_of(b);
    b.push_back(fcs & 0xFF);
    b.push_back(fcs >> 8);
    // The residue is the same for every payload, so a receiver can run the checksum over
    // everything between the flags without first splitting off the FCS.
    ASSERT_EQ(fcs16_calc(b.data(), HDLC_FCS_INIT, static_cast<uint32_t>(b.size())), 0xF0B8);
  }
}

TEST(HdlcTx, EscapesPayloadAndFcs) {
  const bytes payload = {0x80, 0x7E, 0x11};
  EXPECT_EQ(fcs_of(payload), 0xA1FC);
  // An escaped byte becomes 0x7D and the byte XOR 0x20: 7E gives 7D 5E and 11 gives 7D 31. Two
  // flags, five payload bytes and two FCS bytes make the 9 expected below.
  EXPECT_EQ(encode(payload), (bytes{0x7E, 0x80, 0x7D, 0x5E, 0x7D, 0x31, 0xFC, 0xA1, 0x7E}));
  EXPECT_EQ(spnl_hdlc_encoded_len(payload.data(), 3, 0xA1FC), 9u);

  for (uint8_t v : {0x11, 0x13, 0x7D, 0x7E, 0xF8}) {
    EXPECT_EQ(spnl_hdlc_byte_len(v), 2u) << int(v);
    bytes enc = encode({v});
    ASSERT_GE(enc.size(), 4u);
    EXPECT_EQ(enc[1], 0x7D) << int(v);
    EXPECT_EQ(enc[2], v ^ 0x20) << int(v);
  }
  for (uint8_t v : {0x00, 0x10, 0x12, 0x20, 0x5E, 0x7C, 0x7F, 0xF7, 0xFF})
    EXPECT_EQ(spnl_hdlc_byte_len(v), 1u) << int(v);
}

TEST(HdlcTx, EscapedFcsBytesCountInTheLength) {
  // Search small payloads for FCS bytes that need escaping, and check that
  // the computed length matches what is written.
  int escaped_fcs = 0;
  for (uint32_t v = 0; v < 0x10000; v++) {
    bytes p = {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8)};
    uint16_t fcs = fcs_of(p);
    if (!hdlc_needs_escape(fcs & 0xFF) && !hdlc_needs_escape(fcs >> 8)) continue;
    escaped_fcs++;
    ASSERT_EQ(encode(p).size(), spnl_hdlc_encoded_len(p.data(), 2, fcs)) << v;
    if (escaped_fcs == 50) break;
  }
  // Without this count the test would also pass if the search found no FCS byte to escape and
  // compared nothing.
  EXPECT_EQ(escaped_fcs, 50);
}

TEST(HdlcTx, ExactFitFillsTheRingOneShortWritesNothing) {
  const bytes payload = {0x80, 0x7E, 0x11};  // 9 bytes encoded
  rcpd_rb rb{};
  // The filler takes 2039 bytes and wraps, leaving the tail at 2036; the 9 encoded bytes then
  // bring it back to the head at 2045.
  rb_place(&rb, 2045);
  rb_leave_free(&rb, 9);
  ASSERT_EQ(spnl_hdlc_tx(&rb, payload.data(), 3), 0);
  EXPECT_EQ(rb.used, RCPD_RB_SIZE);
  EXPECT_EQ(rb.head, rb.tail);
  EXPECT_TRUE(rb_invariant(&rb));

  rb_place(&rb, 2045);
  rb_leave_free(&rb, 8);
  rcpd_rb before = rb;
  EXPECT_EQ(spnl_hdlc_tx(&rb, payload.data(), 3), -22);
  // Comparing the whole struct also catches bytes stored in free space while used and tail stay
  // the same.
  EXPECT_EQ(memcmp(&before, &rb, sizeof(rb)), 0);
}

TEST(HdlcTx, EmptyFrameEncodesAsZeroFcs) {
  rcpd_rb rb{};
  EXPECT_EQ(spnl_hdlc_tx(&rb, nullptr, 0), 0);
  EXPECT_EQ(rb_contents(&rb), (bytes{0x7E, 0x00, 0x00, 0x7E}));
  EXPECT_EQ(spnl_hdlc_tx(nullptr, nullptr, 0), -23);
}

TEST(HdlcRx, DecodesEscapedFrame) {
  decoder d;
  const bytes wire = {0x7E, 0x80, 0x7D, 0x5E, 0x7D, 0x31, 0xFC, 0xA1, 0x7E};
  for (size_t i = 0; i + 1 < wire.size(); i++) {
    spnl_hdlc_rx_byte(&d.rx, wire[i]);
    // Payload and FCS are complete one byte before the end, yet only the closing flag may make the
    // frame ready.
    ASSERT_FALSE(d.rx.ready) << "byte " << i;
  }
  spnl_hdlc_rx_byte(&d.rx, wire.back());
  ASSERT_TRUE(d.rx.ready);
  EXPECT_EQ(d.rx.len, 3u);
  EXPECT_EQ(bytes(d.buf.begin(), d.buf.begin() + 3), (bytes{0x80, 0x7E, 0x11}));
  spnl_hdlc_rx_flush(&d.rx);
  EXPECT_EQ(d.rx.len, 0u);
  EXPECT_EQ(d.rx.ready, 0);
  // Sync survives the flush, so a closing flag can also open the next frame.
  EXPECT_EQ(d.rx.in_sync, 1);
}

struct rx_case {
  const char *name;
  bytes wire;
  // Counts the payload and its two FCS bytes.
  uint32_t capacity;
  std::vector<bytes> frames;  // frames that come out, in order
  uint32_t too_short, bad_fcs, too_long;
  uint8_t in_sync;  // after the last byte
};

TEST(HdlcRx, Cases) {
  const bytes a = {0x81, 0x02, 0x03};
  const bytes ea = encode(a);  // 7E 81 02 03 fcs fcs 7E
  const bytes b = {0x90, 0x7D, 0xF8, 0x13};
  const bytes eb = encode(b);
  bytes bad = ea;
  // Changes a payload byte from 02 to 03, which leaves flags and length intact so that only the
  // FCS check can fail.
  bad[2] ^= 0x01;
  bytes ea_body(ea.begin() + 1, ea.end());  // no opening flag

  // In the "waits for a new flag" case, b needs 4 + 2 bytes and overflows 5, which loses sync. The
  // body of a is then skipped, and its closing flag only restores sync, so no frame comes out.
  const rx_case cases[] = {
      {"plain", ea, 2048, {a}, 0, 0, 0, 1},
      {"doubled flags are harmless", concat({0x7E, 0x7E, 0x7E}, ea), 2048, {a}, 0, 0, 0, 1},
      {"shared flag between frames",
       concat(ea, bytes(eb.begin() + 1, eb.end())),
       2048,
       {a, b},
       0,
       0,
       0,
       1},
      {"one byte is too short, stays in sync",
       concat({0x7E, 0x41, 0x7E}, ea_body),
       2048,
       {a},
       1,
       0,
       0,
       1},
      {"two bytes are too short", concat({0x7E, 0x41, 0x42}, ea), 2048, {a}, 1, 0, 0, 1},
      {"bad FCS drops, closing flag opens the next", concat(bad, ea_body), 2048, {a}, 0, 1, 0, 1},
      {"bytes before the first flag are ignored",
       concat({0x41, 0x7D, 0x42}, ea),
       2048,
       {a},
       0,
       0,
       0,
       1},
      {"capacity 5 takes 3 payload bytes", ea, 5, {a}, 0, 0, 0, 1},
      {"capacity 5 drops 4 payload bytes", eb, 5, {}, 0, 0, 1, 1},
      {"too big: waits for a new flag",
       concat(bytes(eb.begin(), eb.end() - 1), ea_body),
       5,
       {},
       0,
       0,
       1,
       1},
      {"too big, then a whole frame", concat(eb, ea), 5, {a}, 0, 0, 1, 1},
      {"too big without a closing flag stays out of sync",
       bytes(eb.begin(), eb.end() - 1),
       5,
       {},
       0,
       0,
       1,
       0},
  };
  for (const rx_case &c : cases) {
    decoder d(c.capacity);
    EXPECT_EQ(d.feed(c.wire), c.frames) << c.name;
    EXPECT_EQ(d.rx.too_short, c.too_short) << c.name;
    EXPECT_EQ(d.rx.bad_fcs, c.bad_fcs) << c.name;
    EXPECT_EQ(d.rx.too_long, c.too_long) << c.name;
    EXPECT_EQ(d.rx.in_sync, c.in_sync) << c.name;
    EXPECT_LE(d.rx.len, c.capacity) << c.name;
  }
}

TEST(HdlcRx, FrameContinuesAcrossInitCalls) {
  const bytes p = {0x80, 0x06, 0x7E, 0x00};
  const bytes wire = encode(p);
  std::vector<uint8_t> buf(64);
  spnl_hdlc_rx rx{};
  spnl_hdlc_rx_init(&rx, buf.data(), 64);
  // The first four bytes are 7E 80 06 7D, so the second init falls between an escape and the byte
  // it applies to; the pending escape must survive it.
  for (size_t i = 0; i < 4; i++) spnl_hdlc_rx_byte(&rx, wire[i]);
  spnl_hdlc_rx_init(&rx, buf.data(), 64);
  for (size_t i = 4; i < wire.size(); i++) spnl_hdlc_rx_byte(&rx, wire[i]);
  ASSERT_TRUE(rx.ready);
  EXPECT_EQ(bytes(buf.begin(), buf.begin() + rx.len), p);
}

TEST(HdlcRx, FrameWithoutOpeningFlagWhenPutInSync) {
  // The inspection of received frames starts in sync, as the scans remove
  // the opening flag.
  const bytes p = {0x80, 0x06, 0x01};
  const bytes wire = encode(p);
  decoder d;
  d.rx.in_sync = 1;
  EXPECT_EQ(d.feed(bytes(wire.begin() + 1, wire.end())), std::vector<bytes>{p});
}

// Many random frames through rings whose positions wrap: every frame encoded
// comes back from the decoder unchanged and in order.
TEST(HdlcRoundTrip, RandomFramesThroughWrappingRing) {
  std::mt19937 gen(12345);
  const uint8_t special[] = {0x11, 0x13, 0x7D, 0x7E, 0xF8};
  rcpd_rb rb{};
  rb_place(&rb, 1777);
  // Exactly the largest payload, 598 bytes, plus its FCS.
  decoder d(600);
  std::vector<bytes> sent, got;
  for (int frame = 0; frame < 20000; frame++) {
    bytes p(1 + gen() % 598);
    for (auto &v : p) v = (gen() % 4 == 0) ? special[gen() % 5] : static_cast<uint8_t>(gen());
    // Even with every byte escaped a frame takes at most 2 + 2 * 600 = 1202 bytes, so it fits once
    // enough is drained and the loop ends. A refusal also means the ring is not empty, which keeps
    // the modulo by rb.used valid. The random cut often splits frames, leaving the decoder to
    // carry them over.
    while (spnl_hdlc_tx(&rb, p.data(), static_cast<uint32_t>(p.size())) == -22) {
      // Drain part of the ring through the decoder, then try again.
      uint32_t n = 1 + gen() % rb.used;
      bytes chunk;
      for (uint32_t k = 0; k < n; k++) chunk.push_back(rcpd_rb_at(&rb, k));
      rcpd_rb_drop(&rb, n);
      for (auto &f : d.feed(chunk)) got.push_back(std::move(f));
    }
    ASSERT_TRUE(rb_invariant(&rb));
    sent.push_back(std::move(p));
  }
  for (auto &f : d.feed(rb_contents(&rb))) got.push_back(std::move(f));
  EXPECT_EQ(d.rx.bad_fcs + d.rx.too_short + d.rx.too_long, 0u);
  ASSERT_EQ(got.size(), sent.size());
  for (size_t i = 0; i < sent.size(); i++) ASSERT_EQ(got[i], sent[i]) << "frame " << i;
}

}  // namespace
