// Packet capture and the descriptor callbacks.
//
// With -p every byte that passes over a device is written to a classic pcap
// file. All fields are little-endian; readers recognise the byte order from
// the magic number.
//
// Global header, written once when the capture is opened:
//
//   offset size field
//   +----+----+--------------------------------------------+
//   |  0 |  4 | magic 0xA1B2C3D4 (microsecond time stamps) |
//   |  4 |  2 | major version 2                            |
//   |  6 |  2 | minor version 4                            |
//   |  8 |  4 | time zone offset 0                         |
//   | 12 |  4 | time stamp accuracy 0                      |
//   | 16 |  4 | snapshot length 65535                      |
//   | 20 |  4 | link type 147 (first user-defined type)    |
//   +----+----+--------------------------------------------+
//
// Each record: the 16-byte pcap record header, then the 38-byte pseudo-header
// of this program, then the data exactly as they passed (HDLC-lite framed on
// descriptors, raw SPI frames otherwise). Both lengths count the pseudo-header.
//
//   offset size field
//   +----+----+--------------------------------------------+
//   |  0 |  4 | seconds (wall clock)                       |
//   |  4 |  4 | microseconds                               |
//   |  8 |  4 | captured length = data length + 38         |
//   | 12 |  4 | length on the wire = data length + 38      |
//   +----+----+--------------------------------------------+ pseudo-header:
//   | 16 |  4 | sequence: host trace line counter          |
//   | 20 |  1 | interface code: 1 SPI, 2 UART, 3 TCP       |
//   | 21 |  1 | direction code (RCPD_PCAP_DIR_*)           |
//   | 22 | 32 | device path or URL, at most 31 chars, zero- |
//   |    |    | padded; a URL cut to fit keeps its ":PORT" |
//   +----+----+--------------------------------------------+
//   | 54 |  n | data                                       |
//   +----+----+--------------------------------------------+
#pragma once

#include <poll.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <ctime>

#include "app/rcpd_capture_queue.h"

struct rcpd_iface;

// Global header.
inline constexpr size_t RCPD_PCAP_GLOBAL_HDR_SIZE = 24;
inline constexpr size_t RCPD_PCAP_GH_MAGIC = 0;
inline constexpr size_t RCPD_PCAP_GH_VERSION_MAJOR = 4;
inline constexpr size_t RCPD_PCAP_GH_VERSION_MINOR = 6;
inline constexpr size_t RCPD_PCAP_GH_THISZONE = 8;
inline constexpr size_t RCPD_PCAP_GH_SIGFIGS = 12;
inline constexpr size_t RCPD_PCAP_GH_SNAPLEN = 16;
inline constexpr size_t RCPD_PCAP_GH_LINKTYPE = 20;
inline constexpr uint32_t RCPD_PCAP_MAGIC = 0xA1B2C3D4;
inline constexpr uint16_t RCPD_PCAP_VERSION_MAJOR = 2;
inline constexpr uint16_t RCPD_PCAP_VERSION_MINOR = 4;
inline constexpr uint32_t RCPD_PCAP_SNAPLEN = 65535;
inline constexpr uint32_t RCPD_PCAP_LINKTYPE = 147;

// Record header.
inline constexpr size_t RCPD_PCAP_RECORD_HDR_SIZE = 16;
inline constexpr size_t RCPD_PCAP_RH_TS_SEC = 0;
inline constexpr size_t RCPD_PCAP_RH_TS_USEC = 4;
inline constexpr size_t RCPD_PCAP_RH_INCL_LEN = 8;
inline constexpr size_t RCPD_PCAP_RH_ORIG_LEN = 12;

// Pseudo-header, offsets within it (add 16 for the offset in the record).
inline constexpr size_t RCPD_PCAP_PSEUDO_HDR_SIZE = 38;
inline constexpr size_t RCPD_PCAP_PH_SEQUENCE = 0;
inline constexpr size_t RCPD_PCAP_PH_IFACE = 4;
inline constexpr size_t RCPD_PCAP_PH_DIRECTION = 5;
inline constexpr size_t RCPD_PCAP_PH_NAME = 6;
inline constexpr size_t RCPD_PCAP_NAME_SIZE = 32;
// The name keeps at least one terminating zero byte.
inline constexpr size_t RCPD_PCAP_NAME_MAX_LEN = RCPD_PCAP_NAME_SIZE - 1;

