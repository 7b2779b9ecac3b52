/*
 * Names of the stack's error codes and their console lines.
 *
 * A code is -(category * 256 + value). Each category has a word for the
 * printed line, a table of names for kiv_get_error_str() and, for MAC,
 * serial and macsplit, a separate table of the names the printed line uses:
 * the two vocabularies differ on purpose (0xE7 prints INVALID_HANDLE but is
 * named "MAC invalid frame").
 */
#include <cstdint>
#include <span>

#include "kiv_lookup.h"
#include "kiv_trace.h"

namespace {

// Fall-back text for a key that no table lists. The table lookups below return it in place of
// null, so a missing entry still gives printable text.
constexpr const char *UNKNOWN = "???";

constexpr kiv_name8 SEVERITY_NAMES[] = {{0x01, "minor"}, {0xFE, "Major"}, {0xFF, "FATAL"}};

/* Category 0 is named by the code itself. */
constexpr kiv_name32 GENERIC_NAMES[] = {
    {-75, "CONFIG_ERROR"},
    {-74, "NULL_POINTER"},
    {-73, "INTERRUPTED"},
    {-72, "OBSOLETE"},
    {-71, "DEVICE_NOT_FOUND"},
    {-70, "AGAIN"},
    {-69, "IGNORE"},
    {-65, "TABLE_FULL"},
    {-64, "INVAL_GROUP"},
    {-62, "ILLEGAL_REQUEST"},
    {-57, "PAGE_NOT_FOUND"},
    {-56, "FILE_CORRUPTED"},
    {-50, "CONVERSION_ERROR"},
    {-48, "FILE_NOT_FOUND"},
    {-45, "VERSION"},
    {-44, "PROTOCOL_ERROR"},
    {-43, "NO_MATCH"},
    {-42, "INVALID_FORMAT"},
    {-41, "CONFLICT"},
    {-40, "UNAUTHORIZED"},
    {-38, "CONNECTION_LOST"},
    {-37, "CONNECTION_FAILED"},
    {-35, "INVALID_STATE"},
    {-33, "UNINITIALIZED"},
    {-32, "NO_RESOURCES"},
    {-31, "NOT_IMPLEMENTED"},
    {-30, "TIMEOUT"},
    {-29, "OVERFLOW"},
    {-28, "NOT_FOUND"},
    {-27, "ALREADY_EXITS"},
    {-26, "END_OF_LIST"},
    {-25, "BUFFER_TOO_SMALL"},
    {-24, "OP_FAILED"},
    {-23, "INVAL_PARAM"},
    {-22, "NO_MEM"},
    {-21, "PENDING"},
    {-18, "INVAL_PARAM_9"},
    {-17, "INVAL_PARAM_8"},
    {-16, "INVAL_PARAM_7"},
    {-15, "INVAL_PARAM_6"},
    {-14, "INVAL_PARAM_5"},
    {-13, "INVAL_PARAM_4"},
    {-12, "INVAL_PARAM_3"},
    {-11, "INVAL_PARAM_2"},
    {-10, "INVAL_PARAM_1"},
    {-8, "CANCELLED"},
    {-7, "EMPTY"},
    {-6, "OUT_OF_RANGE"},
    {-5, "EOF"},
    {-4, "BUSY"},
    {-3, "EXIT"},
    {-2, "BLOCKED"},
    {-1, "ERROR"},
    {0, "OK"},
    {149, "ZCL_STATUS_ABORT"},
};
// The count catches a row lost or added by accident, the order check a misplaced or doubled key
// that would mislead the binary search. The key type is spelled out because a template cannot
// deduce a span from an array argument.
static_assert(std::size(GENERIC_NAMES) == 55 && kiv_sorted<int32_t>(GENERIC_NAMES));

// Category 1, so the single entry belongs to code -(256 + 1) = -257. The printed line does not use
// this text and shows "SYSTEM 1".
constexpr kiv_name8 SYSTEM_NAMES[] = {
    {0x01, "zb buf invalid ptr"},
};
static_assert(std::size(SYSTEM_NAMES) == 1 && kiv_sorted<uint8_t>(SYSTEM_NAMES));

// Keys are the value byte alone, without the category: 0xE9 is 233, so code -(2 * 256 + 233) =
// -745 is found here as "MAC no ACK".
constexpr kiv_name8 MAC_NAMES[] = {
    {0x00, "MAC successful"},
    {0x01, "MAC pan at capacity"},
    {0x02, "MAC access denied"},
    {0xD0, "MAC interrupted"},
    {0xD9, "MAC pending data timeout"},
    {0xDA, "MAC purged"},
    {0xDB, "MAC counter error"},
    {0xDC, "MAC improper key type"},
    {0xDD, "MAC improper security"},
    {0xDE, "MAC unsupported legacy"},
    {0xDF, "MAC unsupported security"},
    {0xE0, "MAC beacon lost"},
    {0xE1, "MAC channel access failure"},
    {0xE2, "MAC denied"},
    {0xE3, "MAC disable trx failure"},
    {0xE4, "MAC security error"},
    {0xE5, "MAC frame too long"},
    {0xE6, "MAC invalid gts"},
    {0xE7, "MAC invalid frame"},
    {0xE8, "MAC invalid parameter"},
    {0xE9, "MAC no ACK"},
    {0xEA, "MAC no Beacon"},
    {0xEB, "MAC no Data"},
    {0xEC, "MAC no short address"},
    {0xED, "MAC out of cap"},
    {0xEE, "MAC PAN ID conflict"},
    {0xEF, "MAC realignment"},
    {0xF0, "MAC transaction expired"},
    {0xF1, "MAC transaction overflow"},
    {0xF2, "MAC tx active"},
    {0xF3, "MAC unavailable key"},
    {0xF4, "MAC unsupported attribute"},
    {0xF5, "MAC invalid address"},
    {0xF6, "MAC on time too long"},
    {0xF7, "MAC past time"},
    {0xF8, "MAC tracking off"},
    {0xF9, "MAC invalid index"},
    {0xFA, "MAC limit reached"},
    {0xFB, "MAC read only"},
    {0xFC, "MAC scan in progress"},
    {0xFD, "MAC superframe overlap"},
};
static_assert(std::size(MAC_NAMES) == 41 && kiv_sorted<uint8_t>(MAC_NAMES));

// Values overlap with those of other categories, so the category must be settled before the
// search. 0xD0 is a failed route discovery here, code -(768 + 208) = -976, but an interruption in
// the MAC table.
constexpr kiv_name8 NWK_NAMES[] = {
    {0x00, "NWK Success"},
    {0xC1, "NWK invalid param"},
    {0xC2, "NWK invalid request"},
    {0xC3, "NWK not permitted"},
    {0xC4, "NWK startup failure"},
    {0xC5, "NWK already present"},
    {0xC6, "NWK sync failure"},
    {0xC7, "NWK nbt full"},
    {0xC8, "NWK unknown device"},
    {0xC9, "NWK unsupp attr"},
    {0xCA, "NWK no network"},
    {0xCC, "NWK max frame cnt"},
    {0xCD, "NWK no key"},
    {0xCE, "NWK bad ccm output"},
    {0xCF, "NWK no routing capacity"},
    {0xD0, "NWK route disc failed"},
    {0xD1, "NWK route error"},
    {0xD2, "NWK bt table full"},
    {0xD3, "NWK frame not buffered"},
    {0xD6, "NWK missing TLV"},
    {0xD7, "NWK invalide TLV"},
    {0xD8, "NWK interrupted"},
    {0xD9, "NWK Error"},
};
static_assert(std::size(NWK_NAMES) == 23 && kiv_sorted<uint8_t>(NWK_NAMES));

// Success has an entry of its own because a category with value 0 is still a distinct code: -1024
// splits into category 4, value 0, and does not become the generic "OK".
constexpr kiv_name8 APS_NAMES[] = {
    {0x00, "APS Success"},           {0xA0, "APS AsduTooLong"},   {0xA1, "APS DefragDeferred"},
    {0xA2, "APS DefragUnsupported"}, {0xA3, "APS IllegalReq"},    {0xA4, "APS InvalBinding"},
    {0xA5, "APS InvalGroup"},        {0xA6, "APS InvalParam"},    {0xA7, "APS NoAck"},
    {0xA8, "APS NoBoundDev"},        {0xA9, "APS NoShortAddr"},   {0xAA, "APS NotSupported"},
    {0xAB, "APS SecuredLinkKey"},    {0xAC, "APS SecuredNwkKey"}, {0xAD, "APS SecurityFail"},
    {0xAE, "APS TableFull"},         {0xAF, "APS Unsecured"},     {0xB0, "APS UnsupportedAttr"},
};
static_assert(std::size(APS_NAMES) == 18 && kiv_sorted<uint8_t>(APS_NAMES));

constexpr kiv_name8 CBKE_NAMES[] = {
    {0x01, "SE KEY ESTABLISH unknown issuer"}, {0x02, "SE KEY ESTABLISH bad key confirm"},
    {0x03, "SE KEY ESTABLISH bad message"},    {0x04, "SE KEY ESTABLISH no ressources"},
    {0x05, "SE KEY ESTABLISH unsup suite"},    {0x06, "SE KEY ESTABLISH invalid certificate"},
    {0x07, "SE KEY ESTABLISH no ke ep"},
};
static_assert(std::size(CBKE_NAMES) == 7 && kiv_sorted<uint8_t>(CBKE_NAMES));

constexpr kiv_name8 WATCHDOG_NAMES[] = {
    {0x01, "WATCHDOG triggered"},
};
static_assert(std::size(WATCHDOG_NAMES) == 1 && kiv_sorted<uint8_t>(WATCHDOG_NAMES));

// Serves kiv_get_error_str() only; the printed line looks in SERIAL_PRINT_NAMES instead. Code -(8
// * 256 + 1) = -2049 is "SERIAL init failed" here and prints as "SERIAL INIT_FAILED".
constexpr kiv_name8 SERIAL_NAMES[] = {
    {0x01, "SERIAL init failed"},
    {0x02, "SERIAL read failed"},
    {0x03, "SERIAL write failed"},
};
static_assert(std::size(SERIAL_NAMES) == 3 && kiv_sorted<uint8_t>(SERIAL_NAMES));

constexpr kiv_name8 NVRAM_NAMES[] = {
    {0x01, "NVRAM read failure"},
    {0x02, "NVRAM write failure"},
    {0x03, "NVRAM write valid failure"},
};
static_assert(std::size(NVRAM_NAMES) == 3 && kiv_sorted<uint8_t>(NVRAM_NAMES));

constexpr kiv_name8 MACSPLIT_NAMES[] = {
    {0x01, "MACSPLIT failure"},         {0x02, "MACSPLIT hang no ack"},
    {0x03, "MACSPLIT reboot"},          {0x04, "MACSPLIT confirm timeout"},
    {0x05, "MACSPLIT firmware assert"},
};
static_assert(std::size(MACSPLIT_NAMES) == 5 && kiv_sorted<uint8_t>(MACSPLIT_NAMES));

/* Category 5 (ZDO) is named by get_zdp_status_str(). */

/* Names that the printed lines use. */
constexpr kiv_name8 MAC_PRINT_NAMES[] = {
    {0x00, "SUCCESS"},
    {0x01, "PAN_AT_CAPACITY"},
    {0x02, "PAN_ACCESS_DENIED"},
    {0xD0, "INTERRUPTED"},
    {0xD9, "PENDING_DATA_TIMEOUT"},
    {0xDA, "PURGED"},
    {0xDB, "COUNTER_ERROR"},
    {0xDC, "IMPROPER_KEY_TYPE"},
    {0xDD, "IMPROPER_SECURITY_LEVEL"},
    {0xDE, "UNSUPPORTED_LEGACY"},
    {0xDF, "UNSUPPORTED_SECURITY"},
    {0xE0, "BEACON_LOSS"},
    {0xE1, "CHANNEL_ACCESS_FAILURE"},
    {0xE2, "DENIED"},
    {0xE3, "DISABLE_TRX_FAILURE"},
    {0xE4, "SECURITY_ERROR"},
    {0xE5, "FRAME_TOO_LONG"},
    {0xE6, "INVALID_GTS"},
    {0xE7, "INVALID_HANDLE"},
    {0xE8, "INVALID_PARAMETER"},
    {0xE9, "NO_ACK"},
    {0xEA, "NO_BEACON"},
    {0xEB, "NO_DATA"},
    {0xEC, "NO_SHORT_ADDRESS"},
    {0xED, "OUT_OF_CAP"},
    {0xEE, "PAN_ID_CONFLICT"},
    {0xEF, "REALIGNMENT"},
    {0xF0, "TRANSACTION_EXPIRED"},
    {0xF1, "TRANSACTION_OVERFLOW"},
    {0xF2, "TX_ACTIVE"},
    {0xF3, "UNAVAILABLE_KEY"},
    {0xF4, "UNSUPPORTED_ATTRIBUTE"},
    {0xF5, "INVALID_ADDRESS"},
    {0xF6, "ON_TIME_TOO_LONG"},
    {0xF7, "PAST_TIME"},
    {0xF8, "TRACKING_OFF"},
    {0xF9, "INVALID_INDEX"},
    {0xFA, "LIMIT_REACHED"},
    {0xFB, "READ_ONLY"},
    {0xFC, "SCAN_IN_PROGRESS"},
    {0xFD, "SUPERFRAME_OVERLAP"},
};
static_assert(std::size(MAC_PRINT_NAMES) == 41 && kiv_sorted<uint8_t>(MAC_PRINT_NAMES));

constexpr kiv_name8 SERIAL_PRINT_NAMES[] = {{0x01, "INIT_FAILED"}, {0x02, "READ_FAILED"}};

constexpr kiv_name8 MACSPLIT_PRINT_NAMES[] = {
    {0x01, "RADIO_FAILURE"},         {0x02, "RADIO_HANG_NO_ACK"}, {0x03, "RADIO_REBOOT"},
    {0x04, "RADIO_CONFIRM_TIMEOUT"}, {0x05, "RADIO_ASSERT"},
};
static_assert(kiv_sorted<uint8_t>(MACSPLIT_PRINT_NAMES));

struct err_category {
  // Not used for category 0, whose printed line has its word in the format string.
  const char *word;                   /* word of the printed line */
  std::span<const kiv_name8> names;   /* names for kiv_get_error_str() */
  // Being empty selects the numeric form for the whole category, whereas a value missing from a
  // filled table prints as "unknown" with its number.
  std::span<const kiv_name8> printed; /* printed names; empty: value as %u */
};

constexpr uint32_t CATEGORY_ZDO = 5;
// Highest category that has a row, and therefore the last valid index into CATEGORIES.
constexpr uint32_t CATEGORY_MAX = 11;

// The position of a row is its category number, so rows cannot be reordered or left out. GENERIC
// and ZDO stay without names because their texts are found elsewhere, yet their rows keep the
// later categories at the right index.
constexpr err_category CATEGORIES[] = {
    {"GENERIC", {}, {}},
    {"SYSTEM", SYSTEM_NAMES, {}},
    {"MAC", MAC_NAMES, MAC_PRINT_NAMES},
    {"NWK", NWK_NAMES, {}},
    {"APS", APS_NAMES, {}},
    {"ZDO", {}, {}},
    {"CBKE", CBKE_NAMES, {}},
    {"WATCHDOG", WATCHDOG_NAMES, {}},
    {"SERIAL", SERIAL_NAMES, SERIAL_PRINT_NAMES},
    {"NVRAM", NVRAM_NAMES, {}},
    {"MACSPLIT", MACSPLIT_NAMES, MACSPLIT_PRINT_NAMES},
    {"NCP", {}, {}},
};
// Keeps CATEGORIES[CATEGORY_MAX] inside the array, which the range test in kiv_print_error()
// relies on. It cannot tell whether two rows were swapped.
static_assert(std::size(CATEGORIES) == CATEGORY_MAX + 1);

/* Category and value of a code, as the printed lines show them (%u). For
 * positive codes from 256 up the category wraps to a huge number. */
struct err_parts {
  // Row in CATEGORIES once it is known to be no more than CATEGORY_MAX.
  uint32_t category;
  uint32_t value;
};

// Works on unsigned numbers, because negating the lowest int32_t directly would overflow. Code
// -743 gives -743 / 256 = -2, hence category 2, and 743 & 0xFF = 231 = 0xE7 as value.
err_parts err_split(int32_t code) {
  uint32_t ucode = static_cast<uint32_t>(code);
  err_parts p;
  // Division rounds towards zero, so everything from -255 to 255 lands in category 0. An
  // arithmetic shift would round down and put -1 into category 1.
  p.category = 0u - static_cast<uint32_t>(code / 256);
  // A negative code yields a value of 0 to 255. A positive one yields the wrapped negative of its
  // low byte, so 300, with low byte 44, gives 4294967252.
  p.value = code < 0 ? (0u - ucode) & 0xFF : 0u - (ucode & 0xFF);
  return p;
}

// Needs a category from 1 to CATEGORY_MAX, as it indexes the table unchecked. Such a code is
// negative, so the value fits a byte and the cast below loses nothing.
void print_in_category(const char *sev, int32_t code, err_parts p) {
  const err_category &cat = CATEGORIES[p.category];
  if (cat.printed.empty()) {
    // Decimal, not hex: NWK code -976 ends in "NWK 208".
    kiv_printf(0, "error %s %d: %s %u", sev, code, cat.word, p.value);
  } else if (const char *name = kiv_find<uint8_t>(cat.printed, static_cast<uint8_t>(p.value))) {
    kiv_printf(0, "error %s %d: %s %s", sev, code, cat.word, name);
  } else {
    // Reached only by categories that have a printed table. MAC value 16, code -528, ends in "MAC
    // unknown 16".
    kiv_printf(0, "error %s %d: %s unknown %d", sev, code, cat.word, static_cast<int>(p.value));
  }
}

}  // namespace

