// The SPI link: one exchange with the radio, and the adapters between the
// link record and the combined device's rings.
#include "link/rcpd_spi_link.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "app/rcpd_app.h"
#include "app/rcpd_capture.h"
#include "app/rcpd_stats.h"
#include "framing/rcpd_hdlc.h"
#include "kiv_trace.h"
#include "link/rcpd_dump.h"
#include "osif/zb_osif_spi.h"
#include "osif/zb_osif_time.h"
#include "osif/zb_random.h"
#include "trace/zb_trace.h"

static constexpr char HTRACE_MODULE[] = "rcpd_app";

rcpd_spi_link g_spi;

// Largest Spinel frame an exchange of body + 21 bytes can carry in 4096.
static constexpr uint32_t SPI_FRAME_MAX = SPI_BUF_SIZE - SPI_EXTRA_BYTES;
static constexpr uint32_t SPI_LEN_MAX = 2048;
static constexpr uint32_t SPI_LATE_REPLY_OFFSET = 16;
static constexpr uint32_t IO_GAP_BASE_US = 100;
static constexpr uint32_t IO_GAP_SPREAD_US = 400;
static constexpr uint32_t CAPTURE_MAX = 2048;

// Spinel values this link looks into.
static constexpr uint8_t SPINEL_CMD_SET = 3;
static constexpr uint8_t SPINEL_CMD_IS = 6;
static constexpr uint8_t SPINEL_TID_MASK = 0x0F;
static constexpr uint8_t PROP_SLEEP_BYTE = 0x37;
static constexpr uint8_t PROP_VENDOR_HI = 0x7A;
static constexpr uint8_t PROP_SOFTRESET_MODE_LO = 0x80;    // 0x3D00
static constexpr uint8_t PROP_SOFTRESET_THRESH_LO = 0x8F;  // 0x3D0F
static constexpr uint8_t PROP_NOOP_LO = 0x83;              // 0x3D03

// MAC-split calls that take the radio out of its sleep tracking.
static constexpr uint32_t MACSPLIT_OFFSET = 5;
static constexpr uint32_t MACSPLIT_CALL_TYPE = 5;
static constexpr uint32_t MACSPLIT_ATTR = 11;
static constexpr uint32_t MACSPLIT_ATTR_LEN = 13;
static constexpr uint16_t HST_MLME_SET_REQ = 4;
static constexpr uint16_t HST_MLME_RESET_REQ = 5;
static constexpr uint8_t MACSPLIT_ATTR_WAKE = 0x52;

static uint16_t get_le16(const uint8_t *p) {
  return uint16_t(p[0] | p[1] << 8);
}

static void put_le16(uint8_t *p, uint32_t v) {
  p[0] = uint8_t(v);
  p[1] = uint8_t(v >> 8);
}

static uint8_t spinel_nli(uint8_t hdr) {
  return (hdr & SPINEL_HDR_NLI_MASK) >> SPINEL_HDR_NLI_SHIFT;
}

void spi_ctx_init(int32_t fd) {
  memset(&g_spi, 0, sizeof(g_spi));
  memset(g_spi.idle_buf + SPI_HDR_SIZE, 0xFF, SPI_PAYLOAD_MAX);
  memset(g_spi.tx_buf + SPI_HDR_SIZE, 0xFF, SPI_PAYLOAD_MAX);
  g_spi.int_gpio.fd = -1;
  g_spi.cs_gpio.fd = -1;
  g_spi.cs_delay_us = g_rcpd_config.spi_cs_delay_us;
  g_spi.host_reset = 1;
  g_spi.min_body_size = SPI_MIN_BODY_SIZE;
  osif_now(&g_spi.last_io_end);
  g_spi.fd = fd;
  g_spi.wake_delay_us = SPI_WAKE_DELAY_US;
  g_spi.mode32_ok = 1;
  g_spi.thread_asleep = 1;
  g_spi.macsplit_asleep = 1;
  g_spi.wake = 0;
  g_spi.rx_frame = g_spi.rx_buf;
  g_spi.tx_frame = g_spi.idle_buf;
  spnl_hdlc_rx_init(&g_spi.tx_decoder, g_spi.tx_buf + SPI_HDR_SIZE, SPI_PAYLOAD_MAX);
}

