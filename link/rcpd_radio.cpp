// The radio link's interface: the backend chosen at start, and what every
// backend shares (opening with the GPIO lines, closing, the ring step with
// the routing of what was read).
//
// The dispatch is a table of backends indexed by kind: each backend states
// all it does in one record of its own file, a new kind is one row here,
// and no function of this file grows a case per kind.
#include "link/rcpd_radio.h"

#include <sys/stat.h>

#include <array>
#include <cerrno>
#include <cstring>

#include "link/rcpd_radio_backend.h"
#include "link/rcpd_spi_link.h"
#include "osif/zb_gpio_dev.h"
#include "osif/zb_osif_ipc.h"
#include "trace/zb_trace.h"

static constexpr char HTRACE_MODULE[] = "rcpd_app";

static constexpr uint32_t GPIO_EDGE_FALLING = 2;

static constexpr std::array<const rcpd_radio_ops *, 3> k_backends = {
    &rcpd_radio_uart_ops,  // rcpd_radio_kind::uart
    &rcpd_radio_spi_ops,   // rcpd_radio_kind::spi
    &rcpd_radio_net_ops,   // rcpd_radio_kind::net
};

rcpd_radio_link g_radio = {nullptr, nullptr, &rcpd_radio_uart_ops};

rcpd_radio_kind rcpd_radio_kind_of(const rcpd_config *cfg) {
  if (cfg->is_spi) return rcpd_radio_kind::spi;
  return cfg->is_net ? rcpd_radio_kind::net : rcpd_radio_kind::uart;
}

void rcpd_radio_setup(rcpd_combined_device *radio, const rcpd_radio_hooks *hooks) {
  g_radio = rcpd_radio_link{radio, hooks, &rcpd_radio_uart_ops};
  memset(&g_spi, 0, sizeof(g_spi));
  g_spi.fd = -1;
  g_spi.int_gpio.fd = -1;
  g_spi.cs_gpio.fd = -1;
  for (const rcpd_radio_ops *ops : k_backends) {
    if (ops->reset) ops->reset();
  }
}

void rcpd_radio_select(rcpd_radio_kind kind) {
  g_radio.ops = k_backends[static_cast<uint8_t>(kind)];
}

const char *rcpd_radio_name(void) {
  return g_radio.ops->name;
}

uint8_t rcpd_radio_capture_iface(void) {
  return g_radio.ops->capture_iface;
}

bool rcpd_radio_counts_exchanges(void) {
  return g_radio.ops->counts_exchanges;
}

bool rcpd_radio_open_pending(void) {
  return g_radio.ops->open_pending && g_radio.ops->open_pending();
}

bool rcpd_radio_ready_at_open(void) {
  return g_radio.ops->ready_at_open && !rcpd_radio_open_pending();
}

bool rcpd_radio_streams(void) {
  return g_radio.ops->streams;
}

// ---- Opening and closing ----

// The interrupt and chip-select lines, whichever the link: a line named
// on the command line that cannot be had fails the opening.
static int32_t open_lines(void) {
  const rcpd_config &cfg = g_rcpd_config;
  if (cfg.int_gpio) {
    const int32_t r = zb_gpio_in_init(&g_spi.int_gpio, cfg.int_gpio, GPIO_EDGE_FALLING);
    if (r != 0) {
      HTRACE_ERR("Failed to init interrupt GPIO pin %d", r);
      return r;
    }
  }
  if (cfg.cs_gpio) {
    const int32_t r = zb_gpio_out_init(&g_spi.cs_gpio, cfg.cs_gpio);
    if (r != 0) {
      HTRACE_ERR("Failed to init CS GPIO pin %d", r);
      return r;
    }
    zb_gpio_on_off(&g_spi.cs_gpio, 1);
  }
  return 0;
}

int32_t rcpd_radio_open(const char *path, rcpd_radio_opening how) {
  rcpd_combined_device *radio = g_radio.radio;
  memset(radio->dev.path, 0, sizeof(radio->dev.path));
  strncpy(radio->dev.path, path, sizeof(radio->dev.path) - 1);
  radio->dev.fd = g_radio.ops->open(path, how);
  if (radio->dev.fd < 0) {
    HTRACE_ERR("Failed to open combined device: %s", path);
    radio->dev.fd = -1;
    return -1;
  }
  const int32_t r = open_lines();
  if (r != 0) return r;
  rcpd_iface_init(&radio->iface, &radio->dev);
  return 0;
}

