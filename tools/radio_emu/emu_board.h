// The radio's pins as the device emulation layer shows them to the host:
// the SPI bus (the radio is the slave), the interrupt line it drives, and
// the chip-select and reset lines it watches.
//
// Interrupt: low while the radio wants an exchange (a frame queued, or a
// boot not yet reported by the reset bit); raised for every exchange and
// pulled low again after it when there is more, so each request is a new
// falling edge. Reset: while the host holds the line low the radio is dead
// (no answer on the bus, interrupt high); when the line goes high again it
// boots. Chip select: when a line is named, the radio answers only while
// the host holds it low.
#pragma once

#include <cstdint>
#include <string>

#include "emu_radio.h"
#include "emu_spi.h"

struct devemu_peer;

// A GPIO line by chip name (a path, or a last path component such as
// "gpiochip0") and offset.
struct emu_line_name {
  std::string chip;  // empty: no such line
  uint32_t offset = 0;
};

struct emu_board {
  devemu_peer *peer = nullptr;  // null unless the emulation socket is open
  bool spi = false;             // the radio sits on the SPI bus
  emu_line_name int_line;
  emu_line_name reset_line;
  emu_line_name cs_line;
  bool in_reset = false;       // the host holds the reset line low
  bool selected = false;       // the host holds chip select low
  int int_level = 1;           // level the radio drives on the interrupt line
  uint64_t reset_pulses = 0;   // reset line releases seen
  emu_radio *radio = nullptr;  // the radio and its SPI side, set before opening
  emu_spi_slave *slave = nullptr;
};

// Parses "CHIP:OFFSET" (as in gpiochip0:25). Returns false on bad text.
bool emu_line_parse(const char *text, emu_line_name &line);
// Listens for the emulation layer at sock_path. Returns 0 or -1 with a message.
int emu_board_open(emu_board &b, const char *sock_path);
void emu_board_close(emu_board &b);
// Serves the layer's calls that arrive within timeout_ms.
void emu_board_serve(emu_board &b, int timeout_ms);
// Drives the interrupt line from the radio's present wish.
void emu_board_update_int(emu_board &b);
// Restarts the radio as after a reset pulse.
void emu_board_reboot(emu_board &b);
