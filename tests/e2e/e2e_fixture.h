// The fixture of the end-to-end suites: one rig per test, run over the
// UART, the SPI or the TCP link; at the end rcpd must stop on SIGTERM with
// status 0.
#pragma once

#include <gtest/gtest.h>

#include "e2e_rig.h"

// Stacks 0 and 1 (NLIs 0 and 2) each send their frame of up, both before
// either is waited for, and the radio sends the frames of down on NLIs 0
// and 2: each must arrive where it goes.
inline void e2e_expect_both_ways_for_two_nlis(e2e_rig &rig, const e2e_bytes (&up)[2],
                                              const e2e_bytes (&down)[2]) {
  ASSERT_TRUE(rig.stacks[0].send(up[0]));
  ASSERT_TRUE(rig.stacks[1].send(up[1]));
  EXPECT_TRUE(rig.wait_radio_frame(0, up[0]));
  EXPECT_TRUE(rig.wait_radio_frame(2, up[1]));
  ASSERT_TRUE(rig.ctl.ok("send 0 " + e2e_hex_text(down[0])));
  ASSERT_TRUE(rig.ctl.ok("send 2 " + e2e_hex_text(down[1])));
  EXPECT_TRUE(rig.stacks[0].wait_frame_eq(down[0]));
  EXPECT_TRUE(rig.stacks[1].wait_frame_eq(down[1]));
}

class E2eTest : public ::testing::Test {
 protected:
  void TearDown() override {
    if (rig.rcpd.running()) {
      EXPECT_EQ(rig.stop(), 0) << output();
    }
  }

  std::string output() const { return e2e_read_file(rig.dir / "rcpd.out"); }

  e2e_rig rig;
};

class E2eLinkTest : public E2eTest, public ::testing::WithParamInterface<e2e_link> {
 protected:
  e2e_rig_config config() const {
    e2e_rig_config c;
    c.link = GetParam();
    return c;
  }
};

#define E2E_LINKS(suite)                                                                   \
  INSTANTIATE_TEST_SUITE_P(Links, suite, ::testing::Values(e2e_link::uart, e2e_link::spi), \
                           [](const auto &info) { return e2e_link_name(info.param); })

// The suites whose cases also hold for a UART bridged to TCP.
#define E2E_NETWORK_LINK(suite)                                              \
  INSTANTIATE_TEST_SUITE_P(Network, suite, ::testing::Values(e2e_link::tcp), \
                           [](const auto &info) { return e2e_link_name(info.param); })
