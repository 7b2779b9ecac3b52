// The radio side of one main loop iteration: the radio's wait-table entry,
// serving the UART or the SPI interrupt, exchanges with busy back-off, and
// the interface I/O step followed by the demultiplexer.
#include <cstdlib>

#include "app/rcpd_capture.h"
#include "app/rcpd_devices.h"
#include "app/rcpd_events.h"
#include "app/rcpd_iov.h"
#include "app/rcpd_stall.h"
#include "app/rcpd_stats.h"
#include "kiv_trace.h"
#include "link/rcpd_dump.h"
#include "link/rcpd_iface_io.h"
#include "link/rcpd_spi_link.h"
#include "osif/zb_osif_ipc.h"
#include "osif/zb_osif_time.h"
#include "osif/zb_random.h"
#include "trace/zb_trace.h"

static constexpr char HTRACE_MODULE[] = "rcpd_app";

static constexpr uint32_t BUSY_BACKOFF_BASE_US = 1000;
static constexpr uint32_t BUSY_BACKOFF_SPREAD_US = 2000;
static constexpr uint32_t REFUSED_SCALE_LIMIT = 1000;
static constexpr uint32_t REFUSED_SCALE_MAX = 100;

// A radio frame too big for a ring, counted on its NLI when its header was
// seen, else on the radio.
static void radio_frame_dropped(rcpd_iface *, uint8_t why, int32_t nli) {
  if (why != RCPD_FRAME_TOO_BIG) return;
  const bool known = nli >= 0 && nli < int32_t(RCPD_STATS_NLI_SLOTS);
  rcpd_stats_drop(known ? uint8_t(nli) : RCPD_STATS_RADIO, RCPD_DROP_TOO_BIG, 1);
}

static const rcpd_demux_hooks k_demux_hooks = {
    rcpd_hdlc_stream_demux_intercept,
    rcpd_nli_device_get,
    rcpd_stall_demux_hook,
    radio_frame_dropped,
    rcpd_app_nli_write_through,
};

static rcpd_iface *radio_iface(void) {
  return &g_app.radio.iface.io;
}

// No read interest while the receive ring is full: the frames in it wait
// for a stack, and reading could only fail again at once.
static uint32_t uart_actions(void) {
  const rcpd_iface *io = radio_iface();
  uint32_t actions = io->rx_rb->used < RCPD_RB_SIZE ? OSIF_IO_READ : 0;
  if (io->tx_rb->used != 0) actions |= OSIF_IO_WRITE;
  return actions;
}

void rcpd_app_radio_entry(uint32_t n) {
  pollfd *table = g_app.wait_table.data();
  if (g_rcpd_config.is_spi) {
    g_spi.int_wait_idx = n;
    HTRACE_MSG(HTRACE_APP, 4, "Setup for Combined Device SPI: idx: %d, interrupt fd: %d", int(n),
               g_spi.int_gpio.fd);
    osif_io_entry_set(table, int32_t(n), g_spi.int_gpio.fd, OSIF_IO_READ);
    return;
  }
  const uint32_t actions = uart_actions();
  g_app.radio.dev.io_index = int32_t(n);
  HTRACE_MSG(HTRACE_APP, 4, "Setup for Combined Device UART: idx: %d, actions: 0x%x", int(n),
             actions);
  osif_io_entry_set(table, int32_t(n), g_app.radio.dev.fd, actions);
}

uint32_t spi_io_mask(void) {
  uint32_t mask = 0;
  if (g_spi.rx_payload_size != 0 && radio_iface()->rx_rb->used < RCPD_RB_SIZE) {
    mask |= OSIF_IO_READ;
  }
  if (g_spi.tx_payload_size == 0 && radio_iface()->tx_rb->used != 0) mask |= OSIF_IO_WRITE;
  return mask;
}

// The UART callbacks, counting what passes for the radio's statistics.
static int32_t uart_readv_cb(rcpd_iface *iface, const iovec *pieces, int count) {
  const int32_t n = rcpd_ipc_readv_cb(iface, pieces, count);
  if (n > 0) rcpd_stats_hdlc_in_pieces(RCPD_STATS_RADIO, pieces, count, uint32_t(n));
  return n;
}

static int32_t uart_writev_cb(rcpd_iface *iface, const iovec *pieces, int count) {
  const int32_t n = rcpd_ipc_writev_cb(iface, pieces, count);
  if (n > 0) rcpd_stats_hdlc_out_pieces(RCPD_STATS_RADIO, pieces, count, uint32_t(n));
  return n;
}

int32_t rcpd_app_radio_write_through(rcpd_iface *to, const rcpd_rb *src, uint32_t size) {
  if (g_rcpd_config.is_spi) return 0;
  return rcpd_buf_txv_frame(to, src, size, uart_writev_cb) == 1 ? 1 : 0;
}

