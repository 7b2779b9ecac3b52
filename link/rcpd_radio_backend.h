// What a backend of the radio link provides (link/rcpd_radio.h), and the
// shared state and steps it may use. Included by the backends only.
#pragma once

#include <poll.h>

#include <cstdint>

#include "link/rcpd_radio.h"

// One backend. A null member means there is nothing to do for it.
struct rcpd_radio_ops {
  const char *name;
  uint8_t capture_iface;  // RCPD_PCAP_IFACE_*
  bool ready_at_open;     // once its opening is complete
  bool streams;           // see rcpd_radio_streams
  bool counts_exchanges;  // see rcpd_radio_counts_exchanges
  // Sets the backend's own state afresh (rcpd_radio_setup).
  void (*reset)(void);
  // Opens and configures the device; its descriptor, or negative.
  int32_t (*open)(const char *path, rcpd_radio_opening how);
  // See rcpd_radio_open_pending; null: an opening completes in open.
  bool (*open_pending)(void);
  // The descriptor was closed.
  void (*closed)(void);
  void (*wait_entry)(pollfd *table, uint32_t n);
  rcpd_radio_wait (*due)(uint32_t *us);
  bool (*timed_work)(void);
  int32_t (*step)(const pollfd *table);
  // The interface I/O step between the device and the radio's rings.
  int32_t (*transfer)(uint32_t mask);
  // A frame taken from the transmit ring still waits for the radio.
  bool (*frame_pending)(void);
  int32_t (*write_through)(rcpd_iface *to, const rcpd_rb *src, uint32_t size);
  void (*stack_connected)(void);
  void (*booted)(void);
  void (*clock_change_queued)(void);
  // The failure given to the lost hook means the radio went away
  // (rcpd_radio_failure_is_loss); null: every failure of the link does.
  bool (*gone)(int32_t code);
  // After a failed open: the errno that shows the radio gone (see
  // rcpd_radio_open_gone_errno); null: its device node is looked up.
  int (*open_gone_errno)(void);
  // The code the lost hook is told for a failed transfer's code, when the
  // backend knows the reason better than the ring layer's -5; null: code.
  int32_t (*lost_code)(int32_t code);
};

extern const rcpd_radio_ops rcpd_radio_uart_ops;
extern const rcpd_radio_ops rcpd_radio_spi_ops;
extern const rcpd_radio_ops rcpd_radio_net_ops;

// The link's record, written by rcpd_radio.cpp only: the radio's device
// record and hooks from rcpd_radio_setup, the backend from
// rcpd_radio_select.
struct rcpd_radio_link {
  rcpd_combined_device *radio;
  const rcpd_radio_hooks *hooks;
  const rcpd_radio_ops *ops;
};

extern rcpd_radio_link g_radio;

inline rcpd_iface *rcpd_radio_iface(void) {
  return &g_radio.radio->iface.io;
}

// The backend's transfer, then the routing of what it read; the stacks'
// writes are the caller's. A failed transfer is reported to the lost hook.
int32_t rcpd_radio_transfer_and_route(uint32_t mask);
