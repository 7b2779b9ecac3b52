// Traffic statistics and their console lines.
#include "app/rcpd_stats.h"

#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "app/rcpd_app.h"
#include "app/rcpd_iov.h"
#include "app/rcpd_silence.h"
#include "framing/rcpd.h"
#include "framing/zb_hdlc.h"
#include "kiv_trace.h"
#include "link/rcpd_radio.h"
#include "osif/zb_osif_ipc.h"
#include "trace/zb_trace.h"

static constexpr char HTRACE_MODULE[] = "rcpd_app";

static constexpr uint32_t STATS_CONSOLE_LEVEL = 3;

// Indexed by RCPD_DROP_*, so the order must follow those constants; a reason added there without a
// name here would leave a null pointer for the "%s" in put_flows.
static const char *const k_drop_names[RCPD_DROP_REASONS] = {
    "radio closed", "no stack", "too big", "bad frame", "wrong nli", "no room",
};

static rcpd_stats s_stats;
// Set by the SIGUSR1 handler, cleared by rcpd_stats_print.
static volatile sig_atomic_t s_requested;

// Clears in_frame as well, so a frame cut by the reset is counted only if more of its data bytes
// come before its closing flag.
void rcpd_stats_reset(void) {
  memset(&s_stats, 0, sizeof(s_stats));
}

const rcpd_stats *rcpd_stats_get(void) {
  return &s_stats;
}

static rcpd_stats_slot *slot_of(uint8_t slot) {
  if (!HTRACE_ASSERT(slot < RCPD_STATS_SLOTS)) return nullptr;
  return &s_stats.slot[slot];
}

// Counts the bytes, and a frame for every flag that follows data bytes.
// Jumps from flag to flag: the bytes between them are never looked at one
// by one.
static void count_hdlc(rcpd_stats_flow *f, const uint8_t *data, uint32_t len) {
  // These are bytes as they travel: flags, escapes and FCS are included.
  f->bytes += len;
  const uint8_t *p = data;
  const uint8_t *end = data + len;
  // Example: 7E 01 02 7E 7E 03. The first flag has nothing before it and counts nothing, the flag
  // after 02 counts one frame, the next flag again nothing, and 03 leaves in_frame at 1. If the
  // next call starts with 7E, that flag counts the second frame.
  while (p < end) {
    // A frame opens with the flag right after the last one: no search.
    const auto *flag =
        *p == HDLC_FLAG ? p : static_cast<const uint8_t *>(memchr(p, HDLC_FLAG, size_t(end - p)));
    if (flag == nullptr) {
      f->in_frame = 1;
      return;
    }
    if (flag != p) f->in_frame = 1;
    if (f->in_frame) f->frames++;
    f->in_frame = 0;
    p = flag + 1;
  }
}

void rcpd_stats_hdlc_in(uint8_t slot, const uint8_t *data, uint32_t len) {
  rcpd_stats_slot *s = slot_of(slot);
  if (s != nullptr) count_hdlc(&s->in, data, len);
}

void rcpd_stats_hdlc_out(uint8_t slot, const uint8_t *data, uint32_t len) {
  rcpd_stats_slot *s = slot_of(slot);
  if (s != nullptr) count_hdlc(&s->out, data, len);
}

// in_frame lives in the slot and not in the pieces, so a frame that runs from one piece into the
// next is still counted once.
void rcpd_stats_hdlc_in_pieces(uint8_t slot, const iovec *pieces, int count, uint32_t n) {
  rcpd_stats_slot *s = slot_of(slot);
  if (s == nullptr) return;
  rcpd_iov_each(pieces, count, n,
                [s](const uint8_t *p, uint32_t len) { count_hdlc(&s->in, p, len); });
}

void rcpd_stats_hdlc_out_pieces(uint8_t slot, const iovec *pieces, int count, uint32_t n) {
  rcpd_stats_slot *s = slot_of(slot);
  if (s == nullptr) return;
  rcpd_iov_each(pieces, count, n,
                [s](const uint8_t *p, uint32_t len) { count_hdlc(&s->out, p, len); });
}

// Leaves in_frame alone, since a raw frame has no flags and is complete by itself.
void rcpd_stats_frame_in(uint8_t slot, uint32_t len) {
  rcpd_stats_slot *s = slot_of(slot);
  if (s == nullptr) return;
  s->in.frames++;
  s->in.bytes += len;
}

