// Traffic statistics: counters per NLI and for the radio, printed on
// request as one console line each.
//
// SIGUSR1 asks for the lines. Its handler only sets a flag
// (rcpd_stats_request); the main loop sees it with rcpd_stats_pending after
// its wait and prints with rcpd_stats_print, so no line is ever built in a
// signal handler.
//
// Counter slots: 0 to 3 are the NLIs (indexed by NLI number, not by
// binding), RCPD_STATS_RADIO is the combined device. "In" is what the
// daemon read from the device (from a stack, from the radio), "out" what it
// wrote to it. On descriptors the bytes are HDLC-lite framed, and a frame is
// counted when the flag that closes it passes; on SPI each payload is one
// frame. Counters only grow, wrap at 2^64 and are touched on the main
// thread only.
//
// Lines (the radio's silence only while it has sent nothing for 10 s or
// more while the stacks sent, see rcpd_silence.h; its SPI part only in SPI
// mode):
//
//   stats nli 2 /dev/ttyMACSPL: from stack 3 frames 42 bytes, to stack
//     5 frames 80 bytes, dropped 1 (radio closed 1, no stack 0, too big 0,
//     bad frame 0, wrong nli 0, no room 0)
//   stats radio /dev/spidev0.0: from radio 9 frames 130 bytes, to radio
//     8 frames 120 bytes, dropped 0 (radio closed 0, no stack 0, too big 0,
//     bad frame 0, wrong nli 0, no room 0), resets 0, keep-alives missed 0,
//     silent for 12 s, spi exchanges 40, busy 1, broken 0, refused 2
//
// (each printed on one line).
#pragma once

#include <sys/uio.h>

#include <cstddef>
#include <cstdint>

struct rcpd_rb;

inline constexpr uint8_t RCPD_STATS_NLI_SLOTS = 4;
inline constexpr uint8_t RCPD_STATS_RADIO = 4;
inline constexpr uint8_t RCPD_STATS_SLOTS = 5;

// Why a frame was dropped.
inline constexpr uint8_t RCPD_DROP_RADIO_CLOSED = 0;  // from a stack while the link was closed
inline constexpr uint8_t RCPD_DROP_NO_STACK = 1;      // for an NLI without a connected stack
inline constexpr uint8_t RCPD_DROP_TOO_BIG = 2;       // fits no ring or no SPI exchange
inline constexpr uint8_t RCPD_DROP_BAD_FRAME = 3;     // bad FCS, too short, or no end
inline constexpr uint8_t RCPD_DROP_WRONG_NLI = 4;     // from a stack, for another NLI than its own
inline constexpr uint8_t RCPD_DROP_NO_ROOM = 5;       // for a stack that is behind or stalled
inline constexpr uint8_t RCPD_DROP_REASONS = 6;

// Radio events.
inline constexpr uint8_t RCPD_STAT_SPI_EXCHANGE = 0;  // one spi_transaction
inline constexpr uint8_t RCPD_STAT_SPI_BUSY = 1;      // valid reply: busy, no data
inline constexpr uint8_t RCPD_STAT_SPI_BROKEN = 2;    // missing, garbled or malformed reply
inline constexpr uint8_t RCPD_STAT_SPI_REFUSED = 3;   // valid reply that did not accept our frame
inline constexpr uint8_t RCPD_STAT_RESET = 4;         // reset line pulsed
inline constexpr uint8_t RCPD_STAT_KEEPALIVE_MISSED = 5;  // a keep-alive period without answer
inline constexpr uint8_t RCPD_STAT_EVENTS = 6;

// Longest line rcpd_stats_format_* builds, with its terminating zero.
inline constexpr size_t RCPD_STATS_LINE_SIZE = 512;

// One direction of one slot. in_frame is 1 while data bytes have passed
// since the last HDLC-lite flag, so a frame split over several reads is
// counted once, when its closing flag comes.
struct rcpd_stats_flow {
  uint64_t frames;
  uint64_t bytes;
  uint8_t in_frame;
};

struct rcpd_stats_slot {
  rcpd_stats_flow in;   // read from the device
  rcpd_stats_flow out;  // written to the device
  uint64_t dropped[RCPD_DROP_REASONS];
};

struct rcpd_stats {
  rcpd_stats_slot slot[RCPD_STATS_SLOTS];
  uint64_t radio_events[RCPD_STAT_EVENTS];
};

// Every counter back to zero; a pending request stays pending.
void rcpd_stats_reset(void);

// The counters, valid for the whole process; read-only for callers.
const rcpd_stats *rcpd_stats_get(void);

// len HDLC-lite bytes read from (in) or written to (out) the slot's
// device: counts the bytes and the frames they close. data may be null
// when len is 0. A slot out of range is an assertion and counts nothing.
void rcpd_stats_hdlc_in(uint8_t slot, const uint8_t *data, uint32_t len);
void rcpd_stats_hdlc_out(uint8_t slot, const uint8_t *data, uint32_t len);
// The same for the first n bytes of count pieces (one readv or writev).
void rcpd_stats_hdlc_in_pieces(uint8_t slot, const iovec *pieces, int count, uint32_t n);
void rcpd_stats_hdlc_out_pieces(uint8_t slot, const iovec *pieces, int count, uint32_t n);

// One raw frame of len bytes (an SPI payload) from or to the slot.
void rcpd_stats_frame_in(uint8_t slot, uint32_t len);
void rcpd_stats_frame_out(uint8_t slot, uint32_t len);

// frames frames dropped for reason (RCPD_DROP_*), counted on the slot they
// belong to: the NLI of their header, or the radio when it cannot be told.
void rcpd_stats_drop(uint8_t slot, uint8_t reason, uint32_t frames);

// Every frame held in rb, about to be emptied, dropped for reason: the
// frames it closes, and one more for bytes after the last flag.
void rcpd_stats_drop_ring(uint8_t slot, uint8_t reason, const rcpd_rb *rb);

// One radio event (RCPD_STAT_*).
void rcpd_stats_radio_event(uint8_t event);

// Line of one NLI slot with the path of its pseudo-terminal (may be null)
// into buf. Returns the length of the line (cut to size - 1), or -23 for a
// bad slot or buffer.
int32_t rcpd_stats_format_nli(uint8_t nli, const char *path, char *buf, size_t size);

// Line of the radio with the path of the combined device (may be null),
// with the silence of the daemon's watch and its SPI exchanges' part when
// exchanges is not 0. Returns as above.
int32_t rcpd_stats_format_radio(const char *path, uint8_t exchanges, char *buf, size_t size);

// Installs the SIGUSR1 handler (no automatic restart, so the main loop's
// wait returns at once). Returns 0 or -(256 + errno).
int32_t rcpd_stats_install_signal(void);

// Asks for the lines; async-signal-safe, the whole of the SIGUSR1 handler.
void rcpd_stats_request(void);

// True when lines were asked for and not yet printed.
bool rcpd_stats_pending(void);

// Clears the request, then prints the lines on the console log (while it is
// on) and in the host trace: one per bound NLI in command-line order, one
// for each other NLI whose counters are not all zero, then the radio's.
void rcpd_stats_print(void);
