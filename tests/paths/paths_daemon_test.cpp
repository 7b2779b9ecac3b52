// The real daemon, on the radio emulator's UART, against what may lie at
// the paths it reads and writes: configuration files that are no regular
// files, files at binding paths, and locks held by others.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tests/reliability/rel_harness.h"

namespace {

std::string tty(const rel_dir &dir, int nli) {
  return dir.file("tty" + std::to_string(nli));
}

std::string binding(const rel_dir &dir, int nli) {
  return std::to_string(nli) + ":" + tty(dir, nli);
}

std::string read_file(const std::string &path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

class paths_daemon : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(dir_.path.empty());
    ASSERT_TRUE(rig_.start_emu(dir_, {})) << rig_.emu.output();
  }
  // Waits until the console file (line-buffered with RCPD_OUT=2) holds text.
  bool wait_console(const std::string &text) const {
    const uint64_t deadline = rel_now_ms() + REL_WAIT_MS;
    while (read_file(dir_.file("rcpd.console")).find(text) == std::string::npos) {
      if (rel_now_ms() > deadline) return false;
      usleep(2000);
    }
    return true;
  }
  rel_dir dir_;
  rel_uart_rig rig_;
};

// A FIFO without a writer blocked the start for ever, and a link to
// /dev/zero spun a CPU for ever: both are ignored, as is a directory.
TEST_F(paths_daemon, config_files_that_are_no_regular_files_are_ignored) {
  ASSERT_EQ(mkfifo(dir_.file("ramfs_file_path_config").c_str(), 0600), 0);
  ASSERT_EQ(symlink("/dev/zero", dir_.file("rfs_file_path_config").c_str()), 0);
  ASSERT_EQ(mkdir(dir_.file("mntfs_file_path_config").c_str(), 0700), 0);
  ASSERT_TRUE(rig_.start_daemon(dir_, {"-o", binding(dir_, 0)}, {"RCPD_OUT=2"}));
  rel_stack stack;
  ASSERT_TRUE(stack.open(tty(dir_, 0))) << rig_.daemon.output();
  EXPECT_TRUE(wait_console("dev connect " + tty(dir_, 0))) << rig_.daemon.output();
  EXPECT_TRUE(rig_.daemon.running());
  EXPECT_EQ(rig_.daemon.stop(), 0);
}

}  // namespace
