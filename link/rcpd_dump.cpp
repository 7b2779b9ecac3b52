// Frame dumps: SPI blocks, SPI summaries, Spinel frames and the per-NLI
// history printed when a stack leaves. Output goes to the console log only.
#include "link/rcpd_dump.h"

#include <cstdlib>
#include <cstring>
#include <ctime>

#include "kiv_trace.h"

// Equals the number of values the mask 0x3 can yield, so an NLI taken from a frame header is
// always a valid index.
static constexpr uint32_t HISTORY_NLIS = 4;
// s_history_last starts at this value minus one; the two have to change together.
static constexpr uint32_t HISTORY_DEPTH = 32;
static constexpr uint32_t HISTORY_FRAME_SIZE = 4099;
static constexpr uint32_t SPI_ROW_BYTES = 16;
// A full row takes 2 + 24 + 2 + 24 + 3 + 16 = 71 characters and the terminator, well within this
// size.
static constexpr size_t SPI_ROW_SIZE = 256;
static constexpr uint32_t LATE_REPLY = 16;  // where the summary reads a reply
static constexpr uint32_t MACSPLIT_OFFSET = 5;
static constexpr uint32_t PRINT_LEVEL = 4;

// Indexed by the command byte of the frame, so the order of the names is the mapping and a name
// inserted in the middle would shift all later ones.
static constexpr const char *SPINEL_COMMANDS[] = {
    "NOOP",
    "RESET",
    "PROP_VAL_GET",
    "PROP_VAL_SET",
    "PROP_VAL_INSERT",
    "PROP_VAL_REMOVE",
    "PROP_VAL_IS ",
    "PROP_VAL_INSERTED",
    "PROP_VAL_REMOVED",
    "NET_SAVE",
    "NET_CLEAR",
    "NET_RECALL",
    "HBO_OFFLOAD",
    "HBO_RECLAIM",
    "HBO_DROP",
    "HBO_OFFLOADED",
    "HBO_RECLAIMED",
    "HBO_DROPPED",
    "PEEK",
    "PEEK_RET",
    "POKE",
    "PROP_VALUE_MULTI_GET",
    "PROP_VALUE_MULTI_SET",
    "PROP_VALUE_MULTI_ARE",
};
static_assert(sizeof(SPINEL_COMMANDS) / sizeof(SPINEL_COMMANDS[0]) == 24);

// One remembered frame; length 0 marks an empty entry.
struct spinel_history_entry {
  timespec stamp;  // CLOCK_REALTIME
  uint8_t direction;
  uint8_t frame[HISTORY_FRAME_SIZE];
  uint32_t length;
};

// One ring per NLI, so heavy traffic on one cannot push out the frames of another. Static storage
// starts zeroed, which marks every entry empty. The table takes roughly half a megabyte.
static spinel_history_entry s_history[HISTORY_NLIS][HISTORY_DEPTH];
// Entry written last, per NLI; 31 so that the first frame goes to entry 0.
static uint8_t s_history_last[HISTORY_NLIS] = {31, 31, 31, 31};

// Reads the environment on each call. Only decimal is understood: "3" gives 3, while "0x3" stops
// at the x and gives 0, the same as an unset variable.
static int32_t env_number(const char *name) {
  const char *v = getenv(name);
  return v ? int32_t(strtol(v, nullptr, 10)) : 0;
}

int32_t dump_spi_flags(void) {
  return env_number("DUMP_SPI");
}
int32_t dump_spinel_flags(void) {
  return env_number("DUMP_SPINEL");
}

static uint16_t le16(const uint8_t *p) {
  return uint16_t(p[0] | p[1] << 8);
}

// ---- SPI blocks ----

static size_t append_hex_group(char *row, size_t at, const uint8_t *buf, uint32_t len,
                               uint32_t from) {
  // Runs for eight columns whatever len is; positions past the end print " .." so that all rows
  // have equal width.
  for (uint32_t i = from; i < from + 8; ++i) {
    at += size_t(i < len ? kiv_snprintf(row + at, SPI_ROW_SIZE - at, " %02X", buf[i])
                         : kiv_snprintf(row + at, SPI_ROW_SIZE - at, " .."));
  }
  return at;
}

