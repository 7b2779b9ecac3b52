/*
 * Buffer rows and stack-signal lines on the console log.
 *
 * Signal record as kiv_print_signal() reads it (little-endian, packed):
 *
 *   +--------------------+--------------------------------------------+
 *   | header (4 bytes)   | parameters of the signal, no gaps          |
 *   +--------------------+--------------------------------------------+
 *   offset 0             offset SIGNAL_PARAMS
 */
#include <algorithm>
#include <cinttypes>
#include <cstdarg>
#include <cstdint>
#include <iterator>

#include "kiv_trace.h"

namespace {

/* ---- Lines built piece by piece --------------------------------------- */

/* pos <= sizeof(text): kiv_vsnprintf caps its result at the space left, so
 * after a cut the space left is 0 and further pieces add nothing. */
template <size_t Size>
struct line_buf {
  char text[Size] = {};
  size_t pos = 0;
};

// Consumes args, so a caller that needs the same arguments again must call va_start again first. A
// cut or a failed format returns the whole space left, which moves pos to Size and silences every
// later piece.
template <size_t Size>
void line_vadd(line_buf<Size> &line, const char *format, va_list args) {
  line.pos +=
      static_cast<size_t>(kiv_vsnprintf(line.text + line.pos, Size - line.pos, format, args));
}

template <size_t Size>
KIV_PRINTF_LIKE(2, 3)
void line_add(line_buf<Size> &line, const char *format, ...) {
  va_list args;
  va_start(args, format);
  line_vadd(line, format, args);
  va_end(args);
}

// Works byte by byte, so p needs no alignment and the host's byte order does not matter: bytes 34
// 12 give 0x1234.
uint16_t get_le16(const uint8_t *p) {
  return static_cast<uint16_t>(p[0] | p[1] << 8);
}

uint64_t get_le64(const uint8_t *p) {
  uint64_t v = 0;
  // Starts at p[7], the most significant byte, and shifts each lower one in behind it.
  for (int i = 7; i >= 0; i--) v = v << 8 | p[i];
  return v;
}

/* ---- Buffer rows ------------------------------------------------------ */

constexpr int32_t ROW_BYTES = 16;
// Holds the caller's prefix as well as the columns. An overlong prefix pushes the columns off the
// end of the row instead of overrunning the buffer.
constexpr size_t ROW_LINE_SIZE = 1024;
constexpr uint32_t BUF_LEVEL = 4;

// Builds one row and prints it in a single call; n is the number of valid bytes at row, 1 to
// ROW_BYTES. args is used up here.
void print_row(const uint8_t *row, int32_t n, const char *format, va_list args) {
  line_buf<ROW_LINE_SIZE> line;
  line_vadd(line, format, args);
  // The address is that of this row's first byte, not of the start of the buffer.
  line_add(line, " %p: ", static_cast<const void *>(row));
  for (int32_t i = 0; i < ROW_BYTES; i++) {
    if (i < n) {
      line_add(line, "%02x ", row[i]);
    } else {
      // Three blanks replace a missing "%02x ", so the text columns of a short last row line up
      // with those above.
      line_add(line, "   ");
    }
  }
  for (int32_t i = 0; i < ROW_BYTES; i++) {
    // The range test runs on the unsigned byte before the cast to char, so values from 0x80 up
    // become '.' whether or not char is signed. Positions past n become blanks.
    char c = i < n ? static_cast<char>(row[i] >= 0x20 && row[i] <= 0x7E ? row[i] : '.') : ' ';
    line_add(line, "%c", c);
  }
  // The finished text goes through "%s" because the dumped bytes or the prefix may contain percent
  // signs.
  kiv_printf(BUF_LEVEL, "%s", line.text);
}

/* ---- Signal lines ----------------------------------------------------- */

constexpr size_t SIGNAL_PARAMS = 4;
constexpr size_t SIGNAL_LINE_SIZE = 256;
constexpr uint32_t SIGNAL_LEVEL = 2;

/* What a successful signal prints after its text. */
enum signal_params : uint8_t {
  PARAMS_NONE,
  PARAMS_EMPTY_LIST, /* the text ends in "%s": ", []" for status 0 */
  PARAMS_DEVICE_ANNCE,
  PARAMS_FB_TARGET,
  PARAMS_FB_INITIATOR,
  PARAMS_DEVICE_AUTHORIZED,
  PARAMS_DEVICE_UPDATE,
  PARAMS_NLME_STATUS,
  PARAMS_PERMIT_JOIN,
  PARAMS_DEVICE_UNAVAILABLE,
  PARAMS_TCLK_READY,
};

// One row of SIGNALS. The text serves as a printf format, so its conversions must match what
// kiv_print_signal() passes: "%d" then "%s" for PARAMS_EMPTY_LIST, a single "%d" for the other
// kinds.
struct signal_desc {
  uint8_t sig;
  const char *text; /* after "signal %02u: ", with the status as %d */
  signal_params params = PARAMS_NONE;
};

// Must stay in strictly ascending order of sig, because find_signal() searches it by halves.
// Numbers in the gaps, such as 7 to 9 or 46, are reported as unknown signals.
constexpr signal_desc SIGNALS[] = {
    {0, "ZDO DEFAULT_START, status %d"},
    {1, "ZDO SKIP_STARTUP, status %d%s", PARAMS_EMPTY_LIST},
    {2, "ZDO DEVICE_ANNCE, status %d", PARAMS_DEVICE_ANNCE},
    {3, "ZDO LEAVE, status %d"},
    {4, "ZDO ERROR, status %d"},
    {5, "BDB DEVICE_FIRST_START, status %d%s", PARAMS_EMPTY_LIST},
    {6, "BDB DEVICE_REBOOT, status %d"},
    {10, "BDB STEERING, status %d%s", PARAMS_EMPTY_LIST},
    {11, "BDB FORMATION, status %d"},
    {12, "BDB FINDING_AND_BINDING_TARGET_FINISHED, status %d", PARAMS_FB_TARGET},
    {13, "BDB FINDING_AND_BINDING_INITIATOR_FINISHED, status %d", PARAMS_FB_INITIATOR},
    {18, "NWK DEVICE_ASSOCIATED, status %d"},
    {19, "ZDO LEAVE_INDICATION, status %d"},
    {20, "BDB (WWAH_)REJOIN_STARTED, status %d"},
    {21, "ZGP COMMISSIONING, status %d"},
    {22, "COMMON CAN_SLEEP, status %d"},
    {23, "ZDO PRODUCTION_CONFIG_READY, status %d"},
    {24, "NWK NO_ACTIVE_LINKS_LEFT, status %d"},
    {41, "SUBGHZ_SUSPEND, status %d"},
    {42, "SUBGHZ_RESUME, status %d"},
    {43, "MACSPLIT_DEVICE_BOOT, status %d"},
    {44, "MACSPLIT_DEVICE_READY_FOR_UPGRADE, status %d"},
    {45, "MACSPLIT_DEVICE_FW_UPGRADE_EVENT, status %d"},
    {47, "ZDO DEVICE_AUTHORIZED, status %d", PARAMS_DEVICE_AUTHORIZED},
    {48, "ZDO DEVICE_UPDATE, status %d", PARAMS_DEVICE_UPDATE},
    {49, "ZDO DEVICE_READY_FOR_INTERVIEW, status %d"},
    {50, "ZDO DEVICE_INTERVIEW_STARTED, status %d"},
    {51, "NWK PANID_CONFLICT_DETECTED, status %d"},
    {52, "NLME STATUS_INDICATION, status %d", PARAMS_NLME_STATUS},
    {53, "TC SWAP BD BACKUP_REQUIRED, status %d"},
    {54, "TC SWAPPED, status %d"},
    {55, "TCLK UPDATED, status %d"},
    {56, "JOIN DONE, status %d"},
    {57, "BUFFER_TEST_REQ, status %d"},
    {58, "DBD TC_REJOIN_DONE, status %d"},
    {59, "NWK PERMIT_JOIN_STATUS, status %d", PARAMS_PERMIT_JOIN},
    {60, "ZDO DEVICE_INTERVIEW_FINISHED, status %d"},
    {61, "BDB STEERING_CANCELLED, status %d"},
    {62, "BDB FORMATION_CANCELLED, status %d"},
    {63, "READY_TO_SHUT, status %d"},
    {64, "INTERPAN_PREINIT, status %d"},
    {65, "ZGP MODE_CHANGE, status %d"},
    {66, "ZDO DEVICE_UNAVAILABLE, status %d", PARAMS_DEVICE_UNAVAILABLE},
    {67, "ZGP APPROVE_COMMISSIONING, status %d"},
    {68, "DEBUG TCLK_READY, status %d", PARAMS_TCLK_READY},
    {69, "ZDO RECV_PERMIT_JOIN_REQ, status %d"},
};

// Compares neighbours with >=, so a duplicate number fails just as a misplaced one does.
constexpr bool signals_sorted() {
  for (size_t i = 1; i < std::size(SIGNALS); i++) {
    if (SIGNALS[i - 1].sig >= SIGNALS[i].sig) return false;
  }
  return true;
}
// Adding or removing a row means changing the count here too; a row out of order stops the build.
static_assert(std::size(SIGNALS) == 46 && signals_sorted());

// Returns null for a number without a row. For 7 the search lands on the row of 10 and the
// equality test rejects it; for 70 it lands on end, which must be tested before it is
// dereferenced.
const signal_desc *find_signal(uint8_t sig) {
  const signal_desc *end = std::end(SIGNALS);
  const signal_desc *it = std::lower_bound(
      std::begin(SIGNALS), end, sig, [](const signal_desc &d, uint8_t s) { return d.sig < s; });
  return (it != end && it->sig == sig) ? it : nullptr;
}

/* Appends the parameter part of a successful signal; p points past the
 * header. Offsets follow the packed record of each signal. */
void add_params(line_buf<SIGNAL_LINE_SIZE> &line, signal_params params, const uint8_t *p) {
  switch (params) {
    case PARAMS_DEVICE_ANNCE: /* short, long[8], capability */
      // The short address is at 0 and the long one fills 2 to 9, which puts the capability at 10.
      line_add(line, ", device joined [addr %04X, capacity %d]", get_le16(p), p[10]);
      break;
    case PARAMS_FB_TARGET: /* endpoint */
      line_add(line, ", [endpoint ID %d]", p[0]);
      break;
    case PARAMS_FB_INITIATOR: /* status */
      line_add(line, ", [status: %d]", p[0]);
      break;
    case PARAMS_DEVICE_AUTHORIZED: /* long[8], short, type, status */
      // The eight-byte long address comes first, so the short one starts at 8, followed by type at
      // 10 and status at 11.
      line_add(line, ", [addr %04X, type %d, status %d]", get_le16(p + 8), p[10], p[11]);
      break;
    case PARAMS_DEVICE_UPDATE: /* long[8], short, status, tc_action, parent */
      // Printed in a different order from the record: the parent is read from 12, after status at
      // 10 and tc_action at 11.
      line_add(line, ", device updated [addr %04X, parent %04X, status %d, tc_action %d]",
               get_le16(p + 8), get_le16(p + 12), p[10], p[11]);
      break;
    case PARAMS_NLME_STATUS: /* status, address, unknown command id */
      // The address starts at the odd offset 1, which get_le16() can read because it needs no
      // alignment.
      line_add(line, ", [addr %04X, unkcmd %d, status %d]", get_le16(p + 1), p[3], p[0]);
      break;
    case PARAMS_PERMIT_JOIN: /* duration */
      line_add(line, ", [duration: %d]", p[0]);
      break;
    case PARAMS_DEVICE_UNAVAILABLE: /* long[8], short */
      line_add(line, ", [device addr %04X]", get_le16(p + 8));
      break;
    case PARAMS_TCLK_READY: /* long[8] */
      line_add(line, ", [remote addr %016" PRIX64 "]", get_le64(p));
      break;
    case PARAMS_NONE:
    case PARAMS_EMPTY_LIST:
      break;
  }
}

}  // namespace

