// Console log of kiv_trace: line formats, routing by <APP>_OUT, rotation, the
// post-rotation script, the environment readers and bounded formatting.
// The library's state is process-wide and configures once, so every case
// that configures it runs in a forked child in a private working directory.
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "kiv_trace.h"
#include "tests/kiv_console/tty_capture.h"

namespace {

// Size the host function reports; unset means the file's real size.
std::optional<uint32_t> g_fake_size;

}  // namespace

// The trace library calls this host function to learn the size of its console file. A set
// g_fake_size lets a test reach the rotation limit without writing that much. A path that stat
// cannot examine gives 0xFFFFFFFF, a value the rotation cases also use.
extern "C" uint32_t zb_osif_get_file_size(const char *path) {
  if (g_fake_size) return *g_fake_size;
  struct stat st {};
  return stat(path, &st) == 0 ? static_cast<uint32_t>(st.st_size) : 0xFFFFFFFFu;
}

namespace {

namespace fs = std::filesystem;

// Cleared in each forked child by in_fresh_process, so that a value inherited from the developer's
// shell cannot change a result. A new case that depends on another variable has to add it here or
// set it itself.
constexpr const char *kVariables[] = {"RCPD_OUT",      "KIV_TEST_OUT",
                                      "KIVC_OUT",      "ZB_TRACE_LEVEL",
                                      "ZB_TRACE_MASK", "ZB_LOGFILE_POST_ROTATE_SH",
                                      "NO_COLOR"};
// The first line of the console file once "rcpd" is configured with file output. It goes to the
// file alone, and the file opened by a rotation starts without it.
const std::string kBanner = "----------------- APPLI rcpd start ------------------\r\n";

// mkdtemp writes the unique name over the six X characters in place, so the path must be a
// writable string. A failure is recorded without stopping, since a fatal assertion cannot be used
// in a function that returns a value.
std::string make_private_dir() {
  std::string path = testing::TempDir() + "kiv_console.XXXXXX";
  if (mkdtemp(path.data()) == nullptr) ADD_FAILURE() << "mkdtemp: " << strerror(errno);
  return path;
}

// A missing file reads as an empty string, so a comparison with "" does not prove that the file
// exists; tests that care also call exists. Binary mode keeps the CR LF line ends comparable.
std::string read_file(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// The temporary stream closes at the end of its statement, so the text is on the file before the
// mode changes. The explicit chmod gives the exact mode whatever the umask is, which the scripts
// need to be executable.
void write_file(const std::string &path, const std::string &text, mode_t mode = 0644) {
  std::ofstream(path, std::ios::binary) << text;
  chmod(path.c_str(), mode);
}

// access follows symbolic links, so a link whose target is missing counts as absent.
bool exists(const std::string &path) {
  return access(path.c_str(), F_OK) == 0;
}

void set_env(const char *name, const char *value) {
  if (value == nullptr) {
    unsetenv(name);
  } else {
    setenv(name, value, 1);
  }
}

// Whether text holds a time stamp "[hh:mm:ss.mmm]" at pos.
bool stamp_at(const std::string &text, size_t pos) {
  static const char kShape[] = "[dd:dd:dd.ddd]";
  // The shape is 14 characters without its NUL. The unsigned subtraction needs pos to be at most
  // text.size(), which the loop in masked keeps.
  if (text.size() - pos < sizeof kShape - 1) return false;
  for (size_t i = 0; i < sizeof kShape - 1; ++i) {
    char c = text[pos + i];
    bool ok = kShape[i] == 'd' ? c >= '0' && c <= '9' : c == kShape[i];
    if (!ok) return false;
  }
  return true;
}

// Replaces each time stamp "[hh:mm:ss.mmm]" with "[T]".
std::string masked(const std::string &text) {
  // Real times differ from run to run, so tests compare masked text. Anything that only resembles
  // a stamp, such as a lone "[" or one cut short, is copied character by character. Lengths must
  // be taken from the raw text, because each masked stamp is 11 characters shorter.
  std::string out;
  for (size_t pos = 0; pos < text.size();) {
    if (stamp_at(text, pos)) {
      out += "[T]";
      pos += 14;
    } else {
      out += text[pos++];
    }
  }
  return out;
}

// The terminal form: stamp and name in yellow, the message in the colour of its level, then a
// reset before CR LF. The name is a parameter because lines written before configuration carry
// "kiv_trace".
std::string stdout_line(const std::string &name, const std::string &colour,
                        const std::string &msg) {
  return "\x1b[33m[T] " + name + ": " + colour + msg + "\x1b[0m\r\n";
}

std::string file_line(const std::string &msg) {
  return "[T] rcpd: " + msg + "\r\n";
}

// What fd (standard output or error) receives while body runs, on a
// regular file.
std::string capture(int fd, const std::function<void()> &body) {
  // The stream has to match fd, because both flushes around body act on it: the first sends
  // earlier buffered text to the old destination, the second gets the text of body into the file
  // before the descriptor is put back.
  FILE *stream = fd == STDOUT_FILENO ? stdout : stderr;
  std::string path = testing::TempDir() + "kiv_capture.XXXXXX";
  int file = mkostemp(path.data(), O_CLOEXEC);
  if (file < 0) {
    ADD_FAILURE() << "mkostemp: " << strerror(errno);
    return "";
  }
  fflush(stream);
  // The copy keeps the original destination open while dup2 replaces fd. It is marked
  // close-on-exec so that a program started by body does not inherit it.
  int saved = fcntl(fd, F_DUPFD_CLOEXEC, 0);
  dup2(file, fd);
  body();
  fflush(stream);
  dup2(saved, fd);
  close(saved);
  close(file);
  std::string text = read_file(path);
  unlink(path.c_str());
  return text;
}

// Standard output on a terminal, where lines are coloured.
std::string capture_stdout(const std::function<void()> &body) {
  return tty_capture(STDOUT_FILENO, body);
}

// Runs body in a forked child whose working directory is a new private
// directory and whose environment holds none of the variables read here.
void in_fresh_process(const std::function<void()> &body) {
  // The directory is made before the fork so that the parent knows its name and can remove it once
  // the child has ended.
  std::string dir = make_private_dir();
  // Text still buffered at the fork would exist in both processes and be printed twice, so all
  // output streams are flushed first.
  fflush(nullptr);
  pid_t pid = fork();
  ASSERT_GE(pid, 0) << strerror(errno);
  if (pid == 0) {
    if (chdir(dir.c_str()) != 0) _exit(2);
    for (const char *name : kVariables) unsetenv(name);
    // A fatal assertion inside body returns from body only. The child still reaches the _exit
    // below and reports the failure through its status.
    body();
    fflush(nullptr);
    // _exit ends the child without the exit handlers and static destructors it shares with the
    // test runner. Assertion results live in the child's memory, so the exit code is what carries
    // them to the parent; _exit does not flush streams, hence the fflush before it.
    _exit(testing::Test::HasFailure() ? 1 : 0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;
  fs::remove_all(dir);
}

// Polls because a post-rotation script runs alongside the caller and may finish later. The steady
// clock keeps the 30 second limit independent of changes to the system time.
bool wait_for_file(const std::string &path) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!exists(path)) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// Configures "rcpd" with RCPD_OUT set to out.
void configure_rcpd(const char *out) {
  set_env("RCPD_OUT", out);
  kiv_trace_config("rcpd", nullptr);
}

TEST(KivSnprintf, CapsTheResultAtTheBufferSize) {
  const std::string text = "abcdefghijklmnopqrst";
  struct Case {
    size_t size;
    int result;
    std::string stored;
  };
  // A result equal to the size means that the text was cut. With size 8, seven letters and the NUL
  // are stored and the result is 8, where snprintf would give 20. Sizes 20 and 21 both give 20,
  // but the first has lost the last letter to the NUL.
  const Case cases[] = {
      {8, 8, "abcdefg"}, {20, 20, "abcdefghijklmnopqrs"}, {21, 20, text}, {64, 20, text}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.size);
    char buf[80];
    memset(buf, 'X', sizeof buf);
    EXPECT_EQ(kiv_snprintf(buf, c.size, "%s", text.c_str()), c.result);
    EXPECT_EQ(std::string(buf), c.stored);
    // The byte just past the stated size still holds its fill value, so nothing was written beyond
    // the size given.
    EXPECT_EQ(buf[c.size], 'X');
  }
}

TEST(KivSnprintf, AppendingAfterACutAddsNothing) {
  char buf[16];
  memset(buf, 'X', sizeof buf);
  const size_t size = 10;
  size_t used = 0;
  // The sum goes 4, 8, 10, 10. The third call has two bytes left, stores "a" and a NUL and returns
  // 2; the fourth gets size 0 and returns 0. Were the uncut length returned, the sum would reach
  // 12 and size - used would wrap around to a huge value.
  for (int i = 0; i < 4; ++i) used += kiv_snprintf(buf + used, size - used, "%s", "abcd");
  EXPECT_EQ(used, size);
  EXPECT_STREQ(buf, "abcdabcda");
  EXPECT_EQ(buf[size], 'X');
}

// A formatted text goes out whole up to 4095 characters and is cut there;
// an empty one writes nothing.
TEST(KivWriteTextf, WritesTheFormattedTextCutAt4095Characters) {
  int fds[2];
  // A non-blocking pipe lets taken return an empty string when nothing was written; a blocking
  // read would hang there.
  ASSERT_EQ(pipe2(fds, O_CLOEXEC | O_NONBLOCK), 0) << strerror(errno);
  auto taken = [&] {
    char buf[8192];
    const ssize_t got = read(fds[0], buf, sizeof buf);
    return std::string(buf, got > 0 ? size_t(got) : 0);
  };
  EXPECT_EQ(kiv_write_textf(fds[1], "x: %s %d\n", "short", 7), 11);
  EXPECT_EQ(taken(), "x: short 7\n");
  const std::string path(5000, 'p');
  // The whole text would be 5004 characters: "x: ", 5000 letters and the newline. The cut at 4095
  // drops the newline too, so the expected text below is built without one.
  EXPECT_EQ(kiv_write_textf(fds[1], "x: %s\n", path.c_str()), 4095);
  EXPECT_EQ(taken(), ("x: " + path).substr(0, 4095));
  EXPECT_EQ(kiv_write_textf(fds[1], "%s", ""), 0);
  EXPECT_EQ(taken(), "");
  close(fds[0]);
  close(fds[1]);
}

// Unconfigured here: the notices go to standard output under the name
// printed before configuration.
TEST(KivConfigTrace, LevelFromEnvironment) {
  // Leading digits count, so "3x" gives 3. Out of range values (5 and -1) and text without a
  // number fall back to the default passed in, here 2, while "0" is a level of its own and must
  // not be taken for a missing value.
  const std::pair<const char *, unsigned> cases[] = {{nullptr, 2}, {"0", 0},  {"4", 4},   {"3x", 3},
                                                     {"5", 2},     {"-1", 2}, {"abc", 2}, {"", 2}};
  for (const auto &[value, level] : cases) {
    SCOPED_TRACE(value != nullptr ? value : "(unset)");
    set_env("ZB_TRACE_LEVEL", value);
    unsigned got = 0;
    std::string out = capture_stdout([&] { got = kiv_config_trace_level(2); });
    EXPECT_EQ(got, level);
    EXPECT_EQ(masked(out),
              stdout_line("kiv_trace", "\x1b[34m", "TRACE_LEVEL: " + std::to_string(level)));
  }
  unsetenv("ZB_TRACE_LEVEL");
}

TEST(KivConfigTrace, MaskFromEnvironment) {
  // The value is read as hexadecimal with or without 0x. Text that is no number gives the default.
  // Nine digits overflow 32 bits and keep the low ones, so 123456789 becomes 0x23456789.
  const std::pair<const char *, uint32_t> cases[] = {{nullptr, 0x1234}, {"0x10", 0x10},
                                                     {"ff", 0xFF},      {"zz", 0x1234},
                                                     {"FFFFFFFF", ~0u}, {"123456789", 0x23456789}};
  for (const auto &[value, mask] : cases) {
    SCOPED_TRACE(value != nullptr ? value : "(unset)");
    set_env("ZB_TRACE_MASK", value);
    uint32_t got = 0;
    std::string out = capture_stdout([&] { got = kiv_config_trace_mask(0x1234); });
    EXPECT_EQ(got, mask);
    char notice[32];
    snprintf(notice, sizeof notice, "TRACE_MASK: 0x%08x", static_cast<unsigned>(mask));
    EXPECT_EQ(masked(out), stdout_line("kiv_trace", "\x1b[34m", notice));
  }
  unsetenv("ZB_TRACE_MASK");
}

TEST(KivConsoleOut, RoutesLinesByVariable) {
  struct Case {
    const char *value;
    bool to_stdout;
    bool to_file;
  };
  // The number works as a set of bits: 1 is standard output, 2 is the file and 3 is both. Without
  // the variable lines go to standard output, but text that is no number acts as 0 and silences
  // them.
  const Case cases[] = {{nullptr, true, false}, {"0", false, false}, {"abc", false, false},
                        {"1", true, false},     {"2", false, true},  {"3", true, true}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.value != nullptr ? c.value : "(unset)");
    in_fresh_process([&] {
      int result = -1;
      std::string out = capture_stdout([&] {
        configure_rcpd(c.value);
        result = kiv_printf(2, "hello %d", 7);
      });
      EXPECT_EQ(masked(out), c.to_stdout ? stdout_line("rcpd", "\x1b[35m", "hello 7") : "");
      ASSERT_EQ(exists("rcpd.console"), c.to_file);
      std::string file = read_file("rcpd.console");
      if (c.to_file) {
        EXPECT_EQ(masked(file), kBanner + file_line("hello 7"));
      }
      // The result of kiv_printf is the length of the line in the file when there is one, and
      // otherwise of the line on standard output with its colour codes. The banner was written by
      // the configuration, so it is taken off. Raw sizes are used because masking shortens the
      // text.
      size_t expected = c.to_file ? file.size() - kBanner.size() : out.size();
      EXPECT_EQ(result, static_cast<int>(expected));
    });
  }
}

TEST(KivConsole, ColoursTheMessageByLevelOnStandardOutputOnly) {
  in_fresh_process([] {
    // Levels from 4 upwards share green; 9 and UINT32_MAX check that a large level does not run
    // past the known colours.
    const std::pair<uint32_t, const char *> levels[] = {
        {0, "\x1b[31m"}, {1, "\x1b[33m"}, {2, "\x1b[35m"},         {3, "\x1b[34m"},
        {4, "\x1b[32m"}, {9, "\x1b[32m"}, {UINT32_MAX, "\x1b[32m"}};
    std::string want_out;
    std::string want_file = kBanner;
    std::string out = capture_stdout([&] {
      configure_rcpd("3");
      for (const auto &[level, colour] : levels) {
        std::string msg = "level " + std::to_string(level);
        kiv_printf(level, "%s", msg.c_str());
        want_out += stdout_line("rcpd", colour, msg);
        want_file += file_line(msg);
      }
    });
    EXPECT_EQ(masked(out), want_out);
    EXPECT_EQ(masked(read_file("rcpd.console")), want_file);
  });
}

// NO_COLOR, whatever its value, gives standard output the file's plain
// line: no colour and no escape of the message's own.
TEST(KivConsole, NoColorPrintsThePlainLine) {
  const char *values[] = {"1", ""};
  for (const char *value : values) {
    SCOPED_TRACE(value);
    in_fresh_process([&] {
      set_env("NO_COLOR", value);
      std::string out = capture_stdout([] {
        configure_rcpd("1");
        kiv_printf(0, "x\x1b[31mred\x1b[0my");
      });
      EXPECT_EQ(masked(out),
                "[T] rcpd: x" + std::string(5, '\x06') + "red" + std::string(4, '\x06') + "y\r\n");
    });
  }
}

// Off a terminal, standard output gets the line without colour, ending in
// LF; with JOURNAL_STREAM naming its open file, the syslog priority of the
// level comes first. NO_COLOR changes nothing there.
TEST(KivConsole, LineFormFollowsTheReader) {
  // The reader is either a file or a pipe, and JOURNAL_STREAM is either absent, names the open
  // standard output, or names something else.
  enum class sink { file, pipe };
  enum class journal { unset, names_it, names_another };
  struct form_case {
    const char *name;
    sink to;
    journal stream;
    const char *no_color;
    uint32_t level;
    std::string prefix;
  };
  // Levels 0 and 1 become priorities 3 and 4, and the higher levels tried, 2 and 7, become 6. The
  // prefix depends on JOURNAL_STREAM naming the open file, so a file gets it as well as a pipe.
  const form_case cases[] = {
      {"file", sink::file, journal::unset, nullptr, 2, ""},
      {"pipe", sink::pipe, journal::unset, nullptr, 0, ""},
      {"pipe, NO_COLOR", sink::pipe, journal::unset, "1", 4, ""},
      {"journal, error", sink::pipe, journal::names_it, nullptr, 0, "<3>"},
      {"journal, warning", sink::pipe, journal::names_it, nullptr, 1, "<4>"},
      {"journal, connection", sink::pipe, journal::names_it, nullptr, 2, "<6>"},
      {"journal, dump", sink::pipe, journal::names_it, nullptr, 7, "<6>"},
      {"journal of another stream", sink::pipe, journal::names_another, nullptr, 0, ""},
      {"journal, on a file", sink::file, journal::names_it, nullptr, 1, "<4>"},
  };
  for (const form_case &c : cases) {
    SCOPED_TRACE(c.name);
    in_fresh_process([&] {
      int p[2] = {-1, -1};
      if (c.to == sink::pipe) {
        ASSERT_EQ(pipe2(p, O_CLOEXEC), 0);
      } else {
        // The two opens give separate file offsets, so reading starts at the beginning although
        // the line was written through the other descriptor. This first open creates the file that
        // the second one needs.
        p[0] = open("out.txt", O_RDONLY | O_CREAT | O_CLOEXEC, 0644);
        p[1] = open("out.txt", O_WRONLY | O_CLOEXEC);
      }
      ASSERT_EQ(dup2(p[1], STDOUT_FILENO), STDOUT_FILENO);
      struct stat st {};
      ASSERT_EQ(fstat(STDOUT_FILENO, &st), 0);
      // JOURNAL_STREAM holds the device and inode numbers in decimal with a colon between them.
      // They are taken after dup2, when standard output already is the pipe or file under test.
      const std::string names = std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
      set_env("JOURNAL_STREAM", c.stream == journal::unset      ? nullptr
                                : c.stream == journal::names_it ? names.c_str()
                                                                : "1:2");
      set_env("NO_COLOR", c.no_color);
      configure_rcpd("1");
      kiv_printf(c.level, "x\x1b[31mred");
      char buf[256];
      // One read takes what is there. Reading on to the end of the pipe would block, because this
      // process still holds its write end.
      const ssize_t n = read(p[0], buf, sizeof buf);
      ASSERT_GT(n, 0);
      EXPECT_EQ(masked(std::string(buf, size_t(n))),
                c.prefix + "[T] rcpd: x" + std::string(5, '\x06') + "red\n");
    });
  }
}

// A reader that does not read holds up nothing: what the pipe does not
// take waits, in whole lines, and the rest is dropped and counted; once the
// reader drains, every kept line arrives in order, then one line with the
// count. The inherited descriptor keeps its blocking flags.
TEST(KivConsole, LinesForAReaderThatLagsWaitOrAreCounted) {
  in_fresh_process([] {
    alarm(120);  // a console that waits for its reader ends the child here
    int p[2];
    ASSERT_EQ(pipe2(p, O_CLOEXEC), 0);
    ASSERT_EQ(dup2(p[1], STDOUT_FILENO), STDOUT_FILENO);
    close(p[1]);
    // Taken before configuration and compared after the writes. O_NONBLOCK belongs to the open
    // file and is shared by every duplicate of the descriptor, so setting it here would also
    // change it for other processes that write to the same pipe.
    const int flags = fcntl(STDOUT_FILENO, F_GETFL);
    configure_rcpd("1");
    // With over 100 bytes a line this makes more than 300,000 bytes, well beyond the usual 64 KiB
    // of a Linux pipe, and nobody reads meanwhile. Both the waiting store and the drop count are
    // therefore exercised.
    const int lines = 3000;
    const std::string padding(100, '.');
    for (int i = 0; i < lines; ++i) kiv_printf(3, "line %d %s", i, padding.c_str());
    EXPECT_EQ(fcntl(STDOUT_FILENO, F_GETFL), flags);
    // While lines are waiting the library offers a descriptor to poll for room. It must not be
    // standard output itself, whose flags are left alone.
    ASSERT_GE(kiv_console_wait_fd(), 0);
    EXPECT_NE(kiv_console_wait_fd(), STDOUT_FILENO);

    // Only the read end becomes non-blocking, so that the loops below stop when the pipe is empty.
    ASSERT_EQ(fcntl(p[0], F_SETFL, O_NONBLOCK), 0);
    std::string out;
    char buf[65536];
    // Emptying the pipe makes room, and the drain then refills it from the waiting lines. A
    // negative descriptor says that nothing waits any more, but the last drain may have left text
    // in the pipe, which the read after the loop collects.
    do {
      for (ssize_t n; (n = read(p[0], buf, sizeof buf)) > 0;) out.append(buf, size_t(n));
      kiv_console_drain();
    } while (kiv_console_wait_fd() >= 0);
    for (ssize_t n; (n = read(p[0], buf, sizeof buf)) > 0;) out.append(buf, size_t(n));

    std::istringstream in(masked(out));
    std::string line;
    int next = 0;
    unsigned dropped = 0;
    while (std::getline(in, line)) {
      int number = -1;
      if (sscanf(line.c_str(), "[T] rcpd: line %d", &number) == 1) {
        ASSERT_EQ(line, "[T] rcpd: line " + std::to_string(number) + " " + padding);
        // Numbers may jump where lines were dropped but may not repeat or go back. Comparing the
        // whole line also shows that no line was cut or mixed with another.
        EXPECT_GE(number, next);
        next = number + 1;
      } else {
        ASSERT_EQ(
            sscanf(line.c_str(), "[T] rcpd: console output resumed, %u lines dropped", &dropped), 1)
            << line;
        EXPECT_TRUE(in.peek() == EOF) << "the count comes last";
      }
    }
    // The line with the count ends in a newline too and is not one of the 3000, so it is
    // subtracted. Kept and dropped lines together must account for every call.
    const size_t kept = size_t(std::count(out.begin(), out.end(), '\n')) - 1;
    EXPECT_GT(dropped, 0u);
    EXPECT_GT(kept, 0u);
    EXPECT_EQ(kept + dropped, size_t(lines));
    EXPECT_EQ(out.back(), '\n');
  });
}

// Standard-output lines can be moved to standard error (standard output
// carrying a capture).
TEST(KivConsole, ConsoleDescriptorCanBeStandardError) {
  in_fresh_process([] {
    std::string out;
    // The captures are nested: standard error is a terminal and standard output a regular file.
    // The expected coloured line thus shows that its form follows the descriptor chosen, not
    // standard output.
    std::string err = tty_capture(STDERR_FILENO, [&] {
      out = capture(STDOUT_FILENO, [] {
        configure_rcpd("1");
        kiv_set_console_fd(STDERR_FILENO);
        kiv_printf(2, "to stderr");
      });
    });
    EXPECT_EQ(out, "");
    EXPECT_EQ(masked(err), stdout_line("rcpd", "\x1b[35m", "to stderr"));
  });
}

// Something else planted at the console file's name is never written
// through: a symbolic link (whose target stays as it was, or is never
// created) or a FIFO (refused at once, not waited on); a hard link is
// replaced by a new file, the linked file left as it was. The operator is
// told, also of a file that cannot be created; without its file the
// console goes on to standard output alone.
TEST(KivConsole, ConsoleFileIsARegularFileOfItsOwn) {
  // One thing found at the console file's name: plant creates it, told is the exact text expected
  // on standard error.
  struct plant_case {
    const char *name;
    std::function<void()> plant;
    const char *told;
    bool written;  // the console writes its file (a new one at the name)
  };
  const plant_case cases[] = {
      {"link to a file",
       [] {
         write_file("victim", "theirs");
         ASSERT_EQ(symlink("victim", "rcpd.console"), 0);
       },
       "rcpd: cannot open console file: rcpd.console: Too many levels of symbolic links (a "
       "symbolic link is not followed)\n",
       false},
      {"dangling link", [] { ASSERT_EQ(symlink("victim", "rcpd.console"), 0); },
       "rcpd: cannot open console file: rcpd.console: Too many levels of symbolic links (a "
       "symbolic link is not followed)\n",
       false},
      {"FIFO", [] { ASSERT_EQ(mkfifo("rcpd.console", 0600), 0); },
       "rcpd: cannot open console file: rcpd.console (not a regular file)\n", false},
      {"hard link to a file",
       [] {
         write_file("victim", "theirs");
         ASSERT_EQ(link("victim", "rcpd.console"), 0);
       },
       "rcpd: console file rcpd.console had other links: replaced by a new file\n", true},
      {"directory", [] { ASSERT_EQ(mkdir("rcpd.console", 0755), 0); },
       "rcpd: cannot open console file: rcpd.console: Is a directory\n", false},
  };
  for (const plant_case &c : cases) {
    SCOPED_TRACE(c.name);
    in_fresh_process([&] {
      // The planting comes before configuration, because that is when the console file is opened.
      c.plant();
      const bool had_victim = exists("victim");
      int result = -1;
      std::string err = capture(STDERR_FILENO, [&] {
        configure_rcpd("2");
        result = kiv_printf(2, "the line");
      });
      // Comparing the whole text shows that the operator is told once: the failed open gives one
      // notice, and the later kiv_printf adds none.
      EXPECT_EQ(err, c.told);
      EXPECT_EQ(exists("victim"), had_victim);
      if (had_victim) {
        EXPECT_EQ(read_file("victim"), "theirs");
      }
      if (c.written) {
        const std::string file = read_file("rcpd.console");
        EXPECT_EQ(masked(file), kBanner + file_line("the line"));
        EXPECT_EQ(result, static_cast<int>(file.size() - kBanner.size()));
      } else {
        EXPECT_EQ(result, 0);
      }
    });
  }
}

// A console file that reaches a file-size limit in the middle of a line
// keeps only whole lines.
TEST(KivConsole, FileKeepsWholeLinesAtASizeLimit) {
  in_fresh_process([] {
    // By default this signal kills a process that writes past its file-size limit. When it is
    // ignored, the write fails with an error that the library has to handle.
    signal(SIGXFSZ, SIG_IGN);
    const rlimit limit = {200, RLIM_INFINITY};
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limit), 0);
    configure_rcpd("2");
    // A line with a one-digit number takes 40 bytes: 14 for the stamp, 7 for the name, 17 for the
    // message and 2 for the line end. Twenty of them run far past the 200 bytes allowed.
    for (int i = 0; i < 20; ++i) kiv_printf(2, "line %d of the run", i);
    const std::string raw = read_file("rcpd.console");
    EXPECT_LE(raw.size(), 200u);
    const std::string file = masked(raw);
    EXPECT_GT(file.size(), kBanner.size());
    std::string want = kBanner;
    // Whole lines are added until the expected text is at least as long as the file. A partial
    // line at the end would leave the two different.
    for (int i = 0; want.size() < file.size(); ++i) {
      want += file_line("line " + std::to_string(i) + " of the run");
    }
    EXPECT_EQ(file, want);
  });
}