static_assert(RCPD_PCAP_GH_LINKTYPE + 4 == RCPD_PCAP_GLOBAL_HDR_SIZE);
static_assert(RCPD_PCAP_RH_ORIG_LEN + 4 == RCPD_PCAP_RECORD_HDR_SIZE);
static_assert(RCPD_PCAP_PH_NAME + RCPD_PCAP_NAME_SIZE == RCPD_PCAP_PSEUDO_HDR_SIZE);

// Most data bytes one record carries: a record never exceeds the snapshot
// length. Longer data (never produced by the rings) are cut, and the record
// then shows the full length on the wire.
inline constexpr uint32_t RCPD_PCAP_MAX_DATA = RCPD_PCAP_SNAPLEN - RCPD_PCAP_PSEUDO_HDR_SIZE;

// Interface codes: how the combined device is attached, the same for every
// record of a run.
inline constexpr uint8_t RCPD_PCAP_IFACE_SPI = 1;
inline constexpr uint8_t RCPD_PCAP_IFACE_UART = 2;
inline constexpr uint8_t RCPD_PCAP_IFACE_TCP = 3;  // a UART bridged to TCP

// Direction codes.
inline constexpr uint8_t RCPD_PCAP_DIR_SPI_TX = 1;  // SPI frame sent to the radio
inline constexpr uint8_t RCPD_PCAP_DIR_SPI_RX = 2;  // SPI frame received from the radio
inline constexpr uint8_t RCPD_PCAP_DIR_READ = 3;    // bytes read from a descriptor
inline constexpr uint8_t RCPD_PCAP_DIR_WRITE = 4;   // bytes written to a descriptor

// How the records of an open capture reach their reader.
enum class rcpd_capture_kind : uint8_t {
  none,    // nothing open
  file,    // a regular file: each record one blocking write, cut back on a full disk
  own,     // a FIFO, pipe or device through an open file description of the
           // capture's own, non-blocking
  socket,  // standard output or error is a socket: sends that never wait
  shared,  // a pipe or terminal shared with others (blocking): written only
           // as far as poll says it takes bytes now
};

// Capture state, kept inside rcpd_config. The stream is open from a
// successful open until the capture stops (a reader that quit) or the
// process ends; it is null while a FIFO waits for its reader. It only owns
// the descriptor: records are written with checked system calls, never held
// in a stdio buffer. A capture other than a file writes nothing that its
// reader does not take now: the rest waits in the process's one queue
// (app/rcpd_capture_queue.h), so one such capture is open at a time.
struct rcpd_capture {
  FILE *stream;                                   // open capture; null without -p
  uint8_t record_hdr[RCPD_PCAP_RECORD_HDR_SIZE];  // pcap record header being built
  uint8_t pseudo_hdr[RCPD_PCAP_PSEUDO_HDR_SIZE];  // the record's own header being built
  const char *name;                               // file name as given, for error lines
  int64_t good_end;  // regular file: offset after the last whole record; else -1
  uint32_t lost;     // regular file: records not written since the last one that was
  rcpd_capture_kind kind;
  uint8_t fifo;          // the name is a FIFO: when its reader goes, the next is waited for
  uint8_t watch_reader;  // a pipe's write end: its wait entry wakes when the reader goes
  uint8_t waiting;       // a FIFO without a reader, opened again every RCPD_PCAP_READER_RETRY_US
  timespec last_try;     // when the FIFO was last tried (while waiting)
  int32_t io_index;      // entry in this iteration's wait table; -1 when none
  rcpd_capture_queue queue;  // what the reader has not taken yet (not for a file)
  uint64_t rotate_bytes;     // a named regular file: size past which the next one starts; 0: never
  uint32_t files_kept;       // files kept when rotating, the current one included; 0: all
  uint32_t file_index;       // number of the current file: 0 is the name itself
};

// How often a FIFO without a reader is opened again.
inline constexpr uint32_t RCPD_PCAP_READER_RETRY_US = 250000;

// Opens file_name for writing and writes the global header. A regular file
// is created or truncated; a FIFO or a character device is written as it
// is; a symbolic link at file_name is not followed, and a regular file with
// more than one link is not written. "/dev/stdout" and "/dev/stderr" write
// to the process's own stream, whatever it is. A FIFO without a reader is
// no failure: it is said once on standard error, and the stream starts,
// header first, when a reader opens the FIFO. Returns 0, or -48 when the
// file cannot be opened or refuses its header (the stream then stays null,
// the reason is noted for the failure line).
int32_t rcpd_capture_open(rcpd_capture *cap, const char *file_name);

