// The radio's UART: a pseudo-terminal whose slave is linked at the path the
// host opens; the radio speaks HDLC-lite framed Spinel on the master.
//
// The master reports hang-up while nobody holds the slave open (the slave is
// opened and closed once at creation so that this holds from the start).
// While the host is away nothing is written and queued frames wait; bytes
// are written only EMU_UART_SETTLE_NS after the host opened the port, so
// that the flush a host does right after opening does not eat them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "emu_hdlc.h"
#include "emu_radio.h"

inline constexpr uint64_t EMU_UART_SETTLE_NS = 50 * 1000000ull;
inline constexpr uint64_t EMU_UART_PROBE_NS = 10 * 1000000ull;

struct emu_uart {
  int master = -1;             // -1 unless the pseudo-terminal is open
  std::string link_path;       // symbolic link to the slave; removed at close
  bool host_present = false;   // somebody holds the slave open
  bool boot_on_open = false;   // every opening of the port restarts the radio
  uint64_t host_since_ns = 0;  // when host_present was last set
  uint64_t next_probe_ns = 0;  // when to look for the host again while it is away
  emu_hdlc_decoder decoder;
  std::vector<uint8_t> rx_frame;  // last frame the decoder completed
  std::vector<uint8_t> out;       // encoded bytes not yet written; out_done of them are
  size_t out_done = 0;
};

// Creates the pseudo-terminal and links its slave at link_path (whatever was
// there is replaced). Returns 0 or -1 with a message on stderr.
int emu_uart_open(emu_uart &u, const char *link_path);
void emu_uart_close(emu_uart &u);

// Poll events to wait for on the master: 0 while the host is away.
short emu_uart_poll_events(const emu_uart &u, const emu_radio &r, uint64_t now_ns);
// Nanosecond deadline of the next probe or of the end of the settle time, 0 if none.
uint64_t emu_uart_deadline(const emu_uart &u, const emu_radio &r, uint64_t now_ns);
// One step after the wait: follows the host's presence, reads and handles
// frames, writes queued frames. revents are the master's poll results.
void emu_uart_step(emu_uart &u, emu_radio &r, short revents, uint64_t now_ns);
// Queues raw bytes for the wire, exactly as given (for malformed frames),
// behind what is queued already; dropped while the host is away.
void emu_uart_write_raw(emu_uart &u, const std::vector<uint8_t> &bytes);
