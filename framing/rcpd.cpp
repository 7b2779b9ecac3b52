// Rings, interfaces, device I/O through callbacks and the NLI stream
// multiplexer.
#include "framing/rcpd.h"

#include <algorithm>
#include <cstring>

#include "framing/zb_hdlc.h"
#include "osif/zb_random.h"
#include "trace/zb_trace.h"

static constexpr char HTRACE_MODULE[] = "rcpd";

// Frames of this size or less are only flags: an opening flag shows up as a
// frame of size 1.
static constexpr uint32_t RCPD_EMPTY_FRAME_MAX = 3;
// A copied frame gains an opening flag, so the largest frame that fits an
// empty ring is one byte short of it.
static constexpr uint32_t RCPD_FRAME_MAX = RCPD_RB_SIZE - 1;
// Errno of a device whose peer has gone.
static constexpr int32_t RCPD_ERRNO_EIO = 5;

// ---- Rings ----

void rcpd_rb_init(rcpd_rb *rb) {
  rb->head = 0;
  rb->tail = 0;
  rb->used = 0;
}

void rcpd_rb_drop(rcpd_rb *rb, uint32_t n) {
  if (!HTRACE_ASSERT(n <= rb->used)) n = rb->used;
  rb->used -= n;
  rb->head = (rb->head + n) & RCPD_RB_MASK;
}

static uint32_t free_run_len(const rcpd_rb *rb) {
  return std::min(RCPD_RB_SIZE - rb->used, RCPD_RB_SIZE - rb->tail);
}

std::span<uint8_t> rcpd_rb_free_run(rcpd_rb *rb) {
  if (rb->used == 0) {
    rb->head = 0;
    rb->tail = 0;
  }
  return {rb->data + rb->tail, free_run_len(rb)};
}

void rcpd_rb_commit(rcpd_rb *rb, uint32_t n) {
  if (!HTRACE_ASSERT(n <= free_run_len(rb))) return;
  rb->used += n;
  rb->tail = (rb->tail + n) & RCPD_RB_MASK;
}

int rcpd_rb_free_pieces(rcpd_rb *rb, iovec pieces[2]) {
  std::span<uint8_t> run = rcpd_rb_free_run(rb);
  if (run.empty()) return 0;
  pieces[0] = {run.data(), run.size()};
  const uint32_t rest = rcpd_rb_free(rb) - static_cast<uint32_t>(run.size());
  if (rest == 0) return 1;
  pieces[1] = {rb->data, rest};
  return 2;
}

void rcpd_rb_commit_pieces(rcpd_rb *rb, uint32_t n) {
  if (!HTRACE_ASSERT(n <= rcpd_rb_free(rb))) return;
  rb->used += n;
  rb->tail = (rb->tail + n) & RCPD_RB_MASK;
}

int rcpd_rb_stored_pieces(const rcpd_rb *rb, iovec pieces[2]) {
  std::span<const uint8_t> run = rcpd_rb_stored_run(rb, 0);
  if (run.empty()) return 0;
  // iovec has no const member: the writer only reads through it.
  pieces[0] = {const_cast<uint8_t *>(run.data()), run.size()};
  const uint32_t rest = rb->used - static_cast<uint32_t>(run.size());
  if (rest == 0) return 1;
  pieces[1] = {const_cast<uint8_t *>(rb->data), rest};
  return 2;
}

std::span<const uint8_t> rcpd_rb_stored_run(const rcpd_rb *rb, uint32_t k) {
  if (k >= rb->used) return {rb->data + rb->tail, 0};
  uint32_t s = (rb->head + k) & RCPD_RB_MASK;
  return {rb->data + s, std::min(rb->used - k, RCPD_RB_SIZE - s)};
}

// ---- Interfaces ----

