/* Zigbee name tables: every entry of every table against the table files,
 * every other key against its fall-back, and the per-cluster rules. */
#include <gtest/gtest.h>

#include <bit>
#include <map>
#include <set>
#include <string>

#include "kiv_test_support.h"
#include "kiv_trace.h"

namespace {

/* ---- Single-key tables ------------------------------------------------ */

struct key_table {
  // Names a file for kiv_read_table, whose rows give a key in column 0 and its text in column 1.
  // The part before the dot also becomes the name of the test instance.
  const char *file;
  const char *(*lookup)(uint32_t key);
  uint32_t keys; /* size of the key domain */
};

// googletest prints a parameter through this operator when a test fails; without it the struct
// would show up as raw bytes.
std::ostream &operator<<(std::ostream &os, const key_table &t) {
  return os << t.file;
}

// The lambdas capture nothing, so they convert to the plain function pointer in key_table. Each
// one narrows the key to the width its function takes, and the last column must match that width:
// 0x10000 keys for 16 bits, 0x100 for 8 bits.
const key_table KEY_TABLES[] = {
    {"profiles.tsv", [](uint32_t k) { return get_endpoint_profile_id_str(uint16_t(k)); }, 0x10000},
    {"device_ids.tsv", [](uint32_t k) { return get_endpoint_device_id_str(uint16_t(k)); }, 0x10000},
    {"clusters.tsv", [](uint32_t k) { return get_cluster_id_str(uint16_t(k)); }, 0x10000},
    {"attr_types.tsv", [](uint32_t k) { return get_attr_type_str(uint8_t(k)); }, 0x100},
    {"device_cb_ids.tsv", [](uint32_t k) { return get_device_cb_id_str(uint8_t(k)); }, 0x100},
    {"zcl_status.tsv", [](uint32_t k) { return get_zcl_status_str(uint8_t(k)); }, 0x100},
    {"zdp_status.tsv", [](uint32_t k) { return get_zdp_status_str(uint8_t(k)); }, 0x100},
};

class KeyTable : public testing::TestWithParam<key_table> {};

TEST_P(KeyTable, NamesEveryListedKeyAndNoOther) {
  std::map<uint32_t, std::string> listed;
  for (const kiv_row &row : kiv_read_table(GetParam().file)) {
    // at() throws on a row with too few columns. If a key is listed twice, the later row wins.
    listed[uint32_t(kiv_key(row.at(0)))] = row.at(1);
  }
  for (uint32_t key = 0; key < GetParam().keys; key++) {
    auto it = listed.find(key);
    EXPECT_STREQ(GetParam().lookup(key), it == listed.end() ? "???" : it->second.c_str())
        << std::hex << "key 0x" << key;
  }
}

INSTANTIATE_TEST_SUITE_P(Names, KeyTable, testing::ValuesIn(KEY_TABLES),
                         [](const auto &param_info) {
                           std::string name = param_info.param.file;
                           // googletest allows only letters, digits and underscores in these
                           // names, so the extension has to go: "zcl_status.tsv" becomes
                           // "zcl_status".
                           return name.substr(0, name.find('.'));
                         });

TEST(NameKeys, AreCutToTheirWidth) {
  // volatile keeps the compiler from folding the values, so the narrowing happens at run time.
  // 0x100 is cut to 0x00 and 0x10006 to 0x0006, and both results must read like the short key.
  volatile uint32_t status = 0x100, cluster = 0x10006;
  EXPECT_STREQ(get_zcl_status_str(uint8_t(status)), "Success");
  EXPECT_STREQ(get_cluster_id_str(uint16_t(cluster)), "On/Off");
}

/* ---- Commands ---------------------------------------------------------- */

std::set<uint16_t> named_clusters() {
  std::set<uint16_t> ids;
  for (const kiv_row &row : kiv_read_table("clusters.tsv")) ids.insert(uint16_t(kiv_key(row[0])));
  return ids;
}

// Commands from commands.tsv. General commands are keyed by the command alone, cluster commands by
// cluster and command, because the same command number has a different text in each cluster.
struct command_tables {
  std::map<uint8_t, std::string> general;
  std::map<std::pair<uint16_t, uint8_t>, std::string> cluster;
  std::set<uint16_t> with_table;
};

command_tables read_commands() {
  command_tables t;
  for (const kiv_row &row : kiv_read_table("commands.tsv")) {
    uint8_t cmd = uint8_t(kiv_key(row.at(2)));
    // Column 0 picks the kind: "1" is a general command, anything else a cluster command. The
    // cluster in column 1 is read for the second kind only.
    if (row.at(0) == "1") {
      t.general[cmd] = row.at(3);
    } else {
      uint16_t cluster = uint16_t(kiv_key(row.at(1)));
      t.cluster[{cluster, cmd}] = row.at(3);
      t.with_table.insert(cluster);
    }
  }
  return t;
}

TEST(Commands, GeneralCommandsIgnoreTheCluster) {
  command_tables t = read_commands();
  for (uint16_t cluster : {0x0000, 0x0006, 0x1234, 0xFFFF}) {
    // The counter is wider than a command so that it can reach 0x100 and end the loop; a uint8_t
    // would wrap from 0xFF to 0 for good.
    for (uint32_t cmd = 0; cmd < 0x100; cmd++) {
      auto it = t.general.find(uint8_t(cmd));
      const char *want = it == t.general.end() ? "???" : it->second.c_str();
      EXPECT_STREQ(get_cmd_id_str(1, cluster, uint8_t(cmd)), want) << cluster << " " << cmd;
      /* Only bit 0 of the flag counts. */
      EXPECT_STREQ(get_cmd_id_str(3, cluster, uint8_t(cmd)), want);
    }
  }
  // A gap written out here, independent of commands.tsv: adding 0x17 to both the file and the
  // lookup still fails this line.
  EXPECT_STREQ(get_cmd_id_str(1, 0, 0x17), "???");
}

TEST(Commands, ClusterCommandsFollowTheirClusterRule) {
  command_tables t = read_commands();
  std::set<uint16_t> named = named_clusters();
  const std::set<uint16_t> never_tbd = {0x0000, 0x0007, 0xFC02};
  int tbd_clusters = 0;
  for (uint32_t cluster = 0; cluster < 0x10000; cluster++) {
    bool tbd = named.count(uint16_t(cluster)) && !t.with_table.count(uint16_t(cluster)) &&
               !never_tbd.count(uint16_t(cluster));
    // Adds 1 for a "TBD" cluster and 0 for the others.
    tbd_clusters += tbd;
    // All 65536 clusters are tried with nine sample commands, about 590,000 lookups. The loops
    // further down cover the remaining commands of the clusters that have rows.
    for (uint32_t cmd : {0x00, 0x01, 0x02, 0x05, 0x06, 0x0A, 0x40, 0x42, 0xFF}) {
      auto it = t.cluster.find({uint16_t(cluster), uint8_t(cmd)});
      std::string want = it != t.cluster.end() ? it->second : tbd ? "TBD" : "???";
      // Flag 2 has bit 0 clear, so this is a cluster command, just as with flag 0 below. ASSERT
      // stops at the first mismatch instead of reporting thousands.
      ASSERT_EQ(get_cmd_id_str(2, uint16_t(cluster), uint8_t(cmd)), want)
          << std::hex << "cluster 0x" << cluster << " cmd 0x" << cmd;
    }
  }
  // The expected texts come from the table files, so this fixed total is what notices a cluster
  // added to or dropped from them.
  EXPECT_EQ(tbd_clusters, 55);
  // Reaches the listed commands that are not among the nine samples.
  for (auto &[key, text] : t.cluster) {
    EXPECT_STREQ(get_cmd_id_str(0, key.first, key.second), text.c_str());
  }
  /* Every id of the clusters with a table that the table does not list. */
  for (uint16_t cluster : t.with_table) {
    for (uint32_t cmd = 0; cmd < 0x100; cmd++) {
      if (!t.cluster.count({cluster, uint8_t(cmd)})) {
        EXPECT_STREQ(get_cmd_id_str(0, cluster, uint8_t(cmd)), "???") << cluster << " " << cmd;
      }
    }
  }
}

/* ---- Attributes -------------------------------------------------------- */

struct attr_tables {
  std::map<std::pair<uint16_t, uint16_t>, std::string> names;
  std::set<uint16_t> with_table;
};

attr_tables read_attrs() {
  attr_tables t;
  for (const kiv_row &row : kiv_read_table("cluster_attrs.tsv")) {
    uint16_t cluster = uint16_t(kiv_key(row.at(0)));
    t.names[{cluster, uint16_t(kiv_key(row.at(1)))}] = row.at(2);
    t.with_table.insert(cluster);
  }
  return t;
}

std::string unknown_attr(uint16_t cluster, uint16_t attr) {
  char text[64];
  // Four lower-case hex digits each: cluster 0x0006 and attribute 0x0010 give
  // "Cl_0006_Attr_0010_unknown", 25 characters.
  snprintf(text, sizeof text, "Cl_%04x_Attr_%04x_unknown", cluster, attr);
  return text;
}

// The order of the tests is the rule. The two global attributes come first and hold even for
// clusters without a name, then the listed texts, then the fall-back of the cluster.
std::string expected_attr(const attr_tables &t, const std::set<uint16_t> &named, uint16_t cluster,
                          uint16_t attr) {
  if (attr == 0xFFFD) return "Cluster Revision";
  if (attr == 0xFFFE) return "Attr report";
  auto it = t.names.find({cluster, attr});
  if (it != t.names.end()) return it->second;
  if (cluster == 0xFC02) return "???";
  if (t.with_table.count(cluster)) return unknown_attr(cluster, attr);
  return named.count(cluster) ? "TBD" : "???";
}

TEST(Attributes, TableClustersNameEveryAttribute) {
  attr_tables t = read_attrs();
  std::set<uint16_t> named = named_clusters();
  // Also guards the loop below, which would check nothing if the set were empty.
  EXPECT_EQ(t.with_table.size(), 10u);
  for (uint16_t cluster : t.with_table) {
    for (uint32_t attr = 0; attr < 0x10000; attr++) {
      ASSERT_EQ(get_cluster_attr_id_str(cluster, uint16_t(attr)),
                expected_attr(t, named, cluster, uint16_t(attr)))
          << std::hex << "cluster 0x" << cluster << " attr 0x" << attr;
    }
  }
}

TEST(Attributes, OtherClustersFollowTheirRule) {
  attr_tables t = read_attrs();
  std::set<uint16_t> named = named_clusters();
  int tbd_clusters = 0;
  for (uint32_t cluster = 0; cluster < 0x10000; cluster++) {
    // Counts what the lookup itself answers, not what the files predict, so the total of 54 does
    // not depend on expected_attr.
    tbd_clusters += std::string(get_cluster_attr_id_str(uint16_t(cluster), 0x1234)) == "TBD";
    // 0xFFFF follows the ordinary cluster rule, unlike its neighbours 0xFFFD and 0xFFFE.
    for (uint32_t attr : {0x0000, 0x0003, 0x0010, 0x2103, 0x4000, 0xFFFD, 0xFFFE, 0xFFFF}) {
      ASSERT_EQ(get_cluster_attr_id_str(uint16_t(cluster), uint16_t(attr)),
                expected_attr(t, named, uint16_t(cluster), uint16_t(attr)))
          << std::hex << "cluster 0x" << cluster << " attr 0x" << attr;
    }
  }
  EXPECT_EQ(tbd_clusters, 54);
}

// The texts are written out here, so a mistake made alike in a table file and in the lookup still
// shows.
TEST(Attributes, EdgeCases) {
  EXPECT_STREQ(get_cluster_attr_id_str(0x0006, 0x0010), "Cl_0006_Attr_0010_unknown");
  EXPECT_STREQ(get_cluster_attr_id_str(0x0001, 0x0000), "TBD");
  EXPECT_STREQ(get_cluster_attr_id_str(0x0016, 0x0000), "???");
  EXPECT_STREQ(get_cluster_attr_id_str(0x0022, 0xFFFD), "Cluster Revision");
  EXPECT_STREQ(get_cluster_attr_id_str(0xFC02, 0x2103), "type_u16-rw");
  EXPECT_STREQ(get_cluster_attr_id_str(0xFC02, 0x0001), "type_null-ro");
  EXPECT_STREQ(get_cluster_attr_id_str(0xFC02, 0x2104), "???");
  EXPECT_STREQ(get_cluster_attr_id_str(0xFC02, 0x2100), "???");
  /* Cluster 0x0402 names attributes but no commands. */
  EXPECT_STREQ(get_cluster_attr_id_str(0x0402, 0x0003), "Tolerance");
  // Attribute rows do not count as command rows: this cluster has a name and no commands, hence
  // "TBD". Cluster 0x0000 is one of the exceptions in never_tbd.
  EXPECT_STREQ(get_cmd_id_str(0, 0x0402, 0x00), "TBD");
  EXPECT_STREQ(get_cmd_id_str(0, 0x0000, 0x00), "???");
}

/* ---- Access flags ------------------------------------------------------ */

TEST(AccessFlags, JoinTheNamesOfTheSetFlags) {
  // Bits 0 and 1 are read together, so 0x03 is the single word "ReadWrite". Bit 7 has no word:
  // 0x80 is empty and 0xFF reads like 0x7F.
  struct {
    uint8_t flags;
    const char *text;
  } const cases[] = {
      {0x00, ""},
      {0x01, "ReadOnly"},
      {0x02, "WriteOnly"},
      {0x03, "ReadWrite"},
      {0x04, "Reporting"},
      {0x05, "ReadOnly Reporting"},
      {0x50, "TroughScene Internal"},
      {0x7F, "ReadWrite Reporting Singleton TroughScene ManufSpe Internal"},
      {0xFF, "ReadWrite Reporting Singleton TroughScene ManufSpe Internal"},
      {0x80, ""},
  };
  for (const auto &c : cases) {
    EXPECT_STREQ(get_attr_access_str(c.flags), c.text) << std::hex << int(c.flags);
  }
}

TEST(AccessFlags, EveryValueHasOneWordPerFlagGroup) {
  for (uint32_t flags = 0; flags < 0x100; flags++) {
    std::string text = get_attr_access_str(uint8_t(flags));
    // The two low bits count as one group, bits 2 to 6 as one each. 0x07 gives 1 + 1 = 2 words,
    // 0xFF gives 1 + 5 = 6.
    int groups = ((flags & 0x03) != 0) + std::popcount(flags & 0x7C);
    int words = 0;
    // Counts word starts: a character other than a space at the beginning or after a space.
    for (size_t i = 0; i < text.size(); i++)
      words += text[i] != ' ' && (i == 0 || text[i - 1] == ' ');
    EXPECT_EQ(words, groups) << flags;
    EXPECT_EQ(text.find("  "), std::string::npos) << flags;
    EXPECT_TRUE(text.empty() || (text.front() != ' ' && text.back() != ' ')) << flags;
  }
}

}  // namespace