void rcpd_stats_frame_out(uint8_t slot, uint32_t len) {
  rcpd_stats_slot *s = slot_of(slot);
  if (s == nullptr) return;
  s->out.frames++;
  s->out.bytes += len;
}

void rcpd_stats_drop(uint8_t slot, uint8_t reason, uint32_t frames) {
  rcpd_stats_slot *s = slot_of(slot);
  if (s == nullptr || !HTRACE_ASSERT(reason < RCPD_DROP_REASONS)) return;
  s->dropped[reason] += frames;
}

// Only reads the ring, so it has to run before the ring is emptied. It starts outside a frame
// whatever the slot's in_frame says: held bytes 01 7E 7E 02 give one frame closed by the first
// flag and one for the tail, 2 in all.
void rcpd_stats_drop_ring(uint8_t slot, uint8_t reason, const rcpd_rb *rb) {
  uint32_t frames = 0;
  bool in_frame = false;
  for (uint32_t k = 0; k < rb->used; ++k) {
    const bool flag = rcpd_rb_at(rb, k) == HDLC_FLAG;
    if (flag && in_frame) frames++;
    in_frame = !flag;
  }
  rcpd_stats_drop(slot, reason, frames + (in_frame ? 1 : 0));
}

void rcpd_stats_radio_event(uint8_t event) {
  if (HTRACE_ASSERT(event < RCPD_STAT_EVENTS)) s_stats.radio_events[event]++;
}

// ---- Lines ----

static unsigned long long ull(uint64_t v) {
  // uint64_t is unsigned long on some platforms, while "%llu" needs unsigned long long.
  return static_cast<unsigned long long>(v);
}

// Appends to buf at *used; the text is cut where buf ends.
static void put(char *buf, size_t size, size_t *used, const char *format, ...)
    __attribute__((format(printf, 4, 5)));

static void put(char *buf, size_t size, size_t *used, const char *format, ...) {
  // size must not be 0, or size - 1 would wrap; both format functions refuse that before they
  // call.
  if (*used >= size - 1) return;
  va_list args;
  va_start(args, format);
  const int n = kiv_vsnprintf(buf + *used, size - *used, format, args);
  va_end(args);
  // n can be the length the text wanted instead of what fitted, as with vsnprintf. With size 512,
  // *used 500 and n 40, the sum 540 is pulled back to 511, the place of the terminating zero, and
  // later calls then append nothing.
  if (n > 0) *used += size_t(n);
  if (*used > size - 1) *used = size - 1;
}

// ": <in name> F frames B bytes, <out name> F frames B bytes, dropped ..."
static void put_flows(char *buf, size_t size, size_t *used, const rcpd_stats_slot *s,
                      const char *in_name, const char *out_name) {
  put(buf, size, used, ": %s %llu frames %llu bytes, %s %llu frames %llu bytes", in_name,
      ull(s->in.frames), ull(s->in.bytes), out_name, ull(s->out.frames), ull(s->out.bytes));
  uint64_t total = 0;
  for (uint64_t d : s->dropped) total += d;
  put(buf, size, used, ", dropped %llu (", ull(total));
  for (uint8_t r = 0; r < RCPD_DROP_REASONS; ++r) {
    put(buf, size, used, "%s%s %llu", r == 0 ? "" : ", ", k_drop_names[r], ull(s->dropped[r]));
  }
  put(buf, size, used, ")");
}

int32_t rcpd_stats_format_nli(uint8_t nli, const char *path, char *buf, size_t size) {
  // Also refuses RCPD_STATS_RADIO: slot 4 exists, but its line comes from rcpd_stats_format_radio.
  if (nli >= RCPD_STATS_NLI_SLOTS || buf == nullptr || size == 0) return -23;
  size_t used = 0;
  buf[0] = '\0';
  put(buf, size, &used, "stats nli %u %s", unsigned(nli), path != nullptr ? path : "-");
  put_flows(buf, size, &used, &s_stats.slot[nli], "from stack", "to stack");
  return int32_t(used);
}

