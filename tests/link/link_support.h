// Support for the link tests: a recording double of the spidev functions,
// the host trace and the console log read back, and HDLC-lite encoding.
//
// The test program defines spi_open_device, spi_transfer and
// spi_wakeup_frame itself, so the linker takes these instead of the
// library's spidev module.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "tests/kiv_console/tty_capture.h"

using bytes = std::vector<uint8_t>;

// ---- spidev double ----

struct spi_xfer {
  bytes tx;  // as clocked out: the last byte reads 0x00
  uint32_t len;
  uint32_t speed_hz;
  uint16_t delay_us;
};

// Calls in the order they were made, for checks of what precedes what.
enum class spi_call { wake_low, wake_normal, transfer };

struct spi_double_state {
  std::vector<spi_xfer> xfers;
  std::vector<spi_call> calls;
  // Scripted receive blocks, one per exchange, copied from index 0; bytes
  // past a script (or every byte without one) read 0xFF.
  std::deque<bytes> replies;
  int32_t transfer_result = 0;
  int32_t wakeup_result = 0;
};

extern spi_double_state g_spi_double;

// Forgets the calls and the scripts.
void spi_double_reset(void);

// One SPI frame: flag, accept length, data length (little-endian), payload.
bytes spi_frame(uint8_t flag, uint16_t accept, uint16_t data, const bytes &payload = {});
// n bytes of 0xFF followed by frame: a reply that starts late.
bytes late(size_t n, const bytes &frame);

// ---- HDLC-lite ----

// 0x7E, the escaped frame and its FCS, 0x7E; any length.
bytes hdlc_encode(const bytes &frame);

// ---- Host trace ----

// Opens the host trace in a private working directory, every level and mask.
class link_env : public testing::Environment {
 public:
  void SetUp() override;
  void TearDown() override;
  static std::string dir();
};

// The trace text written since construction.
class trace_log {
 public:
  trace_log();
  std::string text() const;
  bool has(const std::string &s) const { return text().find(s) != std::string::npos; }

 private:
  size_t start_;
};

// ---- Console log on standard output ----

struct console_line {
  uint32_t level;
  std::string text;
};

// Captures standard output from construction to lines().
class console_capture {
 public:
  console_capture();
  ~console_capture();
  // The console lines printed, message text only, with their colour level.
  std::vector<console_line> lines();

 private:
  std::unique_ptr<tty_recorder> tty_;
  bool done_ = false;
};

// Texts of the lines, levels dropped.
std::vector<std::string> texts(const std::vector<console_line> &lines);

inline bytes concat(bytes a, const bytes &b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}
