// Peer side of the device emulation layer: the emulated spidev nodes and
// GPIO chips that a program preloaded with librcpd_devemu.so talks to.
//
// The peer listens on a Unix socket, accepts the layer's connections and
// answers them: it keeps each spidev node's settings, hands every SPI
// exchange to a callback that fills the receive bytes, holds the levels of
// GPIO lines, sends edge events to the program's event descriptors when an
// input line changes, and reports output lines (chip select, reset) as the
// program drives them. It counts clocked bytes per bus speed.
//
// Chips and nodes are named by the path the program opened. A name given
// to this API without a '/' matches any path whose last component it is
// ("gpiochip0" matches "/some/dir/dev/gpiochip0").
//
// Threads: either call devemu_peer_serve from one thread of your own, or
// let devemu_peer_start run a serving thread. The other functions may be
// called from any thread, and from inside the callbacks. Callbacks run one
// at a time, in the order the program made its calls, on the serving thread
// (a release may also be reported from devemu_peer_line_held or
// devemu_peer_open_count, which first look for closed descriptors).
#pragma once

#include <cstdint>

#include "tools/devemu/devemu_proto.h"

struct devemu_peer;  // created by devemu_peer_create, freed by devemu_peer_destroy

// One transfer record of an exchange.
struct devemu_xfer_rec {
  devemu_spi_rec asked;  // the record as the program filled it
  uint32_t speed_hz;     // speed the bus ran at: asked.speed_hz, or the node's
  uint32_t offset;       // where the record's bytes start in tx and rx
};

// One exchange (one SPI_IOC_MESSAGE). Valid during the callback only.
struct devemu_xfer {
  const char *path;       // spidev node
  uint32_t mode;          // 32-bit mode in effect
  uint32_t max_speed_hz;  // node speed in effect
  uint32_t nrecs;
  devemu_xfer_rec recs[DEVEMU_RECS_MAX];
  uint32_t len;       // bytes of all records
  const uint8_t *tx;  // len bytes clocked out (zeros for records without tx)
  uint8_t *rx;        // len bytes clocked in; preset to 0xFF (idle MISO)
};

// One write of a spidev setting, accepted or refused.
struct devemu_spi_write {
  const char *path;
  uint32_t field;  // devemu_spi_field
  uint32_t value;  // as written
  int32_t status;  // 0, or the errno value the program got
};

enum devemu_line_what : uint32_t {
  DEVEMU_LINE_REQUESTED = 1,  // a handle or event request was granted
  DEVEMU_LINE_LEVEL = 2,      // the program drove an output line
  DEVEMU_LINE_RELEASED = 3,   // the last descriptor of the request closed
};

struct devemu_line_change {
  uint32_t what;      // devemu_line_what
  const char *chip;   // chip path as opened by the program
  uint32_t offset;    // line offset
  const char *label;  // consumer label of the request
  uint8_t is_output;  // requested as output
  uint8_t level;      // level of the line after the change
};

// Fills xfer->rx; returns 0, or an errno value that fails the program's
// ioctl (the bytes are then still delivered, as a driver may leave them).
using devemu_spi_fn = int (*)(void *ctx, devemu_xfer *xfer);
using devemu_spi_write_fn = void (*)(void *ctx, const devemu_spi_write *write);
using devemu_line_fn = void (*)(void *ctx, const devemu_line_change *change);

// Any callback may be null: exchanges then read 0xFF throughout.
struct devemu_peer_ops {
  devemu_spi_fn spi;
  devemu_spi_write_fn spi_write;
  devemu_line_fn line;
  void *ctx;
};

struct devemu_speed_count {
  uint32_t speed_hz;
  uint64_t bytes;      // bytes clocked at this speed
  uint64_t exchanges;  // exchanges with at least one record at this speed
};

// Listens at sock_path (a stale socket file there is replaced). ops is
// copied. Returns null with errno set on failure.
devemu_peer *devemu_peer_create(const char *sock_path, const devemu_peer_ops *ops);
// Stops the serving thread, closes every connection (the program's
// emulated calls then fail with EIO) and removes the socket file.
void devemu_peer_destroy(devemu_peer *peer);
// Serves every packet that arrives within timeout_ms (0: only what is
// ready; -1: wait until something arrives). Returns the number of packets
// served, or -errno.
int devemu_peer_serve(devemu_peer *peer, int timeout_ms);
// Starts a thread that serves until devemu_peer_destroy. Returns 0 or -errno.
int devemu_peer_start(devemu_peer *peer);

// Emulated hardware; each setting applies from the next call it governs.
// WR_MAX_SPEED_HZ above hz fails with EINVAL; 0 (the default) accepts any.
void devemu_peer_set_max_speed(devemu_peer *peer, uint32_t hz);
// Mode writes with bits outside accepted fail with EINVAL; the default
// accepts every mode bit including SPI_MOSI_IDLE_LOW (0x20000).
void devemu_peer_set_mode_mask(devemu_peer *peer, uint32_t accepted);
// Exchanges longer than bytes fail with EMSGSIZE, as spidev's bufsiz
// (default 4096).
void devemu_peer_set_bufsiz(devemu_peer *peer, uint32_t bytes);
// Requests of offsets at or above count fail with EINVAL (default 64).
void devemu_peer_set_line_count(devemu_peer *peer, uint32_t count);
// Requests of the line fail with err (EBUSY, say) until called with 0.
void devemu_peer_refuse_line(devemu_peer *peer, const char *chip, uint32_t offset, int err);
// Opens of the node or chip fail with err (ENOENT, say) until called with 0.
void devemu_peer_refuse_open(devemu_peer *peer, const char *path, int err);

// Sets the level of an input line (idle level before any call: 1). A change
// queues one edge event on every event descriptor of the line that asked
// for that edge. Returns 0, -EINVAL for a level other than 0 or 1, or -EBUSY
// while the program holds the line as an output.
int devemu_peer_set_input(devemu_peer *peer, const char *chip, uint32_t offset, int level);
// Present level of a line, input or output, or -1 when it was never
// requested nor set.
int devemu_peer_get_level(devemu_peer *peer, const char *chip, uint32_t offset);
// 1 while a request holds the line, else 0.
int devemu_peer_line_held(devemu_peer *peer, const char *chip, uint32_t offset);
// Open connections of a kind (devemu_kind): the program's live descriptors
// of that kind, counting dup'ed and inherited copies once.
uint32_t devemu_peer_open_count(devemu_peer *peer, uint32_t kind);

// Copies up to max per-speed counts, lowest speed first; returns how many
// speeds were seen.
uint32_t devemu_peer_clocked(devemu_peer *peer, devemu_speed_count *out, uint32_t max);
void devemu_peer_reset_counts(devemu_peer *peer);
