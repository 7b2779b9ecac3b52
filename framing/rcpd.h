// Rings, interfaces and the NLI stream multiplexer.
//
// Every byte between the radio link and the pseudo-terminals passes through
// fixed 2048-byte rings that always hold HDLC-lite framed bytes. Each device
// has an interface with a receive ring (bytes read from the device) and a
// transmit ring (bytes waiting to be written to it). The multiplexer moves
// whole frames, still encoded, from an NLI's receive ring to the combined
// device's transmit ring; the demultiplexer moves them the other way by the
// NLI in the Spinel header byte:
//
//   bit   7   6   5   4   3   2   1   0
//       +-------+-------+---------------+
//       | flag  |  NLI  |      TID      |
//       +-------+-------+---------------+
//
// A frame as the scans see it is every byte from the front of a ring up to
// and including the first 0x7E; its size counts that closing flag. The
// opening flag of each frame therefore shows up as a frame of size 1.
//
// All rings are static; nothing here allocates.
#pragma once

#include <sys/uio.h>

#include <cstddef>
#include <cstdint>
#include <span>

#include "framing/zb_hdlc.h"

struct rcpd_dev_head;  // app/rcpd_dev.h: the leading part of every device record

inline constexpr uint32_t RCPD_RB_SIZE = 2048;
inline constexpr uint32_t RCPD_RB_MASK = RCPD_RB_SIZE - 1;
static_assert((RCPD_RB_SIZE & RCPD_RB_MASK) == 0, "positions wrap by masking");

// Spinel header byte fields.
inline constexpr uint8_t SPINEL_HDR_NLI_MASK = 0x30;
inline constexpr uint8_t SPINEL_HDR_NLI_SHIFT = 4;

// One ring. Invariants: tail == (head + used) & 0x7FF, used <= 2048.
// used tells an empty ring (0) from a full one (2048, head == tail).
struct rcpd_rb {
  uint32_t head;  // position of the oldest stored byte, 0..2047
  uint32_t tail;  // position the next byte is stored at, 0..2047
  uint32_t used;  // stored bytes, 0..2048
  uint8_t data[RCPD_RB_SIZE];
};

static_assert(offsetof(rcpd_rb, head) == 0);
static_assert(offsetof(rcpd_rb, tail) == 4);
static_assert(offsetof(rcpd_rb, used) == 8);
static_assert(offsetof(rcpd_rb, data) == 12);
static_assert(sizeof(rcpd_rb) == 12 + RCPD_RB_SIZE);

// Common leading part of both interface variants; every ring operation takes
// it and reaches the rings only through rx_rb and tx_rb.
struct rcpd_iface {
  rcpd_rb *rx_rb;        // bytes read from the device
  rcpd_rb *tx_rb;        // bytes to be written to the device
  rcpd_dev_head *owner;  // device record; the descriptor callbacks reach the device here
  // 1 while the receive ring's front is the rest of a frame that was too
  // big for the ring: its bytes are dropped up to its closing flag.
  uint8_t rx_discard;
  // 1 when the last read filled all the room it was offered: the device
  // may hold more right now.
  uint8_t rx_filled;
};

// The combined device (the radio): rx_rb == &rx, tx_rb == &tx once initialised.
struct rcpd_dev_iface {
  rcpd_iface io;
  rcpd_rb rx;
  rcpd_rb tx;
};

// One stack's pseudo-terminal: rx_rb == &rx, tx_rb == &tx once initialised.
struct rcpd_nli_iface {
  rcpd_iface io;
  uint8_t nli;  // 0..3
  rcpd_rb rx;
  rcpd_rb tx;
};

static_assert(offsetof(rcpd_iface, rx_rb) == 0);
static_assert(offsetof(rcpd_iface, tx_rb) == sizeof(void *));
static_assert(offsetof(rcpd_iface, owner) == 2 * sizeof(void *));
static_assert(offsetof(rcpd_dev_iface, io) == 0);
static_assert(offsetof(rcpd_nli_iface, io) == 0);
static_assert(offsetof(rcpd_nli_iface, nli) == sizeof(rcpd_iface));

