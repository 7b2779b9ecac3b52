// Test fixture on the device emulation layer: a private directory with
// emulated nodes below <dir>/dev and an in-process peer that records what
// the code under test asked for.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "tools/devemu/devemu_peer.h"

// One exchange as the peer saw it.
struct seen_xfer {
  std::vector<devemu_xfer_rec> recs;
  std::vector<uint8_t> tx;
};

struct seen_line {
  uint32_t what;
  uint32_t offset;
  std::string label;
  bool is_output;
  int level;
};

class devemu_test : public testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // <dir>/dev/<name>
  std::string dev_path(const std::string &name) const { return dir_ + "/dev/" + name; }
  std::string dir() const { return dir_; }

  std::vector<devemu_spi_write> spi_writes();
  std::vector<seen_xfer> xfers();
  std::vector<seen_line> line_events();
  // Open connections of a kind once the peer has seen every close.
  uint32_t open_count(uint32_t kind) { return devemu_peer_open_count(peer_, kind); }

  // Answer of the next exchanges: rx bytes (repeated as needed) and the
  // errno value the exchange fails with (0: none).
  void answer(std::vector<uint8_t> rx, int status);

  devemu_peer *peer_ = nullptr;

 private:
  static int on_spi(void *ctx, devemu_xfer *x);
  static void on_spi_write(void *ctx, const devemu_spi_write *w);
  static void on_line(void *ctx, const devemu_line_change *c);

  std::string dir_;
  std::mutex lock_;
  std::vector<devemu_spi_write> writes_;
  std::vector<seen_xfer> xfers_;
  std::vector<seen_line> lines_;
  std::vector<uint8_t> answer_ = {0xA5};
  int answer_status_ = 0;
};
