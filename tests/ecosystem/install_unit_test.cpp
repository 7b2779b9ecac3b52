// The systemd unit as cmake --install writes it: made for the prefix given
// at install time, under DESTDIR, naming the installed program and the
// environment file where the filesystem hierarchy puts it.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "eco_support.h"

namespace {

struct unit_case {
  const char *name;
  const char *prefix;  // given to cmake --install
  const char *exec;    // ExecStart without its arguments
  const char *env;     // EnvironmentFile
};

void PrintTo(const unit_case &c, std::ostream *os) {
  *os << c.name;
}

const unit_case UNIT_CASES[] = {
    {"Usr", "/usr", "/usr/bin/rcpd", "/etc/default/rcpd"},
    {"UsrWithSlash", "/usr/", "/usr/bin/rcpd", "/etc/default/rcpd"},
    {"UsrLocal", "/usr/local", "/usr/local/bin/rcpd", "/usr/local/etc/default/rcpd"},
    {"Opt", "/opt/rcpd", "/opt/rcpd/bin/rcpd", "/opt/rcpd/etc/default/rcpd"},
};

// The value of "key=" in the unit text, or "(none)".
std::string unit_value(const std::string &unit, const std::string &key) {
  std::istringstream in(unit);
  for (std::string l; std::getline(in, l);) {
    if (l.rfind(key + "=", 0) == 0) return l.substr(key.size() + 1);
  }
  return "(none)";
}

class InstalledUnit : public testing::TestWithParam<unit_case> {};

TEST_P(InstalledUnit, NamesTheInstalledProgramAndEnvironmentFile) {
  const unit_case &c = GetParam();
  eco_dir dest;
  ASSERT_FALSE(dest.path.empty());
  const eco_result r =
      eco_run({ECO_CMAKE_COMMAND, "--install", eco_build_dir(), "--prefix", c.prefix},
              {.env = {"DESTDIR=" + dest.path}, .timeout_ms = ECO_BUILD_TIMEOUT_MS});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  const std::string root = dest.path + "/" + c.prefix;
  const std::string unit = eco_read_file(root + "/lib/systemd/system/rcpd.service");
  ASSERT_FALSE(unit.empty()) << "no unit under DESTDIR";
  EXPECT_EQ(unit_value(unit, "ExecStart"), std::string(c.exec) + " $RCPD_OPTIONS");
  EXPECT_EQ(unit_value(unit, "EnvironmentFile"), c.env);
  struct stat st {};
  EXPECT_EQ(stat((dest.path + c.exec).c_str(), &st), 0) << "the program the unit starts";
  EXPECT_EQ(stat((root + "/share/doc/rcpd/examples/rcpd.default").c_str(), &st), 0)
      << "the example environment file where the README says";
}

INSTANTIATE_TEST_SUITE_P(Prefixes, InstalledUnit, testing::ValuesIn(UNIT_CASES),
                         [](const auto &info) { return std::string(info.param.name); });

}  // namespace