void rcpd_iface_init(rcpd_nli_iface *iface, rcpd_dev_head *owner, uint8_t nli) {
  rcpd_rb_init(&iface->rx);
  rcpd_rb_init(&iface->tx);
  iface->io.rx_rb = &iface->rx;
  iface->io.tx_rb = &iface->tx;
  iface->io.owner = owner;
  iface->io.rx_discard = 0;
  iface->io.rx_filled = 0;
  iface->nli = nli;
}

void rcpd_iface_init(rcpd_dev_iface *iface, rcpd_dev_head *owner) {
  rcpd_rb_init(&iface->rx);
  rcpd_rb_init(&iface->tx);
  iface->io.rx_rb = &iface->rx;
  iface->io.tx_rb = &iface->tx;
  iface->io.owner = owner;
  iface->io.rx_discard = 0;
  iface->io.rx_filled = 0;
}

void rcpd_iface_reset(rcpd_iface *iface) {
  rcpd_rb_init(iface->rx_rb);
  rcpd_rb_init(iface->tx_rb);
  iface->rx_discard = 0;
  iface->rx_filled = 0;
}

int32_t rcpd_buf_flush(rcpd_iface *iface, uint32_t n) {
  rcpd_rb *rb = iface->tx_rb;
  if (n > rb->used) return -1;
  rcpd_rb_drop(rb, n);
  return 0;
}

// ---- Device I/O ----

// A callback's failure: -5 when it reported EIO (the device's far end has
// gone), whichever side met it, else -1.
static int32_t gone_or_failed(int32_t n) {
  return ((-n) & 0xFF) == RCPD_ERRNO_EIO ? -5 : -1;
}

static int32_t read_failed(int32_t n) {
  HTRACE_ERR("Failed to read buffer: %d", n);
  return gone_or_failed(n);
}

static int32_t send_failed(int32_t n) {
  HTRACE_ERR("Failed to send buffer: %d", n);
  return gone_or_failed(n);
}

static int32_t buf_rx(rcpd_iface *iface, rcpd_read_cb read_cb) {
  if (iface == nullptr || read_cb == nullptr) {
    HTRACE_ERR("invalid param");
    return -23;
  }
  rcpd_rb *rb = iface->rx_rb;
  HTRACE_MSG(HTRACE_TRANSPORT, 3, "RB free space: %d", static_cast<int>(rcpd_rb_free(rb)));
  std::span<uint8_t> run = rcpd_rb_free_run(rb);
  if (run.empty()) {
    HTRACE_ERR("Failed to reserve space");
    return -22;
  }
  int32_t n = read_cb(iface, run.data(), static_cast<uint16_t>(run.size()));
  if (n < 0) return read_failed(n);
  if (!HTRACE_ASSERT(static_cast<uint32_t>(n) <= run.size())) return -1;
  rcpd_rb_commit(rb, static_cast<uint32_t>(n));
  iface->rx_filled = static_cast<uint32_t>(n) == run.size();
  HTRACE_MSG(HTRACE_TRANSPORT, 3, "read %d bytes", n);
  return 0;
}

int32_t rcpd_buf_rx(rcpd_iface *iface, rcpd_read_cb read_cb) {
  HTRACE_MSG(HTRACE_TRANSPORT, 3, ">rcpd_buf_rx");
  const int32_t ret = buf_rx(iface, read_cb);
  HTRACE_MSG(HTRACE_TRANSPORT, 3, "<rcpd_buf_rx %d", ret);
  return ret;
}

