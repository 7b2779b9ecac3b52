/*
 * Exercises the ring's arithmetic where it is least obvious: at the end of storage, when full and
 * when empty. Most cases place an empty ring at a chosen head, append bytes and compare the
 * offered runs with hand-computed positions. A run is contiguous, so wrapped data or space takes
 * two calls with a commit or flush between. The last case covers how interfaces are tied to their
 * own rings.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "framing/rcpd.h"
#include "framing_fixture.h"

namespace {

TEST(Ring, EmptyRingIsRewoundToOfferItsWholeStorage) {
  rcpd_rb rb{};
  rb.head = rb.tail = 1000;
  std::span<uint8_t> run = rcpd_rb_free_run(&rb);
  EXPECT_EQ(run.data(), rb.data);
  EXPECT_EQ(run.size(), RCPD_RB_SIZE);
  EXPECT_EQ(rb.head, 0u);
  EXPECT_EQ(rb.tail, 0u);
}

TEST(Ring, FreeRunStopsAtEndOfStorage) {
  rcpd_rb rb{};
  rb_place(&rb, 100);
  rb_append(&rb, bytes(1800, 0));  // tail 1900
  std::span<uint8_t> run = rcpd_rb_free_run(&rb);
  EXPECT_EQ(run.data(), rb.data + 1900);
  EXPECT_EQ(run.size(), 148u);
  // 1900 + 148 is 2048, so the tail wraps to 0 and the remaining free space is the 100 bytes below
  // head.
  rcpd_rb_commit(&rb, 148);
  EXPECT_EQ(rb.tail, 0u);
  run = rcpd_rb_free_run(&rb);
  EXPECT_EQ(run.data(), rb.data);
  EXPECT_EQ(run.size(), 100u);
  EXPECT_TRUE(rb_invariant(&rb));
}

TEST(Ring, StoredRunWrapsInTwoCalls) {
  rcpd_rb rb{};
  rb_place(&rb, 2000);
  rb_append(&rb, bytes(100, 0xAB));
  ASSERT_EQ(rb.tail, 52u);
  std::span<const uint8_t> run = rcpd_rb_stored_run(&rb, 0);
  EXPECT_EQ(run.data(), rb.data + 2000);
  EXPECT_EQ(run.size(), 48u);

  rcpd_dev_iface dev{};
  rcpd_iface_init(&dev, nullptr);
  dev.tx = rb;
  // Flushing the first 48 bytes moves head from 2000 to 0, which makes the wrapped 52 bytes
  // contiguous.
  ASSERT_EQ(rcpd_buf_flush(&dev.io, 48), 0);
  run = rcpd_rb_stored_run(&dev.tx, 0);
  EXPECT_EQ(run.data(), dev.tx.data);
  EXPECT_EQ(run.size(), 52u);
}

TEST(Ring, StoredRunFromOffset) {
  rcpd_rb rb{};
  rb_place(&rb, 2000);
  rb_append(&rb, bytes(100, 0));
  struct {
    uint32_t k;
    uint32_t pos;
    // Offset 47 is the last byte before the wrap and 48 the first after it. Offsets at or past the
    // 100 stored bytes give an empty run at the tail.
    size_t len;
  } cases[] = {{0, 2000, 48}, {47, 2047, 1}, {48, 0, 52}, {99, 51, 1}, {100, 52, 0}, {500, 52, 0}};
  for (const auto &c : cases) {
    std::span<const uint8_t> run = rcpd_rb_stored_run(&rb, c.k);
    EXPECT_EQ(run.data(), rb.data + c.pos) << "k " << c.k;
    EXPECT_EQ(run.size(), c.len) << "k " << c.k;
  }
}

TEST(Ring, FullRingOffersNoFreeRunAndStoresToTheEnd) {
  for (uint32_t head : {0u, 500u}) {
    rcpd_rb rb{};
    rb_place(&rb, head);
    rb_append(&rb, bytes(RCPD_RB_SIZE, 1));
    // An empty ring has head equal to tail too, so only used tells the two apart.
    EXPECT_EQ(rb.head, rb.tail);
    EXPECT_TRUE(rcpd_rb_free_run(&rb).empty()) << "head " << head;
    EXPECT_EQ(rcpd_rb_stored_run(&rb, 0).size(), RCPD_RB_SIZE - head) << "head " << head;
  }
}

TEST(Ring, FlushAllOrTooMuch) {
  rcpd_dev_iface dev{};
  rcpd_iface_init(&dev, nullptr);
  rb_place(&dev.tx, 2040);
  rb_append(&dev.tx, bytes(20, 7));

  // Asking for more than is stored fails whole: nothing is consumed.
  EXPECT_EQ(rcpd_buf_flush(&dev.io, 21), -1);
  EXPECT_EQ(dev.tx.used, 20u);
  EXPECT_EQ(dev.tx.head, 2040u);

  EXPECT_EQ(rcpd_buf_flush(&dev.io, 20), 0);
  EXPECT_EQ(dev.tx.used, 0u);
  EXPECT_EQ(dev.tx.head, dev.tx.tail);
  // (2040 + 20) & 0x7FF is 12.
  EXPECT_EQ(dev.tx.head, 12u);
}

TEST(Iface, InitPointsAtOwnRingsAndResetEmptiesThem) {
  rcpd_dev_head *owner = reinterpret_cast<rcpd_dev_head *>(0x1000);
  rcpd_nli_iface nli;
  rcpd_dev_iface dev;
  // Garbage in every field shows up whatever the initialization leaves unset.
  memset(&nli, 0xCC, sizeof(nli));
  memset(&dev, 0xCC, sizeof(dev));
  rcpd_iface_init(&nli, owner, 2);
  rcpd_iface_init(&dev, owner);
  EXPECT_EQ(nli.io.rx_rb, &nli.rx);
  EXPECT_EQ(nli.io.tx_rb, &nli.tx);
  EXPECT_EQ(nli.io.owner, owner);
  EXPECT_EQ(nli.nli, 2);
  EXPECT_EQ(dev.io.rx_rb, &dev.rx);
  EXPECT_EQ(dev.io.tx_rb, &dev.tx);
  EXPECT_EQ(dev.io.owner, owner);
  for (const rcpd_rb *rb : {&nli.rx, &nli.tx, &dev.rx, &dev.tx}) {
    EXPECT_EQ(rb->used, 0u);
    EXPECT_EQ(rb->head, 0u);
    EXPECT_EQ(rb->tail, 0u);
  }

  rb_append(&nli.rx, {1, 2, 3});
  rb_append(&nli.tx, {4});
  rcpd_iface_reset(&nli.io);
  EXPECT_EQ(nli.rx.used + nli.tx.used, 0u);
  EXPECT_EQ(nli.io.owner, owner);
}

}  // namespace
