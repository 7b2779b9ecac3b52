// The real daemon, on the radio emulator's UART, against what may lie at
// the paths it reads and writes: configuration files that are no regular
// files, files at binding paths, lock files planted beside them, and a
// second daemon given the paths or the radio of a running one.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "tests/reliability/rel_harness.h"

namespace {

constexpr int EXIT_FAILED = 255;
constexpr uid_t OTHER_UID = 65534;  // nobody
// Errors only: every mask, level 1.
const std::vector<std::string> TRACE = {"-t", "1:0xFFFFFFFF"};

std::string tty(const rel_dir &dir, int nli) {
  return dir.file("tty" + std::to_string(nli));
}

std::string binding(const rel_dir &dir, int nli) {
  return std::to_string(nli) + ":" + tty(dir, nli);
}

void write_file(const std::string &path, const std::string &text) {
  std::ofstream(path) << text;
}

std::string link_target(const std::string &path) {
  char buf[512];
  const ssize_t n = readlink(path.c_str(), buf, sizeof buf);
  return n < 0 ? "" : std::string(buf, size_t(n));
}

bool exists(const std::string &path) {
  struct stat st {};
  return lstat(path.c_str(), &st) == 0;
}

// The arguments with the trace switched on.
std::vector<std::string> traced(std::vector<std::string> args) {
  args.insert(args.end(), TRACE.begin(), TRACE.end());
  return args;
}

class paths_daemon : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(dir_.path.empty());
    ASSERT_TRUE(rig_.start_emu(dir_, {"-e", "0"})) << rig_.emu.output();
  }
  std::string trace() const { return rel_read_file(dir_.file("rcpd.log")); }
  // Waits until the console file (line-buffered with RCPD_OUT=2) holds text.
  bool wait_console(const std::string &text) const {
    const uint64_t deadline = rel_now_ms() + REL_WAIT_MS;
    while (rel_read_file(dir_.file("rcpd.console")).find(text) == std::string::npos) {
      if (rel_now_ms() > deadline) return false;
      usleep(2000);
    }
    return true;
  }
  // The daemon serves the stack at tty(nli): it connects.
  void expect_serves(int nli) {
    rel_stack stack;
    ASSERT_TRUE(stack.open(tty(dir_, nli))) << rig_.daemon.output();
    EXPECT_TRUE(wait_console("dev connect " + tty(dir_, nli))) << rig_.daemon.output();
  }
  // A frame from the stack at tty(nli) comes back from the echoing radio.
  void expect_round_trip(int nli) {
    rel_stack stack;
    ASSERT_TRUE(stack.open(tty(dir_, nli)));
    const rel_bytes frame = rel_stack_frame(uint8_t(nli), 7, 24);
    ASSERT_TRUE(stack.send(frame));
    const uint64_t deadline = rel_now_ms() + REL_WAIT_MS;
    bool back = false;
    while (!back && rel_now_ms() < deadline && stack.pump(100)) {
      for (; !back && !stack.frames.empty(); stack.frames.pop_front()) {
        uint8_t n = 0;
        uint32_t seq = 0;
        back = rel_classify(stack.frames.front(), &n, &seq) == REL_STACK && seq == 7;
      }
    }
    EXPECT_TRUE(back) << "no answer through " << tty(dir_, nli);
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
  expect_serves(0);
  EXPECT_TRUE(rig_.daemon.running());
  EXPECT_EQ(rig_.daemon.stop(), 0);
}

// ---- What lies at a binding path ----

struct planted_case {
  const char *name;
  std::function<void(const rel_dir &dir, const std::string &link)> plant;
  bool starts;  // the daemon starts and links the path; else it refuses
};

void PrintTo(const planted_case &c, std::ostream *os) {
  *os << c.name;
}

class planted_binding : public paths_daemon, public testing::WithParamInterface<planted_case> {};

