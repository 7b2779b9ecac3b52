// Leading part of every device record (the NLI devices and the combined
// device), and the combined device's record itself. An interface's owner
// points at the leading part, so the descriptor callbacks and the
// interface I/O step serve both kinds of device.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>

#include "framing/rcpd.h"

inline constexpr size_t RCPD_DEV_PATH_SIZE = 256;

// Passes of read, route and write that one device gets per wakeup while
// its reads fill all the room they are offered; the bound keeps one busy
// descriptor from starving the others.
inline constexpr uint32_t RCPD_IO_PASSES = 8;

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

// Radio states.
inline constexpr uint8_t RADIO_CLOSED = 0;    // link closed
inline constexpr uint8_t RADIO_SPI_WAIT = 1;  // SPI open, no interrupt served yet
inline constexpr uint8_t RADIO_READY = 2;
inline constexpr uint8_t RADIO_POWER_DOWN = 3;  // reported power-down, closing
inline constexpr uint8_t RADIO_LOST = 4;        // link lost, opened again once a second

// The radio. The application owns the record and its state; the radio
// link (link/rcpd_radio.h) opens and closes dev.fd and moves the rings.
struct rcpd_combined_device {
  rcpd_dev_iface iface;  // owner == &dev
  rcpd_dev_head dev;     // fd: the link's descriptor, -1 while the link is closed
  uint8_t radio_state;   // RADIO_*, written by the application only
};

static_assert(offsetof(rcpd_combined_device, iface) == 0);
