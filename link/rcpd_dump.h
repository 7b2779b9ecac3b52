// Frame dumps for bring-up: SPI blocks, Spinel frames and a per-NLI history,
// chosen by DUMP_SPI and DUMP_SPINEL (read afresh on every use). Everything
// goes to the console log.
#pragma once

#include <cstddef>
#include <cstdint>

inline constexpr uint32_t DUMP_SPINEL_HEX = 0x1;
inline constexpr uint32_t DUMP_SPINEL_DECODED = 0x2;
inline constexpr uint32_t DUMP_SPINEL_STORE = 0x4;
inline constexpr uint32_t DUMP_SPI_SUMMARY = 0x1;
inline constexpr uint32_t DUMP_SPI_BLOCKS = 0x2;
inline constexpr size_t SPINEL_STR_SIZE = 1024;

// DUMP_SPI / DUMP_SPINEL as decimal numbers; 0 when unset.
int32_t dump_spi_flags(void);
int32_t dump_spinel_flags(void);

// Hex dump of one SPI block; direction 1 transmit, 0 receive; len >= 1.
void dump_spi_frame(uint8_t direction, const uint8_t *buf, uint32_t len);
// One Spinel frame entering (1) or leaving (0) the SPI link.
void dump_spinel_frame(uint8_t direction, const uint8_t *frame, uint32_t len);
// Decoded line, at most 1023 characters, into a SPINEL_STR_SIZE buffer.
void spinel_frame_to_str(char *str, uint8_t direction, const uint8_t *frame, uint32_t len);
// Prints the history of all NLIs merged by time, and empties it.
void dump_stored_frames(void);

// One-line summaries of an exchange (DUMP_SPI bit 0x1): the host frame
// before it; after it the reply read at offset 16 of the receive block, and
// the empty-exchange warning.
void dump_spi_tx_summary(const uint8_t *tx_frame);
void dump_spi_rx_summary(const uint8_t *tx_frame, const uint8_t *rx_block, bool from_isr);
