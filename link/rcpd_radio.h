// The radio link: the one interface through which the daemon reaches the
// radio, whatever carries it. One backend per kind of link serves it:
//
//   rcpd_radio.h / rcpd_radio.cpp    this interface, the shared open, close
//      |                             and ring step, the dispatch table
//      +-- rcpd_radio_uart.cpp       a byte stream on a serial port
//      +-- rcpd_radio_net.cpp        a byte stream on a TCP connection
//      |                             (both: rcpd_radio_stream.cpp)
//      +-- rcpd_radio_spi.cpp        SPI exchanges on the radio's interrupt
//                                    (rcpd_spi_link.cpp: frame and exchange)
//
// The application hands over the radio's record and its hooks once
// (rcpd_radio_setup), chooses the kind once at start (rcpd_radio_select),
// and from then on asks the interface, never the kind. Each iteration it
// adds the link's descriptor to the wait table, asks when the link's own
// work is due, and runs one step after the wait.
#pragma once

#include <poll.h>

#include <cerrno>
#include <cstdint>

#include "app/rcpd_app.h"
#include "app/rcpd_dev.h"
#include "framing/rcpd.h"

enum class rcpd_radio_kind : uint8_t { uart, spi, net };

// The code of a radio that has gone, on every link: that of a UART that
// reads end of file; the run ends with its low 8 bits (251).
inline constexpr int32_t RCPD_RADIO_GONE = -(256 + EIO);

// What the link calls back in its owner. Every member is set.
struct rcpd_radio_hooks {
  // Routes the complete frames read from the radio.
  const rcpd_demux_hooks *demux;
  // After each routing pass: acts on what the intercept saw (a power-down
  // report), once the demultiplexer no longer holds the ring.
  void (*routed)(void);
  // Writes what the routing queued in the stacks' transmit rings. 0, or
  // the code that ends the main loop.
  int32_t (*stacks_write)(void);
  // A link that was not ready at its opening (SPI) can take frames now.
  void (*ready)(void);
  // A link whose opening went on in the background (rcpd_radio_open_pending)
  // has ended it: opened, and ready, or not opened after all (no address
  // of a network radio took the connect in its bounds: its reason is noted
  // for the failure line, and rcpd_radio_open_gone_errno tells it as after
  // a failed rcpd_radio_open). The step's last act: the owner may close
  // the link in it. Returns what the step returns: 0, or the code that
  // ends the main loop.
  int32_t (*opening_ended)(bool opened);
  // The radio's own I/O failed with code (-5, or -(256 + errno)); the
  // step returns a code that ends the main loop, unless the application
  // takes the link as lost (rcpd_radio_failure_is_loss) and opens it again.
  // Called where the failure is met: the link may still be in use by the
  // step, so the owner acts on it once the step has returned.
  void (*lost)(int32_t code);
};

// What the link's own work means for the wait, in the order the wait
// computation asks: nothing (the later rules decide), due now, or due in
// *us microseconds; both of the latter end the computation. due_by: a
// deadline of the link's in *us microseconds (a connect's bound), which
// the wait does not pass, while the later rules go on.
enum class rcpd_radio_wait : uint8_t { go_on, due_now, due_in, due_by };

// How rcpd_radio_open takes a link whose opening completes later (a
// network radio's connect).
enum class rcpd_radio_opening : uint8_t {
  wait,        // waits for it within its bounds (the start's probe)
  background,  // returns at once; the link's steps complete it
};

// The kind the configuration asks for.
rcpd_radio_kind rcpd_radio_kind_of(const rcpd_config *cfg);

// Takes the radio's record and the hooks, which must outlive the run, and
// sets the link's state afresh (kind UART until rcpd_radio_select).
void rcpd_radio_setup(rcpd_combined_device *radio, const rcpd_radio_hooks *hooks);
void rcpd_radio_select(rcpd_radio_kind kind);

// The kind's name in console lines ("UART", "SPI", "TCP") and its interface code
// in capture records.
const char *rcpd_radio_name(void);
uint8_t rcpd_radio_capture_iface(void);
// The link counts SPI exchanges in the statistics.
bool rcpd_radio_counts_exchanges(void);

// Opens the link at path (a device node, or a network radio's URL) with the
// configured settings and its GPIO lines, the way how says.
// 0; -1 when the device did not open (the record's fd stays -1); a GPIO
// line's code when a line did not.
int32_t rcpd_radio_open(const char *path, rcpd_radio_opening how);
// The opening goes on after rcpd_radio_open returned (a network radio's
// connect, in the background): the link has its descriptor, takes no
// bytes yet (what is queued for it waits), and its step completes the
// opening with the ready or the not_opened hook.
bool rcpd_radio_open_pending(void);
// After a failed rcpd_radio_open of path: the errno that shows the radio
// gone rather than refusing (its device node or link removed; a network
// radio's bridge that refused the connection or could not be reached),
// or 0.
int rcpd_radio_open_gone_errno(const char *path);
// The link opened last is ready at once (UART; TCP once connected), or
// once the radio first asks (SPI) or its opening completes
// (rcpd_radio_open_pending).
bool rcpd_radio_ready_at_open(void);
// Empties the rings, closes the descriptor and the lines; nothing when
// closed already.
void rcpd_radio_close(void);
// Whether the failure that the lost hook was given means that the radio
// went away (its device, node or connection is gone), so that an opening
// of the same path may find it back; not a fault of the link's settings.
bool rcpd_radio_failure_is_loss(int32_t code);

// Adds the link's entry at index n of the wait table.
void rcpd_radio_wait_entry(pollfd *table, uint32_t n);
// The link's own work, see rcpd_radio_wait; *us is set unless go_on.
rcpd_radio_wait rcpd_radio_due(uint32_t *us);
// The link has work that a wait which timed out must not skip (a back-off
// that may have ended, a request of the radio not yet served).
bool rcpd_radio_timed_work(void);
// Serves the link after the wait: its I/O, the routing of what it read
// and the stacks' writes. 0, or the code that ends the main loop.
int32_t rcpd_radio_step(const pollfd *table);

// One I/O step of the link by mask (OSIF_IO_WRITE, OSIF_IO_READ), the
// routing of what it read and then the stacks' writes.
int32_t rcpd_radio_io(uint32_t mask);
// Routes again the frames that found no room in their stack's ring.
int32_t rcpd_radio_route_pending(void);

// A byte stream: queued bytes are written at once, and a full transmit
// ring goes out together with the frame that found it full. Otherwise
// (SPI) frames leave one at a time, in exchanges.
bool rcpd_radio_streams(void);
// Bytes for the radio wait in its ring or in the link.
bool rcpd_radio_queued(void);
// A frame taken from the transmit ring waits in the link for the radio.
bool rcpd_radio_frame_pending(void);
// Write-through hook of the multiplexer: writes the transmit ring and the
// stack frame that found it full in one call. 1 when the frame went with
// it, else 0 (always 0 on a link that does not stream).
int32_t rcpd_radio_write_through(rcpd_iface *to, const rcpd_rb *src, uint32_t size);
// Writes the transmit ring of a streaming link now. 0, or the failure.
int32_t rcpd_radio_write_queued(void);

// A stack connected: a radio that holds its interrupt line asserted sends
// no new edge, so its request is noted now.
void rcpd_radio_stack_connected(void);
// The radio booted (its boot indication passed): it sleeps again until a
// stack wakes it.
void rcpd_radio_booted(void);
// A frame that changes the radio's SPI clock was queued: exchanges run at
// the slow clock until the radio's next valid reply.
void rcpd_radio_clock_change_queued(void);
