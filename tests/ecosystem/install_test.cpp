// The installed tree: cmake --install into a private prefix, then C host
// programs built against the installed kiv_trace through pkg-config and
// through its CMake package.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "eco_support.h"

namespace {

// Uses the library's console log, its bounded formatting and a name table.
constexpr char HOST_MAIN[] = R"(#include <stdio.h>
#include "kiv_trace.h"

int main(void) {
  char line[64];
  kiv_snprintf(line, sizeof line, "cluster %s", get_cluster_id_str(6));
  puts(line);
  fflush(stdout);
  kiv_trace_config("installed_host", NULL);
  kiv_printf(2, "console line %d", 42);
  return 0;
}
)";

// The host function the library requires.
constexpr char HOST_FILE_SIZE[] = R"(#include <stdint.h>
#include <sys/stat.h>
#include "kiv_trace.h"

uint32_t zb_osif_get_file_size(const char *path) {
  struct stat st;
  return stat(path, &st) == 0 ? (uint32_t)st.st_size : 0xFFFFFFFFu;
}
)";

// The only "3.15" in this text is the package version, which the refusal case below swaps for
// another, so keep it that way. CONFIG makes find_package use the package's own config file and
// never a Find module.
constexpr char HOST_CMAKE[] = R"(cmake_minimum_required(VERSION 3.25)
project(installed_host C)
find_package(kiv_trace 3.15 REQUIRED CONFIG)
add_executable(installed_host host.c file_size.c)
target_link_libraries(installed_host PRIVATE kiv_trace::kiv_trace)
)";

// Replaces an existing file. The parent directory must exist, since ofstream creates none;
// otherwise the result is false.
bool write_file(const std::string &path, const std::string &text) {
  std::ofstream out(path);
  out << text;
  return bool(out);
}

// Splits at any run of whitespace and knows no quoting, so "-Ia -lb\n" gives "-Ia" and "-lb", and
// a path with a blank in it would come apart. Empty text gives no words, so an empty flag list
// adds no empty argument to a command.
std::vector<std::string> split_blanks(const std::string &text) {
  std::vector<std::string> words;
  std::istringstream in(text);
  for (std::string w; in >> w;) words.push_back(w);
  return words;
}

std::string describe(const eco_result &r) {
  return "status " + std::to_string(r.status) + "\nstdout:\n" + r.out + "\nstderr:\n" + r.err;
}