void spi_gap_cancel(void) {
  g_spi.io_timeout_us = 0;
}

void spi_radio_booted(void) {
  g_spi.wake_delay_us = SPI_WAKE_DELAY_US;
  g_spi.macsplit_asleep = 1;
}

void spi_slow_clock_until_reply(void) {
  g_spi.slow_clock = 1;
}

// ---- Building the host frame ----

static uint32_t body_size(void) {
  uint32_t body = g_spi.min_body_size;
  if (g_spi.tx_pending && g_spi.tx_payload_size > body) body = g_spi.tx_payload_size;
  if (g_spi.slave_data_size > body) body = g_spi.slave_data_size;
  return body;
}

// Writes the header of tx_frame; returns the body size of this exchange.
static uint32_t build_header(void) {
  g_spi.tx_frame = g_spi.tx_pending ? g_spi.tx_buf : g_spi.idle_buf;
  uint8_t *f = g_spi.tx_frame;
  f[SPI_HDR_FLAG] = uint8_t(SPI_FLAG_PATTERN | (g_spi.host_reset ? SPI_FLAG_RESET : 0));
  put_le16(f + SPI_HDR_ACCEPT, 0);
  put_le16(f + SPI_HDR_DATA, 0);
  if (g_spi.tx_pending) {
    put_le16(f + SPI_HDR_DATA, g_spi.tx_payload_size);
    HTRACE_MSG(HTRACE_APP, 4, "tx_payload_size %d spi_body_size %d", g_spi.tx_payload_size,
               int(body_size()));
  }
  if (g_spi.rx_payload_size != 0) {
    const uint32_t body = g_spi.tx_payload_size;
    HTRACE_MSG(HTRACE_APP, 4, "NOT ready to rx, spi_body_size %d", int(body));
    return body;
  }
  const uint32_t body = body_size();
  put_le16(f + SPI_HDR_ACCEPT, body);
  HTRACE_MSG(HTRACE_APP, 4, "ready to rx, spi_body_size %d", int(body));
  return body;
}

// Bytes clocked for a body: the body and 21 more, once the radio has been
// too late for that the lateness beyond the 16 bytes of room, and while a
// reply is searched for at least the length the search has reached.
static uint32_t exchange_len(uint32_t body) {
  uint32_t len = body + SPI_EXTRA_BYTES;
  if (g_spi.stretch && g_spi.extra_bytes > SPI_LATE_ROOM) len += g_spi.extra_bytes - SPI_LATE_ROOM;
  if (len < g_spi.search_len) len = g_spi.search_len;
  return len < SPI_BUF_SIZE ? len : SPI_BUF_SIZE;
}

static void set_mosi_idle(bool normal) {
  if (g_spi.mode32_ok && spi_wakeup_frame(g_spi.fd, normal) != 0) g_spi.mode32_ok = 0;
}

static void decide_wake(void) {
  const uint8_t *f = g_spi.tx_frame;
  const bool payload = g_spi.tx_pending != 0;
  const bool reset = (f[SPI_HDR_FLAG] & SPI_FLAG_RESET) != 0;
  if (!payload && !reset) {
    g_spi.wake = 0;
    set_mosi_idle(true);
    return;
  }
  const uint8_t nli = payload ? spinel_nli(f[SPI_HDR_SIZE]) : 0xFF;
  const bool asleep = (nli == 0 && g_spi.thread_asleep) || (nli == 2 && g_spi.macsplit_asleep);
  if ((reset || asleep) && g_spi.wake_delay_us != 0) {
    g_spi.wake = 1;
    set_mosi_idle(false);
  }
}

// A stack's set of the soft-reset mode or threshold with a nonzero TID goes
// to the radio as a set of 0x3D03: only the daemon's own (TID 0) apply.
static void rewrite_property(void) {
  if (!g_spi.tx_pending || g_spi.tx_payload_size < 4) return;
  uint8_t *p = g_spi.tx_buf + SPI_HDR_SIZE;
  if (spinel_nli(p[0]) != 0 || (p[0] & SPINEL_TID_MASK) == 0 || p[1] != SPINEL_CMD_SET) return;
  if (p[3] != PROP_VENDOR_HI) return;
  if (p[2] == PROP_SOFTRESET_MODE_LO || p[2] == PROP_SOFTRESET_THRESH_LO) p[2] = PROP_NOOP_LO;
}

