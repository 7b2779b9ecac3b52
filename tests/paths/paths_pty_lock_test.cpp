// The real daemon while another process holds the system-wide pty lock,
// as any user may: it gives up after its wait, naming the holder, and
// SIGTERM ends the wait. These tests hold the lock of the whole machine and
// run alone.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "osif/zb_osif_serial.h"
#include "tests/reliability/rel_harness.h"

namespace {

constexpr int EXIT_FAILED = 255;

bool has_open(pid_t pid, const std::string &path) {
  std::error_code ec;
  const std::string fds = "/proc/" + std::to_string(pid) + "/fd";
  for (const auto &entry : std::filesystem::directory_iterator(fds, ec)) {
    if (std::filesystem::read_symlink(entry.path(), ec).string() == path) return true;
  }
  return false;
}

class pty_lock_held : public testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root: holds the lock in /var/lock of the machine";
    ASSERT_FALSE(dir_.path.empty());
    lock_path_ = std::string(OSIF_PTY_LOCK_DIR) + "/" + OSIF_PTY_LOCK_NAME;
    held_ = open(lock_path_.c_str(), O_RDONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
    ASSERT_GE(held_, 0) << lock_path_;
    ASSERT_EQ(flock(held_, LOCK_EX), 0);
    ASSERT_TRUE(rig_.start_emu(dir_, {})) << rig_.emu.output();
    ASSERT_TRUE(rig_.start_daemon(dir_, {"-o", "0:" + link(), "-t", "1:0xFFFFFFFF"}));
  }
  void TearDown() override {
    rig_.daemon.stop();
    if (held_ >= 0) close(held_);
  }
  std::string link() const { return dir_.file("tty0"); }
  std::string trace() const { return rel_read_file(dir_.file("rcpd.log")); }
  bool link_exists() const {
    struct stat st {};
    return lstat(link().c_str(), &st) == 0;
  }

  rel_dir dir_;
  rel_uart_rig rig_;
  std::string lock_path_;
  int held_ = -1;
};

// It used to wait in flock for ever.
TEST_F(pty_lock_held, start_gives_up_naming_the_holder) {
  EXPECT_EQ(rig_.daemon.wait_exit(), EXIT_FAILED) << rig_.daemon.output();
  EXPECT_NE(trace().find("failed to lock pty: " + lock_path_ + " is held by pid " +
                         std::to_string(getpid())),
            std::string::npos)
      << trace();
  EXPECT_FALSE(link_exists());
}

// SIGTERM was blocked all through that flock.
TEST_F(pty_lock_held, sigterm_ends_the_wait) {
  // The lock of the binding path is taken right before the pty lock; the
  // pty lock file alone could still be the test's own descriptor in the
  // child before its exec.
  bool waiting = false;
  for (int i = 0; i < 4000 && !waiting; ++i) {  // failure guard only
    std::error_code ec;
    const std::string binding_lock = std::filesystem::canonical(link() + ".lock", ec).string();
    waiting = !ec && has_open(rig_.daemon.pid, binding_lock) &&
              has_open(rig_.daemon.pid, std::filesystem::canonical(lock_path_).string());
    if (!waiting) usleep(1000);
  }
  ASSERT_TRUE(waiting);
  rig_.daemon.signal(SIGTERM);
  EXPECT_EQ(rig_.daemon.wait_exit(), 0) << rig_.daemon.output();
  EXPECT_NE(trace().find("SIGTERM caught"), std::string::npos) << trace();
  EXPECT_FALSE(link_exists());
}

}  // namespace
