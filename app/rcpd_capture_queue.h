// The bytes a capture on a pipe, terminal or socket holds while its reader
// takes nothing: a ring of whole records behind the one being written.
//
// The front record may have been written in part; the rest of it always
// follows before anything else, so that the reader never sees a torn
// record. Writes are offered whole records (as many as fit a bound, so that
// a pipe takes each write whole or not at all), which leaves a record
// begun only when it alone is larger than the bound. Every queued unit but
// a stream's global header, which is only ever queued first, is a pcap
// record whose length its header gives. A record that finds too little room is dropped whole and
// counted. Once records were dropped the queue takes none until its reader has drained it to half,
// so that a slow reader sees one gap, not a gap after every record.
//
// Invariant: used <= RCPD_PCAP_QUEUE_SIZE; the queued bytes start at head
// and wrap at the end of the storage.
#pragma once

#include <sys/uio.h>

#include <cstddef>
#include <cstdint>

// Storage of the one queue of the process (a static buffer of the module):
// enough for a few seconds of traffic on a UART while the reader pauses.
inline constexpr uint32_t RCPD_PCAP_QUEUE_SIZE = 256 * 1024;

struct rcpd_capture_queue {
  uint32_t head;        // offset of the first queued byte
  uint32_t used;        // bytes queued
  uint32_t front_left;  // bytes of the front unit still queued (0 when empty)
  uint32_t dropped;     // records dropped since the last report
  uint8_t front_begun;  // part of the front unit was written
  uint8_t dropping;     // records are dropped until the reader drained to half
};

// Forgets everything queued and dropped.
void rcpd_capture_queue_reset(rcpd_capture_queue *q);

// Queues the bytes of the pieces from offset skip on (the part of a record
// that a write did not take, or a whole record with skip 0). Returns false
// when the record is dropped instead (counted).
bool rcpd_capture_queue_put(rcpd_capture_queue *q, const iovec *pieces, int count, size_t skip);

// The bytes of the next write as one or two pieces; returns their count (0
// when empty): the rest of a begun front unit, else the whole units from
// the front that fit into max bytes together (at least one).
int rcpd_capture_queue_pieces(const rcpd_capture_queue *q, size_t max, iovec out[2]);

// n bytes of the front were written. Returns the records dropped since the
// last report when taking them ends the dropping (the caller reports that
// number once), else 0.
uint32_t rcpd_capture_queue_taken(rcpd_capture_queue *q, size_t n);
