// tools/demo.sh as a newcomer runs it, on the UART of the radio emulator:
// every frame through rcpd is shown, the radio's answers to rcpd itself
// included, the banner follows -k 0, and the file it names as the console
// holds the run after the stop.
#include <gtest/gtest.h>

#include <string>

#include "eco_support.h"

namespace {

// A line of the demo with direction, blanks, then frame.
bool has_frame_line(const std::string &out, const std::string &direction,
                    const std::string &frame) {
  for (size_t at = out.find(direction + " "); at != std::string::npos;
       at = out.find(direction + " ", at + 1)) {
    const size_t text = out.find_first_not_of(' ', at + direction.size());
    if (text != std::string::npos && out.compare(text, frame.size(), frame) == 0) return true;
  }
  return false;
}

TEST(Demo, ShowsTheRadioSideAndNamesTheFilesOfTheRun) {
  if (eco_find_program("python3").empty()) GTEST_SKIP() << "python3 is not installed";
  eco_dir tmp;  // the demo's directory is made in here
  ASSERT_FALSE(tmp.path.empty());
  eco_run_opts opts;
  opts.env = {"TMPDIR=" + tmp.path, "RCPD_BUILD=" + eco_build_dir()};
  opts.timeout_ms = ECO_BUILD_TIMEOUT_MS;
  const eco_result r = eco_run(
      {std::string(ECO_SOURCE_DIR) + "/tools/demo.sh", "--seconds", "1", "--", "-k", "0"}, opts);
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("run with -k 0, sends no keep-alives"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("asks for a keep-alive"), std::string::npos) << r.out;
  // The radio's answer to the configuration rcpd sends it when a stack connects.
  EXPECT_TRUE(has_frame_line(r.out, "radio -> rcpd", "NLI 0 IS soft-reset mode")) << r.out;
  EXPECT_TRUE(has_frame_line(r.out, "rcpd -> radio", "NLI 0 SET soft-reset mode")) << r.out;

  const size_t at = r.out.find("\n  console ");
  ASSERT_NE(at, std::string::npos) << r.out;
  const size_t from = r.out.find_first_not_of(' ', at + sizeof("\n  console ") - 1);
  const std::string console = r.out.substr(from, r.out.find(' ', from) - from);
  EXPECT_TRUE(console.ends_with("/rcpd.console.0")) << console;
  const std::string lines = eco_read_file(console);
  EXPECT_NE(lines.find("dev connect"), std::string::npos) << lines;
  EXPECT_NE(lines.find("SIGTERM caught"), std::string::npos) << lines;
  EXPECT_NE(r.out.find("tshark -X lua_script:"), std::string::npos) << r.out;
}

}  // namespace