// Device callbacks. A read stores at most max_len bytes at dst and returns
// the count; a write takes up to len bytes from src and returns the count.
// Errors are negative; -(256 + e) carries the system error number e.
typedef int32_t (*rcpd_read_cb)(rcpd_iface *iface, uint8_t *dst, uint16_t max_len);
typedef int32_t (*rcpd_write_cb)(rcpd_iface *iface, const uint8_t *src, uint16_t len);

// The same over both contiguous pieces of a ring (count 1 or 2, the
// second one at the start of the storage), so that one system call fills
// or drains a ring that wraps. The count returned spans the pieces in
// order.
typedef int32_t (*rcpd_readv_cb)(rcpd_iface *iface, const iovec *pieces, int count);
typedef int32_t (*rcpd_writev_cb)(rcpd_iface *iface, const iovec *pieces, int count);

// Why the stream layer dropped a frame, as its drop hooks are told.
inline constexpr uint8_t RCPD_FRAME_TOO_BIG = 0;    // larger than a ring can hold
inline constexpr uint8_t RCPD_FRAME_WRONG_NLI = 1;  // a stack's frame for another NLI
inline constexpr uint8_t RCPD_FRAME_BAD_FCS = 2;    // a stack's frame with a bad check sequence

// Told of each frame the stream layer drops: from is the interface whose
// receive ring held it, nli the NLI of its header (-1 when not known).
typedef void (*rcpd_drop_hook)(rcpd_iface *from, uint8_t why, int32_t nli);

// Asked when the frame of size bytes at the front of src (closing flag
// included) finds no room in the transmit ring of `to`: may write that ring
// and the frame behind it to the device in one call (rcpd_buf_txv_frame).
// Returns 1 when the frame has gone with it (written, or its rest queued in
// the ring; the caller removes it from src), anything else when it waits.
typedef int32_t (*rcpd_write_through_hook)(rcpd_iface *to, const rcpd_rb *src, uint32_t size);

// Application hooks of the multiplexer; every member may be null.
struct rcpd_mux_hooks {
  rcpd_drop_hook dropped = nullptr;
  rcpd_write_through_hook write_through = nullptr;
  // Told of each frame that moves on, while it is still the first size
  // bytes of src (closing flag included).
  void (*moved)(rcpd_iface *from, const rcpd_rb *src, uint32_t size) = nullptr;
  // Asked before a frame moves (the first size bytes of src). True keeps
  // it, and every frame behind it, in the stack's ring for a later call.
  bool (*held)(rcpd_iface *from, const rcpd_rb *src, uint32_t size) = nullptr;
  // Frames whose check sequence is bad are dropped (and told) instead of
  // moved: a stack that went in the middle of a frame leaves its start in
  // front of the next stack's first flag, and nothing can tell the two
  // apart but the check sequence.
  bool check_fcs = false;
};

// Application hooks of the demultiplexer.
struct rcpd_demux_hooks {
  // Sees the first frame_size bytes of dev's receive ring (no opening flag,
  // closing flag included) and must leave the ring unchanged. Returns 0 to
  // route the frame, -3 when it consumed it, -22 to keep it at the front of
  // the ring for a later call (the stack it is for has no room yet),
  // anything else to drop it.
  int32_t (*intercept)(rcpd_iface *dev, uint32_t frame_size);
  // Connected stack for that NLI, or null.
  rcpd_iface *(*device_get)(uint8_t nli);
  // Asked when a frame for the stack `to` (NLI nli) finds no room in its
  // transmit ring. True when that stack has stopped reading: the frame is
  // then dropped so that it cannot hold back the frames of other stacks.
  // False, or no hook, keeps the frame waiting at the front of the ring.
  bool (*stalled)(rcpd_iface *to, uint8_t nli) = nullptr;
  rcpd_drop_hook dropped = nullptr;
  // Asked before the stalled hook; see rcpd_write_through_hook.
  rcpd_write_through_hook write_through = nullptr;
};

// ---- Rings ----

// Empties the ring; the data bytes are left as they are.
void rcpd_rb_init(rcpd_rb *rb);

inline uint32_t rcpd_rb_free(const rcpd_rb *rb) {
  return RCPD_RB_SIZE - rb->used;
}

