// The radio's UART: a pseudo-terminal whose slave is linked at the path the
// host opens, or a TCP port the host connects to (a UART bridged to TCP,
// as ser2net offers); the radio speaks HDLC-lite framed Spinel on the
// master or on the connection.
//
// Pseudo-terminal: the master reports hang-up while nobody holds the slave
// open (the slave is opened and closed once at creation so that this holds
// from the start). TCP: one host at a time; a second connection while one
// is served is closed at once, and the host has gone when its connection
// ends. While the host is away nothing is written and queued frames wait;
// bytes are written only EMU_UART_SETTLE_NS after the host opened the
// port, so that the flush a host does right after opening does not eat
// them.
#pragma once

#include <poll.h>
#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "emu_hdlc.h"
#include "emu_radio.h"

inline constexpr uint64_t EMU_UART_SETTLE_NS = 50 * 1000000ull;
inline constexpr uint64_t EMU_UART_PROBE_NS = 10 * 1000000ull;

struct emu_uart {
  int master = -1;     // pseudo-terminal master; TCP: the host's connection, -1 if none
  int listen_fd = -1;  // TCP: the listening socket, -1 while not listening
  bool tcp = false;    // the port is a TCP server, not a pseudo-terminal
  sockaddr_storage listen_addr = {};  // TCP: where it listens, the port the kernel chose
  socklen_t listen_len = 0;
  std::string link_path;       // symbolic link to the slave; removed at close
  bool host_present = false;   // somebody holds the slave open
  bool boot_on_open = false;   // every opening of the port restarts the radio
  uint64_t host_since_ns = 0;  // when host_present was last set
  uint64_t next_probe_ns = 0;  // when to look for the host again while it is away
  uint64_t opens = 0;          // times a host opened the port (connected)
  emu_hdlc_decoder decoder;
  std::vector<uint8_t> rx_frame;  // last frame the decoder completed
  std::vector<uint8_t> out;       // encoded bytes not yet written; out_done of them are
  size_t out_done = 0;
};

// Creates the pseudo-terminal and links its slave at link_path (whatever was
// there is replaced). Returns 0 or -1 with a message on stderr.
int emu_uart_open(emu_uart &u, const char *link_path);
// Listens for the host on TCP at address, "[ADDR:]PORT": ADDR an IPv4 address
// or an IPv6 address in brackets, 127.0.0.1 when left out; PORT 0 lets the
// kernel choose. Returns 0 or -1 with a message on stderr.
int emu_uart_listen(emu_uart &u, const char *address);
// "ADDR:PORT" ("127.0.0.1:40123", "[::1]:40123") where it listens, as a
// network radio's URL names it.
std::string emu_uart_listen_name(const emu_uart &u);
// TCP: on false stops listening, so that connections are refused, and
// closes the host's connection; on true listens again at the same address
// and port. False when the port cannot be had again.
bool emu_uart_set_listening(emu_uart &u, bool on, uint64_t now_ns);
// TCP: closes the host's connection, as a bridge that drops it, or with
// reset aborts it (the host reads ECONNRESET); false when no host is
// connected.
bool emu_uart_disconnect(emu_uart &u, bool reset, uint64_t now_ns);
void emu_uart_close(emu_uart &u);

// Poll events to wait for on the master or connection: 0 while the host
// is away.
short emu_uart_poll_events(const emu_uart &u, const emu_radio &r, uint64_t now_ns);
// Appends the two poll entries of the port: the master or connection
// (emu_uart_poll_events), then the listening socket (fd -1 on a
// pseudo-terminal).
void emu_uart_poll_fds(const emu_uart &u, const emu_radio &r, uint64_t now_ns,
                       std::vector<pollfd> &fds);
// Nanosecond deadline of the next probe or of the end of the settle time, 0 if none.
uint64_t emu_uart_deadline(const emu_uart &u, const emu_radio &r, uint64_t now_ns);
// One step after the wait: follows the host's presence, reads and handles
// frames, writes queued frames. fds are the two entries of
// emu_uart_poll_fds, with their poll results.
void emu_uart_step(emu_uart &u, emu_radio &r, const pollfd *fds, uint64_t now_ns);
// Queues raw bytes for the wire, exactly as given (for malformed frames),
// behind what is queued already; dropped while the host is away.
void emu_uart_write_raw(emu_uart &u, const std::vector<uint8_t> &bytes);