static void print_spi_row(const uint8_t *buf, uint32_t len, uint32_t start) {
  char row[SPI_ROW_SIZE];
  size_t at = size_t(kiv_snprintf(row, sizeof(row), " |"));
  at = append_hex_group(row, at, buf, len, start);
  at += size_t(kiv_snprintf(row + at, sizeof(row) - at, " |"));
  at = append_hex_group(row, at, buf, len, start + 8);
  at += size_t(kiv_snprintf(row + at, sizeof(row) - at, " | "));
  // The bound on at keeps one byte free for the terminator written after the loop. Positions past
  // len show '.', like unprintable bytes.
  for (uint32_t i = start; i < start + SPI_ROW_BYTES && at + 1 < sizeof(row); ++i) {
    row[at++] = (i < len && buf[i] >= 0x20 && buf[i] <= 0x7E) ? char(buf[i]) : '.';
  }
  row[at] = '\0';
  kiv_printf(PRINT_LEVEL, "%s", row);
}

void dump_spi_frame(uint8_t direction, const uint8_t *buf, uint32_t len) {
  if (!kiv_out) return;
  kiv_printf(PRINT_LEVEL,
             " ============================[SPI-%cX len=%03d]============================",
             direction ? 'T' : 'R', int(len));
  // For len 20 the second row starts at 16 and shows 4 bytes and 12 placeholders; for len 0 only
  // the two ruler lines appear.
  for (uint32_t start = 0; start < len; start += SPI_ROW_BYTES) print_spi_row(buf, len, start);
  kiv_printf(PRINT_LEVEL,
             " ------------------------------------------------------------------------");
}

// Reads a five-byte header: flag, then accept and data lengths as little-endian 16-bit values.
// f[5], the first payload byte, is read only when the data length is not zero.
void dump_spi_tx_summary(const uint8_t *f) {
  const uint8_t flag = f[0];
  const unsigned accept = le16(f + 1);
  const unsigned data = le16(f + 3);
  if (data != 0) {
    kiv_printf(3, "SPI TX: H:%02X ACCEPT:%u DATA:%u, SPINEL: %02X...", flag, accept, data, f[5]);
  } else if (flag & 0x80) {
    kiv_printf(3, "SPI TX: H:%02X ACCEPT:%u DATA:%u, Host RESET", flag, accept, data);
  } else {
    kiv_printf(3, "SPI TX: H:%02X ACCEPT:%u DATA:%u", flag, accept, data);
  }
}

// tx is the block the host sent and rx_block the one clocked in with it. The reply header is read
// LATE_REPLY bytes into rx_block, so with data present that block needs at least 16 + 6 = 22
// readable bytes.
void dump_spi_rx_summary(const uint8_t *tx, const uint8_t *rx_block, bool from_isr) {
  const uint8_t *r = rx_block + LATE_REPLY;
  const uint8_t flag = r[0];
  const unsigned accept = le16(r + 1);
  const unsigned data = le16(r + 3);
  const unsigned host_accept = le16(tx + 1);
  const unsigned host_data = le16(tx + 3);
  // Compares the reply's data length with what the host offered to accept in the same transaction:
  // an offer of 0 against 10 bytes of data is logged as discarded, at level 0. The test can only
  // hold when data is above 0, so r[5] belongs to the payload.
  if (host_accept < data) {
    kiv_printf(0, "SPI RX: H:%02X ACCEPT:%u DATA:%u, DISCARDED SPINEL: %02X...", flag, accept, data,
               r[5]);
  } else if (data != 0) {
    kiv_printf(3, "SPI RX: H:%02X ACCEPT:%u DATA:%u, SPINEL: %02X...", flag, accept, data, r[5]);
  } else if (flag & 0x80) {
    kiv_printf(3, "SPI RX: H:%02X ACCEPT:%u DATA:%u, Device RESET", flag, accept, 0u);
  } else {
    kiv_printf(3, "SPI RX: H:%02X ACCEPT:%u DATA:%u", flag, accept, 0u);
  }
  // A second line, in addition to the summary above, when neither side sent data and neither had
  // bit 0x80 set.
  if (!(tx[0] & 0x80) && !(flag & 0x80) && host_data == 0 && data == 0) {
    kiv_printf(0, "SPI Empty transaction, no reset flag (%02x, %02x), no data (%d, %d)%s",
               tx[0] & 0x80, flag & 0x80, int(host_data), int(data), from_isr ? ", from ISR" : "");
  }
}

