/*
 * One readable line per MAC-split frame.
 *
 * Frame as the dump reads it; offsets from the length byte, multi-byte
 * values little-endian:
 *
 *    0        1        2       3     4      5      6      7 .. length-1
 *   +--------+--------+-------+-----+------+-------------+--------------+
 *   | length | packet | flags |  -  | msdu |  call type  |  call body   |
 *   |        | type   |       |     |      |  (16 bits)  |              |
 *   +--------+--------+-------+-----+------+-------------+--------------+
 *
 *   flags: bit 0 ack, bit 1 nack, bits 2-3 packet number, bits 4-5 number
 *          of the packet acknowledged, bit 6 first, bit 7 last
 *
 * The body exists when length > 4. The call decoders read fixed offsets of
 * their body whatever the length; the farthest is byte 276 (a set request
 * with a 255-byte value), hence KIV_MACSPLIT_MIN_FRAME_BUF.
 */
#include <algorithm>
#include <cstdarg>
#include <cstdint>
#include <iterator>
#include <span>

#include "kiv_lookup.h"
#include "kiv_trace.h"

namespace {

/* ---- Frame access ----------------------------------------------------- */

using frame_bytes = std::span<const uint8_t, KIV_MACSPLIT_MIN_FRAME_BUF>;

// The length counts from this byte itself, so the last byte of a frame is at length - 1.
constexpr size_t OFF_LEN = 0;
constexpr size_t OFF_TYPE = 1;
constexpr size_t OFF_FLAGS = 2;
constexpr size_t OFF_MSDU = 4;
constexpr size_t OFF_CALL = 5;
constexpr size_t OFF_BODY = 7;
// Compared with the length byte, not used as an offset: a frame has to be longer than this before
// the msdu and call fields are printed.
constexpr uint8_t LEN_HEADER_ONLY = 4;

constexpr uint8_t FLAG_ACK = 0x01;
constexpr uint8_t FLAG_NACK = 0x02;
constexpr uint8_t FLAG_FIRST = 0x40;
constexpr uint8_t FLAG_LAST = 0x80;

// Two bits, so the number runs from 0 to 3 and then starts over. Flags 0xC8 give (0xC8 >> 2) & 3 =
// 2.
constexpr unsigned flag_pkt(uint8_t flags) {
  return (flags >> 2) & 0x3;
}
constexpr unsigned flag_acked(uint8_t flags) {
  return (flags >> 4) & 0x3;
}

/* Byte at off; 0 past the readable minimum, which no decoder reaches. */
uint8_t fb(frame_bytes f, size_t off) {
  // The bound is the fixed size of the span, not the frame's own length byte. Callers that must
  // stay within the frame compare with the length themselves.
  return off < f.size() ? f[off] : 0;
}

uint16_t fb16(frame_bytes f, size_t off) {
  // The shift binds tighter than the OR and works on int, so the high byte is not lost. Bytes 03
  // 00 give call type 3.
  return static_cast<uint16_t>(fb(f, off) | fb(f, off + 1) << 8);
}

/* ---- Output ----------------------------------------------------------- */

/* pos <= size - 1 always: each piece gets the limit size - 1 - pos and
 * kiv_vsnprintf caps its result at that limit, so buf[size - 1] is never
 * written and a cut leaves the text NUL-terminated. */
struct out_buf {
  char *buf;
  // At least 1, which kiv_fill_macsplit_buf() makes sure of; with 0 the limit computed in
  // out_add() would wrap around.
  size_t size;
  // Where the next piece starts. It only grows, and once it reaches size - 1 every further piece
  // is skipped.
  size_t pos;
};

// Appends one formatted piece, so decoders need no length checks of their own. With size 10,
// "Zigbee {" moves pos to 8, the next piece has a limit of 1, and after pos reaches 9 nothing more
// is added. The attribute has the compiler check the arguments against the format.
KIV_PRINTF_LIKE(2, 3)
void out_add(out_buf &o, const char *format, ...) {
  size_t limit = o.size - 1 - o.pos;
  if (limit == 0) return;
  va_list args;
  va_start(args, format);
  int n = kiv_vsnprintf(o.buf + o.pos, limit, format, args);
  va_end(args);
  // A failed format counts as a full buffer, which ends the line there instead of letting later
  // pieces follow a gap.
  o.pos += n < 0 ? limit : std::min(static_cast<size_t>(n), limit);
}

/* Appends count bytes from off as "%02X" each. */
void out_hex(out_buf &o, frame_bytes f, size_t off, size_t count) {
  // Bytes appear in frame order, so a little-endian value reads low byte first: 34 12 is shown as
  // "3412", unlike the address fields, which are turned round.
  for (size_t i = 0; i < count; i++) out_add(o, "%02X", fb(f, off + i));
}

/* ---- PIB attributes --------------------------------------------------- */

constexpr kiv_name8 PIB_ATTRS[] = {
    {0x00, "PIB_CURRENT_CHANNEL"},
    {0x04, "PIB_CURRENT_PAGE"},
    {0x40, "ACK_WAIT_DURATION"},
    {0x41, "ASSOCIATION_PERMIT"},
    {0x42, "AUTO_REQUEST"},
    {0x43, "BATT_LIFE_EXT"},
    {0x44, "BATT_LIFE_EXT_PERIODS"},
    {0x45, "BEACON_PAYLOAD"},
    {0x46, "BEACON_PAYLOAD_LENGTH"},
    {0x47, "BEACON_ORDER"},
    {0x48, "BEACON_TX_TIME"},
    {0x49, "BSN"},
    {0x4A, "COORD_EXTEND_ADDRESS"},
    {0x4B, "COORD_SHORT_ADDRESS"},
    {0x4C, "DSN"},
    {0x4D, "GTS_PERMIT"},
    {0x4E, "MAX_CSMA_BACKOFFS"},
    {0x4F, "MIN_BE"},
    {0x50, "PANID"},
    {0x51, "PROMISCUOUS_MODE"},
    {0x52, "RX_ON_WHEN_IDLE"},
    {0x53, "SHORT_ADDRESS"},
    {0x54, "SUPER_FRAME_ORDER"},
    {0x55, "TRANSACTION_PERSISTENCE_TIME"},
    {0x56, "ASSOCIATED_PAN_COORD"},
    {0x57, "MAX_BE"},
    {0x58, "MAX_FRAME_TOTAL_WAIT_TIME"},
    {0x59, "MAX_FRAME_RETRIES"},
    {0x5A, "RESPONSE_WAIT_TIME"},
    {0x81, "EXTEND_ADDRESS"},
    {0x82, "NO_AUTO_ACK"},
    {0x83, "PROMISCUOUS_MODE_CB"},
    {0x84, "PROMISCUOUS_RX_ON"},
    {0x85, "SRC_MATCH"},
    {0x86, "JOINING_IEEE_LIST"},
    {0x87, "JOINING_POLICY"},
    {0x88, "IEEE_EXPIRY_INTERVAL"},
    {0x8A, "JOINING_IEEE_LIST_LENGTH"},
    {0x8B, "BEACON_JITTER"},
    {0x91, "PTA_OPTIONS"},
    {0x92, "PTA_STATE"},
    {0x93, "PTA_PRIORITY"},
    {0x94, "COEX_SHUTDOWN_DURATION"},
    {0x95, "PIB_TEMP_CHANNEL"},
};
// Attribute numbers have gaps, hence a searched table and not an indexed one. The checks stop a
// lost row or a key out of order at compile time.
static_assert(std::size(PIB_ATTRS) == 44 && kiv_sorted<uint8_t>(PIB_ATTRS));

// A set request with this attribute shows only the length of its value; a get confirm prints the
// value as well.
constexpr uint8_t PIB_BEACON_PAYLOAD = 0x45;

const char *pib_name(uint8_t attr) {
  return kiv_find_or<uint8_t>(PIB_ATTRS, attr, "attribute unknown");
}

/* ---- Call parameters -------------------------------------------------- */

/* HST_MCPS_DATA_REQ keeps its parameter block at the end of the frame. */
constexpr int DATA_REQ_BLOCK = 23;
// Offsets from here on count within the rebuilt block, not within the frame.
constexpr size_t DATA_REQ_MODES = 19;
constexpr size_t DATA_REQ_DST = 8;
constexpr size_t DATA_REQ_PANID = 16;
constexpr uint8_t ADDR_MODE_SHORT = 2;
constexpr uint8_t ADDR_MODE_EXT = 3;

// The block starts with the source address. A short one is two little-endian bytes shown as one
// number, an extended one is eight bytes shown in block order. Modes 0 and 1 print nothing.
void add_src_addr(out_buf &o, const uint8_t *block, uint8_t mode) {
  if (mode == ADDR_MODE_SHORT) {
    out_add(o, "SRC_ADDR:0x%04X - ", block[0] | block[1] << 8);
  } else if (mode == ADDR_MODE_EXT) {
    out_add(o, "SRC_ADDR:0x");
    for (size_t i = 0; i < 8; i++) out_add(o, "%02X", block[i]);
    out_add(o, " - ");
  }
}

void add_dst_addr(out_buf &o, const uint8_t *block, uint8_t mode) {
  if (mode == ADDR_MODE_SHORT) {
    // A short address takes the last two bytes of the eight-byte destination field, high byte at
    // offset 15.
    out_add(o, "DST_ADDR:0x%02X%02X - ", block[15], block[14]);
  } else if (mode == ADDR_MODE_EXT) {
    out_add(o, "DST_ADDR:0x");
    for (size_t i = DATA_REQ_DST; i < DATA_REQ_DST + 8; i++) out_add(o, "%02X", block[i]);
    out_add(o, " - ");
  }
}

// Finds the block from the end of the frame, since what precedes it varies in size. With length 40
// and byte 7 equal to 6, start is 17 and tail 23; byte 10 equal to 2 gives k = 0, so the tail
// fills the block exactly and the modes come from frame byte 36.
void data_req_params(out_buf &o, frame_bytes f) {
  int len = fb(f, OFF_LEN);
  int start = 11 + fb(f, 7);
  int m = fb(f, 10) & 0x1F;
  int k = m > 1 ? m - 2 : 0;
  int tail = len - start;
  /* The tail is copied right-aligned to end at block offset 22 - k. */
  if (tail < 0 || tail > DATA_REQ_BLOCK - k) {
    // Covers a start beyond the frame as well: length 12 with byte 7 equal to 4 gives a tail of
    // -3. The closing bracket matches the one opened by the call's name.
    out_add(o, "params len %d not decoded)", tail);
    return;
  }
  // Zeros stand in for what the tail does not cover. Uncovered modes therefore read as 0, and no
  // address is printed.
  uint8_t block[DATA_REQ_BLOCK] = {};
  // Cannot be negative after the check above. With k = 0 and a tail of 20, copying starts at
  // offset 3 and ends at 22.
  int at = DATA_REQ_BLOCK - k - tail;
  for (int i = 0; i < tail; i++) block[at + i] = fb(f, static_cast<size_t>(start + i));
  uint8_t modes = block[DATA_REQ_MODES];
  add_src_addr(o, block, (modes >> 4) & 0x3);
  add_dst_addr(o, block, (modes >> 6) & 0x3);
  out_add(o, "PANID:0x%04X)", block[DATA_REQ_PANID] | block[DATA_REQ_PANID + 1] << 8);
}

void get_req_params(out_buf &o, frame_bytes f) {
  out_add(o, " (%s(0x%02X))", pib_name(fb(f, 11)), fb(f, 11));
}

// The value length at byte 13 is a full byte, so the hex dump can run from byte 22 to 276. A
// length of 0 leaves out both the length and the value.
void set_req_params(out_buf &o, frame_bytes f) {
  uint8_t attr = fb(f, 11);
  uint8_t len = fb(f, 13);
  out_add(o, " (%s(0x%02X) -", pib_name(attr), attr);
  if (len != 0) {
    out_add(o, " pibLength:%d", len);
    if (attr != PIB_BEACON_PAYLOAD) {
      out_add(o, " - pibValue:0x");
      out_hex(o, f, 22, len);
    }
  }
  out_add(o, ")");
}

void start_req_params(out_buf &o, frame_bytes f) {
  // Bytes 12 and 13 are swapped for printing: 62 1A reads as 0x1A62.
  out_add(o, " (panid:0x%02X%02X - channel:%d)", fb(f, 13), fb(f, 12), fb(f, 14));
}

void data_ind_params(out_buf &o, frame_bytes f) {
  out_add(o, "SRC_ADDR:0x%02X%02X - ", fb(f, 19), fb(f, 18));
  out_add(o, "DST_ADDR:0x%02X%02X - ", fb(f, 17), fb(f, 16));
  out_add(o, "PANID: 0x%02X%02X)", fb(f, 15), fb(f, 14));
}

// The status at byte 11 pushes the attribute to byte 12, one further than in the request. The
// value follows its length byte directly, from 15 on.
void get_confirm_params(out_buf &o, frame_bytes f) {
  uint8_t attr = fb(f, 12);
  uint8_t len = fb(f, 14);
  out_add(o, " (mac_status:0x%02X -", fb(f, 11));
  out_add(o, " %s(0x%02X) -", pib_name(attr), attr);
  if (len != 0) {
    out_add(o, " pibLength:%d", len);
    out_add(o, " - pibValue:0x");
    out_hex(o, f, 15, len);
  }
  out_add(o, ")");
}

void set_confirm_params(out_buf &o, frame_bytes f) {
  out_add(o, " (mac_status:0x%02X -", fb(f, 11));
  out_add(o, " %s(0x%02X))", pib_name(fb(f, 12)), fb(f, 12));
}

void data_confirm_multiple_params(out_buf &o, frame_bytes f) {
  // Only the number of confirmations is decoded; their contents show up just in the raw dump that
  // add_data() appends.
  out_add(o, " (nb data conf:%d", fb(f, 11));
  out_add(o, " )");
}

/* ---- Call types ------------------------------------------------------- */

struct call_desc {
  // Null marks a number with no call. A text ending in an open bracket needs a decoder that closes
  // it.
  const char *text; /* printed after "callType " */
  // Null by default, so rows without decoded parameters give just the name.
  void (*params)(out_buf &, frame_bytes) = nullptr;
};

/* Calls from the host (direction 1), by call type. */
constexpr call_desc HOST_CALLS[] = {
    {nullptr},  // 0
    {"HST_RESET"},
    {"HST_MCPS_DATA_REQ (", data_req_params},
    {"HST_MLME_GET_REQ", get_req_params},
    {"HST_MLME_SET_REQ", set_req_params},
    {"HST_MLME_RESET_REQ"},
    {"HST_MLME_SCAN_REQ"},
    {"HST_MLME_ASSOCIATE_REQ"},
    {"HST_MLME_ASSOCIATE_RESP"},
    {"HST_MLME_POLL_REQ"},
    {"HST_MLME_ORPHAN_RESP"},
    {"HST_MLME_START_REQ", start_req_params},
    {"HST_SEND_EMPTY_FRAME"},
    {"HST_MCPS_PURGE_INDIRECT_QUEUE_REQ"},
    {"HST_MACSPLIT_GET_VERSION_REQ"},
    {"HST_SEND_MAC_TX_POWER"},
    {"HST_MAC_ADD_VISIBLE_LONG"},
    {"HST_MAC_ADD_INVISIBLE_SHORT"},
    {"HST_MAC_REMOVE_INVISIBLE_SHORT"},
    {"HST_MAC_CLEAR_FILTERS"},
    {"HST_MAC_SYNC_ADDRESS_UPDATE"},
    {"HST_SEND_BEACON_REQ"},
    {"HST_MAC_SEND_ENHANCED_BEACON_REQ"},
    {"HST_MAC_CONFIGURE_FOR_SENDING"},
    {"HST_MLME_SET_POWER_INFORMATION_TABLE_REQ"},
    {"HST_PHY_TESTING_MODE_REQ"},
    {"HST_PHY_TESTING_MODE_STATISTICS_REQ"},
    {"HST_MLME_PURGE_REQ"},
    {"HST_PLME_CCA_REQ"},
    {"HST_MAC_CANCEL_SCAN"},
    {"HST_MAC_SET_TX_POWER"},
    {"HST_MAC_GET_TX_POWER"},
    {"HST_BLOCK_NO_ADDR_FRAMES"},
    {"HST_MAC_SEND_BEACON"},
    {"HST_PLME_NBL_UPDT"},
    {"HST_MAC_SET_PAN_CHANNEL"},
    {"HST_MAC_GET_PAN_CHANNEL"},
    {"DEVPIB_TX_POWER_CAPABILITIES"},
    {"DEVPIB_RX_SENSITIVITY"},
};
// The call type is the index, so the last valid one is 38. The count reveals a missing row but not
// two swapped ones.
static_assert(std::size(HOST_CALLS) == 39);

/* Calls from the radio (direction 0), by call type. */
constexpr call_desc DEVICE_CALLS[] = {
    {"DEV_BOOT"},
    {"DEV_MCPS_DATA_IND (", data_ind_params},
    {"DEV_MCPS_DATA_CONFIRM"},
    {"DEV_MLME_GET_CONFIRM ", get_confirm_params},
    {"DEV_MLME_SET_CONFIRM ", set_confirm_params},
    {"DEV_MLME_RESET_CONFIRM"},
    {"DEV_MLME_SCAN_CONFIRM"},
    {"DEV_MLME_ASSOCIATE_CONFIRM"},
    {"DEV_LME_ASSOCIATE_INDICATION"},
    {"DEV_MLME_POLL_CONFIRM"},
    {"DEV_MLME_ORPHAN_INDICATION"},
    {"DEV_MLME_START_CONFIRM"},
    {"DEV_MCPS_POLL_IND"},
    {"DEV_MLME_BEACON_NOTIFY_IND"},
    {"DEV_MLME_COMM_STATUS_IND"},
    {"DEV_GP_MCPS_DATA_IND"},
    {"DEV_MCPS_PURGE_INDIRECT_QUEUE_CONFIRM"},
    {"DEV_MLME_DUTY_CYCLE_MODE_IND"},
    {"DEV_MLME_GET_POWER_INFO_TABLE_CONF"},
    {"DEV_MLME_SET_POWER_INFO_TABLE_CONF"},
    {"DEV_MACSPLIT_GET_VERSION_CONFIRM"},
    {"DEV_PHY_TESTING_MODE_NOTIF"},
    {"DEV_MLME_PURGE_CONFIRM"},
    {"DEV_PLME_CCA_CONFIRM"},
    {"DEV_MAC_CANCEL_SCAN_CONFIRM"},
    {"DEV_MAC_SET_TX_POWER_CONFIRM"},
    {"DEV_MAC_GET_TX_POWER_CONFIRM"},
    {"DEV_MCPS_DATA_CONFIRM_MULTIPLE", data_confirm_multiple_params},
    {"DEV_MAC_SET_PAN_CHANNEL_CONFIRM"},
    {"DEV_MAC_GET_PAN_CHANNEL_CONFIRM"},
    {"DEV_PIB_TX_POWER_CAPABILITIES_CONFIRM"},
    {"DEVPIB_RX_SENSITIVITY_CONFIRM"},
};
static_assert(std::size(DEVICE_CALLS) == 32);

void add_call(out_buf &o, uint8_t dir, frame_bytes f) {
  uint16_t call = fb16(f, OFF_CALL);
  // One side is converted explicitly because two arrays of different lengths have no common type
  // for the conditional.
  std::span<const call_desc> calls = dir ? std::span<const call_desc>(HOST_CALLS) : DEVICE_CALLS;
  // The range test has to come first, as the call type is any 16-bit number. The text test then
  // rejects host call 0.
  const call_desc *desc = call < calls.size() && calls[call].text ? &calls[call] : nullptr;
  if (!desc) {
    // An unknown call still shows its number, 39 from the host as "UNKNOWN_HST_0027", and its
    // bytes follow in the data dump.
    out_add(o, dir ? "callType UNKNOWN_HST_%04X" : "callType UNKNOWN_DEV_%04X", call);
    return;
  }
  out_add(o, "callType %s", desc->text);
  if (desc->params) desc->params(o, f);
}

/* ---- Header ----------------------------------------------------------- */

constexpr const char *PACKET_TYPES[] = {"Ack ",      "Dump ",      "Trace ", "Res ",
                                        "MACsplit ", "FWupgrade ", "NCP "};

constexpr const char *COLOUR_RED = "\x1b[31m";
constexpr const char *COLOUR_YELLOW = "\x1b[33m";
// Ends an acknowledgement's coloured part, so the text after it continues in green and is not
// reset to the terminal's default.
constexpr const char *COLOUR_GREEN = "\x1b[32m";

/* An acknowledgement names the direction of the packet it answers. */
void add_ack(out_buf &o, uint8_t dir, uint8_t len, uint8_t flags) {
  // Looked at only when the ack bit is set too, so a refusal needs both low bits. Flags 0x23 from
  // the host give "RxNack#2".
  bool nack = flags & FLAG_NACK;
  out_add(o, "%s", nack ? COLOUR_RED : COLOUR_YELLOW);
  out_add(o, "%s%s#%u ", dir ? "Rx" : "Tx", nack ? "Nack" : "Ack", flag_acked(flags));
  // An acknowledgement that carries a body is also a packet with its own number, which is added
  // here.
  if (len > LEN_HEADER_ONLY) out_add(o, "(pkt#%u)", flag_pkt(flags));
  out_add(o, "%s", COLOUR_GREEN);
}

// Type and flags alone decide the bracketed part. Host flags 0xC8 on a type 4 frame give "Zigbee
// {MACsplit TxPkt#2 FirstLast} ".
void add_header(out_buf &o, uint8_t dir, frame_bytes f) {
  uint8_t type = fb(f, OFF_TYPE);
  uint8_t flags = fb(f, OFF_FLAGS);
  out_add(o, "Zigbee {");
  if (type < std::size(PACKET_TYPES)) {
    out_add(o, "%s", PACKET_TYPES[type]);
  } else {
    out_add(o, "?%d? ", type);
  }
  if (flags & FLAG_ACK) {
    add_ack(o, dir, fb(f, OFF_LEN), flags);
  } else {
    out_add(o, "%sPkt#%u ", dir ? "Tx" : "Rx", flag_pkt(flags));
  }
  // Independent tests, as a message that fits one packet sets both bits.
  if (flags & FLAG_FIRST) out_add(o, "First");
  if (flags & FLAG_LAST) out_add(o, "Last");
  out_add(o, "} ");
}

// Dumps everything behind the call type, including bytes already decoded. Length 10 gives "dataLen
// 3" and bytes 7 to 9; up to length 7 there is nothing to dump.
void add_data(out_buf &o, frame_bytes f) {
  uint8_t len = fb(f, OFF_LEN);
  if (len <= OFF_BODY) return;
  out_add(o, " dataLen %d data [ ", len - static_cast<int>(OFF_BODY));
  for (size_t i = OFF_BODY; i < len; i++) out_add(o, "%02X ", fb(f, i));
  out_add(o, "]");
}

}  // namespace

