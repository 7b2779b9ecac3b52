// Traffic the radio generates on its own: count frames of one size on one
// NLI at a rate, for benchmarks and soak tests (frame layout in emu_frames.h).
// The generator never keeps more than EMU_TRAFFIC_DEPTH frames queued, so a
// link slower than the rate sets the pace instead of the queue growing.
#pragma once

#include <cstddef>
#include <cstdint>

#include "emu_radio.h"

inline constexpr size_t EMU_TRAFFIC_DEPTH = 8;

struct emu_traffic {
  uint8_t nli = 0;
  uint32_t left = 0;  // frames still to queue; 0: idle
  size_t size = 0;
  uint32_t rate = 0;     // frames per second; 0: as fast as the link takes them
  uint32_t seq = 0;      // sequence number of the next frame
  uint64_t next_ns = 0;  // when the next frame is due
  uint64_t queued = 0;   // frames queued since start
};

void emu_traffic_start(emu_traffic &t, uint8_t nli, uint32_t count, size_t size, uint32_t rate,
                       uint64_t now_ns);
// Queues the frames that are due; returns the deadline of the next one, 0 if none.
uint64_t emu_traffic_step(emu_traffic &t, emu_radio &r, uint64_t now_ns);