int32_t rcpd_buf_rxv(rcpd_iface *iface, rcpd_readv_cb readv_cb) {
  HTRACE_MSG(HTRACE_TRANSPORT, 3, ">rcpd_buf_rxv");
  int32_t ret = -23;
  if (iface == nullptr || readv_cb == nullptr) {
    HTRACE_ERR("invalid param");
  } else {
    rcpd_rb *rb = iface->rx_rb;
    HTRACE_MSG(HTRACE_TRANSPORT, 3, "RB free space: %d", static_cast<int>(rcpd_rb_free(rb)));
    iovec pieces[2];
    const int count = rcpd_rb_free_pieces(rb, pieces);
    const uint32_t offered = rcpd_rb_free(rb);
    const int32_t n = count == 0 ? 0 : readv_cb(iface, pieces, count);
    if (count == 0) {
      HTRACE_ERR("Failed to reserve space");
      ret = -22;
    } else if (n < 0) {
      ret = read_failed(n);
    } else if (HTRACE_ASSERT(static_cast<uint32_t>(n) <= offered)) {
      rcpd_rb_commit_pieces(rb, static_cast<uint32_t>(n));
      iface->rx_filled = static_cast<uint32_t>(n) == offered;
      HTRACE_MSG(HTRACE_TRANSPORT, 3, "read %d bytes", n);
      ret = 0;
    } else {
      ret = -1;
    }
  }
  HTRACE_MSG(HTRACE_TRANSPORT, 3, "<rcpd_buf_rxv %d", ret);
  return ret;
}

int32_t rcpd_buf_txv(rcpd_iface *iface, rcpd_writev_cb writev_cb) {
  HTRACE_MSG(HTRACE_TRANSPORT, 3, ">rcpd_buf_txv");
  int32_t n = -1;
  if (HTRACE_ASSERT(iface != nullptr && writev_cb != nullptr)) {
    iovec pieces[2];
    const int count = rcpd_rb_stored_pieces(iface->tx_rb, pieces);
    n = count == 0 ? 0 : writev_cb(iface, pieces, count);
    if (n < 0) {
      n = send_failed(n);
    } else {
      HTRACE_MSG(HTRACE_TRANSPORT, 3, "write %d bytes", n);
    }
  }
  HTRACE_MSG(HTRACE_TRANSPORT, 3, "<rcpd_buf_txv %d", n);
  return n;
}

// The first size bytes of the ring as at most two pieces; size <= used.
static int front_pieces(const rcpd_rb *rb, uint32_t size, iovec pieces[2]) {
  std::span<const uint8_t> run = rcpd_rb_stored_run(rb, 0);
  const auto first = std::min(uint32_t(run.size()), size);
  // iovec has no const member: the writer only reads through it.
  pieces[0] = {const_cast<uint8_t *>(run.data()), first};
  if (first == size) return 1;
  pieces[1] = {const_cast<uint8_t *>(rb->data), size - first};
  return 2;
}

// Appends bytes [from, to) of the front of src to dst, which has room.
static void append_front_bytes(const rcpd_rb *src, uint32_t from, uint32_t to, rcpd_rb *dst) {
  for (uint32_t k = from; k < to;) {
    std::span<const uint8_t> run = rcpd_rb_stored_run(src, k);
    const uint32_t n = std::min({to - k, uint32_t(run.size()), RCPD_RB_SIZE - dst->tail});
    memcpy(dst->data + dst->tail, run.data(), n);
    dst->tail = (dst->tail + n) & RCPD_RB_MASK;
    dst->used += n;
    k += n;
  }
}

void rcpd_rb_copy_front_frame(const rcpd_rb *src, uint32_t size, rcpd_rb *dst) {
  // An empty ring starts over at 0, so the frame leaves in one write.
  if (dst->used == 0) dst->head = dst->tail = 0;
  rcpd_rb_put(dst, HDLC_FLAG);
  append_front_bytes(src, 0, size, dst);
}

// What the device took of the ring and the frame behind it: the ring's
// part leaves the ring; once the ring left whole, the part of 0x7E and the
// frame it did not take is queued in its place.
static int32_t took_ring_and_frame(rcpd_iface *iface, const rcpd_rb *src, uint32_t size,
                                   uint32_t n) {
  rcpd_rb *tx = iface->tx_rb;
  const uint32_t queued = tx->used;
  if (n < queued) {
    rcpd_rb_drop(tx, n);
    return 0;
  }
  rcpd_rb_init(tx);
  const uint32_t of_frame = n - queued;  // bytes of 0x7E and the frame
  if (of_frame == 0) {
    rcpd_rb_copy_front_frame(src, size, tx);
  } else {
    append_front_bytes(src, of_frame - 1, size, tx);
  }
  HTRACE_MSG(HTRACE_TRANSPORT, 3, "frame of %d bytes written along, %d bytes of it queued",
             static_cast<int>(size), static_cast<int>(tx->used));
  return 1;
}

