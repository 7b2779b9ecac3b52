// Wire protocol between the device emulation layer (librcpd_devemu.so,
// preloaded into the program under test) and its peer (the radio emulator
// or a test), over a Unix SOCK_SEQPACKET socket.
//
// Where the layer finds its peer and which paths it emulates:
//   RCPD_DEVEMU_SOCK  path of the peer's listening socket
//   RCPD_DEVEMU_ROOT  directory; only paths below it are emulated, and of
//                     those a path containing "/dev/gpio" is a GPIO chip and
//                     one whose last component starts with "spidev" is a
//                     spidev node. Every other path is opened for real.
//
// Every emulated descriptor is a connection of its own. It is the descriptor
// the program sees, so select, close, dup and fork behave as for a real one,
// and the peer learns that the last copy is gone from the end of file on its
// side. A connection starts with one HELLO packet naming what it is:
//
//   kind    opened by                 later packets on it
//   SPI     open() of a spidev node   SPI_SET, SPI_GET, SPI_XFER
//   CHIP    open() of a GPIO chip     none (line requests open new ones)
//   HANDLE  GPIO_GET_LINEHANDLE       LINE_GET, LINE_SET
//   EVENT   GPIO_GET_LINEEVENT        peer -> layer only: raw 16-byte
//                                     struct gpioevent_data, one per packet
//   QUERY   the layer, once a process LINE_GET / LINE_SET by token (the
//                                     level of an event line)
//
// Every request gets exactly one reply packet, in order, before the layer
// returns to the program: the peer sees the program's device calls in the
// order the program made them. Packets are raw structs in host byte order
// (both ends run on the same machine); a reply's hdr.status is 0 or the
// errno value that the emulated call fails with.
//
//   packet            layout
//   HELLO             devemu_hello                 -> devemu_hello_reply
//   SPI_SET/SPI_GET   devemu_spi_cfg               -> devemu_spi_cfg
//   SPI_XFER          devemu_spi_xfer, tx bytes    -> devemu_hdr, rx bytes
//   LINE_GET/SET      devemu_line_values           -> devemu_line_values
//
// SPI_XFER carries the records of one SPI_IOC_MESSAGE(n) as the program
// filled them, followed by the transmit bytes of all records back to back
// (len in all; a record without a transmit buffer contributes zeros). The
// reply carries as many receive bytes, in the same order.
#pragma once

#include <cstddef>
#include <cstdint>

inline constexpr char DEVEMU_SOCK_ENV[] = "RCPD_DEVEMU_SOCK";
inline constexpr char DEVEMU_ROOT_ENV[] = "RCPD_DEVEMU_ROOT";

inline constexpr uint32_t DEVEMU_PROTO_VERSION = 1;
inline constexpr uint32_t DEVEMU_PATH_MAX = 256;    // path fields, NUL-terminated
inline constexpr uint32_t DEVEMU_LABEL_MAX = 32;    // GPIO consumer label, as the kernel's
inline constexpr uint32_t DEVEMU_LINES_MAX = 64;    // lines of one handle request
inline constexpr uint32_t DEVEMU_RECS_MAX = 16;     // transfer records of one exchange
inline constexpr uint32_t DEVEMU_XFER_MAX = 16384;  // bytes of one exchange, all records

enum devemu_op : uint32_t {
  DEVEMU_OP_HELLO = 1,
  DEVEMU_OP_SPI_SET = 2,
  DEVEMU_OP_SPI_GET = 3,
  DEVEMU_OP_SPI_XFER = 4,
  DEVEMU_OP_LINE_GET = 5,
  DEVEMU_OP_LINE_SET = 6,
};

enum devemu_kind : uint32_t {
  DEVEMU_KIND_SPI = 1,
  DEVEMU_KIND_CHIP = 2,
  DEVEMU_KIND_HANDLE = 3,
  DEVEMU_KIND_EVENT = 4,
  DEVEMU_KIND_QUERY = 5,
};

// spidev settings, by the request that reads or writes them.
enum devemu_spi_field : uint32_t {
  DEVEMU_SPI_MODE = 1,    // SPI_IOC_{RD,WR}_MODE: low 8 bits of the mode
  DEVEMU_SPI_MODE32 = 2,  // SPI_IOC_{RD,WR}_MODE32: the whole 32-bit mode
  DEVEMU_SPI_BITS = 3,    // SPI_IOC_{RD,WR}_BITS_PER_WORD
  DEVEMU_SPI_SPEED = 4,   // SPI_IOC_{RD,WR}_MAX_SPEED_HZ
  DEVEMU_SPI_LSB = 5,     // SPI_IOC_{RD,WR}_LSB_FIRST
};

struct devemu_hdr {
  uint32_t op;     // devemu_op; a reply repeats the request's op
  int32_t status;  // 0 in requests; 0 or an errno value in replies
};

struct devemu_hello {
  devemu_hdr hdr;
  uint32_t version;            // DEVEMU_PROTO_VERSION
  uint32_t kind;               // devemu_kind
  uint32_t pid;                // process that opened it
  uint32_t open_flags;         // open() flags (SPI, CHIP)
  char path[DEVEMU_PATH_MAX];  // node path as the program gave it; for a
                               // line request the chip's path
  uint32_t handle_flags;       // GPIOHANDLE_REQUEST_* (HANDLE, EVENT)
  uint32_t event_flags;        // GPIOEVENT_REQUEST_* (EVENT)
  uint32_t nlines;             // HANDLE: lines requested; EVENT: 1
  uint32_t offsets[DEVEMU_LINES_MAX];
  uint8_t values[DEVEMU_LINES_MAX];  // HANDLE output: default levels
  char label[DEVEMU_LABEL_MAX];      // consumer label, NUL-terminated
};

struct devemu_hello_reply {
  devemu_hdr hdr;
  uint32_t token;  // HANDLE, EVENT: names the request in LINE_GET/LINE_SET
};

struct devemu_spi_cfg {
  devemu_hdr hdr;
  uint32_t field;  // devemu_spi_field
  uint32_t value;  // SPI_SET: value written; reply: value now in effect
};

// One spi_ioc_transfer as the program filled it (buffers as flags).
struct devemu_spi_rec {
  uint32_t len;
  uint32_t speed_hz;  // 0: the device's speed
  uint16_t delay_usecs;
  uint8_t bits_per_word;  // 0: the device's word size
  uint8_t cs_change;
  uint8_t tx_nbits;
  uint8_t rx_nbits;
  uint8_t word_delay_usecs;
  uint8_t has_tx;  // the record had a transmit buffer
  uint8_t has_rx;  // the record had a receive buffer
  uint8_t pad[3];
};

struct devemu_spi_xfer {
  devemu_hdr hdr;
  uint32_t nrecs;  // 1..DEVEMU_RECS_MAX
  uint32_t len;    // sum of the records' lengths, at most DEVEMU_XFER_MAX
  devemu_spi_rec recs[DEVEMU_RECS_MAX];
  // followed by len transmit bytes
};

struct devemu_line_values {
  devemu_hdr hdr;
  uint32_t token;   // from the HELLO reply of the line request
  uint32_t nlines;  // reply: lines of the request
  uint8_t values[DEVEMU_LINES_MAX];
};

static_assert(sizeof(devemu_hdr) == 8);
static_assert(sizeof(devemu_spi_rec) == 20);
static_assert(offsetof(devemu_spi_xfer, recs) == 16);
static_assert(sizeof(devemu_hello) % 4 == 0);