// A device node whose path no longer leads anywhere: the radio was
// unplugged (or its link removed), not refused.
static int node_gone_errno(const char *path) {
  struct stat st {};
  if (stat(path, &st) == 0) return 0;
  const int err = errno;
  return err == ENOENT || err == ENODEV || err == ENXIO || err == ENOTDIR ? err : 0;
}

int rcpd_radio_open_gone_errno(const char *path) {
  return g_radio.ops->open_gone_errno ? g_radio.ops->open_gone_errno() : node_gone_errno(path);
}

void rcpd_radio_close(void) {
  rcpd_combined_device *radio = g_radio.radio;
  rcpd_iface_reset(&radio->iface.io);
  if (radio->dev.fd != -1) {
    osif_close(radio->dev.fd);
    radio->dev.fd = -1;
    if (g_radio.ops->closed) g_radio.ops->closed();
  }
  if (g_rcpd_config.int_gpio) zb_gpio_deinit(&g_spi.int_gpio);
  if (g_rcpd_config.cs_gpio) zb_gpio_deinit(&g_spi.cs_gpio);
}

bool rcpd_radio_failure_is_loss(int32_t code) {
  return g_radio.ops->gone == nullptr || g_radio.ops->gone(code);
}

// ---- The loop's calls ----

void rcpd_radio_wait_entry(pollfd *table, uint32_t n) {
  g_radio.ops->wait_entry(table, n);
}

rcpd_radio_wait rcpd_radio_due(uint32_t *us) {
  return g_radio.ops->due ? g_radio.ops->due(us) : rcpd_radio_wait::go_on;
}

bool rcpd_radio_timed_work(void) {
  return g_radio.ops->timed_work && g_radio.ops->timed_work();
}

int32_t rcpd_radio_step(const pollfd *table) {
  return g_radio.ops->step(table);
}

// ---- Rings ----

// Routes every complete frame of the receive ring; a stack without room
// (-22) keeps its frame at the front for a later pass.
static int32_t route_received(void) {
  int32_t r = rcpd_hdlc_stream_demux(rcpd_radio_iface(), g_radio.hooks->demux);
  if (r == -22) r = 0;
  g_radio.hooks->routed();
  return r;
}

int32_t rcpd_radio_transfer_and_route(uint32_t mask) {
  int32_t r = g_radio.ops->transfer(mask);
  if (r != 0) {
    // Reported here, where the radio's own I/O failed, whichever step
    // (the radio's, or a stack's frames written at once) met it.
    g_radio.hooks->lost(g_radio.ops->lost_code ? g_radio.ops->lost_code(r) : r);
  } else if (mask & OSIF_IO_READ) {
    r = route_received();
  }
  return r;
}

int32_t rcpd_radio_io(uint32_t mask) {
  HTRACE_MSG(HTRACE_APP, 3, ">rcpd_app_combined_device_io");
  int32_t r = rcpd_radio_transfer_and_route(mask);
  // Routed frames leave at once instead of after another wait.
  if (r == 0 && (mask & OSIF_IO_READ)) r = g_radio.hooks->stacks_write();
  HTRACE_MSG(HTRACE_APP, 3, "<rcpd_app_combined_device_io %d", r);
  return r;
}

// Frames left in the receive ring by a full stack transmit ring would
// otherwise wait for the radio's next bytes, which may never come.
int32_t rcpd_radio_route_pending(void) {
  if (g_radio.radio->dev.fd == -1 || rcpd_radio_iface()->rx_rb->used == 0) return 0;
  return route_received();
}

bool rcpd_radio_frame_pending(void) {
  return g_radio.ops->frame_pending && g_radio.ops->frame_pending();
}

bool rcpd_radio_queued(void) {
  return rcpd_radio_iface()->tx_rb->used != 0 || rcpd_radio_frame_pending();
}

int32_t rcpd_radio_write_through(rcpd_iface *to, const rcpd_rb *src, uint32_t size) {
  return g_radio.ops->write_through ? g_radio.ops->write_through(to, src, size) : 0;
}

int32_t rcpd_radio_write_queued(void) {
  if (!g_radio.ops->streams || rcpd_radio_iface()->tx_rb->used == 0) return 0;
  return rcpd_radio_io(OSIF_IO_WRITE);
}

// ---- Events of the radio that concern its link ----

void rcpd_radio_stack_connected(void) {
  if (g_radio.ops->stack_connected) g_radio.ops->stack_connected();
}

void rcpd_radio_booted(void) {
  if (g_radio.ops->booted) g_radio.ops->booted();
}

void rcpd_radio_clock_change_queued(void) {
  if (g_radio.ops->clock_change_queued) g_radio.ops->clock_change_queued();
}