extern "C" {

void kiv_print_buf(const void *data, int32_t len, const char *format, ...) {
  if (!kiv_out) return;
  const uint8_t *bytes = static_cast<const uint8_t *>(data);
  /* off steps by the row's byte count, so it stops at len exactly. */
  for (int32_t off = 0, n = 0; off < len; off += n) {
    n = len - off < ROW_BYTES ? len - off : ROW_BYTES;
    va_list args;
    // Restarted for every row, since print_row() uses up the list while formatting the prefix.
    va_start(args, format);
    print_row(bytes + off, n, format, args);
    va_end(args);
  }
}

void kiv_print_signal(uint8_t sig, uint8_t status, const void *signal) {
  if (!kiv_out) return;
  const signal_desc *desc = find_signal(sig);
  if (!desc) {
    kiv_printf(SIGNAL_LEVEL, "signal %02u ??? Unknown signal ???, status %d", unsigned{sig},
               status);
    return;
  }
  line_buf<SIGNAL_LINE_SIZE> line;
  line_add(line, "signal %02u: ", unsigned{sig});
  if (desc->params == PARAMS_EMPTY_LIST) {
    // The text has a "%s" here, so a string must be passed even on failure; it is then empty.
    line_add(line, desc->text, status, status == 0 ? ", []" : "");
  } else {
    line_add(line, desc->text, status);
  }
  /* Without a record there is nothing to read: the short form stands. */
  if (status == 0 && signal) {
    // The record's length is not known here. The caller must supply the header plus all parameters
    // of the signal: for PARAMS_DEVICE_UPDATE that is 4 + 14 = 18 bytes.
    add_params(line, desc->params, static_cast<const uint8_t *>(signal) + SIGNAL_PARAMS);
  }
  kiv_printf(SIGNAL_LEVEL, "%s", line.text);
}

void kiv_print_zdo_data(void) {}

}  // extern "C"