// ---- Spinel frames ----

static size_t append(char *str, size_t at, const char *text) {
  return at + size_t(kiv_snprintf(str + at, SPINEL_STR_SIZE - at, "%s", text));
}

static size_t append_hex(char *str, size_t at, const uint8_t *frame, uint32_t from, uint32_t len) {
  for (uint32_t i = from; i < len && at < SPINEL_STR_SIZE; ++i) {
    at += size_t(kiv_snprintf(str + at, SPINEL_STR_SIZE - at, "%02X ", frame[i]));
  }
  return at;
}

// Bytes that are absent count as 0, so a one-byte frame is shown with command NOOP. The value
// after "tid" is the whole header byte: 81 02 prints as tid 81, PROP_VAL_GET, with an empty
// payload.
static size_t append_thread(char *str, size_t at, const uint8_t *frame, uint32_t len) {
  const uint8_t hdr = len > 0 ? frame[0] : 0;
  at += size_t(kiv_snprintf(str + at, SPINEL_STR_SIZE - at, "Thread {tid: %02X, cmd: ", hdr));
  const uint8_t cmd = len > 1 ? frame[1] : 0;
  if (cmd < sizeof(SPINEL_COMMANDS) / sizeof(SPINEL_COMMANDS[0])) {
    at = append(str, at, SPINEL_COMMANDS[cmd]);
  } else {
    at += size_t(kiv_snprintf(str + at, SPINEL_STR_SIZE - at, "Unknown %02X", cmd));
  }
  at = append(str, at, ", payload [ ");
  at = append_hex(str, at, frame, 2, len);
  return append(str, at, "]}");
}

// The MAC-split printer reads a fixed window whatever the frame's length:
// hand it a copy padded with zeros.
static size_t append_macsplit(char *str, size_t at, uint8_t direction, const uint8_t *frame,
                              uint32_t len) {
  // Static, so two calls must not overlap. It is sized to the larger of the stored frame and the
  // printer's minimum.
  static uint8_t window[HISTORY_FRAME_SIZE > KIV_MACSPLIT_MIN_FRAME_BUF
                            ? HISTORY_FRAME_SIZE
                            : KIV_MACSPLIT_MIN_FRAME_BUF];
  const uint32_t n = len > MACSPLIT_OFFSET ? len - MACSPLIT_OFFSET : 0;
  // Cleared before each copy; otherwise a short frame would be printed with leftovers of the
  // previous one.
  memset(window, 0, sizeof(window));
  memcpy(window, frame + MACSPLIT_OFFSET, n < sizeof(window) ? n : sizeof(window));
  // The printer leaves the last byte of its buffer alone and writes nothing for size 1, so it is
  // called only with at least two bytes left.
  if (at + 1 < SPINEL_STR_SIZE) {
    kiv_fill_macsplit_buf(str + at, int32_t(SPINEL_STR_SIZE - at), direction, window);
  }
  // The printer returns no length, so the end of the text has to be found again.
  return strlen(str);
}

// str must have room for SPINEL_STR_SIZE bytes, as the append helpers assume that size and are not
// told another.
void spinel_frame_to_str(char *str, uint8_t direction, const uint8_t *frame, uint32_t len) {
  str[0] = '\0';
  size_t at = size_t(
      kiv_snprintf(str, SPINEL_STR_SIZE, "SPINEL %sX(%03d): ", direction ? "T" : "R", int(len)));
  // Takes bits 4 and 5 of the header: 0xA0 gives 0xA & 3 = 2, a MAC-split frame, and 0x81 gives 0,
  // a Thread frame.
  const uint8_t nli = len > 0 ? (frame[0] >> 4) & 0x3 : 0;
  switch (nli) {
    case 2:
      append_macsplit(str, at, direction, frame, len);
      break;
    case 3:
      append(str, at, "KeepAlive...");
      break;
    case 1:
      append(str, at, "???...");
      break;
    default:
      append_thread(str, at, frame, len);
      break;
  }
}

