// The radio link on SPI: the radio asks for service on its interrupt line,
// the host runs the exchanges (rcpd_spi_link.cpp) when it asks or a frame
// is pending, backs off while the radio is busy, and then moves the
// payloads between the link record and the radio's rings.
#include <cerrno>

#include "app/rcpd_capture.h"
#include "app/rcpd_stats.h"
#include "kiv_trace.h"
#include "link/rcpd_dump.h"
#include "link/rcpd_iface_io.h"
#include "link/rcpd_radio_backend.h"
#include "link/rcpd_spi_link.h"
#include "osif/zb_osif_fail.h"
#include "osif/zb_osif_ipc.h"
#include "osif/zb_osif_spi.h"
#include "osif/zb_osif_time.h"
#include "osif/zb_random.h"
#include "trace/zb_trace.h"

static constexpr char HTRACE_MODULE[] = "rcpd_app";

static constexpr uint32_t BUSY_BACKOFF_BASE_US = 1000;
static constexpr uint32_t BUSY_BACKOFF_SPREAD_US = 2000;
static constexpr uint32_t REFUSED_SCALE_LIMIT = 1000;
static constexpr uint32_t REFUSED_SCALE_MAX = 100;

// The interrupt's service and the back-off, all written in this file.
// Invariant: busy_start is set while busy_timeout_us is not 0.
struct rcpd_spi_service {
  uint32_t int_wait_idx;     // the interrupt line's wait-table entry
  uint8_t int_pending;       // the line was seen low and its request not yet served
  timespec busy_start;       // start of the busy back-off
  uint32_t busy_timeout_us;  // length of the back-off, 0 when none
  uint32_t vain_asks;        // radio requests in a row that moved no frame
};

static rcpd_spi_service s_svc;

static int32_t spi_open(const char *path, rcpd_radio_opening) {
  const rcpd_config &cfg = g_rcpd_config;
  const int32_t fd = spi_open_device(path, cfg.spi_mode, cfg.spi_speed_hz, cfg.cs_gpio != nullptr);
  if (fd >= 0) {
    // Once it opened: a lost link's openings that find no device say nothing.
    if (kiv_out) kiv_printf(3, "configure spi speed %u", cfg.spi_speed_hz);
    HTRACE_MSG(HTRACE_APP, 1, ">spi_ctx_init");
    spi_ctx_init(fd);
    // A request seen before stays noted across a reopening.
    s_svc.busy_start = timespec{};
    s_svc.busy_timeout_us = 0;
    s_svc.vain_asks = 0;
    HTRACE_MSG(HTRACE_APP, 1, "<spi_ctx_init");
  }
  return fd;
}

static void spi_reset(void) {
  s_svc = rcpd_spi_service{};
}

static void spi_closed(void) {
  g_spi.fd = -1;
}

static void spi_wait_entry(pollfd *table, uint32_t n) {
  s_svc.int_wait_idx = n;
  HTRACE_MSG(HTRACE_APP, 4, "Setup for Combined Device SPI: idx: %d, interrupt fd: %d", int(n),
             g_spi.int_gpio.fd);
  osif_io_entry_set(table, int32_t(n), g_spi.int_gpio.fd, OSIF_IO_READ);
}

static uint32_t cap32(int64_t v) {
  return v > int64_t(0xFFFFFFFF) ? 0xFFFFFFFFu : uint32_t(v);
}

// SPI work that no descriptor announces: a back-off under way, a request
// of the radio, a frame to send or a payload to place.
static rcpd_radio_wait spi_due(uint32_t *us) {
  const rcpd_iface *io = rcpd_radio_iface();
  if (s_svc.busy_timeout_us != 0 && !osif_time_is_unset(&s_svc.busy_start)) {
    const int64_t rest =
        int64_t(s_svc.busy_timeout_us) - int64_t(osif_elapsed_since_us(&s_svc.busy_start));
    if (rest > 0) {
      *us = cap32(rest);
      HTRACE_MSG(HTRACE_APP, 3, "SPI IS BUSY, IO timeout: %u(us)", *us);
      return rcpd_radio_wait::due_in;
    }
  }
  const char *reason = nullptr;
  if (s_svc.int_pending && g_spi.rx_payload_size == 0) {
    reason = "SPI INT IS PENDING, IO timeout: %u(us)";
  } else if (g_spi.tx_pending) {
    reason = "SPI TX IS READY, IO timeout: %u(us)";
  } else if (g_spi.rx_payload_size != 0 && io->rx_rb->used < RCPD_RB_SIZE &&
             rcpd_spi_rx_payload_fits(io->rx_rb)) {
    reason = "DATA IN SPI RX, IO timeout: %u(us)";
  } else if (io->tx_rb->used != 0) {
    reason = "DATA IN TX RB, IO timeout: %u(us)";
  }
  if (reason == nullptr) return rcpd_radio_wait::go_on;
  *us = 0;
  HTRACE_MSG(HTRACE_APP, 3, reason, 0u);
  return rcpd_radio_wait::due_now;
}