int32_t rcpd_buf_txv_frame(rcpd_iface *iface, const rcpd_rb *src, uint32_t size,
                           rcpd_writev_cb writev_cb) {
  HTRACE_MSG(HTRACE_TRANSPORT, 3, ">rcpd_buf_txv_frame size: %d", static_cast<int>(size));
  int32_t ret = -23;
  if (HTRACE_ASSERT(iface != nullptr && src != nullptr && writev_cb != nullptr && size != 0 &&
                    size <= src->used && size <= RCPD_FRAME_MAX)) {
    static const uint8_t k_flag = HDLC_FLAG;
    iovec pieces[5];
    int count = rcpd_rb_stored_pieces(iface->tx_rb, pieces);
    pieces[count++] = {const_cast<uint8_t *>(&k_flag), 1};
    count += front_pieces(src, size, pieces + count);
    const int32_t n = writev_cb(iface, pieces, count);
    ret = n < 0 ? send_failed(n) : took_ring_and_frame(iface, src, size, uint32_t(n));
  }
  HTRACE_MSG(HTRACE_TRANSPORT, 3, "<rcpd_buf_txv_frame %d", ret);
  return ret;
}

static int32_t buf_tx(rcpd_iface *iface, uint32_t offset, rcpd_write_cb write_cb) {
  if (!HTRACE_ASSERT(iface != nullptr && write_cb != nullptr)) return -1;
  std::span<const uint8_t> run = rcpd_rb_stored_run(iface->tx_rb, offset);
  int32_t n = write_cb(iface, run.data(), static_cast<uint16_t>(run.size()));
  if (n < 0) return send_failed(n);
  HTRACE_MSG(HTRACE_TRANSPORT, 3, "write %d bytes", n);
  return n;
}

int32_t rcpd_buf_tx(rcpd_iface *iface, uint32_t offset, rcpd_write_cb write_cb) {
  HTRACE_MSG(HTRACE_TRANSPORT, 3, ">rcpd_buf_tx offset: %u", offset);
  const int32_t ret = buf_tx(iface, offset, write_cb);
  HTRACE_MSG(HTRACE_TRANSPORT, 3, "<rcpd_buf_tx %d", ret);
  return ret;
}

// ---- Frames ----

int32_t buffer_find_end(const rcpd_rb *rb) {
  // The flag that opens a frame is found without a search.
  if (rb->used != 0 && rcpd_rb_at(rb, 0) == HDLC_FLAG) {
    HTRACE_MSG(HTRACE_TRANSPORT, 2, "found HDLC END at the index: %d", 0);
    return 0;
  }
  uint32_t k = 0;
  while (k < rb->used) {
    std::span<const uint8_t> run = rcpd_rb_stored_run(rb, k);
    const void *hit = memchr(run.data(), HDLC_FLAG, run.size());
    if (hit != nullptr) {
      auto end = static_cast<int32_t>(k + (static_cast<const uint8_t *>(hit) - run.data()));
      HTRACE_MSG(HTRACE_TRANSPORT, 2, "found HDLC END at the index: %d", end);
      return end;
    }
    k += static_cast<uint32_t>(run.size());
  }
  return -1;
}

int32_t copy_frame_to_buf(rcpd_rb *src, rcpd_rb *dst, uint32_t size) {
  if (!HTRACE_ASSERT(src != dst && size <= src->used)) return -23;
  if (rcpd_rb_free(dst) < size + 1) return -22;
  rcpd_rb_copy_front_frame(src, size, dst);
  rcpd_rb_drop(src, size);
  return 0;
}

