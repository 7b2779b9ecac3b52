// What one end of the paced load generator (paced_load.cpp) makes of the
// frames it receives in a phase: the timed benchmark frames of bench_wire.h
// checked for length, NLI, fill and order, each one's one-way time from
// the write at the other end to the read here, and what else came.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

struct paced_rx {
  // The phase: frames first_seq .. first_seq + count - 1 of size bytes on nli.
  uint8_t nli = 1;
  size_t size = 0;
  uint32_t first_seq = 0;
  uint32_t count = 0;
  // What came.
  uint64_t got = 0;                  // distinct frames of the phase, intact
  uint64_t disorder = 0;             // intact, but after a frame sent later than it
  uint64_t duplicate = 0;            // intact, but seen before
  uint64_t bad = 0;                  // of the phase, but wrong length, NLI, fill or send time
  uint64_t stale = 0;                // benchmark frames of an earlier phase
  uint64_t keepalives = 0;           // the relay's keep-alive requests
  uint64_t other = 0;                // anything else
  std::vector<uint32_t> latency_ns;  // per intact frame: read time minus send time
  // Kept between frames.
  uint32_t next = 0;          // one past the highest sequence number seen
  std::vector<uint8_t> seen;  // per frame of the phase
};

// Starts a phase; the vectors get their room here, not per frame.
void paced_rx_start(paced_rx &rx, uint8_t nli, size_t size, uint32_t first_seq, uint32_t count);

// One frame as the decoder passed it (FCS good and removed), read at rx_ns.
void paced_rx_frame(paced_rx &rx, const uint8_t *f, size_t len, uint64_t rx_ns);

// Frames of the phase that never came intact, of the sent ones.
inline uint64_t paced_rx_lost(const paced_rx &rx, uint64_t sent) {
  return sent > rx.got ? sent - rx.got : 0;
}

// The q-quantile (0 to 1) of v, nearest rank; 0 when v is empty.
uint32_t paced_quantile(std::vector<uint32_t> v, double q);