static bool spi_timed_work(void) {
  return s_svc.busy_timeout_us != 0 || s_svc.int_pending;
}

static uint32_t spi_io_mask(void) {
  const rcpd_iface *io = rcpd_radio_iface();
  uint32_t mask = 0;
  if (g_spi.rx_payload_size != 0 && io->rx_rb->used < RCPD_RB_SIZE) mask |= OSIF_IO_READ;
  if (g_spi.tx_payload_size == 0 && io->tx_rb->used != 0) mask |= OSIF_IO_WRITE;
  return mask;
}

static int32_t spi_transfer(uint32_t mask) {
  return rcpd_iface_io_ring(rcpd_radio_iface(), mask, rcpd_spi_read, rcpd_spi_write_cb);
}

static bool spi_dump_interrupts(void) {
  return kiv_out && dump_spi_flags() + (dump_spinel_flags() & 0x3) != 0;
}

// Decides whether this interrupt is served; the first one served makes
// the radio ready.
static bool take_interrupt(int32_t level2) {
  if (g_spi.rx_payload_size != 0) {
    HTRACE_MSG(HTRACE_APP, 3, "SPI INT is signalled but g_spi.rx_payload_size is not empty: %d",
               g_spi.rx_payload_size);
    if (level2 != 0) return false;
    // No exchange while the payload waits: a radio that keeps the line
    // asserted sends no new edge, so the request is served once the
    // payload is delivered.
    s_svc.int_pending = 1;
    g_radio.hooks->ready();
    return true;
  }
  if (level2 != 0) {
    HTRACE_MSG(HTRACE_ALL, 2, "false-positive INT line falling indication");
    return false;
  }
  HTRACE_MSG(HTRACE_APP, 3, "SPI INT is signalled. Do SPI Push/Pull");
  s_svc.int_pending = 0;
  g_radio.hooks->ready();
  return true;
}

// Returns true when a running back-off forbids an exchange now.
static bool backoff_holds(bool radio_asked) {
  if (s_svc.busy_timeout_us == 0) return false;
  timespec now;
  osif_now(&now);
  const bool unset = osif_time_is_unset(&s_svc.busy_start);
  const uint64_t elapsed = unset ? 0 : osif_elapsed_us(&s_svc.busy_start, &now);
  if (unset || elapsed >= s_svc.busy_timeout_us) {
    HTRACE_MSG(HTRACE_ALL, 2, "SPI IO BUSY timeout: %u(us) is expired", s_svc.busy_timeout_us);
    s_svc.busy_timeout_us = 0;
    return false;
  }
  HTRACE_MSG(HTRACE_APP, 3, "SPI IO BUSY timeout: %u(us), rest: %lld(us)", s_svc.busy_timeout_us,
             static_cast<long long>(s_svc.busy_timeout_us) - static_cast<long long>(elapsed));
  return !radio_asked;
}

static void start_backoff(void) {
  osif_now(&s_svc.busy_start);
  uint32_t t = prng_next(BUSY_BACKOFF_SPREAD_US) + BUSY_BACKOFF_BASE_US;
  const uint32_t refused = g_spi.tx_refused_count;
  if (refused != 0) t *= refused < REFUSED_SCALE_LIMIT ? refused / 10 + 1 : REFUSED_SCALE_MAX;
  s_svc.busy_timeout_us = t;
  HTRACE_MSG(HTRACE_ALL, 2, "SPI IO BUSY timeout: %d(us) is set", int(t));
}

