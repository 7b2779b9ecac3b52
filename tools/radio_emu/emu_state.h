// Everything one radio emulator process holds.
#pragma once

#include <cstdint>

#include "emu_board.h"
#include "emu_radio.h"
#include "emu_spi.h"
#include "emu_traffic.h"
#include "emu_uart.h"

struct emu_state {
  emu_radio radio;
  emu_spi_slave slave;
  emu_board board;
  emu_uart uart;
  bool use_uart = false;  // the radio sits on the UART: a pseudo-terminal or a TCP port
  emu_traffic traffic;
  bool quit = false;
};
