/*
 * Zigbee cluster names with their command and attribute names.
 *
 * One descriptor per named cluster says how its commands and attributes are
 * named: from a table of the cluster, "TBD" for every id, or (commands only)
 * "???" for every id. Clusters without a name give "???" for everything.
 * The test cluster 0xFC02 names its typed test attributes by rule; those
 * names are built at compile time from the type words below.
 */
#include <algorithm>
#include <array>
#include <cstdint>
#include <iterator>
#include <span>

#include "kiv_lookup.h"
#include "kiv_trace.h"

namespace {

// Stands for an id that cannot be named: a cluster without a descriptor, or an id not covered by
// the rule of its cluster. An unlisted attribute of a cluster with an attribute table gets a
// generated text instead, see table_attr_str().
constexpr const char *UNKNOWN = "???";
// Marks a cluster that is known by name but whose ids have no names here. It is returned whatever
// the id, so it does not say that the id is valid.
constexpr const char *TBD = "TBD";

/* General (profile-wide) commands, indexed by command id. */
constexpr const char *GENERAL_CMDS[] = {
    "Read attributes query",                  // 0x00
    "Read attributes response",               // 0x01
    "Write attributes foundation",            // 0x02
    "Write attributes undivided",             // 0x03
    "Write attributes response",              // 0x04
    "Write attributes no response",           // 0x05
    "Configure reporting query",              // 0x06
    "Configure reporting response",           // 0x07
    "Read reporting config query",            // 0x08
    "Read reporting config response",         // 0x09
    "Report attribute",                       // 0x0A
    "Default response",                       // 0x0B
    "Discover attributes query",              // 0x0C
    "Discover attributes response",           // 0x0D
    "Read attributes structured",             // 0x0E
    "Write attributes structured query",      // 0x0F
    "Write attributes structured response",   // 0x10
    "Discover Commands Received query",       // 0x11
    "Discover Commands Received Response",    // 0x12
    "Discover Commands Generated query",      // 0x13
    "Discover Commands Generated Response",   // 0x14
    "Discover attributes extended query",     // 0x15
    "Discover attributes extended Response",  // 0x16
};
// The ids run from 0x00 to 0x16 without a gap, so the table must hold 0x17 entries. The hex
// comments beside the texts are not checked by the compiler; the position alone decides which id a
// text belongs to.
static_assert(std::size(GENERAL_CMDS) == 0x17);

constexpr kiv_name8 IDENTIFY_CMDS[] = {
    {0x00, "Identify"},
    {0x01, "Identify query"},
    {0x40, "Trigger effect"},
};
static_assert(std::size(IDENTIFY_CMDS) == 3 && kiv_sorted<uint8_t>(IDENTIFY_CMDS));
constexpr kiv_name8 GROUPS_CMDS[] = {
    {0x00, "Add group"},    {0x01, "View group"},        {0x02, "Get membership"},
    {0x03, "Remove group"}, {0x04, "Remove all groups"}, {0x05, "Add if identifying"},
};
static_assert(std::size(GROUPS_CMDS) == 6 && kiv_sorted<uint8_t>(GROUPS_CMDS));
constexpr kiv_name8 SCENES_CMDS[] = {
    {0x00, "Add scene"},
    {0x01, "View scene"},
    {0x02, "Remove scene"},
    {0x03, "Remove all scenes"},
    {0x04, "Store scene"},
    {0x05, "Recall scene"},
    {0x06, "Get scene membership"},
    {0x40, "Enhanced Add Scene"},
    {0x41, "Enhanced View Scene"},
    {0x42, "Copy Scene"},
};
static_assert(std::size(SCENES_CMDS) == 10 && kiv_sorted<uint8_t>(SCENES_CMDS));
// Ids 0x0A and 0x0B carry the same texts as the general commands with those ids. They are
// therefore named for this cluster even when the caller does not set the general flag, which does
// not happen for the other command tables.
constexpr kiv_name8 ON_OFF_CMDS[] = {
    {0x00, "Turn off"},
    {0x01, "Turn on"},
    {0x02, "Toggle state"},
    {0x0A, "Report attribute"},
    {0x0B, "Default response"},
    {0x40, "Off with effect"},
    {0x41, "On with recall global scene"},
    {0x42, "On with timed off"},
};
static_assert(std::size(ON_OFF_CMDS) == 8 && kiv_sorted<uint8_t>(ON_OFF_CMDS));
constexpr kiv_name8 OTA_CMDS[] = {
    {0x00, "Image Notify"},
    {0x01, "Query Next Image Request"},
    {0x02, "Query Next Image Response"},
    {0x03, "Image Block Request"},
    {0x04, "Image Page Request"},
    {0x05, "Image Block Response"},
    {0x06, "Upgrade End Request"},
    {0x07, "Upgrade End Response"},
    {0x08, "Query Device Specific File Request"},
    {0x09, "Query Device Specific File Response"},
};
static_assert(std::size(OTA_CMDS) == 10 && kiv_sorted<uint8_t>(OTA_CMDS));
constexpr kiv_name8 THERMOSTAT_CMDS[] = {
    {0x00, "Thermostat Setpoint Raise/Lower command"},
};
static_assert(std::size(THERMOSTAT_CMDS) == 1 && kiv_sorted<uint8_t>(THERMOSTAT_CMDS));

constexpr kiv_name16 BASIC_ATTRS[] = {
    {0x0000, "ZCL version"},
    {0x0001, "App version"},
    {0x0002, "Stack version"},
    {0x0003, "HW version"},
    {0x0004, "Manufacturer name"},
    {0x0005, "Model identifier"},
    {0x0006, "Date code"},
    {0x0007, "Power source"},
    {0x0008, "Generic Device Class"},
    {0x0009, "Generic Device Type"},
    {0x000A, "Product Code"},
    {0x000B, "Product URL"},
    {0x000C, "Manuf version detail"},
    {0x000D, "Serial Number"},
    {0x000E, "Poduct label"},
    {0x4000, "SW build"},
};
static_assert(std::size(BASIC_ATTRS) == 16 && kiv_sorted<uint16_t>(BASIC_ATTRS));
constexpr kiv_name16 IDENTIFY_ATTRS[] = {
    {0x0000, "Identify time"},
};
static_assert(std::size(IDENTIFY_ATTRS) == 1 && kiv_sorted<uint16_t>(IDENTIFY_ATTRS));
constexpr kiv_name16 GROUPS_ATTRS[] = {
    {0x0000, "Name support"},
};
static_assert(std::size(GROUPS_ATTRS) == 1 && kiv_sorted<uint16_t>(GROUPS_ATTRS));
constexpr kiv_name16 SCENES_ATTRS[] = {
    {0x0000, "Scene count"}, {0x0001, "Current scene"}, {0x0002, "Current group"},
    {0x0003, "Scene valid"}, {0x0004, "Name support"},  {0x0005, "Last configured by id"},
};
static_assert(std::size(SCENES_ATTRS) == 6 && kiv_sorted<uint16_t>(SCENES_ATTRS));
constexpr kiv_name16 ON_OFF_ATTRS[] = {
    {0x0000, "On/Off Id"}, {0x4000, "Global Scene Ctrl"}, {0x4001, "On Time"},
    {0x4002, "Wait Time"}, {0x4003, "Start Up On Off"},
};
static_assert(std::size(ON_OFF_ATTRS) == 5 && kiv_sorted<uint16_t>(ON_OFF_ATTRS));
constexpr kiv_name16 ON_OFF_SWITCH_CONFIG_ATTRS[] = {
    {0x0000, "Switch type"},
    {0x0010, "Switch actions"},
};
static_assert(std::size(ON_OFF_SWITCH_CONFIG_ATTRS) == 2 &&
              kiv_sorted<uint16_t>(ON_OFF_SWITCH_CONFIG_ATTRS));
// The global ids 0xFFFD and 0xFFFE must not be added to this or any other attribute table, because
// get_cluster_attr_id_str() answers them before it looks at a table. The rows from 0xFFF0 to
// 0xFFF3 lie below them and are reached normally.
constexpr kiv_name16 OTA_ATTRS[] = {
    {0x0000, "UpgradeServer"},
    {0x0001, "FileOffset"},
    {0x0002, "CurrentFileVersion"},
    {0x0003, "CurrentStackVersion"},
    {0x0004, "DownloadedFileVersion"},
    {0x0005, "DownloadedStackVersion"},
    {0x0006, "ImageStatus"},
    {0x0007, "Manufacturer"},
    {0x0008, "ImageType"},
    {0x0009, "MinimumBlockPeriod"},
    {0x000A, "ImageStamp"},
    {0x000B, "UpgradeActivationPolicy"},
    {0x000C, "UpgradeTimeoutPolicy"},
    {0xFFF0, "ServerData"},
    {0xFFF1, "ClientData"},
    {0xFFF2, "ServerAddress"},
    {0xFFF3, "ServerEndpoint"},
};
static_assert(std::size(OTA_ATTRS) == 17 && kiv_sorted<uint16_t>(OTA_ATTRS));
constexpr kiv_name16 THERMOSTAT_ATTRS[] = {
    {0x0000, "LocalTemperature"},
    {0x0011, "OccupiedCoolingSetpoint"},
    {0x0012, "OccupiedHeatingSetpoint"},
    {0x001B, "ControlSequenceOfOperation"},
    {0x001C, "SystemMode"},
};
static_assert(std::size(THERMOSTAT_ATTRS) == 5 && kiv_sorted<uint16_t>(THERMOSTAT_ATTRS));
constexpr kiv_name16 TEMP_MEASUREMENT_ATTRS[] = {
    {0x0000, "Value"},
    {0x0001, "Min Value"},
    {0x0002, "Max Value"},
    {0x0003, "Tolerance"},
};
static_assert(std::size(TEMP_MEASUREMENT_ATTRS) == 4 &&
              kiv_sorted<uint16_t>(TEMP_MEASUREMENT_ATTRS));

/* Type words of the test cluster's attributes, by ZCL data type id. */
constexpr kiv_name8 TEST_TYPE_WORDS[] = {
    {0x00, "null"},
    {0x08, "8bit"},
    {0x09, "16bit"},
    {0x0A, "24bit"},
    {0x0B, "32bit"},
    {0x0C, "40bit"},
    {0x0D, "48bit"},
    {0x0E, "56bit"},
    {0x0F, "64bit"},
    {0x10, "bool"},
    {0x18, "8bitmap"},
    {0x19, "16bitmap"},
    {0x1A, "24bitmap"},
    {0x1B, "32bitmap"},
    {0x1C, "40bitmap"},
    {0x1D, "48bitmap"},
    {0x1E, "56bitmap"},
    {0x1F, "64bitmap"},
    {0x20, "u8"},
    {0x21, "u16"},
    {0x22, "u24"},
    {0x23, "u32"},
    {0x24, "u40"},
    {0x25, "u48"},
    {0x26, "u56"},
    {0x27, "u64"},
    {0x28, "s8"},
    {0x29, "s16"},
    {0x2A, "s24"},
    {0x2B, "s32"},
    {0x2C, "s40"},
    {0x2D, "s48"},
    {0x2E, "s56"},
    {0x2F, "s64"},
    {0x30, "8bit_enum"},
    {0x31, "16bit_enum"},
    {0x38, "semi"},
    {0x39, "single"},
    {0x3A, "double"},
    {0x41, "octet_string"},
    {0x42, "char_string"},
    {0x43, "long_octet_string"},
    {0x44, "long_char_string"},
    {0x48, "array"},
    {0x4A, "custom_32array"},
    {0x4C, "structure"},
    {0x50, "set"},
    {0x51, "bag"},
    {0xE0, "time_of_day"},
    {0xE1, "date"},
    {0xE2, "utc_time"},
    {0xE8, "cluster_id"},
    {0xE9, "attribute_id"},
    {0xEA, "bacnet_oid"},
    {0xF0, "ieee_addr"},
    {0xF1, "128_bit_key"},
};
// The types are those of ATTR_TYPE_NAMES in kiv_names.cpp without 0xFF, hence 56 rows and not 57.
// A row added here also adds three generated names, so the 168 checked below has to grow by three.
static_assert(std::size(TEST_TYPE_WORDS) == 56 && kiv_sorted<uint8_t>(TEST_TYPE_WORDS));

/* Access codes 1 to 3 of a test attribute (its low byte). */
constexpr const char *TEST_ACCESS_SUFFIX[] = {"-ro", "-wo", "-rw"};
// Used both as the number of names per type and as the highest valid access code. The two agree
// because the codes start at 1 and have no gap.
constexpr size_t TEST_ACCESS_CODES = std::size(TEST_ACCESS_SUFFIX);

/* "type_" + longest word + suffix + NUL fits with room to spare. */
constexpr size_t TEST_NAME_SIZE = 32;
using test_name = std::array<char, TEST_NAME_SIZE>;

// Copies the text without its terminator and returns the position after the last character, ready
// for the next piece. It does no bounds check of its own. The names are built during constant
// evaluation, where a write past the array is a compile error, so a word that is too long stops
// the build. The longest name now is "type_long_octet_string-ro" with 25 characters, or 26 with
// the terminator.
constexpr size_t append(test_name &name, size_t pos, const char *text) {
  while (*text) name[pos++] = *text++;
  return pos;
}

// Joins prefix, word and suffix, so "u16" and "-rw" become "type_u16-rw". The array is returned by
// value and stored in TEST_ATTR_NAMES, which gives the text static lifetime.
constexpr test_name make_test_name(const char *word, const char *suffix) {
  test_name name{};
  size_t pos = append(name, 0, "type_");
  pos = append(name, pos, word);
  pos = append(name, pos, suffix);
  name[pos] = '\0';
  return name;
}

/* Name of test attribute (type index t, access code a) at t * 3 + a - 1. */
constexpr auto TEST_ATTR_NAMES = [] {
  // The array is flat, with the three access variants of a type next to each other, types in the
  // order of TEST_TYPE_WORDS. test_attr_str() repeats this index formula, so the two must change
  // together.
  std::array<test_name, std::size(TEST_TYPE_WORDS) * TEST_ACCESS_CODES> names{};
  for (size_t t = 0; t < std::size(TEST_TYPE_WORDS); t++) {
    // Here a counts from 0, while the access code in an attribute id counts from 1. That is where
    // the "- 1" in the lookup comes from.
    for (size_t a = 0; a < TEST_ACCESS_CODES; a++) {
      names[t * TEST_ACCESS_CODES + a] =
          make_test_name(TEST_TYPE_WORDS[t].text, TEST_ACCESS_SUFFIX[a]);
    }
  }
  return names;
}();
// 56 types times 3 access codes gives 168 names.
static_assert(TEST_ATTR_NAMES.size() == 168);

enum cmd_rule : uint8_t {
  CMD_TBD,   /* "TBD" for every command id */
  CMD_TABLE, /* named by the cluster's table, "???" otherwise */
  CMD_NONE,  /* "???" for every command id */
};

// Independent of the command rule: "Temperature measurement" has "TBD" commands but an attribute
// table.
enum attr_rule : uint8_t {
  ATTR_TBD,   /* "TBD" for every attribute id */
  ATTR_TABLE, /* named by the cluster's table, the unknown text otherwise */
  ATTR_TEST,  /* typed test attributes, "???" otherwise */
};

// The default values let a row give only id and name, which yields "TBD" for all its commands and
// attributes. The rows are filled by position, so the order of the fields must not change. The
// spans only point at the constant tables above and copy nothing.
struct cluster_desc {
  uint16_t id;
  const char *name;
  cmd_rule cmds_rule = CMD_TBD;
  // Read only under CMD_TABLE. A row that fills this span but keeps another rule would have its
  // table ignored.
  std::span<const kiv_name8> cmds = {};
  attr_rule attrs_rule = ATTR_TBD;
  // Read only under ATTR_TABLE. Under that rule an empty span would make every attribute id give
  // the generated unknown text.
  std::span<const kiv_name16> attrs = {};
};

// Must be in strictly ascending id order for the binary search in find_cluster(). To name the
// commands or attributes of a cluster that has only id and name, add its table above and set both
// the rule and the span, as setting one alone does not select the table.
constexpr cluster_desc CLUSTERS[] = {
    {0x0000, "Basic", CMD_NONE, {}, ATTR_TABLE, BASIC_ATTRS},
    {0x0001, "Power config"},
    {0x0002, "Device temperature config"},
    {0x0003, "Identify", CMD_TABLE, IDENTIFY_CMDS, ATTR_TABLE, IDENTIFY_ATTRS},
    {0x0004, "Groups", CMD_TABLE, GROUPS_CMDS, ATTR_TABLE, GROUPS_ATTRS},
    {0x0005, "Scenes", CMD_TABLE, SCENES_CMDS, ATTR_TABLE, SCENES_ATTRS},
    {0x0006, "On/Off", CMD_TABLE, ON_OFF_CMDS, ATTR_TABLE, ON_OFF_ATTRS},
    {0x0007, "On/Off switch config", CMD_NONE, {}, ATTR_TABLE, ON_OFF_SWITCH_CONFIG_ATTRS},
    {0x0008, "Level control"},
    {0x0009, "Alarms"},
    {0x000A, "Time"},
    {0x000B, "RSSI location"},
    {0x000C, "Analog input (basic)"},
    {0x000D, "Analog output (basic)"},
    {0x000E, "Analog value (basic)"},
    {0x000F, "Binary input (basic)"},
    {0x0010, "Binary output (basic)"},
    {0x0011, "Binary value (basic)"},
    {0x0012, "Multistate input (basic)"},
    {0x0013, "Multistate output (basic)"},
    {0x0014, "Multistate value (basic)"},
    {0x0015, "Commissioning"},
    {0x0019, "Over The Air", CMD_TABLE, OTA_CMDS, ATTR_TABLE, OTA_ATTRS},
    {0x0020, "Poll control"},
    {0x0021, "Green Power"},
    {0x0025, "Keep Alive"},
    {0x0100, "Shade config"},
    {0x0101, "Door lock"},
    {0x0102, "Window covering"},
    {0x0200, "Pump config and control"},
    {0x0201, "Thermostat", CMD_TABLE, THERMOSTAT_CMDS, ATTR_TABLE, THERMOSTAT_ATTRS},
    {0x0202, "Fan control"},
    {0x0203, "Dehumidification control"},
    {0x0204, "Thermostat user interface config"},
    {0x0300, "Color control"},
    {0x0301, "Ballast config"},
    {0x0400, "Illuminance measurement"},
    {0x0402, "Temperature measurement", CMD_TBD, {}, ATTR_TABLE, TEMP_MEASUREMENT_ATTRS},
    {0x0403, "Pressure measurement"},
    {0x0405, "Relative humidity measurement"},
    {0x0406, "Occupancy sensing"},
    {0x0500, "IAS Zone"},
    {0x0501, "IAS ACE"},
    {0x0502, "IAS WD"},
    {0x0700, "Price"},
    {0x0701, "Demand-Response"},
    {0x0702, "Metering"},
    {0x0703, "Messaging"},
    {0x0704, "Tunneling"},
    {0x0705, "Prepayment"},
    {0x0706, "Energy Management"},
    {0x0707, "Calendar"},
    {0x0708, "Device Management"},
    {0x0709, "Events"},
    {0x070A, "MDU Pairing"},
    {0x070B, "Sub-GHz"},
    {0x070D, "Daily Schedule"},
    {0x0800, "Key Establishment"},
    {0x0B02, "Appliance events and alerts"},
    {0x0B04, "Electrical Measurement"},
    {0x0B05, "Home Automation Diagnostics"},
    {0x1000, "Touchlink Commissioning"},
    {0xFC02, "Custom Zarvo cluster for test", CMD_NONE, {}, ATTR_TEST, {}},
    {0xFC57, "Works with All Hubs"},
};

// Runs at compile time only. The comparison uses >= so that two rows with the same id fail as
// well; otherwise the search would find the first and the second would never be used.
constexpr bool clusters_sorted() {
  for (size_t i = 1; i < std::size(CLUSTERS); i++) {
    if (CLUSTERS[i - 1].id >= CLUSTERS[i].id) return false;
  }
  return true;
}
static_assert(std::size(CLUSTERS) == 64 && clusters_sorted());

/* The unknown-attribute text; valid until the next get_cluster_attr_id_str(). */
char attr_id_str[64];

// Returns the descriptor of the cluster, or null when it has none. Callers must test for null
// before they read the rule.
const cluster_desc *find_cluster(uint16_t cluster_id) {
  const cluster_desc *end = std::end(CLUSTERS);
  const cluster_desc *it =
      std::lower_bound(std::begin(CLUSTERS), end, cluster_id,
                       [](const cluster_desc &c, uint16_t id) { return c.id < id; });
  // lower_bound() gives the first row whose id is not below the one sought, which need not be a
  // match: 0x0016 lands on the row of 0x0019 and is rejected by the id test. For an id above the
  // last row it gives end, which must not be read, so that test comes first.
  return (it != end && it->id == cluster_id) ? it : nullptr;
}

// Splits the attribute id into the data type in the high byte and the access code in the low byte.
// For 0x2103 the type 0x21 is row 19 and the access code is 3, so the index is 19 * 3 + 3 - 1 =
// 59, which holds "type_u16-rw".
const char *test_attr_str(uint16_t attr_id) {
  const kiv_name8 *type =
      kiv_find_entry<uint8_t>(TEST_TYPE_WORDS, static_cast<uint8_t>(attr_id >> 8));
  unsigned access = attr_id & 0xFF;
  // Must come before the index is formed. A missing type has no row number, access 0 would point
  // at the name before the type's own group, and access 4 would point at the first name of the
  // next type.
  if (!type || access < 1 || access > TEST_ACCESS_CODES) return UNKNOWN;
  // The lookup returns a pointer into TEST_TYPE_WORDS itself, so the distance from its start is
  // the row number that was used to build the names.
  size_t t = static_cast<size_t>(type - std::begin(TEST_TYPE_WORDS));
  return TEST_ATTR_NAMES[t * TEST_ACCESS_CODES + access - 1].data();
}

// Returns a constant text for a listed id but the shared buffer for an unlisted one. Since the
// caller cannot tell which it got, it should treat every result as short-lived. Attribute 0x0001
// of cluster 0x0201 has no row and gives "Cl_0201_Attr_0001_unknown".
const char *table_attr_str(const cluster_desc &c, uint16_t attr_id) {
  if (const char *text = kiv_find<uint16_t>(c.attrs, attr_id)) return text;
  kiv_snprintf(attr_id_str, sizeof(attr_id_str), "Cl_%04x_Attr_%04x_unknown", c.id, attr_id);
  return attr_id_str;
}

}  // namespace