int32_t get_nli(const rcpd_rb *rb) {
  HTRACE_MSG(HTRACE_TRANSPORT, 3, ">get_nli, used: %d", static_cast<int>(rb->used));
  if (rb->used < 2) {
    HTRACE_ERR("failed to get nli, used: %d", static_cast<int>(rb->used));
    HTRACE_ASSERT(rb->used >= 2);
    return -1;
  }
  const int32_t nli = rcpd_rb_front_nli(rb);
  HTRACE_MSG(HTRACE_TRANSPORT, 3, "<get_nli %hd", static_cast<short>(nli));
  return nli;
}

// FCS-16 of a frame and its check sequence, unescaped: this value when the
// check sequence is good.
static constexpr uint16_t HDLC_FCS_GOOD = 0xF0B8;
// Fewest unescaped bytes of a frame: one of payload and the check sequence.
static constexpr uint32_t HDLC_FRAME_MIN = HDLC_FCS_LEN + 1;

bool rcpd_rb_front_frame_fcs_ok(const rcpd_rb *rb, uint32_t size) {
  if (size == 0 || size > rb->used) return false;
  const uint32_t end = size - 1;  // the closing flag is no part of it
  uint16_t fcs = HDLC_FCS_INIT;
  uint32_t len = 0;
  bool escaped = false;
  for (uint32_t k = 0; k < end;) {
    std::span<const uint8_t> run = rcpd_rb_stored_run(rb, k);
    const uint8_t *p = run.data();
    const uint8_t *stop = p + std::min<size_t>(run.size(), end - k);
    k += static_cast<uint32_t>(stop - p);
    while (p < stop) {
      if (escaped) {
        const uint8_t b = *p++ ^ HDLC_ESC_XOR;
        fcs = fcs16_calc(&b, fcs, 1);
        len++;
        escaped = false;
        continue;
      }
      const auto *esc = static_cast<const uint8_t *>(memchr(p, HDLC_ESC, size_t(stop - p)));
      const uint8_t *plain_end = esc != nullptr ? esc : stop;
      fcs = fcs16_calc(p, fcs, static_cast<uint32_t>(plain_end - p));
      len += static_cast<uint32_t>(plain_end - p);
      p = plain_end;
      if (esc != nullptr) {
        escaped = true;
        ++p;
      }
    }
  }
  return len >= HDLC_FRAME_MIN && fcs == HDLC_FCS_GOOD;
}

static void tell_drop(rcpd_drop_hook hook, rcpd_iface *from, uint8_t why, int32_t nli) {
  if (hook != nullptr) hook(from, why, nli);
}

// Drops the rest of a frame that was too big for the ring: every stored
// byte up to and including the flag that closes it. Returns true while no
// such flag has come yet.
static bool discard_rest(rcpd_iface *iface) {
  rcpd_rb *rb = iface->rx_rb;
  const int32_t end = buffer_find_end(rb);
  if (end < 0) {
    rcpd_rb_drop(rb, rb->used);
    return true;
  }
  rcpd_rb_drop(rb, static_cast<uint32_t>(end) + 1);
  iface->rx_discard = 0;
  return false;
}

// Size of the first frame in the receive ring, closing flag included, or 0
// when the ring holds no complete frame.
static uint32_t first_frame_size(rcpd_iface *iface, rcpd_drop_hook dropped) {
  rcpd_rb *rb = iface->rx_rb;
  if (iface->rx_discard != 0 && discard_rest(iface)) return 0;
  int32_t end = buffer_find_end(rb);
  if (end < 0) {
    // A full ring without a flag holds the front of a frame that can never
    // fit: it is dropped whole, so that its tail does not go on as a frame
    // of its own.
    if (rb->used == RCPD_RB_SIZE) {
      HTRACE_WARN("frame larger than the ring (%d bytes without HDLC end), drop it whole",
                  static_cast<int>(rb->used));
      rcpd_rb_drop(rb, rb->used);
      iface->rx_discard = 1;
      tell_drop(dropped, iface, RCPD_FRAME_TOO_BIG, -1);
    }
    return 0;
  }
  auto size = static_cast<uint32_t>(end) + 1;
  HTRACE_MSG(HTRACE_TRANSPORT, 3, "frame_size: %d, frame_is_empty: %hd", static_cast<int>(size),
             static_cast<short>(size <= RCPD_EMPTY_FRAME_MAX));
  return size;
}