// Whether the exchanges moved a frame either way.
static bool frame_moved(bool was_pending) {
  return g_spi.rx_payload_size != 0 || (was_pending && !g_spi.tx_pending);
}

// The spidev device is gone (unbound, its bus removed), not refusing the
// link's settings.
static bool spi_gone(int32_t code) {
  return spi_error_is_gone(osif_fail_errno(code));
}

// The exchange failed at the spidev device: the run ends with it, with the
// code of a lost UART when the device has gone.
static int32_t spi_failed(int32_t r) {
  g_radio.hooks->lost(r);
  return spi_gone(r) ? RCPD_RADIO_GONE : r;
}

// Runs the exchanges that are due. Returns 0, or a spidev failure. A radio
// that keeps asking while nothing moves (a reply too late to be found, say)
// is served no faster than the back-off: its requests cut a back-off short
// only after an exchange that moved a frame.
static int32_t spi_exchange(bool radio_asked, bool from_isr) {
  if (g_spi.rx_payload_size != 0 || (!radio_asked && !g_spi.tx_pending)) return 0;
  const bool cancels = radio_asked && s_svc.vain_asks == 0;
  if (backoff_holds(cancels)) return 0;
  if (cancels) {
    spi_gap_cancel();
    s_svc.busy_timeout_us = 0;
  }
  const bool was_pending = g_spi.tx_pending != 0;
  int32_t r = spi_transaction(from_isr);
  if (g_spi.rx_payload_size == 0 && g_spi.slave_data_size != 0) r = spi_transaction(from_isr);
  if (r <= -256 && r >= -511) return spi_failed(r);
  const bool moved = frame_moved(was_pending);
  if (moved) {
    s_svc.vain_asks = 0;
  } else if (radio_asked) {
    s_svc.vain_asks++;
  }
  if (r == -4 || (radio_asked && !moved)) start_backoff();
  return 0;
}

// The interrupt line reported an event that cannot be read: its GPIO
// device went (with a radio on a hot-plugged bridge, say), and the line
// would report the same at every wait. The run ends with it as with a
// failed exchange; the end of its events (-5) is a device gone.
static int32_t interrupt_failed(int32_t r) {
  HTRACE_ERR("interrupt line failed %d", r);
  return spi_failed(r == -5 ? RCPD_RADIO_GONE : r);
}

static bool interrupt_read_failed(int32_t r) {
  const int err = osif_fail_errno(r);
  return r != 0 && err != EINTR && err != EAGAIN;
}

static int32_t spi_step(const pollfd *table) {
  uint32_t actions = 0;
  osif_io_entry_actions(table, int32_t(s_svc.int_wait_idx), &actions);
  const bool event = (actions & OSIF_IO_READ) != 0;
  if (event) {
    const int32_t e = zb_gpio_read_event(&g_spi.int_gpio);
    if (interrupt_read_failed(e)) return interrupt_failed(e);
  }
  bool from_isr = false;
  if (zb_gpio_get_value(&g_spi.int_gpio) != 0) {
    actions = 0;
    s_svc.int_pending = 0;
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
  return mask != 0 ? rcpd_radio_io(mask) : 0;
}

static bool spi_frame_pending(void) {
  return g_spi.tx_pending != 0;
}

static void spi_stack_connected(void) {
  if (zb_gpio_get_value(&g_spi.int_gpio) == 0) s_svc.int_pending = 1;
}

const rcpd_radio_ops rcpd_radio_spi_ops = {
    .name = "SPI",
    .capture_iface = RCPD_PCAP_IFACE_SPI,
    .ready_at_open = false,
    .streams = false,
    .counts_exchanges = true,
    .reset = spi_reset,
    .open = spi_open,
    .open_pending = nullptr,
    .closed = spi_closed,
    .wait_entry = spi_wait_entry,
    .due = spi_due,
    .timed_work = spi_timed_work,
    .step = spi_step,
    .transfer = spi_transfer,
    .frame_pending = spi_frame_pending,
    .write_through = nullptr,
    .stack_connected = spi_stack_connected,
    .booted = spi_radio_booted,
    .clock_change_queued = spi_slow_clock_until_reply,
    .gone = spi_gone,
    .open_gone_errno = nullptr,
    .lost_code = nullptr,
};