// Byte at offset k from the front, k < used.
inline uint8_t rcpd_rb_at(const rcpd_rb *rb, uint32_t k) {
  return rb->data[(rb->head + k) & RCPD_RB_MASK];
}

// Appends one byte. No room check: the writer checks room for a whole frame.
inline void rcpd_rb_put(rcpd_rb *rb, uint8_t b) {
  rb->data[rb->tail] = b;
  rb->tail = (rb->tail + 1) & RCPD_RB_MASK;
  rb->used++;
}

// Removes n bytes from the front; n larger than used is an assertion and
// empties the ring.
void rcpd_rb_drop(rcpd_rb *rb, uint32_t n);

// Free contiguous run where a reader may store directly: an empty ring is
// first rewound to position 0 so that it offers its whole storage. The run
// starts at tail and is min(2048 - used, 2048 - tail) long (empty when full).
// Bytes stored there are committed with rcpd_rb_commit.
std::span<uint8_t> rcpd_rb_free_run(rcpd_rb *rb);

// Counts n bytes just stored at tail as used; n must fit the free run.
void rcpd_rb_commit(rcpd_rb *rb, uint32_t n);

// The free space as at most two pieces: the free run, then the room from
// position 0 up to head when the free space wraps. Returns the count, 0
// when the ring is full. Bytes stored there are committed with
// rcpd_rb_commit_pieces.
int rcpd_rb_free_pieces(rcpd_rb *rb, iovec pieces[2]);

// Counts n bytes just stored in the free pieces as used; n <= free.
void rcpd_rb_commit_pieces(rcpd_rb *rb, uint32_t n);

// The stored bytes as at most two pieces, front first. Returns the count,
// 0 when the ring is empty. Valid until the ring is next changed.
int rcpd_rb_stored_pieces(const rcpd_rb *rb, iovec pieces[2]);

// Stored contiguous run from offset k (k < used) that a writer may send
// directly: starts at (head + k) & 0x7FF, never crosses the end of the
// storage. Empty when k >= used. Valid until the ring is next changed.
std::span<const uint8_t> rcpd_rb_stored_run(const rcpd_rb *rb, uint32_t k);

// ---- Interfaces ----

// Empties both embedded rings, points rx_rb and tx_rb at them and stores the
// owner (kept by pointer; it outlives the interface) and the NLI.
void rcpd_iface_init(rcpd_nli_iface *iface, rcpd_dev_head *owner, uint8_t nli);
void rcpd_iface_init(rcpd_dev_iface *iface, rcpd_dev_head *owner);

// Empties both rings of an interface.
void rcpd_iface_reset(rcpd_iface *iface);

// Removes the first n bytes of the transmit ring after they were written to
// the device. Returns 0, or -1 when n > used (the ring is then unchanged).
int32_t rcpd_buf_flush(rcpd_iface *iface, uint32_t n);

// ---- Device I/O ----

// Reads from the device into the free run of the receive ring. Returns 0;
// -22 when the ring is full; -23 without a callback; -5 when the callback
// reported EIO (the peer closed the device); -1 on any other failure.
int32_t rcpd_buf_rx(rcpd_iface *iface, rcpd_read_cb read_cb);

// As rcpd_buf_rx, but offers the whole free space, in two pieces when it
// wraps, to one call of the callback.
int32_t rcpd_buf_rxv(rcpd_iface *iface, rcpd_readv_cb readv_cb);

// Offers every stored byte of the transmit ring, in two pieces when they
// wrap, to one call of the callback. Returns as rcpd_buf_tx; the ring is
// left unchanged.
int32_t rcpd_buf_txv(rcpd_iface *iface, rcpd_writev_cb writev_cb);

// Offers every stored byte of the transmit ring and, behind them, 0x7E and
// the first size bytes of src (a frame, closing flag included) to one call
// of the callback, so that a frame that finds the ring full leaves with it.
// What the device took of the ring is removed from it. Once it took the
// whole ring the frame counts as sent: the part of 0x7E and the frame it
// did not take is queued in the emptied ring, and 1 is returned (src is
// left unchanged; the caller removes the frame). Returns 0 when the frame
// waits (the device took only part of the ring, or nothing), or a
// failure as rcpd_buf_tx.
int32_t rcpd_buf_txv_frame(rcpd_iface *iface, const rcpd_rb *src, uint32_t size,
                           rcpd_writev_cb writev_cb);

