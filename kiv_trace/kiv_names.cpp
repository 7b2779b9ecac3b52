/*
 * Zigbee name tables: profiles, device types, attribute data types and
 * access flags, device callback ids, ZCL and ZDP status codes.
 *
 * Each table is a sorted constant array (or a dense array indexed by the
 * key) and every lookup returns a constant text; unknown keys give "???".
 * The texts are the system's own and are kept exactly, misspellings
 * included, since logs and tools compare them.
 */
#include <cstdint>
#include <iterator>

#include "kiv_lookup.h"
#include "kiv_trace.h"

namespace {

// Every lookup in this file passes this text as its fallback, so callers get a printable string
// for an unknown key and need no null check. get_attr_access_str() is the exception: it assembles
// its text from flags and gives an empty string when there is nothing to name.
constexpr const char *UNKNOWN = "???";

constexpr kiv_name16 PROFILE_NAMES[] = {
    {0x0000, "ZigBee Device Object"},
    {0x0101, "Industrial Plant Monitoring"},
    {0x0102, "Legacy_0x0102"},
    {0x0103, "Legacy_0x0103"},
    {0x0104, "Home Automation"},
    {0x0105, "Commercial Building Automation"},
    {0x0106, "Legacy_0x0106"},
    {0x0107, "Telecom Applications"},
    {0x0108, "Personal Home & Hospital Care"},
    {0x0109, "Advanced Metering Initiative"},
    {0x7F01, "Test"},
    {0xA1E0, "Green Power"},
    {0xC05E, "ZigBee Light Link"},
    {0xFFFF, "Wildcard"},
};
// Adding or removing a row means changing this count as well, otherwise the build stops. The count
// catches a lost row and the sort check catches a misplaced one, so neither mistake can turn into
// a wrong name at run time.
static_assert(std::size(PROFILE_NAMES) == 14 && kiv_sorted<uint16_t>(PROFILE_NAMES));

// The ids come in blocks with gaps between them, for example 0x000D is followed by 0x0050. That is
// why the key is stored in each row instead of being the index, as it is for the device callback
// ids. A new id belongs at its numeric place, not at the end of the array.
constexpr kiv_name16 DEVICE_ID_NAMES[] = {
    {0x0000, "ON/OFF Switch"},
    {0x0001, "Level Control Switch"},
    {0x0002, "ON/OFF Output"},
    {0x0003, "Level Controllable Output"},
    {0x0004, "Scene Selector"},
    {0x0005, "Configuration Tool"},
    {0x0006, "Remote Control"},
    {0x0007, "Combined Interface"},
    {0x0008, "Range Extender"},
    {0x0009, "Mains Power Outlet"},
    {0x000A, "Door Lock"},
    {0x000B, "Door Lock Controller"},
    {0x000C, "Simple Sensor"},
    {0x000D, "Consumption Awareness"},
    {0x0050, "Home Gateway"},
    {0x0051, "Smart plug"},
    {0x0052, "White Goods"},
    {0x0053, "Meter Interface"},
    {0x0100, "ON/OFF Light"},
    {0x0101, "Dimmable Light"},
    {0x0102, "Color Dimmable Light"},
    {0x0103, "ON/OFF Light Switch"},
    {0x0104, "Dimmer Switch"},
    {0x0105, "Color Dimmer Switch"},
    {0x0106, "Light Sensor"},
    {0x0107, "Occupancy Sensor"},
    {0x0200, "Shade"},
    {0x0201, "Shade Controller"},
    {0x0202, "Window Covering"},
    {0x0203, "Window Covering Controller"},
    {0x0300, "Heating/Cooling Unit"},
    {0x0301, "Thermostat"},
    {0x0302, "Temperature Sensor"},
    {0x0303, "Pump"},
    {0x0304, "Pump Controller"},
    {0x0305, "Pressure Sensor"},
    {0x0306, "Flow Sensor"},
    {0x0400, "IAS Control and Indicating Equipment"},
    {0x0401, "IAS Ancillary Control Equipment"},
    {0x0402, "IAS Zone"},
    {0x0403, "IAS Warning Device"},
    {0xFFF0, "Test"},
    {0xFFF1, "Custom Tunnel"},
    {0xFFF2, "Custom Attributes"},
};
// The count is that of the rows, not the highest id plus one: 44 rows span keys from 0x0000 to
// 0xFFF2.
static_assert(std::size(DEVICE_ID_NAMES) == 44 && kiv_sorted<uint16_t>(DEVICE_ID_NAMES));

constexpr kiv_name8 ATTR_TYPE_NAMES[] = {
    {0x00, "Null"},
    {0x08, "8-bit value"},
    {0x09, "16-bit value"},
    {0x0A, "24-bit value"},
    {0x0B, "32-bit value"},
    {0x0C, "40-bit value"},
    {0x0D, "48-bit value"},
    {0x0E, "56-bit value"},
    {0x0F, "64-bit value"},
    {0x10, "Boolean"},
    {0x18, "8-bit bitmap"},
    {0x19, "16-bit bitmap"},
    {0x1A, "24-bit bitmap"},
    {0x1B, "32-bit bitmap"},
    {0x1C, "40-bit bitmap"},
    {0x1D, "48-bit bitmap"},
    {0x1E, "56-bit bitmap"},
    {0x1F, "64-bit bitmap"},
    {0x20, "Unsigned 8-bit value"},
    {0x21, "Unsigned 16-bit value"},
    {0x22, "Unsigned 24-bit value"},
    {0x23, "Unsigned 32-bit value"},
    {0x24, "Unsigned 40-bit value"},
    {0x25, "Unsigned 48-bit value"},
    {0x26, "Unsigned 56-bit value"},
    {0x27, "Unsigned 64-bit value"},
    {0x28, "Signed 8-bit value"},
    {0x29, "Signed 16-bit value"},
    {0x2A, "Signed 24-bit value"},
    {0x2B, "Signed 32-bit value"},
    {0x2C, "Signed 40-bit value"},
    {0x2D, "Signed 48-bit value"},
    {0x2E, "Signed 56-bit value"},
    {0x2F, "Signed 64-bit value"},
    {0x30, "8-bit enumeration (U8 discrete)"},
    {0x31, "16-bit enumeration (U16 discrete)"},
    {0x38, "2 byte floating point"},
    {0x39, "4 byte floating point"},
    {0x3A, "8 byte floating point"},
    {0x41, "Octet string"},
    {0x42, "Character string (array)"},
    {0x43, "Long octet string"},
    {0x44, "Long character string"},
    {0x48, "Array data type 2 + sum of content len"},
    {0x4A, "Custom array of 32 elems data type"},
    {0x4C, "Structure data type 2 + sum of content len"},
    {0x50, "Collection:set, size = sum of len of content"},
    {0x51, "Collection:bag, size = sum of len of content"},
    {0xE0, "Time of day, 4 bytes"},
    {0xE1, "Date, 4 bytes"},
    {0xE2, "UTC Time, 4 bytes"},
    {0xE8, "Cluster ID, 2 bytes"},
    {0xE9, "Attribute ID, 2 bytes"},
    {0xEA, "BACnet OID, 4 bytes"},
    {0xF0, "IEEE address (U64) type"},
    {0xF1, "128-bit security key"},
    {0xFF, "Invalid"},
};
static_assert(std::size(ATTR_TYPE_NAMES) == 57 && kiv_sorted<uint8_t>(ATTR_TYPE_NAMES));

constexpr kiv_name8 ZCL_STATUS_NAMES[] = {
    {0x00, "Success"},
    {0x01, "Fail"},
    {0x7E, "Not authorized"},
    {0x7F, "Reserved"},
    {0x80, "Malformed command"},
    {0x81, "Unsupported command"},
    {0x82, "Unsupported general command"},
    {0x83, "Unsupported manuf-specific clust command"},
    {0x84, "Unsupported manuf-specific general command"},
    {0x85, "Invalid field"},
    {0x86, "Unsupported attribute"},
    {0x87, "Invalid value"},
    {0x88, "Read only"},
    {0x89, "Insufficient space"},
    {0x8A, "Duplicate exists"},
    {0x8B, "Not found"},
    {0x8C, "Unreportable attribute"},
    {0x8D, "Invalid type"},
    {0x8F, "Write only"},
    {0x90, "Inconsistent startup state"},
    {0x91, "Defined out-of-band"},
    {0x92, "Inconsistent"},
    {0x93, "Action denied"},
    {0x94, "Timeout"},
    {0x95, "Abort"},
    {0x96, "Invalid OTA upgrade image"},
    {0x97, "Wait for data"},
    {0x98, "No image available"},
    {0x99, "Require more image"},
    {0x9A, "Notif pending"},
    {0xC0, "Hardware failure"},
    {0xC1, "Software failure"},
    {0xC2, "Calibration error"},
    {0xC3, "Unsupported cluster"},
    {0xC4, "Limot reached"},
};
static_assert(std::size(ZCL_STATUS_NAMES) == 35 && kiv_sorted<uint8_t>(ZCL_STATUS_NAMES));

// Two rows share a source line here, so read left to right, then down, when checking the key order
// or inserting a code. The texts start with "ZDO", which tells them apart in a log from ZCL texts
// for the same number. Codes 0x87, 0x8E and 0x8F have no row.
constexpr kiv_name8 ZDP_STATUS_NAMES[] = {
    {0x00, "ZDO success"},          {0x80, "ZDO invalid req type"},
    {0x81, "ZDO device not found"}, {0x82, "ZDO invalid endpoint"},
    {0x83, "ZDO not active"},       {0x84, "ZDO not supported"},
    {0x85, "ZDO timeout"},          {0x86, "ZDO no match"},
    {0x88, "ZDO no entry"},         {0x89, "ZDO no descriptor"},
    {0x8A, "ZDO not enough space"}, {0x8B, "ZDO not permitted"},
    {0x8C, "ZDO table full"},       {0x8D, "ZDO not authorized"},
    {0x90, "ZDO frame too large"},  {0x91, "ZDO bad key neg method"},
    {0x92, "ZDO temp failure"},     {0xFE, "ZDO dev annce sending failed"},
    {0xFF, "ZDO timeout by stack"},
};
// The 19 counts table entries, not source lines, since the rows above are laid out in pairs.
static_assert(std::size(ZDP_STATUS_NAMES) == 19 && kiv_sorted<uint8_t>(ZDP_STATUS_NAMES));

/* Device callback ids are dense: the id is the index. */
constexpr const char *DEVICE_CB_ID_NAMES[] = {
    "SET_ATTR_VALUE",
    "REPORT_ATTR",
    "NO_REPORTING",
    "ON_OFF_WITH_EFFECT_VALUE",
    "SHADE_SET_VALUE",
    "SHADE_GET_VALUE",
    "IDENTIFY_EFFECT",
    "LEVEL_CONTROL_SET_VALUE",
    "IAS_ZONE_ENROLL_RESPONSE_VALUE",
    "IAS_WD_START_WARNING_VALUE",
    "IAS_WD_SQUAWK_VALUE",
    "IAS_ACE_ARM",
    "IAS_ACE_BYPASS",
    "IAS_ACE_EMERGENCY",
    "IAS_ACE_FIRE",
    "IAS_ACE_PANIC",
    "IAS_ACE_GET_PANEL_STATUS",
    "IAS_ACE_GET_BYPASSED_ZONE_LIST",
    "IAS_ACE_GET_ZONE_STATUS",
    "IAS_ACE_ARM_RESP",
    "IAS_ACE_GET_ZONE_ID_MAP_RESP",
    "IAS_ACE_GET_ZONE_INFO_RESP",
    "IAS_ACE_ZONE_STATUS_CHANGED",
    "IAS_ACE_PANEL_STATUS_CHANGED",
    "IAS_ACE_GET_PANEL_STATUS_RESP",
    "IAS_ACE_SET_BYPASSED_ZONE_LIST",
    "IAS_ACE_BYPASS_RESP",
    "IAS_ACE_GET_ZONE_STATUS_RESP",
    "OTA_UPGRADE_VALUE",
    "BASIC_RESET",
    "THERMOSTAT_VALUE",
    "POLL_CONTROL_CHECK_IN_CLI",
    "EN50523_APPL_EV_AND_ALERTS_GET_ALERTS",
    "EN50523_APPL_EV_AND_ALERTS_GET_ALERTS_RESP",
    "EN50523_APPL_EV_AND_ALERTS_ALERTS_NOTIFICATION",
    "EN50523_APPL_EV_AND_ALERTS_EVENT_NOTIFICATION",
    "OTA_UPGRADE_SRV_QUERY_IMAGE",
    "OTA_UPGRADE_SRV_UPGRADE_STARTED",
    "OTA_UPGRADE_SRV_UPGRADE_ABORTED",
    "OTA_UPGRADE_SRV_UPGRADE_END",
    "PRICE_GET_CURRENT_PRICE",
    "PRICE_GET_SCHEDULED_PRICES",
    "PRICE_GET_TIER_LABELS",
    "PRICE_PUBLISH_PRICE",
    "PRICE_PUBLISH_TIER_LABELS",
    "PRICE_PRICE_ACK",
    "DRLC_REPORT_EVENT_STATUS",
    "DRLC_GET_SCHEDULED_EVENTS",
    "DRLC_LOAD_CONTROL_EVENT",
    "DRLC_CANCEL_LOAD_CONTROL_EVENT",
    "DRLC_CANCEL_ALL_LOAD_CONTROL_EVENTS",
    "MESSAGING_MSG_CONFIRMATION",
    "MESSAGING_GET_LAST_MSG",
    "MESSAGING_CANCEL_MSG",
    "MESSAGING_DISPLAY_MSG",
    "TUNNELING_REQUEST_TUNNEL",
    "TUNNELING_REQUEST_TUNNEL_RESPONSE",
    "TUNNELING_TRANSFER_DATA_CLI",
    "TUNNELING_TRANSFER_DATA_SRV",
    "TUNNELING_TRANSFER_DATA_ERROR_CLI",
    "TUNNELING_TRANSFER_DATA_ERROR_SRV",
    "TUNNELING_CLOSE_TUNNEL",
    "DAILY_SCHEDULE_GET_SCHEDULE_CANCELLATION",
    "DAILY_SCHEDULE_GET_DAY_PROFILE",
    "DAILY_SCHEDULE_GET_SCHEDULE",
    "DAILY_SCHEDULE_PUBLISH_SCHEDULE",
    "DAILY_SCHEDULE_PUBLISH_DAY_PROFILE",
    "DAILY_SCHEDULE_CANCEL_SCHEDULE",
    "DAILY_SCHEDULE_CANCEL_ALL_SCHEDULES",
    "METERING_GET_PROFILE",
    "METERING_REQUEST_FAST_POLL_MODE",
    "METERING_GET_SNAPSHOT",
    "METERING_GET_SAMPLED_DATA",
    "METERING_GET_PROFILE_RESPONSE",
    "METERING_REQUEST_FAST_POLL_MODE_RESPONSE",
    "METERING_PUBLISH_SNAPSHOT",
    "METERING_GET_SAMPLED_DATA_RESPONSE",
    "BIG_DATA_TRANSFER_COMPLETE",
    "WINDOW_COVERING_UP_OPEN",
    "WINDOW_COVERING_DOWN_CLOSE",
    "WINDOW_COVERING_STOP",
    "WINDOW_COVERING_GO_TO_LIFT_PERCENTAGE",
    "WINDOW_COVERING_GO_TO_TILT_PERCENTAGE",
    "SCENES_ADD_SCENE",
    "SCENES_STORE_SCENE",
    "SCENES_VIEW_SCENE",
    "SCENES_REMOVE_SCENE",
    "SCENES_REMOVE_ALL_SCENES",
    "SCENES_RECALL_SCENE",
    "SCENES_GET_SCENE_MEMBERSHIP",
    "SCENES_ENHANCED_ADD_SCENE",
    "SCENES_ENHANCED_VIEW_SCENE",
    "SCENES_COPY_SCENE",
    "SCENES_INTERNAL_REMOVE_ALL_SCENES_ALL_ENDPOINTS",
    "SCENES_INTERNAL_REMOVE_ALL_SCENES_ALL_ENDPOINTS_ALL_GROUPS",
    "DOOR_LOCK_LOCK_DOOR",
    "DOOR_LOCK_UNLOCK_DOOR",
    "DOOR_LOCK_LOCK_DOOR_RESP",
    "DOOR_LOCK_UNLOCK_DOOR_RESP",
    "ALARMS_RESET_ALARM",
    "ALARMS_RESET_ALL_ALARMS",
    "ALARMS_ALARM",
    "WWAH_ENABLE_APP_EVENT_RETRY_ALGORITHM",
    "WWAH_DISABLE_APP_EVENT_RETRY_ALGORITHM",
    "CONTROL4_NETWORK_ZAP_INFO",
    "WWAH_DEBUG_REPORT_QUERY",
    "WWAH_SET_IAS_ZONE_ENROLLMENT_METHOD",
    "DIRECT_CONFIGURATION_CONFIGURE_INTERFACE",
};
// With no key stored beside the texts, this count is the only guard on the table. It holds ids 0
// to 107, and an entry dropped from the middle would shift every later name down by one. The count
// does not notice two swapped entries, so new names go at the position equal to their id.
static_assert(std::size(DEVICE_CB_ID_NAMES) == 108);

/* Access flag names in printing order; bits 0 and 1 are named together. */
struct access_flag {
  // A single bit of the access byte. Bits 0 and 1 must not appear here, since ACCESS_RW_NAMES
  // already covers them and they would be printed twice.
  uint8_t mask;
  const char *text;
};
// The loop in get_attr_access_str() walks this array front to back, so reordering the rows changes
// the output text. Bit 0x80 has no row and is left out of the result without a trace.
constexpr access_flag ACCESS_FLAGS[] = {
    {0x04, "Reporting"}, {0x08, "Singleton"}, {0x10, "TroughScene"},
    {0x20, "ManufSpe"},  {0x40, "Internal"},
};
// Indexed by the low two bits of the access byte, so it needs exactly four entries. Entry 0 is
// null, not an empty string, so that the caller can skip both the text and the separator when
// neither bit is set.
constexpr const char *ACCESS_RW_NAMES[] = {nullptr, "ReadOnly", "WriteOnly", "ReadWrite"};

/* Joined access flag names; valid until the next get_attr_access_str(). */
char ret[128];

}  // namespace

