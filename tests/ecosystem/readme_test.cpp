// The README and the manual page against the tree: the test command CI
// runs, the CMake options and version, and the exit statuses the program
// gives (those of failure_line_test.cpp and the reliability tests).
#include <gtest/gtest.h>

#include <set>
#include <sstream>
#include <string>

#include "eco_support.h"

namespace {

std::string source(const std::string &path) {
  return eco_read_file(std::string(ECO_SOURCE_DIR) + "/" + path);
}

// The text from the line "heading" to the next line that starts with
// stop, or "".
std::string section(const std::string &text, const std::string &heading, const std::string &stop) {
  const size_t at = text.find("\n" + heading + "\n");
  if (at == std::string::npos) return "";
  const size_t end = text.find("\n" + stop, at + heading.size() + 2);
  return text.substr(at, end == std::string::npos ? std::string::npos : end - at);
}

// The rest of the line after the first occurrence of start in text, or "".
std::string after(const std::string &text, const std::string &start) {
  const size_t at = text.find(start);
  if (at == std::string::npos) return "";
  const size_t from = at + start.size();
  return text.substr(from, text.find('\n', from) - from);
}

TEST(Readme, QuickStartIsTheCommandCiRuns) {
  const std::string ci = source(".ci/run");
  const std::string command = after(ci, "\nexec ");
  ASSERT_FALSE(command.empty()) << ci;
  const std::string quick = section(source("README.md"), "## Quick start", "## ");
  EXPECT_NE(quick.find("\n    " + command + "\n"), std::string::npos) << quick;
}

TEST(Readme, NamesEveryCMakeOptionAndTheMinimumVersion) {
  const std::string lists = source("CMakeLists.txt");
  const std::string readme = source("README.md");
  std::set<std::string> options;
  for (size_t at = lists.find("\noption(RCPD_"); at != std::string::npos;
       at = lists.find("\noption(RCPD_", at + 1)) {
    const size_t name = at + sizeof("\noption(") - 1;
    options.insert(lists.substr(name, lists.find(' ', name) - name));
  }
  ASSERT_GE(options.size(), 4u);
  for (const std::string &o : options) {
    EXPECT_NE(readme.find("| `" + o + "` |"), std::string::npos) << o << " is not in the README";
  }
  std::string version = after(lists, "cmake_minimum_required(VERSION ");
  version = version.substr(0, version.find(')'));
  ASSERT_FALSE(version.empty());
  EXPECT_NE(readme.find("CMake " + version + " or newer"), std::string::npos) << version;
}

// A machine set up from the README alone has what tools/setup.sh installs.
TEST(Readme, PackageTableListsEveryPackageOfSetup) {
  const std::string setup = source("tools/setup.sh");
  const std::string open = "packages=(";
  const size_t from = setup.find(open);
  ASSERT_NE(from, std::string::npos) << setup;
  const size_t start = from + open.size();
  std::istringstream words(setup.substr(start, setup.find(')', start) - start));
  const std::string table = section(source("README.md"), "## Building", "`tools/setup.sh`");
  ASSERT_FALSE(table.empty());
  int packages = 0;
  for (std::string p; words >> p; ++packages) {
    const bool listed = table.find("`" + p + " ") != std::string::npos ||
                        table.find(" " + p + " ") != std::string::npos ||
                        table.find(" " + p + "`") != std::string::npos ||
                        table.find("`" + p + "`") != std::string::npos;
    EXPECT_TRUE(listed) << p << " is not in the README's package table";
  }
  EXPECT_GE(packages, 10);
}

TEST(ManPage, ExplainsEveryExitStatusTheProgramGives) {
  const std::string page = source("docs/rcpd.8");
  const std::string statuses = section(page, ".SH EXIT STATUS", ".SH ");
  ASSERT_FALSE(statuses.empty());
  for (int status : {0, 1, 208, 251, 254, 255}) {
    EXPECT_NE(statuses.find("\n.B " + std::to_string(status) + "\n"), std::string::npos) << status;
  }
  EXPECT_NE(page.find("\n.SH RIGHTS\n"), std::string::npos);
}

}  // namespace