// Reads frame[0] unconditionally, so len must be above 0; dump_spinel_frame() ensures it.
static void store_frame(uint8_t direction, const uint8_t *frame, uint32_t len) {
  const uint8_t nli = (frame[0] >> 4) & 0x3;
  // Advances before writing and wraps from 31 to 0, so a full ring loses its oldest entry.
  s_history_last[nli] = uint8_t((s_history_last[nli] + 1) % HISTORY_DEPTH);
  spinel_history_entry *e = &s_history[nli][s_history_last[nli]];
  clock_gettime(CLOCK_REALTIME, &e->stamp);
  e->direction = direction;
  const uint32_t n = len < HISTORY_FRAME_SIZE ? len : HISTORY_FRAME_SIZE;
  memcpy(e->frame, frame, n);
  e->length = n;
}

void dump_spinel_frame(uint8_t direction, const uint8_t *frame, uint32_t len) {
  if (getenv("DUMP_SPINEL") == nullptr || len == 0) return;
  const int32_t flags = dump_spinel_flags();
  // Storing comes before the kiv_out test, so the history fills even while the console log is off.
  if (flags & DUMP_SPINEL_STORE) {
    store_frame(direction, frame, len);
  } else if (flags == 0) {
    return;
  }
  if (!kiv_out) return;
  char line[SPINEL_STR_SIZE];
  if (flags & DUMP_SPINEL_HEX) {
    size_t at = size_t(
        kiv_snprintf(line, sizeof(line), "SPINEL %sX(%03d): ", direction ? "T" : "R", int(len)));
    append_hex(line, at, frame, 0, len);
    kiv_printf(PRINT_LEVEL, "%s", line);
  }
  if (flags & DUMP_SPINEL_DECODED) {
    // Reuses line, which is why the hex form has to be printed before this.
    spinel_frame_to_str(line, direction, frame, len);
    kiv_printf(PRINT_LEVEL, "%s", line);
  }
}

// ---- History ----

static bool earlier(const spinel_history_entry *a, const spinel_history_entry *b) {
  if (a->stamp.tv_sec != b->stamp.tv_sec) return a->stamp.tv_sec < b->stamp.tv_sec;
  return a->stamp.tv_nsec < b->stamp.tv_nsec;
}

// Maps a cursor to a slot in order of age: 0 is the slot after the last written one, 31 the last
// written itself. With the last write in slot 4, cursor 0 gives slot 5 and cursor 31 gives 36 % 32
// = 4.
static spinel_history_entry *entry_at(uint32_t nli, uint32_t cursor) {
  return &s_history[nli][(s_history_last[nli] + 1 + cursor) % HISTORY_DEPTH];
}

static void print_stored(const spinel_history_entry *e) {
  if (!kiv_out) return;
  char line[SPINEL_STR_SIZE];
  spinel_frame_to_str(line, e->direction, e->frame, e->length);
  // Zeroed first, so a failed conversion prints 00:00:00 rather than indeterminate values.
  tm local{};
  localtime_r(&e->stamp.tv_sec, &local);
  kiv_printf(PRINT_LEVEL, "stored frame [%02d:%02d:%02d.%03ld] %s", local.tm_hour, local.tm_min,
             local.tm_sec, e->stamp.tv_nsec / 1000000, line);
}

// Merges the four rings into one sequence by time. Each pass takes the earliest of the rings'
// oldest remaining entries and moves that ring's cursor on, so it ends after at most 128 frames.
void dump_stored_frames(void) {
  uint32_t cursor[HISTORY_NLIS] = {};
  for (;;) {
    int32_t best = -1;
    // Empty slots are skipped first: with 5 frames stored in slots 0 to 4, the cursor passes 27
    // slots before it reaches slot 0.
    for (uint32_t nli = 0; nli < HISTORY_NLIS; ++nli) {
      while (cursor[nli] < HISTORY_DEPTH && entry_at(nli, cursor[nli])->length == 0) ++cursor[nli];
      if (cursor[nli] == HISTORY_DEPTH) continue;
      // The comparison is strict, so of two equal stamps the one with the lower NLI is printed
      // first.
      if (best < 0 || earlier(entry_at(nli, cursor[nli]), entry_at(uint32_t(best), cursor[best]))) {
        best = int32_t(nli);
      }
    }
    if (best < 0) return;
    spinel_history_entry *e = entry_at(uint32_t(best), cursor[best]);
    print_stored(e);
    // Empties the entry even if the console was off and nothing was printed, so a later call does
    // not repeat it. s_history_last stays as it is, and new frames continue from there.
    memset(e, 0, sizeof(*e));
    ++cursor[best];
  }
}