TEST(KivConsole, NeutralisesEscapesInTheFileLine) {
  const std::string five(5, '\x06');
  const std::string four(4, '\x06');
  // Each byte of an escape is replaced by one 0x06, so the length stays the same. ESC [ 0 covers
  // four bytes and the other starts tried cover five, which is why ESC [1;32m leaves "2m" behind.
  // At the end of the text only the bytes present are replaced, and an ESC without "[" stays.
  const std::pair<std::string, std::string> cases[] = {
      {"x\x1b[31mred\x1b[0my", "x" + five + "red" + four + "y"},
      {"\x1b[0m\x1b[0m", four + four},
      {"\x1b[1;32mbold", five + "2mbold"},
      {"end\x1b[3", "end\x06\x06\x06"},
      {"end\x1b[0", "end\x06\x06\x06"},
      {"lone \x1b here", "lone \x1b here"}};
  in_fresh_process([&] {
    std::string want_out;
    std::string want_file = kBanner;
    std::string out = capture_stdout([&] {
      configure_rcpd("3");
      for (const auto &[msg, neutralised] : cases) {
        kiv_printf(4, "%s", msg.c_str());
        want_out += stdout_line("rcpd", "\x1b[32m", msg);
        want_file += file_line(neutralised);
      }
    });
    EXPECT_EQ(masked(out), want_out);
    EXPECT_EQ(masked(read_file("rcpd.console")), want_file);
  });
}