extern "C" {

const char *get_err_sev_str(uint8_t severity) {
  return kiv_find_or<uint8_t>(SEVERITY_NAMES, severity, UNKNOWN);
}

// The value is looked up within its category, except in category 0, where the signed code itself
// is the key. That is how the positive 149 finds its name.
const char *kiv_get_error_str(int32_t code) {
  err_parts p = err_split(code);
  if (p.category == 0) return kiv_find_or<int32_t>(GENERIC_NAMES, code, UNKNOWN);
  if (p.category >= CATEGORY_MAX) return UNKNOWN;
  /* A code of category 1 or more is negative, so its value is 0 to 255. */
  uint8_t value = static_cast<uint8_t>(p.value);
  if (p.category == CATEGORY_ZDO) return get_zdp_status_str(value);
  return kiv_find_or<uint8_t>(CATEGORIES[p.category].names, value, UNKNOWN);
}

// Splits the code once and picks one of three line forms: a generic name, a known category, or
// bare numbers. With kiv_out unset it returns before any lookup.
void kiv_print_error(uint8_t severity, int32_t code) {
  if (!kiv_out) return;
  const char *sev = get_err_sev_str(severity);
  err_parts p = err_split(code);
  if (p.category == 0) {
    kiv_printf(0, "error %s %d: GENERIC %s", sev, code, kiv_get_error_str(code));
  } else if (p.category <= CATEGORY_MAX) {
    print_in_category(sev, code, p);
  } else {
    // Low byte of the negated code. It equals the value for negative codes, -3077 printing "categ
    // 12 err 5 5", but differs for positive ones: 300 shows 4294967252 and then 212.
    uint32_t low = (0u - static_cast<uint32_t>(code)) & 0xFF;
    kiv_printf(0, "error %s %d: categ %u err %u %u", sev, code, p.category, p.value, low);
  }
}

}  // extern "C"