// Writes one complete record; nothing when the stream is null. name may be
// null (SPI records); a name longer than RCPD_PCAP_NAME_MAX_LEN keeps its
// first characters, and a URL ("tcp://HOST:PORT") its port as well, after
// '~' for the part of the host left out (unless '~' and the port alone pass
// the field: then it too keeps its first characters). data may be null
// when len is 0. A record goes out
// whole or not at all: on a regular file a failed or short write (full
// disk, file-size limit) is cut back to the last whole record and reported
// once on standard error and the trace; later records are dropped until
// the disk and the limit leave room for one and 16 KiB more, then writing
// resumes with one more line. Elsewhere nothing waits for the reader: what
// it does not take now is queued, a record that finds the queue full is
// dropped, and one line tells how many once the reader has caught up. A
// failed write (the reader quit) stops the capture with one line; on a
// FIFO the next reader then gets a new stream.
void rcpd_capture_write(rcpd_capture *cap, uint8_t iface_code, uint8_t direction, const char *name,
                        const uint8_t *data, uint16_t len);

// Rotation, as tcpdump's -C and -W: once a record would take the current
// file past max_bytes, the next file starts, with its global header: the
// name itself is file 0, then "<name>.1", "<name>.2" and so on. With
// files_kept above 0, starting file k removes file k - files_kept, so that
// the files_kept newest remain. Only a capture into a named regular file
// rotates; for any other (a FIFO, a device, a standard stream) one line
// says that it is not rotated. A next file that cannot be started ends the
// rotation with one line; writing goes on in the current file. max_bytes 0
// leaves the capture as it is.
void rcpd_capture_rotate_by(rcpd_capture *cap, uint64_t max_bytes, uint32_t files_kept);

// Closes the stream, when open, and forgets what was queued.
void rcpd_capture_close(rcpd_capture *cap);

// Main loop hooks. wait_entry adds the capture's entry at index n of the
// wait table when it has bytes queued (write) or watches its reader, and
// returns the next free index. after_wait writes what the reader now
// takes, notices a reader that went, and tries a FIFO's open when due.
// due_us is the time until that try (0xFFFFFFFF: none).
int32_t rcpd_capture_wait_entry(rcpd_capture *cap, pollfd *table, int32_t n);
void rcpd_capture_after_wait(rcpd_capture *cap, const pollfd *table);
uint32_t rcpd_capture_due_us(const rcpd_capture *cap);

// ---- On the program's configuration (g_rcpd_config) ----

// Opens the capture named by -p when it was given. Returns 0 (also without
// -p) or -48.
int32_t rcpd_pcap_open(void);

// Called before the console and the trace print anything: when -p names
// standard output, console lines (and a trace without its log file) go to
// standard error instead, so that the stream stays a capture.
void rcpd_pcap_claim_stdout(void);

// The hooks above on the program's capture.
int32_t rcpd_pcap_wait_entry(pollfd *table, int32_t n);
void rcpd_pcap_after_wait(const pollfd *table);
uint32_t rcpd_pcap_due_us(void);

// Writes one record with the interface code of the run's radio link. The SPI link
// uses it with direction 1 and 2 and a null name.
void rcpd_pcap_write_record(uint8_t direction, const char *name, const uint8_t *data, uint16_t len);

// Descriptor callbacks for the UART and the pseudo-terminals. The descriptor
// and the record name are those of iface->owner.
//
// Reads at most max_len bytes into dst and records them (direction 3).
// Returns the count, 0 when nothing is there now (EAGAIN, EINTR); -261 at
// end of file (a stack closed its terminal); -(256 + errno) when the read
// failed otherwise.
int32_t rcpd_ipc_read_cb(rcpd_iface *iface, uint8_t *dst, uint16_t max_len);

// Writes up to len bytes from src and records the bytes actually written
// (direction 4): a non-blocking device takes what fits, the rest stays
// queued. Returns the count, 0 when the device takes nothing now (EAGAIN,
// EINTR), or -(256 + errno) as above. Any byte taken is reported to the
// stall watch of the owner (app/rcpd_stall.h).
int32_t rcpd_ipc_write_cb(rcpd_iface *iface, const uint8_t *src, uint16_t len);