static void keep_gap(void) {
  timespec now;
  osif_now(&now);
  const uint64_t since = osif_elapsed_us(&g_spi.last_io_end, &now);
  if (since < g_spi.io_timeout_us) osif_sleep_us(uint32_t(g_spi.io_timeout_us - since));
}

// Chip select, clock and the exchange itself.
static int32_t exchange(uint32_t len) {
  const bool cs_line = g_spi.cs_gpio.fd >= 0;
  uint16_t delay = g_spi.cs_delay_us;
  if (cs_line) {
    zb_gpio_on_off(&g_spi.cs_gpio, 0);
    osif_sleep_us(g_spi.cs_delay_us);
    delay = 0;
  }
  if (g_spi.wake_delay_us != 0 && g_spi.wake && delay < g_spi.wake_delay_us) {
    delay = g_spi.wake_delay_us;
  }
  const uint32_t hz =
      (g_spi.host_reset || g_spi.slow_clock) ? SPI_SLOW_CLOCK_HZ : g_rcpd_config.spi_speed_hz;
  const int32_t r =
      spi_transfer(g_spi.fd, g_spi.tx_frame, len, g_spi.rx_buf, SPI_BUF_SIZE, hz, delay);
  if (cs_line) zb_gpio_on_off(&g_spi.cs_gpio, 1);
  osif_now(&g_spi.last_io_end);
  g_spi.io_timeout_us = IO_GAP_BASE_US + prng_next(IO_GAP_SPREAD_US);
  HTRACE_MSG(HTRACE_TRANSPORT, 4, "SPI IO timeout: %d(us) is set", int(g_spi.io_timeout_us));
  return r;
}

static bool macsplit_wakes(const uint8_t *p, uint32_t len) {
  const uint8_t *m = p + MACSPLIT_OFFSET;
  if (len <= MACSPLIT_OFFSET + MACSPLIT_CALL_TYPE + 1 || m[0] <= 4) return false;
  const uint16_t call = get_le16(m + MACSPLIT_CALL_TYPE);
  if (call == HST_MLME_RESET_REQ) return true;
  return call == HST_MLME_SET_REQ && len > MACSPLIT_OFFSET + MACSPLIT_ATTR_LEN &&
         m[MACSPLIT_ATTR] == MACSPLIT_ATTR_WAKE && m[MACSPLIT_ATTR_LEN] != 0;
}

// Follows the stacks' sleep requests in the frame just sent.
static void track_wake(void) {
  if (g_spi.tx_frame != g_spi.tx_buf || !g_spi.tx_pending) return;
  const uint8_t *p = g_spi.tx_buf + SPI_HDR_SIZE;
  const uint32_t len = g_spi.tx_payload_size;
  const uint8_t nli = spinel_nli(p[0]);
  if (nli == 0 && len > 3 && p[1] == SPINEL_CMD_SET && p[2] == PROP_SLEEP_BYTE) {
    const bool sleep = p[3] == 0;
    g_spi.wake_delay_us = sleep ? SPI_WAKE_DELAY_US : 0;
    g_spi.thread_asleep = sleep;
  } else if (nli == 2 && macsplit_wakes(p, len)) {
    g_spi.wake_delay_us = 0;
    g_spi.macsplit_asleep = 0;
  }
}

// The Spinel frame of a reply 16 bytes late: NLI 0, TID 0, PROP_VAL_IS 0x3D03.
static bool is_noop_reply(void) {
  const uint8_t *s = g_spi.rx_buf + SPI_LATE_REPLY_OFFSET + SPI_HDR_SIZE;
  return (s[0] & (SPINEL_HDR_NLI_MASK | SPINEL_TID_MASK)) == 0 && s[1] == SPINEL_CMD_IS &&
         s[2] == PROP_NOOP_LO && s[3] == PROP_VENDOR_HI;
}

