// The combined device: opening and closing the radio link, the radio state,
// inspection of the radio's frames before they are routed, and the reset.
#include <array>
#include <cstring>

#include "app/rcpd_broadcast.h"
#include "app/rcpd_devices.h"
#include "app/rcpd_events.h"
#include "app/rcpd_reconnect.h"
#include "app/rcpd_spinel.h"
#include "app/rcpd_stats.h"
#include "framing/zb_hdlc.h"
#include "kiv_trace.h"
#include "link/rcpd_radio.h"
#include "osif/zb_osif_ipc.h"
#include "osif/zb_osif_time.h"
#include "trace/zb_trace.h"

static constexpr char HTRACE_MODULE[] = "rcpd_app";

// Spinel values the intercept looks for.
static constexpr uint32_t SPINEL_PROP_MCU_POWER_STATE = 13;
static constexpr uint32_t SPINEL_PROP_STREAM_RAW = 0x72;
static constexpr uint32_t SPINEL_PROP_KEEPALIVE = 0x3C01;
static constexpr uint8_t SPINEL_POWER_STATE_OFF = 2;

// Boot indication: the MAC-split frame starts at F[5] with its length
// byte; its call type (DEV_BOOT, 0) is at F[10..11]. The version and random
// value sit at fixed distances from the end of a full-size indication.
static constexpr uint32_t BOOT_MACSPLIT_OFFSET = 5;
static constexpr uint8_t BOOT_MACSPLIT_NOT_LEN = 4;
static constexpr uint32_t BOOT_CALL_TYPE_OFFSET = 10;
static constexpr uint32_t BOOT_VERSION_FROM_END = 77;
static constexpr uint32_t BOOT_RANDOM_FROM_END = 89;

// A power-down report seen by the intercept; acted on once the frame has
// been routed, so that the link is never closed under the demultiplexer.
static bool s_power_down_pending;

