// The real daemon ending with a failure status: whatever the cause, one
// plain line on standard error says what failed, on what, and why; in
// daemon mode the starting process prints the daemon's line.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "eco_support.h"
#include "tests/reliability/rel_harness.h"

namespace {

constexpr char LOCK_FILE[] = "/var/lock/zb_osif_pty_lock";
constexpr int NOBODY = 65534;

// Placeholder in arguments and expected lines for the private directory.
constexpr char DIR_MARK[] = "@";

std::string expand(const std::string &text, const std::string &dir) {
  std::string out;
  for (char c : text) out += c == DIR_MARK[0] ? dir : std::string(1, c);
  return out;
}

struct exit_case {
  const char *name;
  std::vector<std::string> args;  // after the program name; @ is the private directory
  int status;
  const char *err;  // the whole of standard error, without its newline
};

void PrintTo(const exit_case &c, std::ostream *os) {
  *os << c.name;
}

const exit_case EXIT_CASES[] = {
    {"RadioDeviceMissing",
     {"-i", "@/none", "-o", "0:@/tty0"},
     255,
     "rcpd: cannot open the radio device: @/none: No such file or directory"},
    {"RadioDeviceNotASerialPort",
     {"-i", "/dev/null", "-o", "0:@/tty0"},
     255,
     "rcpd: radio device is not a serial port: Inappropriate ioctl for device (SPI needs -s)"},
    {"CaptureDirectoryMissing",
     {"-i", "@/none", "-o", "0:@/tty0", "-p", "@/missing/cap.pcap"},
     208,
     "rcpd: cannot open the capture file: @/missing/cap.pcap: No such file or directory"},
    {"PtyLinkDirectoryMissing",
     {"-i", "@/none", "-o", "0:@/missing/tty0"},
     255,
     "rcpd: cannot open the lock file: @/missing/tty0.lock: No such file or directory (the lock "
     "of pty path @/missing/tty0)"},
    {"SpiDeviceMissing",
     {"-s", "-I", "5:@/gpiochip0", "-i", "@/spidev0.0", "-o", "0:@/tty0"},
     255,
     "rcpd: cannot open the SPI device: @/spidev0.0: No such file or directory"},
    {"SpiWithoutInterruptLine",
     {"-s", "-i", "@/spidev0.0", "-o", "0:@/tty0"},
     255,
     "rcpd: invalid command line (the reason and the usage are on standard output)"},
    // The run goes on without a reset line, so its line comes at once.
    {"ResetLineMissingThenRadioDeviceMissing",
     {"-R", "4:@/gpiochip9", "-i", "@/none", "-o", "0:@/tty0"},
     255,
     "rcpd: cannot open the GPIO device: @/gpiochip9: No such file or directory (running without "
     "radio resets)\n"
     "rcpd: cannot open the radio device: @/none: No such file or directory"},
    {"DaemonRadioDeviceMissing",
     {"-D", "-i", "@/none", "-o", "0:@/tty0"},
     255,
     "rcpd: cannot open the radio device: @/none: No such file or directory"},
    {"DaemonCaptureDirectoryMissing",
     {"-D", "-i", "@/none", "-o", "0:@/tty0", "-p", "@/missing/cap.pcap"},
     208,
     "rcpd: cannot open the capture file: @/missing/cap.pcap: No such file or directory"},
};

class FailureLine : public testing::TestWithParam<exit_case> {};

TEST_P(FailureLine, NamesTheCauseOnStandardError) {
  const exit_case &c = GetParam();
  eco_dir dir;
  ASSERT_FALSE(dir.path.empty());
  std::vector<std::string> argv = {eco_build_dir() + "/rcpd"};
  for (const std::string &a : c.args) argv.push_back(expand(a, dir.path));
  eco_run_opts opts;
  opts.cwd = dir.path;
  opts.env = {"RCPD_OUT=0"};
  const eco_result r = eco_run(argv, opts);
  EXPECT_EQ(r.status, c.status) << r.err;
  EXPECT_EQ(r.err, expand(c.err, dir.path) + "\n");
}

INSTANTIATE_TEST_SUITE_P(Exits, FailureLine, testing::ValuesIn(EXIT_CASES),
                         [](const auto &info) { return std::string(info.param.name); });

// The pty lock is only read: a user who may not write it gets past it, and
// the line names what failed next.
TEST(FailureLineRights, PtyLockNotWritable) {
  struct stat st {};
  if (geteuid() != 0 || stat(LOCK_FILE, &st) != 0 || (st.st_mode & S_IWOTH) != 0 ||
      (st.st_mode & S_IROTH) == 0 || st.st_uid == uid_t(NOBODY)) {
    GTEST_SKIP() << "needs root and a lock file that other users can read but not write";
  }
  eco_dir dir;
  ASSERT_EQ(chmod(dir.path.c_str(), 0777), 0);
  eco_run_opts opts;
  opts.cwd = dir.path;
  opts.env = {"RCPD_OUT=0"};
  opts.uid = NOBODY;
  const eco_result r = eco_run(
      {eco_build_dir() + "/rcpd", "-i", dir.file("none"), "-o", "0:" + dir.file("tty0")}, opts);
  EXPECT_EQ(r.status, 255);
  EXPECT_EQ(r.err, "rcpd: cannot open the radio device: " + dir.file("none") +
                       ": No such file or directory\n");
}

// Failures with the radio emulator, whose rig merges standard output and
// error: the line must stand whole on a line of its own.
bool has_line(const std::string &output, const std::string &line) {
  const std::string text = "\n" + output;
  return text.find("\n" + line + "\n") != std::string::npos;
}

// The console log goes to its file here, so the output is standard error
// alone; the console file shows the link's life.
TEST(FailureLineRunning, RadioGoneOnTheUart) {
  rel_dir dir;
  rel_uart_rig rig;
  ASSERT_TRUE(rig.start_emu(dir, {"-e", "0"}));
  ASSERT_TRUE(rig.start_daemon(dir, {"-o", "0:" + dir.file("tty0")}, {"RCPD_OUT=2"}));
  rel_stack s;
  ASSERT_TRUE(s.open(dir.file("tty0")));
  // The frame sent back shows that the daemon runs its loop with the link open.
  ASSERT_TRUE(s.send(rel_stack_frame(0, 1, 16)));
  const uint64_t until = rel_now_ms() + REL_WAIT_MS;
  while (s.frames.empty() && rel_now_ms() < until) s.pump(100);
  ASSERT_FALSE(s.frames.empty());
  EXPECT_EQ(rig.emu.stop(), 0);
  EXPECT_EQ(rig.daemon.wait_exit(), 251);
  const std::string lost = "radio link lost (end of file): " + dir.file("uart") +
                           " (check the radio's connection and power)";
  EXPECT_EQ(rig.daemon.output(), "rcpd: " + lost + "\n");
  const std::string console = eco_read_file(dir.file("rcpd.console"));
  const size_t open = console.find("rcpd: radio link open " + dir.file("uart") + " (UART)\r\n");
  const size_t ready = console.find("rcpd: radio link ready " + dir.file("uart") + "\r\n");
  EXPECT_NE(open, std::string::npos) << console;
  EXPECT_NE(ready, std::string::npos) << console;
  EXPECT_LT(open, ready);
  EXPECT_NE(console.find("rcpd: " + lost + "\r\n"), std::string::npos) << console;
}

// The repeated -I replaces the rig's interrupt line with a chip outside the
// emulated devices, which does not exist.
TEST(FailureLineRunning, InterruptLineMissingOnSpi) {
  rel_dir dir, elsewhere;
  rel_spi_rig rig;
  const std::string chip = elsewhere.file("gpiochip9");
  ASSERT_TRUE(rig.start(dir, {}, {"-I", "5:" + chip, "-o", "0:" + dir.file("tty0")}));
  EXPECT_EQ(rig.daemon.wait_exit(), 254);  // -(256 + ENOENT)
  EXPECT_TRUE(has_line(rig.daemon.output(), "rcpd: cannot open the GPIO device: " + chip +
                                                ": No such file or directory"))
      << rig.daemon.output();
}

// On SPI the link is ready once the radio has asked for its first exchange;
// a frame sent back by the radio comes only after that.
TEST(FailureLineRunning, SpiLinkReadyAfterTheFirstInterrupt) {
  rel_dir dir;
  rel_spi_rig rig;
  ASSERT_TRUE(rig.start(dir, {"-e", "0"}, {"-o", "0:" + dir.file("tty0")}));
  rel_stack s;
  ASSERT_TRUE(s.open(dir.file("tty0")));
  ASSERT_TRUE(s.send(rel_stack_frame(0, 1, 16)));
  const uint64_t until = rel_now_ms() + REL_WAIT_MS;
  while (s.frames.empty() && rel_now_ms() < until) s.pump(100);
  ASSERT_FALSE(s.frames.empty());
  EXPECT_EQ(rig.daemon.stop(), 0);  // the console lines are on standard output now
  const std::string out = rig.daemon.output();
  const std::string spidev = dir.file("dev/spidev0.0");
  const size_t open = out.find("radio link open " + spidev + " (SPI)");
  const size_t ready = out.find("radio link ready " + spidev);
  EXPECT_NE(open, std::string::npos) << out;
  EXPECT_NE(ready, std::string::npos) << out;
  EXPECT_LT(open, ready);
}

}  // namespace