static void trace_header(const char *what, const uint8_t *h) {
  HTRACE_MSG(HTRACE_APP, 3, "%s flag 0x%hx max_size %d data_size %d", what, uint16_t(h[0]),
             get_le16(h + SPI_HDR_ACCEPT), get_le16(h + SPI_HDR_DATA));
}

static void capture_exchange(void) {
  if (!g_rcpd_config.pcap_enabled) return;
  uint32_t tx_len = get_le16(g_spi.tx_frame + SPI_HDR_DATA) + SPI_HDR_SIZE;
  uint32_t rx_len = get_le16(g_spi.rx_buf + SPI_HDR_DATA) + SPI_HDR_SIZE;
  uint32_t len = tx_len > rx_len ? tx_len : rx_len;
  if (len > CAPTURE_MAX) len = CAPTURE_MAX;
  rcpd_pcap_write_record(1, "", g_spi.tx_frame, uint16_t(len));
  rcpd_pcap_write_record(2, "", g_spi.rx_buf, uint16_t(len));
}

// ---- The reply ----

static void trace_garbage(void) {
  const uint8_t *b = g_spi.rx_buf;
  HTRACE_MSG(HTRACE_APP, 1, "Garbage in SPI header : %02X %02X %02X %02X %02X", b[0], b[1], b[2],
             b[3], b[4]);
}

static bool dump_failures(void) {
  return kiv_out && dump_spi_flags() > 0;
}

// Nothing but idle bytes came: the reply may start later than this
// exchange reached. The next one clocks twice as many bytes, up to the
// buffers; past them the search starts over at the normal length. Each
// step is one refused exchange, so the search runs at the back-off's pace.
static void widen_search(uint32_t clocked) {
  g_spi.search_len = clocked >= SPI_BUF_SIZE ? 0 : uint16_t(std::min(2 * clocked, SPI_BUF_SIZE));
  HTRACE_MSG(HTRACE_APP, 3, "no SPI reply within %d bytes, next search over %d", int(clocked),
             int(g_spi.search_len));
}

// A reply found only by a widened search cannot fit an exchange of the
// normal length: from now on the exchanges make room for its lateness.
static void learn_searched_reply(uint32_t at) {
  if (g_spi.search_len == 0) return;
  g_spi.search_len = 0;
  if (at <= SPI_LATE_ROOM || g_spi.stretch) return;
  g_spi.stretch = 1;
  HTRACE_WARN("SPI reply found %d bytes late: exchanges lengthened by %d", int(at),
              int(g_spi.extra_bytes - SPI_LATE_ROOM));
}

// Finds the first non-0xFF byte among the bytes clocked in, where a whole
// header still fits; false when the reply is missing.
static bool locate_reply(uint32_t clocked) {
  if (g_spi.rx_buf[0] != 0xFF) {
    g_spi.search_len = 0;
    return true;
  }
  const uint32_t limit = clocked - SPI_HDR_SIZE + 1;
  uint32_t i = 1;
  while (i < limit && g_spi.rx_buf[i] == 0xFF) ++i;
  if (i >= limit) {
    HTRACE_MSG(HTRACE_APP, 4, "After attempt to skip heading FFs consider packet broken, i %d",
               int(i));
    widen_search(clocked);
    return false;
  }
  g_spi.rx_frame = g_spi.rx_buf + i;
  if (i > g_spi.extra_bytes) g_spi.extra_bytes = uint16_t(i);
  HTRACE_MSG(HTRACE_APP, 4, "Skipped %d heading FFs, new slave_rx %d hdr 0x%hx extra_bytes %d",
             int(i), int(limit + SPI_HDR_SIZE - i), uint16_t(g_spi.rx_frame[0]), g_spi.extra_bytes);
  learn_searched_reply(i);
  return true;
}

static int32_t refused(void) {
  g_spi.io_timeout_us = 0;
  if (g_spi.tx_pending) {
    g_spi.tx_refused_count++;
    HTRACE_MSG(HTRACE_APP, 4, "tx_refused_count %dk", int(g_spi.tx_refused_count));
  }
  return -4;
}

