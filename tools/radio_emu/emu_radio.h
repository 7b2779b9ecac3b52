// What the radio does with the Spinel frames it gets, independent of the
// link that carries them: it records each one, answers it, and keeps the
// queue of frames waiting for the host.
//
// Answers, by the NLI of the received frame:
//   3  a keep-alive request (first packed integer 0x3C01) is sent back as it
//      came, unless keep-alive answers are switched off; other frames get no
//      answer
//   0, 2  the same header, PROP_VAL_IS, then the rest of the request; a
//      RESET gets LAST_STATUS RESET_SOFTWARE on its NLI with TID 0 instead
//      (80 06 00 72 on NLI 0)
//   1  no answer
// An NLI in echo mode gets every frame back unchanged instead.
//
// Other firmware it can play (emu_radio_mode):
//   standard  a standard Spinel RCP: as above, but a keep-alive request is
//             answered with LAST_STATUS INVALID_INTERFACE (B0 06 00 06 for
//             TID 0), as by a radio that does not know it
//   multipan  a multi-PAN RCP with the broadcast interface on NLI 3: RESET
//             on any NLI is answered there with LAST_STATUS RESET_POWER_ON
//             (B0 06 00 70) and a restart also sends that notice; NOOP,
//             PROP_VAL_GET, _SET, _INSERT and _REMOVE on NLI 0 to 2 get the
//             PROP_VAL_IS answer above; any other command is answered on
//             NLI 3 with LAST_STATUS INVALID_COMMAND (5), and any frame on
//             NLI 3 with INVALID_INTERFACE (6), the request's TID kept
//
// With flush_on_reset a RESET (on any NLI) first empties the queue of frames
// still waiting for the host, as a multi-PAN RCP does: two RESETs taken in
// one read give one answer, and an answer queued just before is lost.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <vector>

#include "emu_spi_frame.h"

inline constexpr size_t EMU_NLI_COUNT = 4;

// One received frame, as tests read it back.
struct emu_rx_record {
  uint64_t seq = 0;            // position among all frames received since start
  std::vector<uint8_t> frame;  // the Spinel frame (HDLC-lite removed)
  bool spi = false;            // came over SPI: host_header is the host's header
  emu_spi_header host_header;
};

struct emu_radio_stats {
  uint64_t rx_frames = 0;   // frames received from the host
  uint64_t tx_frames = 0;   // frames queued for the host
  uint64_t keepalives = 0;  // keep-alive requests answered
  uint64_t answers = 0;     // command answers queued
  uint64_t echoes = 0;
  uint64_t boots = 0;
  uint64_t flushed = 0;      // frames a RESET took out of the queue unsent
  uint64_t log_dropped = 0;  // records not kept because the log was full
};

enum class emu_radio_mode { native, standard, multipan };

// Parses "native", "standard" or "multipan". False on other text.
bool emu_radio_mode_parse(const char *text, emu_radio_mode &mode);

struct emu_radio {
  emu_radio_mode mode = emu_radio_mode::native;
  std::deque<std::vector<uint8_t>> tx_queue;  // frames for the host, oldest first
  std::vector<emu_rx_record> log;             // received frames in order; size <= log_limit
  size_t log_limit = 100000;
  uint64_t log_base = 0;  // stats.rx_frames when the log was last cleared
  bool echo[EMU_NLI_COUNT] = {};
  bool print = false;             // print every frame received (rx) and sent (tx) on stdout
  bool keepalive_answers = true;  // off: keep-alive requests go unanswered
  bool flush_on_reset = false;    // a RESET empties tx_queue before it is answered
  uint32_t version = 0x0315;
  uint32_t random_base = 0x5EED0000;  // the n-th boot reports random_base + n
  emu_radio_stats stats;
};

// Restarts the firmware: frames still queued are lost, the boot indication
// is queued.
void emu_radio_boot(emu_radio &r);
void emu_radio_send(emu_radio &r, std::vector<uint8_t> frame);
// Forgets the received frames; counting starts again from zero.
void emu_radio_clear_log(emu_radio &r);
// Frames received since the log was last cleared (kept or not).
inline uint64_t emu_radio_received(const emu_radio &r) {
  return r.stats.rx_frames - r.log_base;
}
// Handles one frame from the host; host_header is null on a UART.
void emu_radio_receive(emu_radio &r, const uint8_t *frame, size_t len,
                       const emu_spi_header *host_header);
