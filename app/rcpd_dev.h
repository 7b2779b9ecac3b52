// Leading part of every device record (the NLI devices and the combined
// device). An interface's owner points here, so the descriptor callbacks
// and the interface I/O step serve both kinds of device.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>

inline constexpr size_t RCPD_DEV_PATH_SIZE = 256;

// Whether the reader behind a device still takes bytes (app/rcpd_stall.h).
// Invariants: full_since is unset unless a frame for the device found no
// room in its transmit ring and the device has taken no byte since then;
// stalled implies full_since is set; dropped is 0 unless stalled; behind
// implies wait_since is set.
struct rcpd_stall {
  timespec full_since;     // first "no room" since the device last took a byte
  timespec wait_since;     // first "no room" since the device last took all it was offered
  uint32_t dropped;        // frames dropped in the current stall
  uint32_t dropped_total;  // frames dropped since the device record was zeroed
  uint8_t stalled;         // 1 while frames for the device are dropped
  uint8_t behind;          // 1 once its wait ran out: frames that find no room are dropped
};

struct rcpd_dev_head {
  int32_t fd;                     // -1 unless the device is open
  int32_t io_index;               // wait-table entry of the current iteration, -1 when none
  char path[RCPD_DEV_PATH_SIZE];  // device or pseudo-terminal link path, NUL-terminated
  uint8_t rx_blocked;             // 1 while the receive ring had no room for a read
  rcpd_stall stall;               // kept for the NLI devices; unused for the radio
};

static_assert(offsetof(rcpd_dev_head, fd) == 0);
static_assert(offsetof(rcpd_dev_head, io_index) == 4);
static_assert(offsetof(rcpd_dev_head, path) == 8);
static_assert(offsetof(rcpd_dev_head, rx_blocked) == 8 + RCPD_DEV_PATH_SIZE);
