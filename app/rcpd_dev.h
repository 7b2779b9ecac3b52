// Leading part of every device record (the NLI devices and the combined
// device). An interface's owner points here, so the descriptor callbacks
// and the interface I/O step serve both kinds of device.
#pragma once

#include <cstddef>
#include <cstdint>

inline constexpr size_t RCPD_DEV_PATH_SIZE = 256;

struct rcpd_dev_head {
  int32_t fd;                     // -1 unless the device is open
  int32_t io_index;               // wait-table entry of the current iteration, -1 when none
  char path[RCPD_DEV_PATH_SIZE];  // device or pseudo-terminal link path, NUL-terminated
  uint8_t rx_blocked;             // 1 while the receive ring had no room for a read
};

static_assert(offsetof(rcpd_dev_head, fd) == 0);
static_assert(offsetof(rcpd_dev_head, io_index) == 4);
static_assert(offsetof(rcpd_dev_head, path) == 8);
static_assert(offsetof(rcpd_dev_head, rx_blocked) == 8 + RCPD_DEV_PATH_SIZE);
