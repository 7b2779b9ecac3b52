// The radio's SPI bus through the Linux spidev interface. The host is bus
// master; the descriptor belongs to the SPI link record.
//
// One exchange is one spidev message: the data transfer alone, or, with a
// chip-select delay, a zero-length transfer carrying the delay ahead of it,
// so that the controller asserts chip select, waits, then clocks the data.
#pragma once

#include <cerrno>
#include <cstdint>

// Mode bit that holds MOSI low between words (newer kernels' spi.h).
inline constexpr uint32_t ZB_SPI_MOSI_IDLE_LOW = 0x20000;
inline constexpr uint8_t ZB_SPI_NO_CS = 0x40;
inline constexpr uint8_t ZB_SPI_BITS_PER_WORD = 8;

// Open and configure a spidev node: mode (clock bits; SPI_NO_CS is added
// when cs_on_gpio), 8 bits per word, speed. Returns the descriptor (opened
// close-on-exec), or -256 - errno with nothing left open.
int32_t spi_open_device(const char *path, uint8_t mode, uint32_t speed_hz, bool cs_on_gpio);

// A message request that failed with err clocked nothing and may well
// succeed when sent again: interrupted (EINTR), to be repeated (EAGAIN),
// a controller that timed out or was busy, memory short for the moment.
inline bool spi_error_is_transient(int err) {
  return err == EINTR || err == EAGAIN || err == ETIMEDOUT || err == EBUSY || err == ENOMEM;
}

// A message request that failed with err found no device behind the
// descriptor: the radio, its bus or its controller has gone (EIO as a lost
// UART reads, ESHUTDOWN from spidev once its device was unbound, ENODEV or
// ENXIO from a bridge that was removed).
inline bool spi_error_is_gone(int err) {
  return err == EIO || err == ENODEV || err == ENXIO || err == ESHUTDOWN;
}

// One full-duplex exchange of tx_len bytes (rx_len when tx_len is 0). Both
// buffers must hold that many bytes and rx_len must cover it. The last
// transmit byte is clocked out as 0x00 and is 0xFF again on return, failed
// or not. A request that fails with a transient error is sent again at
// once, up to 8 times. Returns 0, -256 - errno, or -23 for an empty
// exchange, a null buffer or a receive buffer shorter than the exchange.
int32_t spi_transfer(int32_t fd, uint8_t *tx, uint32_t tx_len, uint8_t *rx, uint32_t rx_len,
                     uint32_t speed_hz, uint16_t cs_delay_us);

// MOSI idle level: normal clears SPI_MOSI_IDLE_LOW, waking (normal false)
// sets it, on top of the mode of the last opening. Returns 0 or -256 - errno.
int32_t spi_wakeup_frame(int32_t fd, bool normal);