// clocked: the bytes of this exchange, all that the dump shows of rx_buf.
static int32_t bad_reply(uint8_t flag, uint32_t clocked, bool from_isr, bool dumped) {
  rcpd_stats_radio_event(RCPD_STAT_SPI_BROKEN);
  HTRACE_MSG(HTRACE_APP, 4, "Bad rx packet, hdr 0x%hx", uint16_t(flag));
  trace_garbage();
  if (dump_failures()) {
    kiv_printf(1, "spi_transfer Bad rx packet, header: %02X%s", flag, from_isr ? ", from ISR" : "");
    if (!dumped) dump_spi_frame(0, g_spi.rx_buf, clocked);
  }
  return refused();
}

// A payload that ran past the bytes clocked because the reply started more
// than 16 bytes late would do so in every exchange of that size: from now
// on the exchanges make room for the lateness.
static void stretch_for_late_reply(uint32_t data, uint32_t room) {
  const uint32_t at = uint32_t(g_spi.rx_frame - g_spi.rx_buf);
  if (g_spi.stretch || at <= SPI_LATE_ROOM || data <= room) return;
  g_spi.stretch = 1;
  HTRACE_WARN("SPI reply %d bytes late does not fit the exchange: exchanges lengthened by %d",
              int(at), int(g_spi.extra_bytes - SPI_LATE_ROOM));
}

// Takes a valid reply: the radio's payload when it fits, and the release of
// the pending frame when the radio's accept length covers it.
static int32_t take_reply(uint8_t flag, uint32_t accept, uint32_t data, uint32_t body,
                          uint32_t clocked) {
  if (g_spi.host_reset) {
    g_spi.host_reset = 0;
  } else {
    g_spi.slow_clock = 0;
  }
  if (flag & SPI_FLAG_RESET) {
    HTRACE_MSG(HTRACE_APP, 1, "Slave did reset");
    if (dump_failures()) kiv_printf(2, "spi_transfer Slave did reset");
  }
  // A payload is taken only when all of it was clocked in: a reply that
  // started late may announce more than is left of the exchange.
  const uint32_t room = clocked - uint32_t(g_spi.rx_frame - g_spi.rx_buf) - SPI_HDR_SIZE;
  stretch_for_late_reply(data, room);
  if (g_spi.rx_payload_size == 0 && data != 0 && data <= body && data <= room) {
    const bool noop = is_noop_reply();
    if (noop && dump_failures()) {
      kiv_printf(1, "no-op spinel, rcv hdr: 0x%02X datalen 0x%02X", flag, unsigned(data));
    }
    if (!noop || body <= g_spi.min_body_size) {
      g_spi.rx_payload_size = uint16_t(data);
      g_spi.slave_data_size = 0;
      HTRACE_MSG(HTRACE_APP, 4, "accepted from S %d bytes", int(data));
    } else if (dump_failures()) {
      kiv_printf(1, "NOOP - wait next transfer");
    }
  }
  if (g_spi.tx_pending && g_spi.tx_payload_size <= accept) {
    HTRACE_MSG(HTRACE_APP, 4, "tx %d bytes ok", g_spi.tx_payload_size);
    rcpd_stats_frame_out(RCPD_STATS_RADIO, g_spi.tx_payload_size);
    g_spi.tx_pending = 0;
    g_spi.tx_refused_count = 0;
    g_spi.tx_payload_size = 0;
  } else if (g_spi.tx_pending) {
    rcpd_stats_radio_event(RCPD_STAT_SPI_REFUSED);
  }
  return 0;
}