// Routes every complete frame of the receive ring; a stack without room
// (-22) keeps its frame at the front for a later pass.
static int32_t route_received(void) {
  int32_t r = rcpd_hdlc_stream_demux(radio_iface(), &k_demux_hooks);
  if (r == -22) r = 0;
  rcpd_app_combined_device_after_demux();
  return r;
}

// The radio's I/O, then the routing of what was read; the stacks' writes
// are the caller's.
static int32_t radio_io_and_route(uint32_t mask) {
  int32_t r = g_rcpd_config.is_spi
                  ? rcpd_iface_io(radio_iface(), mask, nullptr, rcpd_spi_write_cb)
                  : rcpd_iface_iov(radio_iface(), mask, uart_readv_cb, uart_writev_cb);
  if (r != 0) {
    // Reported here, where the radio's own I/O failed, whichever step
    // (the radio's, or a stack's frames written at once) met it.
    rcpd_event_radio_lost(g_app.radio.dev.path, r);
  } else if (mask & OSIF_IO_READ) {
    r = route_received();
  }
  return r;
}

int32_t rcpd_app_combined_device_io(uint32_t mask) {
  HTRACE_MSG(HTRACE_APP, 3, ">rcpd_app_combined_device_io");
  int32_t r = radio_io_and_route(mask);
  // Routed frames leave at once instead of after another wait.
  if (r == 0 && (mask & OSIF_IO_READ)) r = rcpd_app_nli_write_queued();
  HTRACE_MSG(HTRACE_APP, 3, "<rcpd_app_combined_device_io %d", r);
  return r;
}

// Frames left in the receive ring by a full stack transmit ring would
// otherwise wait for the radio's next bytes, which may never come.
int32_t rcpd_app_combined_device_route_pending(void) {
  if (!rcpd_radio_link_open() || radio_iface()->rx_rb->used == 0) return 0;
  return route_received();
}

// A read that took all the room it was offered may have left more in the
// UART: it is read at once, without another wait.
static bool uart_read_again(void) {
  return rcpd_radio_link_open() && radio_iface()->rx_filled && (uart_actions() & OSIF_IO_READ) != 0;
}

// While reads fill their room, the frames routed stay in the stacks' rings
// for the next pass: a stack's ring that fills up is written through with
// the frame that found it full, so one write takes two reads' frames. What
// is left leaves once the passes end.
static int32_t uart_step(void) {
  uint32_t actions = 0;
  if (!osif_io_entry_actions(g_app.wait_table.data(), g_app.radio.dev.io_index, &actions)) {
    return 0;
  }
  HTRACE_MSG(HTRACE_APP, 3, "Combined Device IPC is signalled with mask: 0x%x", actions);
  int32_t r = radio_io_and_route(actions);
  const bool reading = (actions & OSIF_IO_READ) != 0;
  for (uint32_t pass = 1; r == 0 && reading && pass < RCPD_IO_PASSES && uart_read_again(); ++pass) {
    r = radio_io_and_route(uart_actions());
  }
  if (r == 0 && reading) r = rcpd_app_nli_write_queued();
  return r;
}

static bool spi_dump_interrupts(void) {
  return kiv_out && dump_spi_flags() + (dump_spinel_flags() & 0x3) != 0;
}

// The first interrupt served on an SPI link makes the radio ready.
static void mark_ready(rcpd_combined_device *radio) {
  if (radio->radio_state != RADIO_SPI_WAIT) return;
  radio->radio_state = RADIO_READY;
  HTRACE_MSG(HTRACE_APP, 1, "radio is ready to communicate");
  rcpd_event_radio_ready(radio->dev.path);
}

// Decides whether this interrupt is served; updates the radio state.
static bool take_interrupt(int32_t level2) {
  rcpd_combined_device *radio = &g_app.radio;
  if (g_spi.rx_payload_size != 0) {
    HTRACE_MSG(HTRACE_APP, 3, "SPI INT is signalled but g_spi.rx_payload_size is not empty: %d",
               g_spi.rx_payload_size);
    if (level2 != 0) return false;
    // No exchange while the payload waits: a radio that keeps the line
    // asserted sends no new edge, so the request is served once the
    // payload is delivered.
    g_app.int_pending = 1;
    mark_ready(radio);
    return true;
  }
  if (level2 != 0) {
    HTRACE_MSG(HTRACE_ALL, 2, "false-positive INT line falling indication");
    return false;
  }
  HTRACE_MSG(HTRACE_APP, 3, "SPI INT is signalled. Do SPI Push/Pull");
  g_app.int_pending = 0;
  mark_ready(radio);
  return true;
}

