#include <gtest/gtest.h>

#include "osif/zb_random.h"

namespace {

TEST(Prng, KnownSequences) {
  prng_set_state(1);
  EXPECT_EQ(prng_next(0xFFFFFFFF), 0x5D9FAD13u);
  EXPECT_EQ(prng_next(0xFFFFFFFF), 0x3AE54D0Fu);

  // The same 64 steps in pieces of 8, 16, 8 and 32: each piece returns the
  // low bits of the state it leaves (8 steps from 1 give 0x13000000).
  prng_set_state(1);
  EXPECT_EQ(prng_next(0xFF), 0x00u);
  EXPECT_EQ(prng_next(0xFFFF), 0x1300u);
  EXPECT_EQ(prng_next(0xFF), 0x13u);
  EXPECT_EQ(prng_next(0xFFFFFFFF), 0x3AE54D0Fu);
}

TEST(Prng, RangedValue) {
  prng_set_state(0x12345678);
  EXPECT_EQ(prng_next(400), 165u);
  // The state kept is the register after 32 steps, not the ranged value.
  prng_set_state(0x6A235AA5);
  uint32_t after = prng_next(0xFFFFFFFF);
  prng_set_state(0x12345678);
  prng_next(400);
  EXPECT_EQ(prng_next(0xFFFFFFFF), after);
}

TEST(Prng, ZeroMaxNeitherSeedsNorSteps) {
  prng_set_state(0x12345678);
  EXPECT_EQ(prng_next(0), 0u);
  EXPECT_EQ(prng_next(400), 165u);
}

TEST(Prng, RangesStayInBounds) {
  prng_set_state(0);  // seeds from the system
  for (uint32_t max : {1u, 2u, 400u, 2000u, 65535u, 0xFFu})
    for (int i = 0; i < 1000; i++) ASSERT_LE(prng_next(max), max);
}

}  // namespace