static int32_t check_reply(uint32_t body, uint32_t clocked, bool from_isr, bool dumped) {
  const uint8_t *h = g_spi.rx_frame;
  const uint8_t flag = h[SPI_HDR_FLAG];
  const uint32_t accept = get_le16(h + SPI_HDR_ACCEPT);
  const uint32_t data = get_le16(h + SPI_HDR_DATA);
  const bool pattern_ok = (flag & SPI_FLAG_PATTERN_MASK) == SPI_FLAG_PATTERN;
  if (flag == 0x00 || flag == 0xFF) return bad_reply(flag, clocked, from_isr, dumped);
  if (flag == SPI_FLAG_PATTERN && h[1] == SPI_FLAG_PATTERN) {
    HTRACE_MSG(HTRACE_APP, 1, "Frame is broken (starts with 0x%hx 0x%x)", uint16_t(2), 2u);
    rcpd_stats_radio_event(RCPD_STAT_SPI_BROKEN);
    trace_garbage();
    if (dump_failures()) kiv_printf(1, "spi_transfer Frame is broken, starts with %02X", flag);
    return refused();
  }
  if (accept == 0 && data == 0) {
    g_spi.slave_data_size = 0;
    HTRACE_MSG(HTRACE_APP, 1, "Valid frame indicating radio is busy and has no data");
    trace_garbage();
    if (dump_failures()) kiv_printf(1, "Valid frame indicating radio is busy and has no data");
    if (pattern_ok) {
      rcpd_stats_radio_event(RCPD_STAT_SPI_BUSY);
      return refused();
    }
  }
  if (!pattern_ok || accept > SPI_LEN_MAX || data > SPI_LEN_MAX) {
    HTRACE_MSG(HTRACE_APP, 3, "Frame is broken: hdr 0x%x max_rx %d data len %d", flag, int(accept),
               int(data));
    rcpd_stats_radio_event(RCPD_STAT_SPI_BROKEN);
    trace_garbage();
    if (dump_failures()) {
      kiv_printf(1, "Frame is broken: hdr 0x%x max_rx %d data len %d", flag, int(accept),
                 int(data));
    }
    g_spi.slave_data_size = uint16_t(body);
    return refused();
  }
  g_spi.slave_data_size = uint16_t(data);
  return take_reply(flag, accept, data, body, clocked);
}

// A request that still failed with a transient error after the retries at
// once: not the radio's fault, nor a reason to stop. The exchange counts as
// refused and the caller backs off.
static bool is_transient(int32_t r) {
  return r <= -256 && r > -512 && spi_error_is_transient(-r - 256);
}

static int32_t run_transaction(bool from_isr) {
  HTRACE_ASSERT(g_spi.rx_payload_size == 0);
  const uint32_t body = build_header();
  const uint32_t len = exchange_len(body);
  const int32_t dump = dump_spi_flags();
  if ((dump & DUMP_SPI_SUMMARY) && kiv_out) dump_spi_tx_summary(g_spi.tx_frame);
  if (dump & DUMP_SPI_BLOCKS) dump_spi_frame(1, g_spi.tx_frame, len);
  decide_wake();
  rewrite_property();
  keep_gap();
  const int32_t r = exchange(len);
  rcpd_stats_radio_event(RCPD_STAT_SPI_EXCHANGE);
  track_wake();
  if (dump & DUMP_SPI_BLOCKS) dump_spi_frame(0, g_spi.rx_buf, len);
  if ((dump & DUMP_SPI_SUMMARY) && kiv_out)
    dump_spi_rx_summary(g_spi.tx_frame, g_spi.rx_buf, from_isr);
  if (is_transient(r)) {
    HTRACE_WARN("do_spi_transfer transient error %d", r);
    return refused();
  }
  if (r != 0) {
    HTRACE_ERR("do_spi_transfer error %d", r);
    return r;
  }
  g_spi.rx_frame = g_spi.rx_buf;
  trace_header("SPI TX", g_spi.tx_frame);
  trace_header("SPI RX", g_spi.rx_buf);
  capture_exchange();
  const bool dumped = (dump & DUMP_SPI_BLOCKS) != 0;
  if (!locate_reply(len)) return bad_reply(0xFF, len, from_isr, dumped);
  return check_reply(body, len, from_isr, dumped);
}

int32_t spi_transaction(bool from_isr) {
  HTRACE_MSG(HTRACE_APP, 3, ">spi_transaction from_isr: %d", int(from_isr));
  const int32_t r = run_transaction(from_isr);
  HTRACE_MSG(HTRACE_APP, 3, "<spi_transaction %d", r);
  return r;
}

// ---- Adapters to the combined device's rings ----