extern "C" {

// The returned text is a constant with static lifetime, so the caller may keep the pointer and
// must not free it.
const char *get_endpoint_profile_id_str(uint16_t profile_id) {
  return kiv_find_or<uint16_t>(PROFILE_NAMES, profile_id, UNKNOWN);
}

// The device id is looked up without its profile, so an id gets the same name whichever profile
// the endpoint uses. For example 0x0100 is always "ON/OFF Light".
const char *get_endpoint_device_id_str(uint16_t device_id) {
  return kiv_find_or<uint16_t>(DEVICE_ID_NAMES, device_id, UNKNOWN);
}

const char *get_attr_type_str(uint8_t attr_type) {
  return kiv_find_or<uint8_t>(ATTR_TYPE_NAMES, attr_type, UNKNOWN);
}

// Builds the text in the shared buffer: first the read/write name from bits 0 and 1, then one word
// for each set flag, separated by single spaces. For 0x07 the low bits give "ReadWrite" and 0x04
// adds "Reporting", so the result is "ReadWrite Reporting". Every call returns the same address,
// so a caller that needs two results at once, say in one print statement, must copy the first.
const char *get_attr_access_str(uint8_t access) {
  size_t pos = 0;
  const char *sep = "";
  // Clears the text of the previous call. Without this, an access value with no named bit, such as
  // 0x00 or 0x80, would return the old names instead of an empty string.
  ret[0] = '\0';
  // The mask keeps the index between 0 and 3 whatever the higher bits hold.
  if (const char *rw = ACCESS_RW_NAMES[access & 0x03]) {
    pos += static_cast<size_t>(kiv_snprintf(ret, sizeof(ret), "%s", rw));
    // The separator stays empty until something has been written, so the text never begins with a
    // space: 0x04 alone gives "Reporting".
    sep = " ";
  }
  for (const access_flag &flag : ACCESS_FLAGS) {
    if (!(access & flag.mask)) continue;
    /* The result is capped at the space left, so pos never passes the end. */
    pos += static_cast<size_t>(kiv_snprintf(ret + pos, sizeof(ret) - pos, "%s%s", sep, flag.text));
    sep = " ";
  }
  return ret;
}

const char *get_device_cb_id_str(uint8_t cb_id) {
  return kiv_index_or(DEVICE_CB_ID_NAMES, cb_id, UNKNOWN);
}

const char *get_zcl_status_str(uint8_t status) {
  return kiv_find_or<uint8_t>(ZCL_STATUS_NAMES, status, UNKNOWN);
}

// Takes a ZDP status only. A ZCL status passed here could still match a row and return a plausible
// but wrong text, since the code ranges overlap.
const char *get_zdp_status_str(uint8_t status) {
  return kiv_find_or<uint8_t>(ZDP_STATUS_NAMES, status, UNKNOWN);
}

}  // extern "C"