static uint32_t le32_at(const uint8_t *p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

static bool spinel_prop_is(const uint8_t *f, uint32_t len, uint32_t prop) {
  uint32_t p = 0;
  return len > 2 && f[1] == SPINEL_CMD_PROP_VAL_IS && spinel_unpack(f, len, 2, &p) && p == prop;
}

static bool is_boot_indication(const uint8_t *f, uint32_t len) {
  return len >= BOOT_CALL_TYPE_OFFSET + 2 && spinel_prop_is(f, len, SPINEL_PROP_STREAM_RAW) &&
         f[BOOT_MACSPLIT_OFFSET] != BOOT_MACSPLIT_NOT_LEN && f[BOOT_CALL_TYPE_OFFSET] == 0 &&
         f[BOOT_CALL_TYPE_OFFSET + 1] == 0;
}

static bool is_power_down_report(const uint8_t *f, uint32_t len) {
  return len >= 4 && f[2] == SPINEL_PROP_MCU_POWER_STATE &&
         spinel_prop_is(f, len, SPINEL_PROP_MCU_POWER_STATE) && f[3] == SPINEL_POWER_STATE_OFF;
}

// The request echoed (0x3C01 right after the header), or, from a radio that
// does not know the request, the first LAST_STATUS on NLI 3 with TID 0 and
// a status that says so while a request waits for its answer. Any other
// status is the radio's news for the stacks.
static bool is_keepalive_answer(const uint8_t *f, uint32_t len) {
  uint32_t v = 0;
  if (spinel_unpack(f, len, 1, &v) && v == SPINEL_PROP_KEEPALIVE) return true;
  return (f[0] & SPINEL_HDR_TID_MASK) == 0 && spinel_last_status(f, len, &v) &&
         spinel_is_unknown_request_status(v) && rcpd_keepalive_awaited();
}

// A reset notice: the radio is alive, whatever became of the keep-alive
// request that its reset emptied from its queue.
static bool is_reset_notice(const uint8_t *f, uint32_t len) {
  uint32_t v = 0;
  return spinel_last_status(f, len, &v) && spinel_is_reset_status(v);
}

static void console_line(uint32_t level, const char *text) {
  if (kiv_out) kiv_printf(level, "%s", text);
}

int32_t rcpd_app_combined_device_init(const char *path, rcpd_radio_opening how) {
  rcpd_combined_device *radio = &g_app.radio;
  HTRACE_MSG(HTRACE_APP, 1, ">rcpd_app_combined_device_init path: %s", path);
  const int32_t r = rcpd_radio_open(path, how);
  if (r != 0) {
    HTRACE_MSG(HTRACE_APP, 1, "<rcpd_app_combined_device_init %d", r);
    return r;
  }
  radio->radio_state = rcpd_radio_ready_at_open() ? RADIO_READY : RADIO_SPI_WAIT;
  s_power_down_pending = false;
  rcpd_keepalive_link_opened();
  rcpd_broadcast_link_opened();
  HTRACE_MSG(HTRACE_APP, 1, "<rcpd_app_combined_device_init %d", 0);
  return 0;
}

void rcpd_app_combined_device_deinit(void) {
  rcpd_combined_device *radio = &g_app.radio;
  HTRACE_MSG(HTRACE_APP, 1, ">rcpd_app_combined_device_deinit");
  console_line(3, ">rcpd_app_combined_device_deinit");
  rcpd_radio_close();
  radio->radio_state = RADIO_CLOSED;
  s_power_down_pending = false;
  HTRACE_MSG(HTRACE_APP, 1, "<rcpd_app_combined_device_deinit");
}

// Decodes the first size bytes of the ring (closing flag included) as one
// HDLC-lite frame, starting in sync. Returns the frame length, or 0 when
// they are not one complete frame with a good check sequence.
static uint32_t decode_front_frame(const rcpd_rb *rb, uint32_t size, uint8_t *buf,
                                   uint32_t capacity) {
  spnl_hdlc_rx rx{};
  spnl_hdlc_rx_init(&rx, buf, capacity);
  rx.in_sync = 1;
  for (uint32_t k = 0; k < size && k < rb->used && !rx.ready; ++k) {
    spnl_hdlc_rx_byte(&rx, rcpd_rb_at(rb, k));
  }
  return rx.ready ? rx.len : 0;
}

static void trace_boot_indication(const uint8_t *f, uint32_t len) {
  if (len >= BOOT_RANDOM_FROM_END) {
    HTRACE_WARN("Got Boot Indication, radio device version: 0x%04x, random value: 0x%x",
                le32_at(f + len - BOOT_VERSION_FROM_END), le32_at(f + len - BOOT_RANDOM_FROM_END));
  } else {
    HTRACE_WARN("Got Boot Indication (short, %u bytes), no version or random value", unsigned(len));
  }
}

// The MAC-split and Thread firmware never send on NLI 1; a multi-PAN radio
// does, for the host bound to it.
static void assert_nli1_bound(uint8_t nli) {
  HTRACE_ASSERT(nli != 1 || rcpd_nli_bound(1));
}

static int32_t inspect_frame(const uint8_t *f, uint32_t len) {
  const uint8_t nli = spinel_nli(f[0]);
  switch (nli) {
    case 2:
      if (is_boot_indication(f, len)) {
        trace_boot_indication(f, len);
        rcpd_radio_booted();
      }
      return 0;
    case 3:
      HTRACE_MSG(HTRACE_APP, 3, "rcpd_handle_internal_spinel frame_size %d frame %x %x %x",
                 int(len), f[0], len > 1 ? f[1] : 0, len > 2 ? f[2] : 0);
      if (is_keepalive_answer(f, len)) {
        rcpd_keepalive_answered();
        HTRACE_MSG(HTRACE_APP, 3, "clear keepalive_missed");
        return -3;
      }
      if (is_reset_notice(f, len)) rcpd_keepalive_radio_alive();
      return 0;
    case 0:
      if (is_power_down_report(f, len)) s_power_down_pending = true;
      return 0;
    default:
      assert_nli1_bound(nli);
      return 0;
  }
}

// Unescapes the first bytes of the frame at the front of the ring, FCS not
// checked: enough to tell whether the intercept may act on it.
static uint32_t peek_front_frame(const rcpd_rb *rb, uint32_t size, uint8_t *buf, uint32_t cap) {
  uint32_t n = 0;
  bool escaped = false;
  for (uint32_t k = 0; k < size && k < rb->used && n < cap; ++k) {
    const uint8_t b = rcpd_rb_at(rb, k);
    if (b == HDLC_FLAG) {
      if (n != 0) break;
    } else if (b == HDLC_ESC) {
      escaped = true;
    } else {
      buf[n++] = escaped ? uint8_t(b ^ HDLC_ESC_XOR) : b;
      escaped = false;
    }
  }
  return n;
}

// A reset notice on NLI 0 to 2 for a stack whose RESET waits for it.
static bool is_awaited_notice(const uint8_t *f, uint32_t len) {
  return is_reset_notice(f, len) && rcpd_broadcast_awaits_notice(spinel_nli(f[0]));
}

// Every test of inspect_frame looks at the first 12 bytes only, and a
// reset notice's status shows in its first 4, so a frame whose prefix
// passes none of them is routed without a full decode.
static bool may_act_on(const uint8_t *prefix, uint32_t n) {
  if (n == 0) return false;
  const uint8_t nli = spinel_nli(prefix[0]);
  switch (nli) {
    case 0:
      return is_power_down_report(prefix, n) || is_awaited_notice(prefix, n);
    case 2:
      return is_boot_indication(prefix, n) || is_awaited_notice(prefix, n);
    case 3:
      return true;  // traced whether or not it is a keep-alive answer
    default:
      assert_nli1_bound(nli);
      return is_awaited_notice(prefix, n);
  }
}

static constexpr uint32_t INTERCEPT_PREFIX = 16;

// How much of a frame's front may_act_on needs, by NLI: a power-down
// report and a reset notice show in 4 bytes, a boot indication in 12.
static constexpr std::array<uint32_t, 4> k_prefix_needed = {4, 4, 12, INTERCEPT_PREFIX};

// After inspect_frame: NLI 3 frames that are not keep-alive answers,
// decoded or not (len 0), go to the broadcast routing; a reset notice on
// another NLI may be the notice a stack's RESET waits for.
static int32_t route_after_inspection(rcpd_iface *iface, uint32_t size, uint8_t nli,
                                      const uint8_t *f, uint32_t len) {
  if (nli == 3) return rcpd_broadcast_route(iface, size, len > 0 ? f : nullptr, len);
  return len > 0 && is_reset_notice(f, len) ? rcpd_broadcast_own_notice(iface, size, nli) : 0;
}

int32_t rcpd_hdlc_stream_demux_intercept(rcpd_iface *iface, uint32_t size) {
  static uint8_t frame[RCPD_RB_SIZE];
  HTRACE_MSG(HTRACE_APP, 3, ">rcpd_hdlc_stream_demux_intercept");
  // The front frame is a copy under way for every stack: it was looked at
  // when it came first, and goes on as it started.
  if (rcpd_broadcast_copy_pending()) {
    const int32_t r = rcpd_broadcast_route(iface, size, nullptr, 0);
    HTRACE_MSG(HTRACE_APP, 3, "<rcpd_hdlc_stream_demux_intercept");
    return r;
  }
  int32_t result = 0;
  // The shortcut only skips frames that nothing acts on; while their line
  // is traced, every frame is decoded.
  const bool traced = htrace_wanted(3, HTRACE_APP);
  uint8_t prefix[INTERCEPT_PREFIX];
  const uint32_t want =
      traced ? INTERCEPT_PREFIX : k_prefix_needed[rcpd_rb_front_nli(iface->rx_rb)];
  const uint32_t n = peek_front_frame(iface->rx_rb, size, prefix, want);
  const bool decode = n > 0 && (traced || may_act_on(prefix, n));
  const uint32_t len = decode ? decode_front_frame(iface->rx_rb, size, frame, sizeof(frame)) : 0;
  if (len > 0) {
    HTRACE_MSG(HTRACE_APP, 3, "Got SPINEL packet for NLI#%d. HDLC size: %d, SPINEL size: %d",
               spinel_nli(frame[0]), int(size), int(len));
    result = inspect_frame(frame, len);
  }
  if (result == 0 && n > 0) {
    result = route_after_inspection(iface, size, spinel_nli(prefix[0]), frame, len);
  }
  HTRACE_MSG(HTRACE_APP, 3, "<rcpd_hdlc_stream_demux_intercept");
  return result;
}

void rcpd_app_combined_device_event(uint16_t event) {
  HTRACE_MSG(HTRACE_APP, 1, ">rcpd_app_combined_device_event %hd", event);
  if (g_app.reset_line_ok) {
    g_app.radio.radio_state = RADIO_POWER_DOWN;
    rcpd_app_combined_device_deinit();
  }
  HTRACE_MSG(HTRACE_APP, 1, "<rcpd_app_combined_device_event");
}

void rcpd_app_combined_device_ready(void) {
  rcpd_combined_device *radio = &g_app.radio;
  if (radio->radio_state != RADIO_SPI_WAIT) return;
  radio->radio_state = RADIO_READY;
  HTRACE_MSG(HTRACE_APP, 1, "radio is ready to communicate");
  rcpd_event_radio_ready(radio->dev.path);
}

// A link that opened in the background is open and ready only now, so
// its opening is told now: for the first stack, or, for a lost link's
// try, as the link back.
int32_t rcpd_app_combined_device_opening_ended(bool opened) {
  if (rcpd_reconnect_try_ended(opened)) return 0;
  if (!opened) return rcpd_app_radio_not_opened(-1);
  g_app.radio.radio_state = RADIO_READY;
  HTRACE_MSG(HTRACE_APP, 1, "radio is ready to communicate");
  rcpd_event_radio_open(g_rcpd_config.input_device, rcpd_radio_name(), true);
  return 0;
}

void rcpd_app_combined_device_after_demux(void) {
  if (!s_power_down_pending) return;
  s_power_down_pending = false;
  rcpd_app_combined_device_event(0);
}

// ---- The reset pulse ----
//
// The pulse is a state of the main loop, not a sleep: the line is driven
// low, the loop goes on (the radio takes no I/O meanwhile, the stacks and
// the signals are served), and the first iteration at or after
// softreset_threshold / 2 ms drives it high again.

static uint64_t pulse_len_us(void) {
  return uint64_t(g_rcpd_config.softreset_threshold / 2) * 1000;
}

int32_t rcpd_app_hold_radio(void) {
  int32_t r = 0;
  HTRACE_MSG(HTRACE_APP, 1, ">rcpd_app_hold_radio");
  if (g_app.reset_count != 0) r = zb_gpio_on_off(&g_app.reset_line, 0);
  if (r == 0) {
    g_app.reset_held = 1;
    osif_now(&g_app.reset_held_since);
  }
  HTRACE_MSG(HTRACE_APP, 1, "<rcpd_app_hold_radio %d", r);
  return r;
}

int32_t rcpd_app_release_radio(void) {
  int32_t r = 0;
  HTRACE_MSG(HTRACE_APP, 1, ">rcpd_app_release_radio");
  if (g_app.reset_held) {
    r = zb_gpio_on_off(&g_app.reset_line, 1);
    g_app.reset_held = 0;
    g_app.reset_count = 0;
    // The radio could not answer while held: its silence is no miss.
    rcpd_keepalive_clear_time();
  }
  HTRACE_MSG(HTRACE_APP, 1, "<rcpd_app_release_radio %d", r);
  return r;
}

int32_t rcpd_app_reset_radio(void) {
  if (g_app.reset_held) {
    HTRACE_MSG(HTRACE_APP, 1, "rcpd_app_reset_radio: the radio is held in reset already");
    return 0;
  }
  rcpd_stats_radio_event(RCPD_STAT_RESET);
  // The radio restarts as a whole: its notice is for every stack.
  rcpd_broadcast_forget();
  g_app.reset_count++;
  HTRACE_MSG(HTRACE_APP, 1, ">rcpd_app_reset_radio");
  const int32_t r = rcpd_app_hold_radio();
  HTRACE_MSG(HTRACE_APP, 1, "<rcpd_app_reset_radio %d", r);
  if (r != 0) g_app.reset_count = 0;
  return r;
}

uint32_t rcpd_app_reset_due_us(void) {
  if (!g_app.reset_held) return OSIF_IO_NO_TIMEOUT;
  const uint64_t elapsed = osif_elapsed_since_us(&g_app.reset_held_since);
  return elapsed >= pulse_len_us() ? 0 : uint32_t(pulse_len_us() - elapsed);
}

void rcpd_app_reset_step(void) {
  if (g_app.reset_held && rcpd_app_reset_due_us() == 0) rcpd_app_release_radio();
}

void rcpd_app_reset_finish(void) {
  if (!g_app.reset_held) return;
  // Stopping: the pulse keeps its length, so that the radio is not left
  // half reset nor held in reset once the line is released.
  for (uint32_t rest; (rest = rcpd_app_reset_due_us()) != 0;) osif_sleep_us(rest);
  rcpd_app_release_radio();
}