// Drops frames that are only flags, and frames too big to fit any ring once
// copied. Returns true when the frame was dropped.
static bool drop_unroutable(rcpd_iface *iface, uint32_t size, rcpd_drop_hook dropped) {
  rcpd_rb *rb = iface->rx_rb;
  if (size > RCPD_FRAME_MAX) {
    HTRACE_WARN("frame of %d bytes never fits a ring, drop", static_cast<int>(size));
    tell_drop(dropped, iface, RCPD_FRAME_TOO_BIG, get_nli(rb));
  } else if (size > RCPD_EMPTY_FRAME_MAX) {
    return false;
  }
  rcpd_rb_drop(rb, size);
  return true;
}

// Moves the frame of size bytes at the front of from's receive ring to dev:
// into its transmit ring when there is room, else written along with the
// ring by the write_through hook. The moved hook is told while the frame is
// still at the front. Returns 1 when it moved, -22 when it stays.
static int32_t move_frame(rcpd_iface *from, rcpd_iface *dev, uint32_t size,
                          const rcpd_mux_hooks *hooks) {
  rcpd_rb *rb = from->rx_rb;
  const bool fits = rcpd_rb_free(dev->tx_rb) >= size + 1;
  if (!fits && (hooks == nullptr || hooks->write_through == nullptr ||
                hooks->write_through(dev, rb, size) != 1)) {
    return -22;
  }
  if (hooks != nullptr && hooks->moved != nullptr) hooks->moved(from, rb, size);
  if (fits) return copy_frame_to_buf(rb, dev->tx_rb, size) == 0 ? 1 : -23;
  rcpd_rb_drop(rb, size);
  return 1;
}

static int32_t mux_frame(rcpd_nli_iface *nli, rcpd_iface *dev, const rcpd_mux_hooks *hooks) {
  rcpd_iface *from = &nli->io;
  rcpd_rb *rb = from->rx_rb;
  const rcpd_drop_hook dropped = hooks != nullptr ? hooks->dropped : nullptr;
  const bool check_fcs = hooks != nullptr && hooks->check_fcs;
  for (uint32_t size; (size = first_frame_size(from, dropped)) != 0;) {
    if (drop_unroutable(from, size, dropped)) continue;
    // A stack speaks for its own NLI only: another NLI would steer the
    // radio's answers to another stack.
    const int32_t frame_nli = get_nli(rb);
    if (frame_nli != nli->nli) {
      tell_drop(dropped, from, RCPD_FRAME_WRONG_NLI, frame_nli);
      rcpd_rb_drop(rb, size);
      continue;
    }
    if (check_fcs && !rcpd_rb_front_frame_fcs_ok(rb, size)) {
      HTRACE_MSG(HTRACE_TRANSPORT, 2, "stack frame of %d bytes with a bad FCS, drop", int(size));
      tell_drop(dropped, from, RCPD_FRAME_BAD_FCS, frame_nli);
      rcpd_rb_drop(rb, size);
      continue;
    }
    if (hooks != nullptr && hooks->held != nullptr && hooks->held(from, rb, size)) return 0;
    return move_frame(from, dev, size, hooks);
  }
  return 0;
}