// Returns true when a running back-off forbids an exchange now.
static bool backoff_holds(bool radio_asked) {
  if (g_spi.busy_timeout_us == 0) return false;
  timespec now;
  osif_now(&now);
  const bool unset = osif_time_is_unset(&g_spi.busy_start);
  const uint64_t elapsed = unset ? 0 : osif_elapsed_us(&g_spi.busy_start, &now);
  if (unset || elapsed >= g_spi.busy_timeout_us) {
    HTRACE_MSG(HTRACE_ALL, 2, "SPI IO BUSY timeout: %u(us) is expired", g_spi.busy_timeout_us);
    g_spi.busy_timeout_us = 0;
    return false;
  }
  HTRACE_MSG(HTRACE_APP, 3, "SPI IO BUSY timeout: %u(us), rest: %lld(us)", g_spi.busy_timeout_us,
             static_cast<long long>(g_spi.busy_timeout_us) - static_cast<long long>(elapsed));
  return !radio_asked;
}

static void start_backoff(void) {
  osif_now(&g_spi.busy_start);
  uint32_t t = prng_next(BUSY_BACKOFF_SPREAD_US) + BUSY_BACKOFF_BASE_US;
  const uint32_t refused = g_spi.tx_refused_count;
  if (refused != 0) t *= refused < REFUSED_SCALE_LIMIT ? refused / 10 + 1 : REFUSED_SCALE_MAX;
  g_spi.busy_timeout_us = t;
  HTRACE_MSG(HTRACE_ALL, 2, "SPI IO BUSY timeout: %d(us) is set", int(t));
}

// Whether the exchanges moved a frame either way.
static bool frame_moved(bool was_pending) {
  return g_spi.rx_payload_size != 0 || (was_pending && !g_spi.tx_pending);
}

// The exchange failed at the spidev device: the run ends with it.
static int32_t spi_failed(int32_t r) {
  rcpd_event_radio_lost(g_app.radio.dev.path, r);
  return r;
}

// Runs the exchanges that are due. Returns 0, or a spidev failure. A radio
// that keeps asking while nothing moves (a reply too late to be found, say)
// is served no faster than the back-off: its requests cut a back-off short
// only after an exchange that moved a frame.
static int32_t spi_exchange(bool radio_asked, bool from_isr) {
  if (g_spi.rx_payload_size != 0 || (!radio_asked && !g_spi.tx_pending)) return 0;
  const bool cancels = radio_asked && g_spi.vain_asks == 0;
  if (backoff_holds(cancels)) return 0;
  if (cancels) {
    g_spi.io_timeout_us = 0;
    g_spi.busy_timeout_us = 0;
  }
  const bool was_pending = g_spi.tx_pending != 0;
  int32_t r = spi_transaction(from_isr);
  if (g_spi.rx_payload_size == 0 && g_spi.slave_data_size != 0) r = spi_transaction(from_isr);
  if (r <= -256 && r >= -511) return spi_failed(r);
  const bool moved = frame_moved(was_pending);
  if (moved) {
    g_spi.vain_asks = 0;
  } else if (radio_asked) {
    g_spi.vain_asks++;
  }
  if (r == -4 || (radio_asked && !moved)) start_backoff();
  return 0;
}

static int32_t spi_step(void) {
  uint32_t actions = 0;
  osif_io_entry_actions(g_app.wait_table.data(), int32_t(g_spi.int_wait_idx), &actions);
  const bool event = (actions & OSIF_IO_READ) != 0;
  if (event) zb_gpio_read_event(&g_spi.int_gpio);
  bool from_isr = false;
  if (zb_gpio_get_value(&g_spi.int_gpio) != 0) {
    actions = 0;
    g_app.int_pending = 0;
  } else {
    if (spi_dump_interrupts())
      kiv_printf(4, "ipc_signaled()): Interrupt %s.", event ? "event" : "level");
    actions |= OSIF_IO_READ;
    HTRACE_MSG(HTRACE_APP, 3, "Combined Device IPC is signalled with mask: 0x%x", actions);
    from_isr = take_interrupt(zb_gpio_get_value(&g_spi.int_gpio));
  }
  const int32_t r = spi_exchange((actions & OSIF_IO_READ) != 0, from_isr);
  if (r != 0) return r;
  const uint32_t mask = spi_io_mask();
  HTRACE_MSG(HTRACE_APP, 3, "Updated SPI io_mask: 0x%x", mask);
  return mask != 0 ? rcpd_app_combined_device_io(mask) : 0;
}

int32_t rcpd_app_radio_step(void) {
  return g_rcpd_config.is_spi ? spi_step() : uart_step();
}