// Makes the decoded frame the pending payload, or refuses one that cannot
// fit an exchange.
static void take_decoded_frame(uint32_t fed) {
  spnl_hdlc_rx *rx = &g_spi.tx_decoder;
  const uint32_t len = rx->len;
  HTRACE_MSG(HTRACE_APP, 3, "Got SPINEL packet. HDLC size: %d, SPINEL size: %d", int(fed),
             int(len));
  if (len > SPI_FRAME_MAX) {
    HTRACE_ERR("Stack frame of %u bytes does not fit an SPI exchange (at most %u), dropped",
               unsigned(len), unsigned(SPI_FRAME_MAX));
    rcpd_stats_drop(spinel_nli(rx->buf[0]), RCPD_DROP_TOO_BIG, 1);
    return;
  }
  g_spi.tx_payload_size = uint16_t(len);
  memset(g_spi.tx_buf + SPI_HDR_SIZE + len, 0xFF, SPI_PAYLOAD_MAX - len);
  g_spi.tx_pending = 1;
  dump_spinel_frame(1, g_spi.tx_buf + SPI_HDR_SIZE, len);
}

static int32_t decode_tx(const uint8_t *src, uint16_t len) {
  spnl_hdlc_rx *rx = &g_spi.tx_decoder;
  const uint32_t bad_before = rx->bad_fcs + rx->too_short + rx->too_long;
  uint32_t fed = 0;
  while (fed < len && !rx->ready) spnl_hdlc_rx_byte(rx, src[fed++]);
  rcpd_stats_drop(RCPD_STATS_RADIO, RCPD_DROP_BAD_FRAME,
                  rx->bad_fcs + rx->too_short + rx->too_long - bad_before);
  if (!rx->ready) {
    HTRACE_MSG(HTRACE_APP, 1, "We got only part of HDLC packet");
    return int32_t(fed);
  }
  take_decoded_frame(fed);
  spnl_hdlc_rx_flush(rx);
  return int32_t(fed);
}

int32_t rcpd_spi_write_cb(rcpd_iface *iface, const uint8_t *src, uint16_t len) {
  (void)iface;
  HTRACE_MSG(HTRACE_APP, 4, ">rcpd_spi_write_cb len: %d", int(len));
  const int32_t r = decode_tx(src, len);
  HTRACE_MSG(HTRACE_APP, 4, "<rcpd_spi_write_cb %d", r);
  return r;
}

// Whether the encoded payload can fit an empty ring at all.
// HDLC-lite size of the waiting radio payload.
static uint32_t rx_payload_hdlc_len(void) {
  const uint8_t *payload = g_spi.rx_frame + SPI_HDR_SIZE;
  const uint32_t len = g_spi.rx_payload_size;
  const uint16_t fcs = uint16_t(~fcs16_calc(payload, HDLC_FCS_INIT, len));
  return spnl_hdlc_encoded_len(payload, len, fcs);
}

bool rcpd_spi_rx_payload_fits(const rcpd_rb *rb) {
  return g_spi.rx_payload_size == 0 || rx_payload_hdlc_len() <= rcpd_rb_free(rb);
}

static int32_t encode_rx(rcpd_iface *iface) {
  const uint8_t *payload = g_spi.rx_frame + SPI_HDR_SIZE;
  const uint16_t len = g_spi.rx_payload_size;
  if (spnl_hdlc_tx(iface->rx_rb, payload, len) == -22) {
    // Waiting for room is only worth it when the frame can ever fit; no
    // exchange runs while a payload waits.
    const uint32_t hdlc_len = rx_payload_hdlc_len();
    if (hdlc_len <= RCPD_RB_SIZE) return -22;
    HTRACE_ERR("SPINEL frame of %u bytes (HDLC size %u) does not fit a ring, dropped",
               unsigned(len), unsigned(hdlc_len));
    rcpd_stats_drop(spinel_nli(payload[0]), RCPD_DROP_TOO_BIG, 1);
    g_spi.rx_payload_size = 0;
    return 0;
  }
  g_spi.rx_payload_size = 0;
  rcpd_stats_frame_in(RCPD_STATS_RADIO, len);
  dump_spinel_frame(0, payload, len);
  return 0;
}

int32_t rcpd_spi_read(rcpd_iface *iface) {
  HTRACE_MSG(HTRACE_APP, 4, ">rcpd_spi_read rx_payload_size: %d", g_spi.rx_payload_size);
  const int32_t r = encode_rx(iface);
  HTRACE_MSG(HTRACE_APP, 4, "<rcpd_spi_read %d", r);
  return r;
}
