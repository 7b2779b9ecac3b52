// The capture's queue of whole records for a reader that is slow.
#include "app/rcpd_capture_queue.h"

#include <algorithm>
#include <cstring>

#include "app/rcpd_capture.h"

// Buffers capture records in one static ring, while the caller's rcpd_capture_queue holds the
// positions in it. Put appends at head + used, pieces exposes the next stretch without removing
// it, and taken then advances head by what the write accepted. No lengths are kept beside the
// bytes: boundaries behind the front unit are read from the records' own headers, so front_left
// must stay exact.
static uint8_t s_queue_bytes[RCPD_PCAP_QUEUE_SIZE];

void rcpd_capture_queue_reset(rcpd_capture_queue *q) {
  *q = rcpd_capture_queue{};
}

static void copy_in(rcpd_capture_queue *q, const uint8_t *src, size_t len) {
  while (len > 0) {
    const uint32_t at = (q->head + q->used) % RCPD_PCAP_QUEUE_SIZE;
    // Stops at the end of the storage: with at = 262000, 300 bytes go in as 144, then 156 at
    // offset 0. Room was checked by the caller.
    const size_t step = std::min<size_t>(len, RCPD_PCAP_QUEUE_SIZE - at);
    memcpy(s_queue_bytes + at, src, step);
    q->used += uint32_t(step);
    src += step;
    len -= step;
  }
}

// Length of the record whose header starts at queue offset at (from head).
static uint32_t record_len_at(const rcpd_capture_queue *q, uint32_t at) {
  uint32_t incl = 0;
  for (uint32_t i = 0; i < 4; ++i) {
    // Wrapped byte by byte, since a header may straddle the end of the storage.
    const uint32_t pos = (q->head + at + RCPD_PCAP_RH_INCL_LEN + i) % RCPD_PCAP_QUEUE_SIZE;
    incl |= uint32_t(s_queue_bytes[pos]) << (8 * i);
  }
  return uint32_t(RCPD_PCAP_RECORD_HDR_SIZE) + incl;
}

bool rcpd_capture_queue_put(rcpd_capture_queue *q, const iovec *pieces, int count, size_t skip) {
  size_t total = 0;
  for (int i = 0; i < count; ++i) total += pieces[i].iov_len;
  const size_t rest = total > skip ? total - skip : 0;
  // The rest of a record already begun always goes in: the queue is empty
  // then (nothing is written past queued bytes) and holds any record.
  const bool begun = skip > 0;
  if (!begun && (q->dropping || rest > RCPD_PCAP_QUEUE_SIZE - q->used)) {
    q->dropping = 1;
    q->dropped++;
    return false;
  }
  // A global header must get its length here: its bytes 8 to 11 are zero, so record_len_at would
  // give 16, not 24.
  if (q->used == 0) {
    q->front_left = uint32_t(rest);
    q->front_begun = begun;
  }
  for (int i = 0; i < count; ++i) {
    const auto *p = static_cast<const uint8_t *>(pieces[i].iov_base);
    size_t len = pieces[i].iov_len;
    const size_t cut = std::min(skip, len);
    skip -= cut;
    copy_in(q, p + cut, len - cut);
  }
  return true;
}

int rcpd_capture_queue_pieces(const rcpd_capture_queue *q, size_t max, iovec out[2]) {
  if (q->used == 0) return 0;
  uint32_t len = q->front_left;
  if (!q->front_begun) {
    while (len < q->used) {
      const uint32_t next = record_len_at(q, len);
      // With max 4096 and three records of 1500 bytes, two are offered. A front unit above max
      // still goes out alone.
      if (len + next > max || len + next > q->used) break;
      len += next;
    }
  }
  const uint32_t first = std::min(len, RCPD_PCAP_QUEUE_SIZE - q->head);
  out[0] = {s_queue_bytes + q->head, first};
  if (first == len) return 1;
  out[1] = {s_queue_bytes, size_t(len - first)};
  return 2;
}

uint32_t rcpd_capture_queue_taken(rcpd_capture_queue *q, size_t n) {
  n = std::min<size_t>(n, q->used);
  while (n > 0) {
    const uint32_t step = uint32_t(std::min<size_t>(n, q->front_left));
    q->head = (q->head + step) % RCPD_PCAP_QUEUE_SIZE;
    q->used -= step;
    q->front_left -= step;
    n -= step;
    if (q->front_left == 0) {
      q->front_begun = 0;
      // Reads the header at the new head, so head and used must already be advanced.
      q->front_left = q->used > 0 ? record_len_at(q, 0) : 0;
    } else {
      q->front_begun = 1;
    }
  }
  if (q->used == 0) q->head = 0;
  if (!q->dropping || q->used > RCPD_PCAP_QUEUE_SIZE / 2) return 0;
  const uint32_t dropped = q->dropped;
  q->dropping = 0;
  q->dropped = 0;
  return dropped;
}