extern "C" {

// Clusters with the test or "TBD" rules are named here like the others, since only the id decides.
const char *get_cluster_id_str(uint16_t cluster_id) {
  const cluster_desc *c = find_cluster(cluster_id);
  return c ? c->name : UNKNOWN;
}

// The same command id can have two meanings, and is_general decides between them: for cluster
// 0x0006, id 0x02 is "Toggle state" when the flag is clear and "Write attributes foundation" when
// it is set.
const char *get_cmd_id_str(uint8_t is_general, uint16_t cluster_id, uint8_t cmd_id) {
  // Only bit 0 counts, so a value of 2 is treated as a cluster command. General commands are
  // answered before the cluster is looked up and are thus named even for a cluster that has no
  // descriptor.
  if (is_general & 1) return kiv_index_or(GENERAL_CMDS, cmd_id, UNKNOWN);
  const cluster_desc *c = find_cluster(cluster_id);
  if (!c) return UNKNOWN;
  switch (c->cmds_rule) {
    case CMD_TBD:
      return TBD;
    case CMD_TABLE:
      return kiv_find_or<uint8_t>(c->cmds, cmd_id, UNKNOWN);
    case CMD_NONE:
      break;
  }
  // Reached for CMD_NONE. The switch has no default case, so a compiler that warns about unhandled
  // enumerators can point here when a rule is added.
  return UNKNOWN;
}

// Resolves the two global ids first, then follows the rule of the cluster. The result may lie in
// the shared buffer, so copy it if it must outlive the next call.
const char *get_cluster_attr_id_str(uint16_t cluster_id, uint16_t attr_id) {
  if (attr_id == 0xFFFD) return "Cluster Revision";
  if (attr_id == 0xFFFE) return "Attr report";
  const cluster_desc *c = find_cluster(cluster_id);
  if (!c) return UNKNOWN;
  switch (c->attrs_rule) {
    case ATTR_TBD:
      return TBD;
    case ATTR_TABLE:
      return table_attr_str(*c, attr_id);
    case ATTR_TEST:
      return test_attr_str(attr_id);
  }
  return UNKNOWN;
}

}  // extern "C"