TEST(KivConsole, KeepsTheFirstLineCutTo1023Characters) {
  // The message ends at its first CR or LF, whichever comes first. One that begins with CR is
  // still written, as a line with an empty message.
  const std::pair<std::string, std::string> cases[] = {
      {"a\r\nb", "a"},
      {"line\n", "line"},
      {"\rhidden", ""},
      {"a\nb\rc", "a"},
      {std::string(2000, 'a'), std::string(1023, 'a')}};
  in_fresh_process([&] {
    configure_rcpd("2");
    std::string want = kBanner;
    for (const auto &[msg, kept] : cases) {
      kiv_printf(1, "%s", msg.c_str());
      want += file_line(kept);
    }
    EXPECT_EQ(masked(read_file("rcpd.console")), want);
  });
}

TEST(KivConsoleConfig, OnlyTheFirstCallConfigures) {
  in_fresh_process([] {
    set_env("KIV_TEST_OUT", "1");
    std::string out = capture_stdout([] {
      configure_rcpd("2");
      // Had this call any effect, the line would go to standard output under the name "other",
      // since KIV_TEST_OUT is 1.
      kiv_trace_config("other", "KIV_TEST_OUT");
      kiv_printf(2, "still rcpd");
    });
    EXPECT_EQ(out, "");
    EXPECT_EQ(kiv_out, 2);
    EXPECT_FALSE(exists("other.console"));
    EXPECT_EQ(masked(read_file("rcpd.console")), kBanner + file_line("still rcpd"));
  });
}