int32_t rcpd_stats_format_radio(const char *path, uint8_t exchanges, char *buf, size_t size) {
  if (buf == nullptr || size == 0) return -23;
  const uint64_t *ev = s_stats.radio_events;
  size_t used = 0;
  buf[0] = '\0';
  put(buf, size, &used, "stats radio %s", path != nullptr ? path : "-");
  put_flows(buf, size, &used, &s_stats.slot[RCPD_STATS_RADIO], "from radio", "to radio");
  put(buf, size, &used, ", resets %llu, keep-alives missed %llu", ull(ev[RCPD_STAT_RESET]),
      ull(ev[RCPD_STAT_KEEPALIVE_MISSED]));
  if (const uint64_t silent = rcpd_silence_seconds(); silent != 0) {
    put(buf, size, &used, ", silent for %llu s", ull(silent));
  }
  if (exchanges) {
    put(buf, size, &used, ", spi exchanges %llu, busy %llu, broken %llu, refused %llu",
        ull(ev[RCPD_STAT_SPI_EXCHANGE]), ull(ev[RCPD_STAT_SPI_BUSY]), ull(ev[RCPD_STAT_SPI_BROKEN]),
        ull(ev[RCPD_STAT_SPI_REFUSED]));
  }
  return int32_t(used);
}

// ---- Request and printing ----

static void sigusr1_handler(int) {
  // The flag is set before the wake, so a loop that wakes finds the request already there.
  rcpd_stats_request();
  osif_io_wake();
}

int32_t rcpd_stats_install_signal(void) {
  struct sigaction sa;
  memset(&sa, 0, sizeof(sa));
  sa.sa_handler = sigusr1_handler;
  sigemptyset(&sa.sa_mask);
  // Comes before sigaction because the handler calls osif_io_wake, and a signal may arrive as soon
  // as it is installed. On failure the signal's disposition stays as it was.
  const int32_t r = osif_io_wake_init();
  if (r != 0) return r;
  if (sigaction(SIGUSR1, &sa, nullptr) != 0) return errno == 0 ? 0 : -(256 + errno);
  return 0;
}

// Requests are not counted: several made before the next print give one set of lines.
void rcpd_stats_request(void) {
  s_requested = 1;
}

bool rcpd_stats_pending(void) {
  return s_requested != 0;
}

static void emit(const char *line) {
  // The line goes through "%s" because it contains a path, whose percent signs must not be read as
  // a format.
  HTRACE_MSG(HTRACE_APP, 1, "%s", line);
  if (kiv_out) kiv_printf(STATS_CONSOLE_LEVEL, "%s", line);
}

// Compares the counters by field, since rcpd_stats_flow has padding after in_frame that a memcmp
// over the whole slot would include. An open in_frame alone does not make a slot non-zero.
static bool slot_is_zero(const rcpd_stats_slot *s) {
  static const rcpd_stats_slot zero = {};
  return s->in.frames == 0 && s->in.bytes == 0 && s->out.frames == 0 && s->out.bytes == 0 &&
         memcmp(s->dropped, zero.dropped, sizeof(zero.dropped)) == 0;
}

static bool nli_is_bound(uint8_t nli) {
  const rcpd_config &cfg = g_rcpd_config;
  for (uint8_t i = 0; i < cfg.binding_count; ++i) {
    if (cfg.bindings[i].nli == nli) return true;
  }
  return false;
}

void rcpd_stats_print(void) {
  // Cleared before the lines are built: a SIGUSR1 that arrives during printing sets it again and
  // gets its own lines, where clearing at the end would lose it.
  s_requested = 0;
  const rcpd_config &cfg = g_rcpd_config;
  char line[RCPD_STATS_LINE_SIZE];
  for (uint8_t i = 0; i < cfg.binding_count && i < RCPD_MAX_BINDINGS; ++i) {
    // A binding whose NLI is out of range returns -23 without writing to line, so nothing may be
    // emitted for it.
    if (rcpd_stats_format_nli(cfg.bindings[i].nli, cfg.bindings[i].pty_path, line, sizeof(line)) >=
        0) {
      emit(line);
    }
  }
  // Shows NLIs that have counts but no binding, such as drops for "no stack". The result needs no
  // check here, as nli stays below RCPD_STATS_NLI_SLOTS and the buffer is not empty.
  for (uint8_t nli = 0; nli < RCPD_STATS_NLI_SLOTS; ++nli) {
    if (nli_is_bound(nli) || slot_is_zero(&s_stats.slot[nli])) continue;
    rcpd_stats_format_nli(nli, nullptr, line, sizeof(line));
    emit(line);
  }
  rcpd_stats_format_radio(cfg.input_device, rcpd_radio_counts_exchanges(), line, sizeof(line));
  emit(line);
  // Standard output is block-buffered when it is not a terminal (the
  // journal, a pipe): the lines are wanted now.
  fflush(stdout);
}