// The one-frame mux does the multiplexer's work and keeps its trace texts.
int32_t rcpd_hdlc_stream_mux_frame(rcpd_nli_iface *nli, rcpd_iface *dev,
                                   const rcpd_mux_hooks *hooks) {
  HTRACE_MSG(HTRACE_TRANSPORT, 2, ">rcpd_hdlc_stream_mux");
  const int32_t ret = mux_frame(nli, dev, hooks);
  HTRACE_MSG(HTRACE_TRANSPORT, 2, "<rcpd_hdlc_stream_mux %d", ret);
  return ret;
}

int32_t rcpd_hdlc_stream_mux(rcpd_nli_iface *nli, rcpd_iface *dev, const rcpd_mux_hooks *hooks) {
  HTRACE_MSG(HTRACE_TRANSPORT, 2, ">rcpd_hdlc_stream_mux");
  int32_t r;
  while ((r = mux_frame(nli, dev, hooks)) == 1) {
  }
  const int32_t ret = r == -22 ? -22 : 0;
  HTRACE_MSG(HTRACE_TRANSPORT, 2, "<rcpd_hdlc_stream_mux %d", ret);
  return ret;
}

// Routes the first frame (size bytes) of dev's receive ring after the
// intercept passed it. Returns 0 when it was moved or dropped, -22 when the
// stack's ring lacked room and the stack still counts as reading (the frame
// stays: a slow stack loses nothing and sees no reordering).
static int32_t demux_route(rcpd_iface *dev, const rcpd_demux_hooks *hooks, uint32_t size,
                           int32_t nli) {
  rcpd_iface *to = (hooks->device_get != nullptr && nli >= 0)
                       ? hooks->device_get(static_cast<uint8_t>(nli))
                       : nullptr;
  if (to == nullptr) {
    HTRACE_MSG(HTRACE_ALL, nli == 0 ? 1 : 0, "failed to get NLI device, nli: %d", nli);
    rcpd_rb_drop(dev->rx_rb, size);
    return 0;
  }
  if (copy_frame_to_buf(dev->rx_rb, to->tx_rb, size) != -22) return 0;
  if (hooks->write_through != nullptr && hooks->write_through(to, dev->rx_rb, size) == 1) {
    rcpd_rb_drop(dev->rx_rb, size);
    return 0;
  }
  if (hooks->stalled != nullptr && hooks->stalled(to, static_cast<uint8_t>(nli))) {
    HTRACE_MSG(HTRACE_TRANSPORT, 3, "stack of NLI %d stalled, drop frame of %d bytes", nli,
               static_cast<int>(size));
    rcpd_rb_drop(dev->rx_rb, size);
    return 0;
  }
  HTRACE_WARN("Copy frame failed with error %d", -22);
  return -22;
}

// Offers the first frame to the intercept and routes or drops it.
static int32_t demux_frame(rcpd_iface *dev, const rcpd_demux_hooks *hooks, uint32_t size) {
  int32_t nli = get_nli(dev->rx_rb);
  int32_t r = hooks->intercept != nullptr ? hooks->intercept(dev, size) : 0;
  if (r == 0) return demux_route(dev, hooks, size, nli);
  if (r == -22) return -22;  // the frame waits for room, as in demux_route
  if (r != -3) HTRACE_WARN("demuxed HDLC is intercepted with result code %d. drop this frame", r);
  rcpd_rb_drop(dev->rx_rb, size);
  return 0;
}

int32_t rcpd_hdlc_stream_demux(rcpd_iface *dev, const rcpd_demux_hooks *hooks) {
  HTRACE_MSG(HTRACE_TRANSPORT, 2, ">rcpd_hdlc_stream_demux");
  if (!HTRACE_ASSERT(dev != nullptr && hooks != nullptr)) return -23;
  int32_t ret = 0;
  for (uint32_t size; (size = first_frame_size(dev, hooks->dropped)) != 0;) {
    if (drop_unroutable(dev, size, hooks->dropped)) continue;
    ret = demux_frame(dev, hooks, size);
    if (ret != 0) break;
  }
  HTRACE_MSG(HTRACE_TRANSPORT, 2, "<rcpd_hdlc_stream_demux %d", ret);
  return ret;
}
