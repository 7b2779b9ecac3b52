// The SPI link to the radio: frame format, link record and exchange.
//
// Every exchange clocks the same number of bytes in both directions; each
// direction carries one SPI frame (all multi-byte fields little-endian):
//
//   offset  size  field
//   +-----+------+---------------------------------------------------------+
//   | 0   | 1    | flag: bits 1-0 pattern 10, bit 7 reset, bits 6-2 zero   |
//   | 1   | 2    | accept length: payload bytes the sender can take now    |
//   | 3   | 2    | data length: payload bytes that follow (0: none)        |
//   | 5   | data | payload: one raw Spinel frame (no HDLC-lite here)       |
//   +-----+------+---------------------------------------------------------+
//
// A flag of 0x00 or 0xFF means nothing was driven on the line. An exchange
// is body size + 21 bytes: the header, the body and 16 bytes of room for a
// reply that the radio starts late (its leading bytes read as 0xFF). The
// reply is searched for wherever its header fits among the bytes clocked;
// an exchange that clocked nothing but 0xFF makes the next one twice as
// long, up to the 4096-byte buffers. Once a reply has started so late that
// its payload ran past the bytes clocked, or was found only by that wider
// search, every exchange is lengthened by the lateness beyond those 16
// bytes, up to the buffers.
#pragma once

#include <cstdint>
#include <ctime>

#include "framing/rcpd.h"
#include "framing/zb_hdlc.h"
#include "osif/zb_gpio_dev.h"

inline constexpr uint32_t SPI_HDR_SIZE = 5;
inline constexpr uint32_t SPI_HDR_FLAG = 0;
inline constexpr uint32_t SPI_HDR_ACCEPT = 1;
inline constexpr uint32_t SPI_HDR_DATA = 3;
inline constexpr uint8_t SPI_FLAG_PATTERN = 0x02;
inline constexpr uint8_t SPI_FLAG_PATTERN_MASK = 0x03;
inline constexpr uint8_t SPI_FLAG_RESET = 0x80;
inline constexpr uint32_t SPI_BUF_SIZE = 4096;
inline constexpr uint32_t SPI_PAYLOAD_MAX = SPI_BUF_SIZE - SPI_HDR_SIZE;  // 4091
inline constexpr uint32_t SPI_EXTRA_BYTES = 21;  // header + late-reply room
inline constexpr uint32_t SPI_LATE_ROOM = 16;    // of SPI_EXTRA_BYTES
inline constexpr uint16_t SPI_MIN_BODY_SIZE = 48;
inline constexpr uint32_t SPI_SLOW_CLOCK_HZ = 1000000;
inline constexpr uint16_t SPI_WAKE_DELAY_US = 4000;

// The SPI link record, one static instance. Invariants: at most one frame is
// pending towards the radio and at most one received payload waits for the
// receive ring; the bytes of tx_buf after the pending frame and the payload
// area of idle_buf are 0xFF; rx_frame points into rx_buf.
struct rcpd_spi_link {
  int32_t fd;                // spidev descriptor, -1 when closed
  uint16_t cs_delay_us;      // chip select to first clock (-c)
  uint16_t wake_delay_us;    // least delay of a waking exchange; 0 turns waking off
  uint8_t mode32_ok;         // the MOSI idle-level switch still works
  uint8_t thread_asleep;     // NLI 0 frames must wake the radio first
  uint8_t macsplit_asleep;   // NLI 2 frames must wake the radio first
  uint8_t wake;              // this exchange wakes the radio
  zb_gpio_line int_gpio;     // interrupt line (-I), active low
  zb_gpio_line cs_gpio;      // chip-select line (-C)
  uint16_t rx_payload_size;  // accepted radio payload not yet in the receive ring
  uint8_t rx_buf[SPI_BUF_SIZE];
  uint8_t *rx_frame;          // where the radio's frame starts in rx_buf
  uint16_t slave_data_size;   // data length announced by the radio, not yet taken
  uint8_t tx_pending;         // tx_buf holds a frame the radio has not accepted
  uint32_t tx_refused_count;  // refused or broken exchanges for the pending frame
  uint16_t tx_payload_size;   // length of the Spinel frame in tx_buf
  uint8_t *tx_frame;          // frame of the current exchange: tx_buf or idle_buf
  uint8_t tx_buf[SPI_BUF_SIZE];
  uint8_t idle_buf[SPI_BUF_SIZE];
  uint16_t min_body_size;   // 48
  uint16_t extra_bytes;     // most leading 0xFF bytes seen before a reply
  uint8_t stretch;          // exchanges are lengthened by extra_bytes - 16
  uint16_t search_len;      // least length of the next exchange while searching; 0: none
  uint8_t host_reset;       // host frames carry the reset bit
  uint8_t slow_clock;       // run at 1 MHz until the next valid reply
  timespec last_io_end;     // end of the last exchange
  uint32_t io_timeout_us;   // least gap before the next exchange
  spnl_hdlc_rx tx_decoder;  // decodes stack frames from the ring into tx_buf
};

extern rcpd_spi_link g_spi;

// Starts the record afresh for a just-opened spidev descriptor.
void spi_ctx_init(int32_t fd);

// One exchange. Returns 0 for a valid reply, -4 for a missing, broken or
// busy reply, or for a request still interrupted after its retries (back
// off), -256 - errno when the spidev exchange failed. from_isr only marks
// the dump lines.
int32_t spi_transaction(bool from_isr);

// The radio asked for service: the next exchange need not keep the gap
// after the last one.
void spi_gap_cancel(void);

// The radio booted: its MAC-split side sleeps until a stack wakes it, so
// exchanges wake it first again.
void spi_radio_booted(void);

// The radio's clock is being changed: exchanges run at the slow clock
// until its next valid reply.
void spi_slow_clock_until_reply(void);

// Write callback of the SPI combined device: decodes one HDLC-lite frame
// from the transmit ring into tx_buf; returns the ring bytes consumed.
int32_t rcpd_spi_write_cb(rcpd_iface *iface, const uint8_t *src, uint16_t len);

// True when no radio payload waits, or when the waiting one's encoding fits
// the free space of rb now.
bool rcpd_spi_rx_payload_fits(const rcpd_rb *rb);

// Encodes the accepted radio payload into the receive ring. Returns 0, or
// -22 when the ring lacks room (the payload is kept). A payload whose
// encoding exceeds a whole ring is dropped with an error trace (0).
int32_t rcpd_spi_read(rcpd_iface *iface);
