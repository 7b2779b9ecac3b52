// --pid-file against the real daemon with the radio emulator on a UART:
// the pid of the running daemon, in daemon mode the daemon's own, the file
// gone after the stop, and what a file already at the path does to a start.
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "eco_support.h"

namespace {

class PidFile : public ::testing::Test {
 protected:
  eco_dir dir;
  eco_process emu;
  std::string pid_path;

  // A daemon of this test's directory left running by a failed case (-D
  // daemons are nobody's children) is stopped.
  void TearDown() override {
    std::error_code ec;
    for (const auto &entry : std::filesystem::directory_iterator("/proc", ec)) {
      const pid_t pid = pid_t(atoi(entry.path().filename().c_str()));
      const std::string cmdline = eco_read_file(entry.path().string() + "/cmdline");
      if (pid > 0 && pid != emu.pid && cmdline.find(dir.path + "/") != std::string::npos) {
        kill(pid, SIGTERM);
      }
    }
  }
  void SetUp() override {
    ASSERT_FALSE(dir.path.empty());
    pid_path = dir.file("rcpd.pid");
    ASSERT_TRUE(emu.start({ECO_RADIO_EMU, "-u", dir.file("radio")}));
    ASSERT_TRUE(emu.wait_output("radio_emu ready")) << emu.out;
  }
  std::vector<std::string> daemon_args(std::vector<std::string> extra = {}) const {
    std::vector<std::string> argv = {
        eco_build_dir() + "/rcpd", "-i",         dir.file("radio"), "-o",
        "0:" + dir.file("tty0"),   "--pid-file", pid_path};
    argv.insert(argv.end(), extra.begin(), extra.end());
    return argv;
  }
  // The pid the file names, or -1 when it cannot be read.
  pid_t named_pid() const {
    const std::string text = eco_read_file(pid_path);
    return text.empty() || text.back() != '\n' ? -1 : pid_t(atoi(text.c_str()));
  }
  // Polls until the file is gone; false at the timeout.
  bool file_gone() const {
    struct stat st;
    for (int i = 0; i < ECO_TIMEOUT_MS / 10; ++i) {
      if (lstat(pid_path.c_str(), &st) != 0) return true;
      usleep(10000);
    }
    return false;
  }
};

std::string process_name(pid_t pid) {
  return eco_read_file("/proc/" + std::to_string(pid) + "/comm");
}

TEST_F(PidFile, DaemonModeNamesTheDaemonAndTheStopRemovesIt) {
  const eco_result start = eco_run(daemon_args({"-D"}), {.cwd = dir.path, .env = {"RCPD_OUT=0"}});
  ASSERT_EQ(start.status, 0) << start.err;
  // The starting process has ended: a pid that runs is the daemon's.
  const pid_t pid = named_pid();
  ASSERT_GT(pid, 0) << eco_read_file(pid_path);
  EXPECT_EQ(kill(pid, 0), 0);
  EXPECT_EQ(process_name(pid), "rcpd\n");
  struct stat st;
  ASSERT_EQ(lstat(pid_path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  ASSERT_EQ(kill(pid, SIGTERM), 0);
  EXPECT_TRUE(file_gone());
  for (int i = 0; i < ECO_TIMEOUT_MS / 10 && kill(pid, 0) == 0; ++i) usleep(10000);
  EXPECT_NE(kill(pid, 0), 0) << "the daemon still runs";
}

TEST_F(PidFile, ForegroundNamesTheProcess) {
  eco_process daemon;
  ASSERT_TRUE(daemon.start(daemon_args(), {.cwd = dir.path, .env = {"RCPD_OUT=0"}}));
  ASSERT_TRUE(eco_wait_path(pid_path));
  EXPECT_EQ(named_pid(), daemon.pid);
  EXPECT_EQ(daemon.stop(SIGTERM), 0);
  EXPECT_TRUE(file_gone());
}

// ---- What is at the path before the start ----

enum class before { dead_pid, other_text, link_to_a_file, running_rcpd };

struct before_case {
  const char *name;
  before what;
  const char *refusal;  // the start of the failure line; null: the start succeeds
};

void PrintTo(const before_case &c, std::ostream *os) {
  *os << c.name;
}

const before_case BEFORE_CASES[] = {
    {"DeadPidIsReplaced", before::dead_pid, nullptr},
    {"OtherTextRefusesAndStays", before::other_text, "rcpd: not a pid file: "},
    {"LinkIsNotFollowed", before::link_to_a_file, "rcpd: not a pid file: "},
    {"RunningRcpdRefuses", before::running_rcpd, "rcpd: another rcpd holds the pid file: "},
};

class PidFileBefore : public PidFile, public ::testing::WithParamInterface<before_case> {
 protected:
  pid_t helper = -1;
  void TearDown() override {
    if (helper > 0) {
      kill(helper, SIGKILL);
      waitpid(helper, nullptr, 0);
    }
    PidFile::TearDown();
  }
  // A child process of the given name that waits to be killed.
  pid_t named_child(const char *name) {
    const pid_t pid = fork();
    if (pid == 0) {
      prctl(PR_SET_NAME, name);
      for (;;) pause();
    }
    return pid;
  }
};

TEST_P(PidFileBefore, StartsOnlyOverAStaleFile) {
  const before_case &c = GetParam();
  const std::string victim = dir.file("victim");
  std::ofstream(victim) << "keep\n";
  std::string planted;
  switch (c.what) {
    case before::dead_pid: {
      const pid_t gone = fork();
      if (gone == 0) _exit(0);
      ASSERT_GT(gone, 0);
      waitpid(gone, nullptr, 0);
      planted = std::to_string(gone) + "\n";
      break;
    }
    case before::other_text:
      planted = "not a pid\n";
      break;
    case before::link_to_a_file:
      ASSERT_EQ(symlink(victim.c_str(), pid_path.c_str()), 0);
      break;
    case before::running_rcpd:
      helper = named_child("rcpd");
      ASSERT_GT(helper, 0);
      for (int i = 0; i < 100 && process_name(helper) != "rcpd\n"; ++i) usleep(10000);
      planted = std::to_string(helper) + "\n";
      break;
  }
  if (!planted.empty()) std::ofstream(pid_path) << planted;

  if (c.refusal == nullptr) {
    eco_process daemon;
    ASSERT_TRUE(daemon.start(daemon_args(), {.cwd = dir.path, .env = {"RCPD_OUT=0"}}));
    for (int i = 0; i < ECO_TIMEOUT_MS / 10 && named_pid() != daemon.pid; ++i) usleep(10000);
    EXPECT_EQ(named_pid(), daemon.pid);
    EXPECT_EQ(daemon.stop(SIGTERM), 0);
    EXPECT_TRUE(file_gone());
    return;
  }
  const eco_result r = eco_run(daemon_args(), {.cwd = dir.path, .env = {"RCPD_OUT=0"}});
  EXPECT_EQ(r.status, 255);
  EXPECT_EQ(r.err.rfind(c.refusal + pid_path, 0), 0u) << r.err;
  EXPECT_EQ(eco_read_file(victim), "keep\n") << "written through the link";
  struct stat st;
  EXPECT_EQ(lstat(pid_path.c_str(), &st), 0) << "a file that is not stale was removed";
  if (!planted.empty()) {
    EXPECT_EQ(eco_read_file(pid_path), planted);
  }
}

INSTANTIATE_TEST_SUITE_P(Paths, PidFileBefore, testing::ValuesIn(BEFORE_CASES),
                         [](const auto &info) { return std::string(info.param.name); });

}  // namespace