// Offers the stored run of the transmit ring from offset to the callback,
// also when it is empty. Returns the bytes written, -5 when the callback
// reported EIO (the peer closed the device) or -1. The ring is left
// unchanged; the caller removes what was written with rcpd_buf_flush.
int32_t rcpd_buf_tx(rcpd_iface *iface, uint32_t offset, rcpd_write_cb write_cb);

// ---- Frames ----

// Offset from the front of the first stored 0x7E, or -1 when none.
int32_t buffer_find_end(const rcpd_rb *rb);

// Moves the first size bytes of src to dst behind a new opening 0x7E, in at
// most three contiguous pieces. Returns 0, -22 when dst has fewer than
// size + 1 bytes free (neither ring changes), or -23 when src holds fewer
// than size bytes.
int32_t copy_frame_to_buf(rcpd_rb *src, rcpd_rb *dst, uint32_t size);

// NLI of the frame at the front of the ring (the header byte may be sent
// escaped). Returns 0..3, or -1 when the ring holds fewer than 2 bytes.
int32_t get_nli(const rcpd_rb *rb);

// As get_nli, without its trace, for a ring that holds at least 2 bytes.
inline uint8_t rcpd_rb_front_nli(const rcpd_rb *rb) {
  uint8_t hdr = rcpd_rb_at(rb, 0);
  if (hdr == HDLC_ESC) hdr = rcpd_rb_at(rb, 1) ^ HDLC_ESC_XOR;
  return uint8_t((hdr & SPINEL_HDR_NLI_MASK) >> SPINEL_HDR_NLI_SHIFT);
}

// Whether the frame of size bytes at the front of the ring (no opening
// flag, closing flag included) unescapes to at least three bytes whose
// FCS-16 is good, as a receiver's decoder would take it.
bool rcpd_rb_front_frame_fcs_ok(const rcpd_rb *rb, uint32_t size);

// Appends 0x7E and the first size bytes of src to dst, which has room for
// size + 1 bytes (an empty dst starts over at position 0). src is left
// unchanged.
void rcpd_rb_copy_front_frame(const rcpd_rb *src, uint32_t size, rcpd_rb *dst);

// Moves the first complete frame of the stack's receive ring to the
// combined device's transmit ring, after dropping what cannot be routed in
// front of it: flags only, frames too big for a ring (the rest of one that
// filled the ring is dropped up to its closing flag), frames whose header
// names another NLI than the stack's and, with check_fcs, frames with a bad
// check sequence. A frame that finds dev's ring
// full is offered to the write_through hook. Returns 1 when a frame moved,
// 0 when the ring holds no complete frame or the held hook keeps the first
// one, or -22 when dev lacked room; the frame then stays at the front of
// the NLI's ring for the next call.
int32_t rcpd_hdlc_stream_mux_frame(rcpd_nli_iface *nli, rcpd_iface *dev,
                                   const rcpd_mux_hooks *hooks = nullptr);

// Moves every complete frame of the stack's receive ring as
// rcpd_hdlc_stream_mux_frame does. Returns 0, or -22 when dev lacked room.
int32_t rcpd_hdlc_stream_mux(rcpd_nli_iface *nli, rcpd_iface *dev,
                             const rcpd_mux_hooks *hooks = nullptr);

// Routes every complete frame of the combined device's receive ring to the
// transmit ring of its NLI's stack, after offering it to the intercept.
// Frames too big for a ring are dropped whole, as by the multiplexer.
// A frame that finds its stack's ring full is offered to the write_through
// hook. Returns 0, or -22 when a stack's ring lacked room; the frame then
// stays at the front of dev's receive ring for the next call, unless the
// stalled hook says that stack has stopped reading (the frame is dropped
// and routing goes on with the next one).
int32_t rcpd_hdlc_stream_demux(rcpd_iface *dev, const rcpd_demux_hooks *hooks);