TEST(KivConsoleConfig, VariableName) {
  std::string long_name;
  for (int i = 0; i < 300; ++i) long_name += "abz"[i % 3];
  std::string long_variable;
  // The derived variable is cut to 251 upper-case letters plus "_OUT", 255 characters in all,
  // though the name has 300. The suffix therefore survives the cut.
  for (int i = 0; i < 251; ++i) long_variable += "ABZ"[i % 3];
  long_variable += "_OUT";
  struct Case {
    std::string app_name;
    const char *var_name;
    std::string set_to_zero;
  };
  const Case cases[] = {{"rcpd", "KIV_TEST_OUT", "KIV_TEST_OUT"},
                        {long_name, nullptr, long_variable}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.set_to_zero);
    in_fresh_process([&] {
      int result = -1;
      // An unset variable would send the line to standard output, so silence proves that exactly
      // this name was read. In the first case the name passed in replaces the one derived from
      // "rcpd".
      setenv(c.set_to_zero.c_str(), "0", 1);
      std::string out = capture_stdout([&] {
        kiv_trace_config(c.app_name.c_str(), c.var_name);
        result = kiv_printf(0, "silenced");
      });
      EXPECT_EQ(out, "");
      EXPECT_EQ(result, 0);
    });
  }
}

TEST(KivRotation, NumbersFromExistingRotatedFiles) {
  struct Case {
    std::vector<std::string> existing;
    std::string rotated;
    std::string removed;
  };
  // The new number is one above the highest found, and the file three below it is removed: 4, 5
  // and 7 give 8 and remove 5, while 4 stays. A suffix after the number or text before the name
  // does not keep a file from counting. Names without a number, with a negative one or with one
  // too large are ignored.
  const Case cases[] = {
      {{}, "rcpd.console.0", ""},
      {{"rcpd.console.4", "rcpd.console.5", "rcpd.console.7"}, "rcpd.console.8", "rcpd.console.5"},
      {{"rcpd.console.12.gz"}, "rcpd.console.13", ""},
      {{"old-rcpd.console.2"}, "rcpd.console.3", ""},
      {{"rcpd.console.x", "rcpd.console.-1", "rcpd.console.99999999999"}, "rcpd.console.0", ""}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.rotated);
    in_fresh_process([&] {
      for (const std::string &name : c.existing) write_file(name, "old\n");
      configure_rcpd("2");
      kiv_printf(2, "before");
      // The argument 1 rotates at once, although the file is far below the size limit.
      kiv_check_and_rotate_trace_file(1);
      EXPECT_EQ(masked(read_file(c.rotated)), kBanner + file_line("before"));
      EXPECT_EQ(read_file("rcpd.console"), "");
      for (const std::string &name : c.existing) {
        EXPECT_EQ(exists(name), name != c.removed) << name;
      }
    });
  }
}