extern "C" {

// Builds the line in frame order: header, msdu, call, raw data. The frame must have
// KIV_MACSPLIT_MIN_FRAME_BUF readable bytes even when its length byte is small. A host frame of
// length 12 with call type 3 and 0x50 at byte 11 contains "HST_MLME_GET_REQ (PANID(0x50)) dataLen
// 5".
void kiv_fill_macsplit_buf(char *buf, int32_t size, uint8_t direction, const uint8_t *frame) {
  if (!buf || size < 1) return;
  out_buf o = {buf, static_cast<size_t>(size), 0};
  if (!frame) {
    out_add(o, "%s", "");
    return;
  }
  frame_bytes f(frame, KIV_MACSPLIT_MIN_FRAME_BUF);
  // Only bit 0 counts, so later code can treat the direction as a plain yes or no.
  uint8_t dir = direction & 1;
  add_header(o, dir, f);
  if (fb(f, OFF_LEN) <= LEN_HEADER_ONLY) return;
  out_add(o, "msdu %02X ", fb(f, OFF_MSDU));
  add_call(o, dir, f);
  add_data(o, f);
}

const char *printSetGetAttr(uint32_t attr_id) {
  // The cast keeps the low byte, the width of the table's keys.
  return pib_name(static_cast<uint8_t>(attr_id));
}

}  // extern "C"
