// The radio's side of the SPI exchange (the frame format is drawn in
// emu_spi_frame.h), with the faults it can be told to inject.
//
// In every exchange the radio answers with one frame: its accept length,
// and the first frame of its queue when it has one. The reply is built
// before the host's bytes are looked at, as a real slave must. After the
// exchange both sides judge it the same way: a frame moves only with a
// reply the host takes as valid, the radio's frame when the host's accept
// length covers it, the host's frame when the radio's accept length covers
// it. So a refused or broken exchange loses nothing and delivers nothing
// twice: the host sends its frame again, the radio keeps its own queued.
//
// Faults, each for the next N exchanges (they combine; every active fault
// counts one exchange down each time):
//   late K     the reply starts K bytes late, preceded by 0xFF
//   busy       02 00 00 00 00: nothing taken, nothing sent
//   broken     a header the host must reject, by kind (see emu_broken_kind)
//   accept L   the radio accepts only L bytes: longer host frames are refused
//   reset      the reply carries the reset bit (slave reset)
//   long       the data length announced is longer than the exchange
//              (exchange length - 4, at most 2048); no payload is sent
//   fail E     the host's message request itself fails with errno E, before
//              anything is clocked: the radio sees no exchange
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <vector>

#include "emu_radio.h"
#include "emu_spi_frame.h"

enum emu_broken_kind {
  EMU_BROKEN_START,    // 02 02 00 00 00: the doubled pattern byte
  EMU_BROKEN_PATTERN,  // flag 01: pattern bits 01, lengths as normal
  EMU_BROKEN_ACCEPT,   // accept length 2049
  EMU_BROKEN_DATA,     // data length 2049
  EMU_BROKEN_ZERO,     // the line held low: every byte 0x00
  EMU_BROKEN_IDLE,     // nobody drives the line: every byte 0xFF
};

struct emu_spi_faults {
  uint32_t late_bytes = 0;
  uint32_t late_left = 0;
  uint32_t busy_left = 0;
  emu_broken_kind broken_kind = EMU_BROKEN_START;
  uint32_t broken_left = 0;
  uint16_t accept_len = 0;
  uint32_t accept_left = 0;
  uint32_t reset_left = 0;
  uint32_t long_left = 0;
  int fail_errno = 0;
  uint32_t fail_left = 0;  // counts down per failed request, not per exchange
};

struct emu_spi_stats {
  uint64_t exchanges = 0;
  uint64_t host_resets = 0;     // exchanges whose host frame carried the reset bit
  uint64_t host_frames = 0;     // host frames taken
  uint64_t host_refused = 0;    // host frames not taken (refused, broken or busy reply)
  uint64_t frames_sent = 0;     // radio frames the host took
  uint64_t faulty_replies = 0;  // replies shaped by a fault
  uint64_t deaf = 0;            // exchanges the radio did not take part in (reset, no chip select)
  uint64_t failed = 0;          // message requests failed by a "fail" fault
};

// How the bus ran an exchange.
struct emu_spi_wire {
  uint32_t speed_hz = 0;
  uint32_t delay_us = 0;  // longest record delay (the chip-select delay)
  uint32_t mode = 0;      // 32-bit spidev mode in effect
};

// One exchange as seen on the wire, for tests to read back.
struct emu_spi_exchange {
  uint32_t len = 0;
  emu_spi_wire wire;
  emu_spi_header host;    // read at offset 0 of what the host sent
  emu_spi_header reply;   // the radio's reply header (zero when it did not answer)
  uint32_t reply_at = 0;  // offset of the reply header in the exchange
  bool deaf = false;
};

struct emu_spi_slave {
  uint16_t accept = EMU_SPI_LEN_MAX;  // accept length normally announced
  bool reset_pending = false;         // set by a boot: the next valid reply has the reset bit
  uint32_t late = 0;  // every reply starts this many bytes late (a "late" fault wins)
  emu_spi_faults faults;
  emu_spi_stats stats;
  std::deque<emu_spi_exchange> exchanges;  // the latest exchanges, oldest first
  size_t exchange_limit = 4096;            // exchanges.size() never exceeds this

  // The exchange between emu_spi_prepare and emu_spi_complete.
  emu_spi_exchange cur;
  emu_spi_verdict cur_verdict = EMU_SPI_NO_FRAME;  // of the header, wherever it is
  bool cur_has_header = false;                     // a header was driven at cur.reply_at
  bool cur_has_frame = false;                      // the reply carries the whole first queued frame
  bool cur_fault = false;                          // a fault shaped the reply
};

// Builds the reply of an exchange of len bytes into miso (len bytes).
void emu_spi_prepare(emu_spi_slave &s, const emu_radio &r, size_t len, const emu_spi_wire &wire,
                     std::vector<uint8_t> &miso);
// Settles the exchange once the host's bytes are known: takes the host's
// frame, drops the radio's delivered frame, counts the faults down.
void emu_spi_complete(emu_spi_slave &s, emu_radio &r, const uint8_t *mosi, size_t len,
                      const std::vector<uint8_t> &miso);
// An exchange in which the radio does not answer (held in reset, or not
// selected): its MISO stays 0xFF and nothing moves.
void emu_spi_deaf(emu_spi_slave &s, const uint8_t *mosi, size_t len, const emu_spi_wire &wire);
// The errno value the host's next message request fails with, 0 when it
// goes through; counts a "fail" fault down.
int emu_spi_fail_next(emu_spi_slave &s);
// True while the radio wants the host's attention (interrupt line low).
bool emu_spi_wants_service(const emu_spi_slave &s, const emu_radio &r);