TEST(KivRotation, FourthRotationRemovesTheOldest) {
  in_fresh_process([] {
    configure_rcpd("2");
    for (int run = 0; run < 4; ++run) {
      kiv_printf(2, "run %d", run);
      kiv_check_and_rotate_trace_file(1);
    }
    EXPECT_FALSE(exists("rcpd.console.0"));
    // Starts at 1 because file 0 is gone, and with it the banner, which stood in the first file
    // only. The other three hold just their own line.
    for (int run = 1; run < 4; ++run) {
      EXPECT_EQ(masked(read_file("rcpd.console." + std::to_string(run))),
                file_line("run " + std::to_string(run)));
    }
    EXPECT_TRUE(exists("rcpd.console"));
    EXPECT_FALSE(exists("rcpd.console.4"));
  });
}

TEST(KivRotation, RotatesWhenTheFileGrowsPastTheLimit) {
  // 0xFFFFFFFF is what the host reports for a file it cannot examine.
  const std::pair<uint32_t, bool> cases[] = {
      {0, false}, {52428799, false}, {52428800, true}, {0xFFFFFFFF, true}};
  for (const auto &[size, rotates] : cases) {
    SCOPED_TRACE(size);
    in_fresh_process([&] {
      configure_rcpd("2");
      // Set after configuration, so only the size check made by kiv_printf sees it. The value
      // stays in the child and cannot affect other cases.
      g_fake_size = size;
      kiv_printf(2, "line");
      EXPECT_EQ(exists("rcpd.console.0"), rotates);
      EXPECT_TRUE(exists("rcpd.console"));
    });
  }
}