// The console line of the library carries the host's name and the text.
void expect_host_output(const eco_result &r) {
  // A failed ASSERT leaves only this helper; the calling test goes on after it.
  ASSERT_EQ(r.status, 0) << describe(r);
  EXPECT_NE(r.out.find("cluster On/Off\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("] installed_host: "), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("console line 42"), std::string::npos) << r.out;
}

// One installation shared by the cases of this suite.
class Install : public ::testing::Test {
 protected:
  // Held by pointer so that the directory is made when the suite starts and removed when it ends,
  // not at the program's static initialization and exit.
  static std::unique_ptr<eco_dir> dir;
  static std::string prefix;
  static eco_result installed;

  // Runs once before the first case. On the early return installed keeps its default status of -1,
  // so the check in SetUp fails for each case instead of letting it run on an empty prefix.
  static void SetUpTestSuite() {
    dir = std::make_unique<eco_dir>();
    prefix = dir->file("prefix");
    const std::string build = eco_build_dir();
    if (dir->path.empty() || build.empty()) return;
    installed = eco_run({ECO_CMAKE_COMMAND, "--install", build, "--prefix", prefix},
                        {.timeout_ms = ECO_BUILD_TIMEOUT_MS});
  }
  static void TearDownTestSuite() { dir.reset(); }

  void SetUp() override {
    // Comes first because an empty path would turn the prefix into "/prefix". A fatal failure here
    // keeps the test body from running.
    ASSERT_FALSE(dir->path.empty());
    ASSERT_EQ(installed.status, 0) << describe(installed);
  }
  static std::string libdir() { return prefix + "/" + ECO_INSTALL_LIBDIR; }
  // Makes a directory beside the prefix, removed with it at the end of the suite. The result of
  // mkdir is not checked; a directory that could not be made shows up when write_file fails in it.
  // Cases share the parent, so each needs its own name.
  static std::string work(const std::string &name) {
    const std::string path = dir->file(name);
    mkdir(path.c_str(), 0700);
    return path;
  }
};

std::unique_ptr<eco_dir> Install::dir;
std::string Install::prefix;
eco_result Install::installed;

TEST_F(Install, PutsEveryPieceUnderThePrefix) {
  const std::string lib = std::string(ECO_INSTALL_LIBDIR);
  const char *const pieces[] = {
      "bin/rcpd",
      "include/kiv_trace.h",
      "share/man/man8/rcpd.8",
      "lib/systemd/system/rcpd.service",
      "share/doc/rcpd/examples/rcpd.default",
      "share/rcpd/wireshark/rcpd.lua",
  };
  for (const char *p : pieces) {
    struct stat st;
    EXPECT_EQ(stat((prefix + "/" + p).c_str(), &st), 0) << p;
  }
  // These pieces follow the configured library directory, while the paths above are fixed.
  for (const std::string &p : {lib + "/libkiv_trace.a", lib + "/pkgconfig/kiv_trace.pc",
                               lib + "/cmake/kiv_trace/kiv_traceConfig.cmake",
                               lib + "/cmake/kiv_trace/kiv_traceConfigVersion.cmake",
                               lib + "/cmake/kiv_trace/kiv_traceTargets.cmake"}) {
    struct stat st;
    EXPECT_EQ(stat((prefix + "/" + p).c_str(), &st), 0) << p;
  }
  struct stat st;
  ASSERT_EQ(stat((prefix + "/bin/rcpd").c_str(), &st), 0);
  EXPECT_NE(st.st_mode & S_IXUSR, 0u) << "rcpd is executable";
  EXPECT_EQ(eco_run({prefix + "/bin/rcpd", "-v"}).out, "QUARN Version: 3.15\n");
}

TEST_F(Install, PkgConfigBuildsACHostAgainstTheInstalledCopy) {
  if (eco_find_program("pkg-config").empty()) GTEST_SKIP() << "pkg-config is not installed";
  const std::string src = work("pkgconfig_host");
  ASSERT_TRUE(write_file(src + "/host.c", HOST_MAIN));
  ASSERT_TRUE(write_file(src + "/file_size.c", HOST_FILE_SIZE));
  // pkg-config searches this directory before its default ones, so the installed copy wins over
  // one already on the system.
  const eco_run_opts env = {.env = {"PKG_CONFIG_PATH=" + libdir() + "/pkgconfig"}};
  const eco_result flags = eco_run({"pkg-config", "--cflags", "--libs", "kiv_trace"}, env);
  ASSERT_EQ(flags.status, 0) << describe(flags);
  // Shows that the flags come from this installation and not from another copy of the library.
  EXPECT_NE(flags.out.find(prefix), std::string::npos)
      << "flags point into the prefix: " << flags.out;

  // Compiles and links in one command and returns the result unchecked, because the second call
  // below expects a failure.
  auto compile = [&](std::vector<std::string> sources, const std::string &out) {
    std::vector<std::string> cmd = {ECO_C_COMPILER, "-std=c11", "-Wall", "-Wextra", "-Werror"};
    for (const std::string &f : split_blanks(ECO_SAN_FLAGS)) cmd.push_back(f);
    for (const std::string &s : sources) cmd.push_back(src + "/" + s);
    cmd.push_back("-o");
    cmd.push_back(out);
    // The library after the objects that use it.
    for (const std::string &f : split_blanks(flags.out)) cmd.push_back(f);
    return eco_run(cmd, {.timeout_ms = ECO_BUILD_TIMEOUT_MS});
  };
  const eco_result built = compile({"host.c", "file_size.c"}, src + "/host");
  ASSERT_EQ(built.status, 0) << describe(built);
  expect_host_output(eco_run({src + "/host"}, {.cwd = src}));

  // Without the host function the link fails, naming it.
  const eco_result missing = compile({"host.c"}, src + "/host_without");
  EXPECT_NE(missing.status, 0) << describe(missing);
  // The status alone would accept any failure; the symbol's name ties it to the missing function.
  EXPECT_NE(missing.err.find("zb_osif_get_file_size"), std::string::npos) << missing.err;
}

TEST_F(Install, CMakePackageGivesTheImportedTarget) {
  const std::string src = work("cmake_host");
  ASSERT_TRUE(write_file(src + "/CMakeLists.txt", HOST_CMAKE));
  ASSERT_TRUE(write_file(src + "/host.c", HOST_MAIN));
  ASSERT_TRUE(write_file(src + "/file_size.c", HOST_FILE_SIZE));
  const std::string build = src + "/build";
  const std::string san = ECO_SAN_FLAGS;
  // Each -D setting is one argv element and no shell splits it, so several flags in san stay
  // together.
  const eco_result configured =
      eco_run({ECO_CMAKE_COMMAND, "-S", src, "-B", build, "-DCMAKE_PREFIX_PATH=" + prefix,
               "-DCMAKE_C_COMPILER=" + std::string(ECO_C_COMPILER), "-DCMAKE_C_FLAGS=" + san,
               "-DCMAKE_EXE_LINKER_FLAGS=" + san},
              {.timeout_ms = ECO_BUILD_TIMEOUT_MS});
  ASSERT_EQ(configured.status, 0) << describe(configured);
  const eco_result built =
      eco_run({ECO_CMAKE_COMMAND, "--build", build}, {.timeout_ms = ECO_BUILD_TIMEOUT_MS});
  ASSERT_EQ(built.status, 0) << describe(built);
  expect_host_output(eco_run({build + "/installed_host"}, {.cwd = build}));

  // A version the package does not offer is refused.
  const std::string src2 = work("cmake_host_v4");
  std::string v4 = HOST_CMAKE;
  // The 4 is the length of "3.15": "kiv_trace 3.15 REQUIRED" becomes "kiv_trace 4.0 REQUIRED", and
  // the 3.25 of cmake_minimum_required stays.
  v4.replace(v4.find("3.15"), 4, "4.0");
  ASSERT_TRUE(write_file(src2 + "/CMakeLists.txt", v4));
  // The sources are written here too, so that a missing source file cannot be what makes the
  // configure step fail.
  ASSERT_TRUE(write_file(src2 + "/host.c", HOST_MAIN));
  ASSERT_TRUE(write_file(src2 + "/file_size.c", HOST_FILE_SIZE));
  // Configuring is enough, as a REQUIRED package that is not accepted stops CMake there.
  const eco_result refused = eco_run(
      {ECO_CMAKE_COMMAND, "-S", src2, "-B", src2 + "/build", "-DCMAKE_PREFIX_PATH=" + prefix},
      {.timeout_ms = ECO_BUILD_TIMEOUT_MS});
  EXPECT_NE(refused.status, 0) << describe(refused);
}

}  // namespace
