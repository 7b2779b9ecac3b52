// The manual page against the program's usage text, and the systemd unit
// with its example environment file.
#include <gtest/gtest.h>

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "eco_support.h"

namespace {

const std::string k_man_page = std::string(ECO_SOURCE_DIR) + "/docs/rcpd.8";
const std::string k_env_example = std::string(ECO_SOURCE_DIR) + "/tools/systemd/rcpd.default";

std::vector<std::string> lines_of(const std::string &text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  return lines;
}

// The letter of "-x" followed by a blank at text[at], or 0.
char option_at(const std::string &text, size_t at) {
  if (at + 2 >= text.size() || text[at] != '-') return 0;
  const char letter = text[at + 1];
  return isalpha(static_cast<unsigned char>(letter)) && isblank(text[at + 2]) ? letter : 0;
}

// Long options of the usage text, from its indented lines "  --name ...".
std::set<std::string> usage_long_options() {
  const eco_result r = eco_run({eco_build_dir() + "/rcpd", "-h"});
  std::set<std::string> opts;
  for (const std::string &l : lines_of(r.out)) {
    const size_t at = l.find_first_not_of(" \t");
    if (at == 0 || at == std::string::npos || l.compare(at, 2, "--") != 0) continue;
    opts.insert(l.substr(at, l.find_first_of(" \t", at) - at));
  }
  return opts;
}

// Option letters of the usage text, from its indented lines "  -x ...".
std::set<char> usage_options() {
  const std::string build = eco_build_dir();
  const eco_result r = eco_run({build + "/rcpd", "-h"});
  std::set<char> opts;
  for (const std::string &l : lines_of(r.out)) {
    const size_t at = l.find_first_not_of(" \t");
    if (at == 0 || at == std::string::npos) continue;
    if (char o = option_at(l, at)) opts.insert(o);
  }
  return opts;
}

// Option letters the manual page documents: the tags of its .TP entries,
// ".B \\-x" or ".BI \\-x ...".
std::set<char> man_options() {
  std::set<char> opts;
  const std::vector<std::string> lines = lines_of(eco_read_file(k_man_page));
  for (size_t i = 1; i < lines.size(); ++i) {
    if (lines[i - 1] != ".TP") continue;
    std::string tag = lines[i] + " ";
    for (const char *macro : {".B \\", ".BI \\"}) {
      if (tag.rfind(macro, 0) != 0) continue;
      if (char o = option_at(tag, strlen(macro))) opts.insert(o);
    }
  }
  return opts;
}

TEST(ManPage, DocumentsEveryOptionOfTheUsageText) {
  const std::set<char> usage = usage_options();
  ASSERT_GE(usage.size(), 15u) << "the usage text was not read";
  const std::set<char> man = man_options();
  for (char o : usage) EXPECT_EQ(man.count(o), 1u) << "-" << o << " is not in the manual page";
  // Options the parser takes beyond the usage text are documented too.
  for (char o : {'M', 'r'}) EXPECT_EQ(man.count(o), 1u) << "-" << o;
}

TEST(ManPage, VersionMatchesTheProgram) {
  const eco_result v = eco_run({eco_build_dir() + "/rcpd", "-v"});
  const std::string prefix = "QUARN Version: ";
  ASSERT_EQ(v.out.rfind(prefix, 0), 0u) << v.out;
  const std::string version = v.out.substr(prefix.size(), v.out.find('\n') - prefix.size());
  const std::string page = eco_read_file(k_man_page);
  EXPECT_NE(page.find("\"rcpd " + version + "\""), std::string::npos)
      << "the .TH line names rcpd " << version;
}

// The .TH line: name, section, the date of the page as YYYY-MM-DD.
TEST(ManPage, IsDated) {
  const std::string page = eco_read_file(k_man_page);
  const size_t at = page.find(".TH RCPD 8 \"");
  ASSERT_NE(at, std::string::npos) << "no .TH line";
  const std::string date = page.substr(at + sizeof(".TH RCPD 8 \"") - 1, 10);
  bool dated = date.size() == 10 && date[4] == '-' && date[7] == '-';
  for (size_t i : {0, 1, 2, 3, 5, 6, 8, 9})
    dated = dated && isdigit(static_cast<unsigned char>(date[i]));
  EXPECT_TRUE(dated) << date;
}

TEST(ManPage, RendersWithoutWarnings) {
  if (eco_find_program("groff").empty()) GTEST_SKIP() << "groff is not installed";
  const eco_result r = eco_run({"groff", "-man", "-Tutf8", "-ww", "-z", k_man_page});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
}

// Keys of a unit or environment file by "section.key" (environment files
// have no sections); a repeated key keeps its last value.
std::map<std::string, std::string> keys_of(const std::string &text) {
  std::map<std::string, std::string> keys;
  std::string section;
  for (const std::string &l : lines_of(text)) {
    if (l.empty() || l[0] == '#') continue;
    if (l[0] == '[') {
      section = l.substr(1, l.find(']') - 1) + ".";
      continue;
    }
    const size_t eq = l.find('=');
    if (eq != std::string::npos) keys[section + l.substr(0, eq)] = l.substr(eq + 1);
  }
  return keys;
}

std::string unquoted(std::string v) {
  if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
  return v;
}

TEST(SystemdUnit, NotifyServiceInTheForegroundWithWatchdog) {
  const std::map<std::string, std::string> unit = keys_of(eco_read_file(ECO_UNIT_FILE));
  auto key = [&](const char *k) { return unit.count(k) ? unit.at(k) : std::string("(none)"); };
  EXPECT_EQ(key("Service.Type"), "notify");
  EXPECT_EQ(key("Service.NotifyAccess"), "main");
  EXPECT_EQ(key("Service.Restart"), "on-failure");
  EXPECT_GT(atoi(key("Service.WatchdogSec").c_str()), 0);
  // The options come split from the environment file, never through a shell.
  EXPECT_EQ(key("Service.ExecStart"), std::string(ECO_INSTALL_BINDIR) + "/rcpd $RCPD_OPTIONS");
  const std::string env_file = key("Service.EnvironmentFile");
  EXPECT_EQ(env_file[0], '/') << env_file;
  EXPECT_TRUE(env_file.ends_with("/default/rcpd")) << env_file;
  EXPECT_EQ(key("Install.WantedBy"), "multi-user.target");
  // A radio that is missing fails every start: the restarts must reach the
  // start limit, or the unit retries forever.
  const int burst = atoi(key("Unit.StartLimitBurst").c_str());
  const int restart_sec = atoi(key("Service.RestartSec").c_str());
  EXPECT_GT(burst, 0);
  EXPECT_LT(burst * restart_sec, atoi(key("Unit.StartLimitIntervalSec").c_str()))
      << "the restarts of a failing start never reach StartLimitBurst";
  // The example's links under /run/rcpd need the runtime directory.
  EXPECT_EQ(key("Service.RuntimeDirectory"), "rcpd");
}

// Every command line the example offers, the commented ones too (a fast
// UART, a radio that comes back, SPI, a network radio), uses options of
// the usage text only, and none of them daemonizes.
TEST(SystemdUnit, ExampleEnvironmentHoldsForegroundCommandLines) {
  const std::set<char> usage = usage_options();
  const std::set<std::string> usage_long = usage_long_options();
  ASSERT_FALSE(usage.empty());
  int lines = 0;
  for (std::string l : lines_of(eco_read_file(k_env_example))) {
    if (l.rfind("#RCPD_OPTIONS=", 0) == 0) l = l.substr(1);
    if (l.rfind("RCPD_OPTIONS=", 0) != 0) continue;
    lines++;
    SCOPED_TRACE(l);
    std::istringstream words(unquoted(l.substr(l.find('=') + 1)));
    bool has_input = false;
    bool has_binding = false;
    for (std::string w; words >> w;) {
      if (w[0] != '-') continue;
      if (w.rfind("--", 0) == 0) {
        EXPECT_EQ(usage_long.count(w), 1u) << w;
        continue;
      }
      ASSERT_EQ(w.size(), 2u) << w;
      EXPECT_EQ(usage.count(w[1]), 1u) << w;
      EXPECT_NE(w, "-D");
      has_input = has_input || w == "-i";
      has_binding = has_binding || w == "-o";
    }
    EXPECT_TRUE(has_input && has_binding);
  }
  EXPECT_EQ(lines, 5);
  const std::map<std::string, std::string> env = keys_of(eco_read_file(k_env_example));
  EXPECT_EQ(env.count("RCPD_OUT"), 1u);
}

// The unit of the build tree, starting the build's program, written into
// dir; "" when the unit names no installed program.
std::string unit_for_the_build(const eco_dir &dir) {
  std::string unit = eco_read_file(ECO_UNIT_FILE);
  const std::string installed = std::string(ECO_INSTALL_BINDIR) + "/rcpd";
  const size_t at = unit.find(installed);
  if (at == std::string::npos) return "";
  unit.replace(at, installed.size(), eco_build_dir() + "/rcpd");
  const std::string path = dir.file("rcpd.service");
  std::ofstream(path) << unit;
  return path;
}

// The unit's device list lets rcpd open the example's radio: its -i device
// class (the name without its number) has a DeviceAllow= line.
TEST(SystemdUnit, AllowsTheRadioOfTheExample) {
  std::string options;
  for (const std::string &l : lines_of(eco_read_file(k_env_example))) {
    if (l.rfind("RCPD_OPTIONS=", 0) == 0) options = unquoted(l.substr(l.find('=') + 1));
  }
  std::istringstream words(options);
  std::string device;
  for (std::string w; words >> w;) {
    if (w == "-i") words >> device;
  }
  ASSERT_EQ(device.rfind("/dev/", 0), 0u) << options;
  std::string kind = device.substr(sizeof("/dev/") - 1);
  kind.erase(kind.find_last_not_of("0123456789") + 1);
  const std::string unit = eco_read_file(ECO_UNIT_FILE);
  EXPECT_NE(unit.find("\nDeviceAllow=char-" + kind + " rw\n"), std::string::npos)
      << "no DeviceAllow= for " << device;
  EXPECT_NE(unit.find("\nDeviceAllow=char-pts rw\n"), std::string::npos) << "the stacks' ptys";
}

// systemd reads the unit without a complaint once its program exists.
TEST(SystemdUnit, SystemdAcceptsTheUnit) {
  if (eco_find_program("systemd-analyze").empty()) GTEST_SKIP() << "systemd-analyze is absent";
  eco_dir dir;
  ASSERT_FALSE(dir.path.empty());
  const std::string path = unit_for_the_build(dir);
  ASSERT_FALSE(path.empty());
  const eco_result r = eco_run({"systemd-analyze", "verify", "--man=no", path});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
}

// The sandbox as systemd rates it: an exposure of 4.0 or less.
TEST(SystemdUnit, ExposureIsAtMostFour) {
  if (eco_find_program("systemd-analyze").empty()) GTEST_SKIP() << "systemd-analyze is absent";
  eco_dir dir;
  ASSERT_FALSE(dir.path.empty());
  const std::string path = unit_for_the_build(dir);
  ASSERT_FALSE(path.empty());
  const eco_result r = eco_run({"systemd-analyze", "security", "--offline=true", path});
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string label = "Overall exposure level for rcpd.service: ";
  const size_t at = r.out.find(label);
  ASSERT_NE(at, std::string::npos) << r.out;
  const double exposure = strtod(r.out.c_str() + at + label.size(), nullptr);
  EXPECT_GT(exposure, 0.0) << r.out;
  EXPECT_LE(exposure, 4.0) << r.out;
}

}  // namespace