TEST(KivRotation, FileOutputStopsWhenTheFileCannotBeOpened) {
  in_fresh_process([] {
    ASSERT_EQ(mkdir("rcpd.console", 0755), 0);
    configure_rcpd("2");
    EXPECT_EQ(kiv_printf(2, "lost"), 0);
  });
  in_fresh_process([] {
    configure_rcpd("2");
    // A working directory that no longer exists: rename and reopen fail.
    ASSERT_EQ(mkdir("gone", 0755), 0);
    ASSERT_EQ(chdir("gone"), 0);
    ASSERT_EQ(rmdir("../gone"), 0);
    std::string err = capture(STDERR_FILENO, [] { kiv_check_and_rotate_trace_file(1); });
    // The notice has no line end.
    EXPECT_EQ(err, "Cannot re-open rcpd.console after rotation: No such file or directory");
    int result = -1;
    err = capture(STDERR_FILENO, [&] {
      // After the failed reopen file output is off: the line counts as 0 bytes, and a further
      // rotation is not attempted again with a second notice.
      result = kiv_printf(2, "lost");
      kiv_check_and_rotate_trace_file(1);
    });
    EXPECT_EQ(result, 0);
    EXPECT_EQ(err, "");
    ASSERT_EQ(chdir(".."), 0);
    // The process left the directory before rotating, so the file written at configuration was
    // neither renamed nor emptied.
    EXPECT_EQ(masked(read_file("rcpd.console")), kBanner);
  });
}