// Only a link, the leftover of an earlier run, is replaced; whatever else
// is at the path is refused and left as it was. The file a replaced link
// pointed to is never touched.
TEST_P(planted_binding, only_a_link_is_replaced) {
  const planted_case &c = GetParam();
  const std::string link = tty(dir_, 0);
  write_file(dir_.file("victim"), "precious");
  c.plant(dir_, link);
  struct stat before {};
  const bool planted = lstat(link.c_str(), &before) == 0;

  ASSERT_TRUE(rig_.start_daemon(dir_, traced({"-o", binding(dir_, 0)}), {"RCPD_OUT=2"}));
  if (c.starts) {
    // Until the daemon has replaced it, the planted link still leads elsewhere.
    const uint64_t deadline = rel_now_ms() + REL_WAIT_MS;
    while (link_target(link).rfind("/dev/pts/", 0) != 0 && rel_now_ms() < deadline) usleep(2000);
    EXPECT_EQ(link_target(link).rfind("/dev/pts/", 0), 0u) << link_target(link);
    expect_serves(0);
    EXPECT_EQ(rig_.daemon.stop(), 0);
  } else {
    EXPECT_EQ(rig_.daemon.wait_exit(), EXIT_FAILED) << rig_.daemon.output();
    EXPECT_NE(trace().find(link + " exists, can't create a symlink to slave pty"),
              std::string::npos)
        << trace();
    struct stat after {};
    ASSERT_TRUE(planted);
    ASSERT_EQ(lstat(link.c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_mode, before.st_mode);
    if (S_ISREG(after.st_mode)) {
      EXPECT_EQ(rel_read_file(link), "shadow");
    }
  }
  EXPECT_EQ(rel_read_file(dir_.file("victim")), "precious");
}

const planted_case PLANTED_CASES[] = {
    {"nothing", [](const rel_dir &, const std::string &) {}, true},
    {"dangling_link",
     [](const rel_dir &d, const std::string &l) {
       ASSERT_EQ(symlink(d.file("gone").c_str(), l.c_str()), 0);
     },
     true},
    {"link_to_a_file",
     [](const rel_dir &d, const std::string &l) {
       ASSERT_EQ(symlink(d.file("victim").c_str(), l.c_str()), 0);
     },
     true},
    {"regular_file", [](const rel_dir &, const std::string &l) { write_file(l, "shadow"); }, false},
    {"directory",
     [](const rel_dir &, const std::string &l) { ASSERT_EQ(mkdir(l.c_str(), 0700), 0); }, false},
    {"fifo", [](const rel_dir &, const std::string &l) { ASSERT_EQ(mkfifo(l.c_str(), 0600), 0); },
     false},
};

INSTANTIATE_TEST_SUITE_P(cases, planted_binding, testing::ValuesIn(PLANTED_CASES),
                         [](const auto &info) { return std::string(info.param.name); });

// A path of 256 characters was cut to 255, and the file of the cut name was
// removed to make room for the link.
TEST_F(paths_daemon, binding_path_too_long_for_the_record_is_refused) {
  const std::string sub = dir_.file(std::string(200, 'd'));
  ASSERT_EQ(mkdir(sub.c_str(), 0700), 0);
  const std::string cut = sub + "/" + std::string(255 - sub.size() - 1, 'f');
  ASSERT_EQ(cut.size(), 255u);
  write_file(cut, "precious");
  ASSERT_TRUE(rig_.start_daemon(dir_, {"-o", "0:" + cut + "X"}));
  EXPECT_EQ(rig_.daemon.wait_exit(), EXIT_FAILED);
  EXPECT_NE(rig_.daemon.output().find("PTY path is too long (256 characters, at most 255)"),
            std::string::npos)
      << rig_.daemon.output();
  EXPECT_EQ(rel_read_file(cut), "precious");
}

// ---- Lock files ----

TEST_F(paths_daemon, binding_lock_file_is_private_to_its_owner) {
  ASSERT_TRUE(rig_.start_daemon(dir_, {"-o", binding(dir_, 0)}, {"RCPD_OUT=2"}));
  expect_serves(0);
  struct stat st {};
  ASSERT_EQ(lstat((tty(dir_, 0) + ".lock").c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(rig_.daemon.stop(), 0);
}

// A lock file that another user made, opened and holds shared, as any user
// of a world-writable lock directory could. Returns the holding descriptor.
int plant_foreign_lock(const std::string &path) {
  const int fd = open(path.c_str(), O_RDONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0 || fchown(fd, OTHER_UID, OTHER_UID) != 0 || flock(fd, LOCK_SH) != 0) {
    if (fd >= 0) close(fd);
    return -1;
  }
  return fd;
}

// The file at path is this user's own lock file, readable by nobody else,
// and no longer the planted one.
void expect_own_lock(const std::string &path, int planted) {
  struct stat now {
  }, old{};
  ASSERT_EQ(lstat(path.c_str(), &now), 0) << path;
  ASSERT_EQ(fstat(planted, &old), 0);
  EXPECT_NE(now.st_ino, old.st_ino) << path;
  EXPECT_EQ(now.st_uid, geteuid()) << path;
  EXPECT_EQ(now.st_mode & 0777, 0600u) << path;
}

// Another user's lock files used to be obeyed: one planted beside the
// binding path, or for the radio in the shared lock directory, kept the
// daemon from starting. They are replaced, never written through.
TEST_F(paths_daemon, lock_files_of_another_user_are_replaced) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to plant a file of another user";
  struct stat radio {};
  ASSERT_EQ(stat(dir_.file("uart").c_str(), &radio), 0);
  // The emulator's pty is this test's for as long as the emulator runs.
  char radio_lock[96];
  snprintf(radio_lock, sizeof radio_lock, "/var/lock/rcpd_radio_c%u_%u.lock", major(radio.st_rdev),
           minor(radio.st_rdev));
  unlink(radio_lock);
  const std::string binding_lock = tty(dir_, 0) + ".lock";
  const int held[] = {plant_foreign_lock(binding_lock), plant_foreign_lock(radio_lock)};
  ASSERT_GE(held[0], 0);
  ASSERT_GE(held[1], 0);

  ASSERT_TRUE(rig_.start_daemon(dir_, traced({"-o", binding(dir_, 0)}), {"RCPD_OUT=2"}));
  expect_serves(0);
  expect_own_lock(binding_lock, held[0]);
  expect_own_lock(radio_lock, held[1]);
  EXPECT_EQ(rig_.daemon.stop(), 0);
  EXPECT_EQ(unlink(radio_lock), 0);  // while the emulator still holds its pty
  for (int fd : held) close(fd);
}

class planted_lock : public paths_daemon, public testing::WithParamInterface<planted_case> {};

// A lock file's name is never followed, written through, truncated or
// blocked on, and it creates no file elsewhere: the start is refused.
TEST_P(planted_lock, is_refused_and_left_alone) {
  const std::string lock = tty(dir_, 0) + ".lock";
  write_file(dir_.file("victim"), "precious");
  GetParam().plant(dir_, lock);

  ASSERT_TRUE(rig_.start_daemon(dir_, traced({"-o", binding(dir_, 0)})));
  EXPECT_EQ(rig_.daemon.wait_exit(), EXIT_FAILED) << rig_.daemon.output();
  EXPECT_NE(trace().find("failed to open lock file " + lock), std::string::npos) << trace();
  EXPECT_EQ(rel_read_file(dir_.file("victim")), "precious");
  EXPECT_FALSE(exists(dir_.file("created")));
  EXPECT_FALSE(exists(tty(dir_, 0)));
}

const planted_case LOCK_CASES[] = {
    {"link_to_a_file",
     [](const rel_dir &d, const std::string &l) {
       ASSERT_EQ(symlink(d.file("victim").c_str(), l.c_str()), 0);
     },
     false},
    {"dangling_link",
     [](const rel_dir &d, const std::string &l) {
       ASSERT_EQ(symlink(d.file("created").c_str(), l.c_str()), 0);
     },
     false},
    {"hard_link_to_a_file",
     [](const rel_dir &d, const std::string &l) {
       ASSERT_EQ(link(d.file("victim").c_str(), l.c_str()), 0);
     },
     false},
    {"fifo", [](const rel_dir &, const std::string &l) { ASSERT_EQ(mkfifo(l.c_str(), 0600), 0); },
     false},
    {"directory",
     [](const rel_dir &, const std::string &l) { ASSERT_EQ(mkdir(l.c_str(), 0700), 0); }, false},
};

INSTANTIATE_TEST_SUITE_P(cases, planted_lock, testing::ValuesIn(LOCK_CASES),
                         [](const auto &info) { return std::string(info.param.name); });

// ---- A second daemon ----

struct second_case {
  const char *name;
  bool same_binding;  // the second is given the first one's -o path
  bool same_radio;    // ... or its radio
  bool radio_alias;   // ... under a name of its own
  const char *message;
};

void PrintTo(const second_case &c, std::ostream *os) {
  *os << c.name;
}

class second_daemon : public paths_daemon, public testing::WithParamInterface<second_case> {};

// The second one used to repoint the first one's link to its own pty, or
// to share its radio, while both ran. It now refuses, naming the path and
// the first one's pid, and the first goes on serving its stack.
TEST_P(second_daemon, is_refused_and_the_first_keeps_working) {
  const second_case &c = GetParam();
  ASSERT_TRUE(rig_.start_daemon(dir_, {"-o", binding(dir_, 0)}, {"RCPD_OUT=2"}));
  expect_serves(0);
  const std::string first_link = link_target(tty(dir_, 0));

  rel_dir other;
  rel_uart_rig other_rig;
  ASSERT_TRUE(other_rig.start_emu(other, {})) << other_rig.emu.output();
  std::string radio = c.same_radio ? dir_.file("uart") : other.file("uart");
  if (c.radio_alias) {
    ASSERT_EQ(symlink(radio.c_str(), other.file("radio").c_str()), 0);
    radio = other.file("radio");
  }
  const std::string path = c.same_binding ? tty(dir_, 0) : tty(other, 1);
  rel_proc second;
  ASSERT_TRUE(second.start(traced({rel_daemon(), "-i", radio, "-o", "1:" + path}), other.path,
                           other.file("rcpd.out")));
  EXPECT_EQ(second.wait_exit(), EXIT_FAILED) << second.output();

  const std::string subject = c.same_binding ? path : radio;
  const std::string expected = std::string(c.message) + " " + subject + " is in use: lock file ";
  const std::string second_trace = rel_read_file(other.file("rcpd.log"));
  const size_t at = second_trace.find(expected);
  ASSERT_NE(at, std::string::npos) << second_trace;
  const std::string pid = std::to_string(rig_.daemon.pid);
  EXPECT_NE(second_trace.find(" is held by pid " + pid, at), std::string::npos) << second_trace;
  EXPECT_FALSE(exists(tty(other, 1)));

  EXPECT_EQ(link_target(tty(dir_, 0)), first_link);
  EXPECT_TRUE(rig_.daemon.running());
  expect_round_trip(0);
  EXPECT_EQ(rig_.daemon.stop(), 0);
}

const second_case SECOND_CASES[] = {
    {"same_binding_path", true, false, false, "pty path"},
    {"same_radio", false, true, false, "radio device"},
    {"same_radio_under_another_name", false, true, true, "radio device"},
};

INSTANTIATE_TEST_SUITE_P(cases, second_daemon, testing::ValuesIn(SECOND_CASES),
                         [](const auto &info) { return std::string(info.param.name); });

// One daemon given one path twice would have linked its second pty over
// its first.
TEST_F(paths_daemon, one_path_bound_twice_is_refused) {
  ASSERT_TRUE(
      rig_.start_daemon(dir_, traced({"-o", "0:" + tty(dir_, 0), "-o", "1:" + tty(dir_, 0)})));
  const pid_t pid = rig_.daemon.pid;
  EXPECT_EQ(rig_.daemon.wait_exit(), EXIT_FAILED) << rig_.daemon.output();
  EXPECT_NE(trace().find("pty path " + tty(dir_, 0) + " is in use: lock file " + tty(dir_, 0) +
                         ".lock is held by pid " + std::to_string(pid)),
            std::string::npos)
      << trace();
}

// A last path component of 251 to 255 characters is valid, but "<name>.lock"
// is not: such a binding could not start.
TEST_F(paths_daemon, binding_with_the_longest_name_starts_and_is_locked) {
  const std::string name(253, 'n');  // relative, from the daemon's directory
  ASSERT_TRUE(rig_.start_daemon(dir_, traced({"-o", "0:" + name}), {"RCPD_OUT=2"}));
  rel_stack stack;
  ASSERT_TRUE(stack.open(dir_.file(name))) << rig_.daemon.output();
  EXPECT_TRUE(wait_console("dev connect " + name)) << rig_.daemon.output();

  // The same path under another name (through a link to its directory),
  // from a directory of its own, with a radio of its own (missing: not
  // locked), so that the path is what clashes.
  rel_dir other;
  ASSERT_EQ(symlink(dir_.path.c_str(), other.file("d").c_str()), 0);
  const std::string alias = "d/" + name;
  rel_proc second;
  ASSERT_TRUE(second.start(traced({rel_daemon(), "-i", other.file("no-radio"), "-o", "2:" + alias}),
                           other.path, other.file("rcpd.out")));
  EXPECT_EQ(second.wait_exit(), EXIT_FAILED) << second.output();
  EXPECT_NE(second.output().find("pty path in use: " + alias), std::string::npos)
      << second.output();
  EXPECT_NE(rel_read_file(other.file("rcpd.log"))
                .find(" is held by pid " + std::to_string(rig_.daemon.pid)),
            std::string::npos);
  EXPECT_TRUE(rig_.daemon.running());
  EXPECT_EQ(rig_.daemon.stop(), 0);
}

// ---- Links at the end of a run ----

struct stop_case {
  const char *name;
  int sig;
};

void PrintTo(const stop_case &c, std::ostream *os) {
  *os << c.name;
}

class links_at_stop : public paths_daemon, public testing::WithParamInterface<stop_case> {};

// A link left behind leads to a pty that the kernel soon gives to another
// program. Each stop removes the links that still lead to the daemon's own
// ptys, and only those: a link somebody repointed meanwhile stays.
TEST_P(links_at_stop, lead_nowhere_once_the_daemon_is_gone) {
  ASSERT_TRUE(
      rig_.start_daemon(dir_, {"-o", binding(dir_, 0), "-o", binding(dir_, 2)}, {"RCPD_OUT=2"}));
  expect_serves(0);
  const std::string repointed = tty(dir_, 2);
  ASSERT_EQ(link_target(repointed).rfind("/dev/pts/", 0), 0u);
  ASSERT_EQ(unlink(repointed.c_str()), 0);
  ASSERT_EQ(symlink(dir_.file("elsewhere").c_str(), repointed.c_str()), 0);

  rig_.daemon.signal(GetParam().sig);
  EXPECT_EQ(rig_.daemon.wait_exit(), 0);
  EXPECT_FALSE(exists(tty(dir_, 0)));
  EXPECT_EQ(link_target(repointed), dir_.file("elsewhere"));
}

INSTANTIATE_TEST_SUITE_P(signals, links_at_stop,
                         testing::Values(stop_case{"sigterm", SIGTERM}, stop_case{"sigint", SIGINT},
                                         stop_case{"sighup", SIGHUP}),
                         [](const auto &info) { return std::string(info.param.name); });

// A start that fails once the links exist (here: the radio cannot be
// opened) leaves none behind either.
TEST_F(paths_daemon, failing_start_removes_its_links) {
  ASSERT_TRUE(rig_.start_daemon(
      dir_, {"-i", dir_.file("no-radio"), "-o", binding(dir_, 0), "-t", "2:0xFFFFFFFF"}));
  EXPECT_EQ(rig_.daemon.wait_exit(), EXIT_FAILED) << rig_.daemon.output();
  EXPECT_NE(trace().find("created symlink " + tty(dir_, 0)), std::string::npos) << trace();
  EXPECT_FALSE(exists(tty(dir_, 0)));
}

}  // namespace