TEST(KivPostRotate, PrintsAtMostOneNotice) {
  using Call = std::pair<const char *, const char *>;  // rotated file, variable value
  struct Case {
    const char *name;
    std::vector<Call> calls;
    std::string notice;
  };
  // The first call settles whether a notice appears. After a console file or an unset variable
  // comes first, a later missing script is not reported either. The scripts themselves run on each
  // call, notice or not.
  const Case cases[] = {
      {"missing script",
       {{"rcpd.log.0", "missing.sh"}, {"rcpd.log.1", "missing.sh"}},
       "ZB_LOGFILE_POST_ROTATE_SH: ./missing.sh file not found"},
      {"present script",
       {{"rcpd.log.0", "post.sh"}, {"rcpd.log.1", "post.sh"}},
       "ZB_LOGFILE_POST_ROTATE_SH: ./post.sh, call it after rotating log file "},
      {"console file first", {{"rcpd.console.0", "missing.sh"}, {"rcpd.log.0", "missing.sh"}}, ""},
      {"variable unset first", {{"rcpd.log.0", nullptr}, {"rcpd.log.1", "missing.sh"}}, ""}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    in_fresh_process([&] {
      // The script leaves a file named after its first argument, which shows which rotated file it
      // was run for.
      write_file("post.sh", "#!/bin/sh\ntouch \"ran.$1\"\n", 0755);
      std::string out = capture_stdout([&] {
        for (const auto &[rotated, value] : c.calls) {
          set_env("ZB_LOGFILE_POST_ROTATE_SH", value);
          kiv_trace_post_rotate("./", rotated);
        }
      });
      // Let each script run finish inside the directory before it goes.
      for (const auto &[rotated, value] : c.calls) {
        // A missing script leaves no file, so waiting for one would only use up the 30 seconds.
        if (value != nullptr && strcmp(value, "post.sh") == 0) {
          EXPECT_TRUE(wait_for_file(std::string("ran.") + rotated)) << rotated;
        }
      }
      EXPECT_EQ(masked(out),
                c.notice.empty() ? "" : stdout_line("kiv_trace", "\x1b[32m", c.notice));
    });
  }
}

// The rotated path holds a space and a ';': a shell would split it and run
// the rest as a command. The script records its arguments, one a line. A
// relative script lies in the directory given; an absolute one is taken as
// it is.
TEST(KivPostRotate, ScriptGetsItsArgumentsUnchanged) {
  // The arguments are written to a temporary name and then renamed, so args.txt appears complete
  // and wait_for_file cannot catch it half written.
  const std::string body = "printf '%s\\n' \"$1\" \"$2\" > args.tmp && mv args.tmp args.txt\n";
  struct script_case {
    const char *name;
    std::string script;
    bool absolute;
  };
  // execve refuses a script without "#!" with ENOEXEC, so that case works only when a shell is
  // started to interpret the file.
  const script_case cases[] = {{"with #!", "#!/bin/sh\n" + body, false},
                               {"without #!", body, false},
                               {"absolute path", "#!/bin/sh\n" + body, true}};
  for (const script_case &c : cases) {
    SCOPED_TRACE(c.name);
    in_fresh_process([&] {
      write_file("post.sh", c.script, 0755);
      const std::string value = c.absolute ? fs::current_path().string() + "/post.sh" : "post.sh";
      set_env("ZB_LOGFILE_POST_ROTATE_SH", value.c_str());
      set_env("KIV_TEST_OUT", "2");
      kiv_trace_config("a b;touch injected", "KIV_TEST_OUT");
      kiv_check_and_rotate_trace_file(1);
      // Nothing is left for the caller to reap.
      errno = 0;
      // ECHILD means that this process has no child at all, neither ended nor still running,
      // although the script may still be at work.
      EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1);
      EXPECT_EQ(errno, ECHILD);
      ASSERT_TRUE(wait_for_file("args.txt"));
      // The second argument is the process id of the program that rotated the file, here the
      // forked child.
      EXPECT_EQ(read_file("args.txt"),
                "a b;touch injected.console.0\n" + std::to_string(getpid()) + "\n");
      EXPECT_TRUE(exists("a b;touch injected.console.0"));
    });
  }
}

TEST(KivConsoleCHost, WritesItsConsoleFile) {
  std::string dir = make_private_dir();
  fflush(nullptr);
  pid_t pid = fork();
  ASSERT_GE(pid, 0) << strerror(errno);
  if (pid == 0) {
    // Opened before the chdir, so the path holds even if the temporary directory is relative. The
    // duplicate made by dup2 does not carry the close-on-exec flag and stays open in the new
    // program.
    int out = open((dir + "/stdout.txt").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    if (chdir(dir.c_str()) != 0 || out < 0 || dup2(out, STDOUT_FILENO) < 0) _exit(126);
    setenv("KIVC_OUT", "3", 1);
    // The terminating null needs the cast because a variadic call does not convert it to a
    // pointer. If execl returns at all it has failed, and 127 tells that apart from 126 for a
    // failed setup.
    execl(KIV_C_HOST_PROGRAM, KIV_C_HOST_PROGRAM, static_cast<char *>(nullptr));
    _exit(127);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
  // The host's buffer has 16 bytes, so 15 characters of the long text are stored and the result is
  // 16, the buffer size.
  EXPECT_EQ(masked(read_file(dir + "/kivc.console")),
            "----------------- APPLI kivc start ------------------\r\n"
            "[T] kivc: hello from C\r\n"
            "[T] kivc: kiv_snprintf gave 16: a text longer t\r\n");
  // Standard output is a file here: plain lines.
  EXPECT_EQ(masked(read_file(dir + "/stdout.txt")),
            "[T] kivc: hello from C\n[T] kivc: kiv_snprintf gave 16: a text longer t\n");
  fs::remove_all(dir);
}

}  // namespace
