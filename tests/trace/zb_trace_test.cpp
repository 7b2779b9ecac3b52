#include "trace/zb_trace.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "kiv_trace/kiv_trace.h"
#include "osif/zb_osif_file.h"
#include "tests/trace/test_child.h"

// A path, to show that a line names only the base name.
static constexpr char HTRACE_MODULE[] = "a/b/rcpd_hdlc";

namespace {

namespace fs = std::filesystem;

constexpr off_t LOG_LIMIT = HTRACE_MAX_FILE_SIZE;

struct trace_line {
  uint32_t counter;
  std::string thread;
  std::string module;
  std::string label;
  std::string message;
  size_t length;  // with its newline
};

// True when text has a digit wherever pattern has a 'd' and pattern's
// character elsewhere.
bool matches(const std::string &text, const std::string &pattern) {
  if (text.size() != pattern.size()) return false;
  for (size_t i = 0; i < text.size(); ++i) {
    if (pattern[i] == 'd' ? !isdigit(uint8_t(text[i])) : text[i] != pattern[i]) return false;
  }
  return true;
}

// Parses one line (without its newline); a malformed line fails the test.
trace_line parse_line(const std::string &text) {
  trace_line line{0, "", "", "", "", text.size() + 1};
  unsigned ticks = 0;
  unsigned long long ticks_ms = 0;
  unsigned s = 0, ms = 0, us = 0;
  char thread[16] = "";
  int wall = 0, after_wall = 0, location = 0;
  const size_t tab = text.find('\t');
  const size_t label_end = text.find("] ", tab);
  const bool parsed =
      tab != std::string::npos && label_end != std::string::npos && text[tab + 1] == '[' &&
      sscanf(text.c_str(), "%u %15[0-9a-f] %n%*26c%n %u/%llu/%u.%u.%u %n", &line.counter, thread,
             &wall, &after_wall, &ticks, &ticks_ms, &s, &ms, &us, &location) == 7 &&
      location > 0 && size_t(location) < tab &&
      matches(text.substr(size_t(wall), size_t(after_wall - wall)), "dddd-dd-dd dd:dd:dd dddddd");
  if (!parsed) {
    ADD_FAILURE() << "malformed line: " << text.substr(0, 200);
    return line;
  }
  EXPECT_EQ(ticks_ms, uint64_t(ticks) * OSIF_TICK_US / 1000) << text.substr(0, 120);
  EXPECT_TRUE(ms < 1000 && us < 1000) << text.substr(0, 120);
  line.thread = thread;
  const std::string where = text.substr(size_t(location), tab - size_t(location));
  line.module = where.substr(0, where.rfind(':'));
  line.label = text.substr(tab + 2, label_end - tab - 2);
  line.message = text.substr(label_end + 2);
  return line;
}

// Every line of a log; a log that does not end with a newline fails.
std::vector<trace_line> parse_log(const std::string &text) {
  std::vector<trace_line> lines;
  size_t start = 0;
  for (size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1) {
    lines.push_back(parse_line(text.substr(start, nl - start)));
  }
  EXPECT_EQ(start, text.size()) << "log ends inside a line";
  return lines;
}

std::vector<trace_line> read_log(const std::string &path = "rcpd.log") {
  htrace_flush();
  return parse_log(read_file(path));
}

std::string read_file_from(const std::string &path, off_t offset) {
  std::ifstream in(path, std::ios::binary);
  in.seekg(offset);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void make_sparse(const std::string &path, off_t size) {
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0) << path;
  EXPECT_EQ(ftruncate(fd, size), 0);
  close(fd);
}

// Names of the rotated logs "rcpd.log.<n>" that are regular files in dir.
std::set<std::string> rotated_logs(const std::string &dir) {
  std::set<std::string> names;
  for (const auto &entry : fs::directory_iterator(dir)) {
    const std::string name = entry.path().filename();
    if (entry.is_regular_file() && name.rfind("rcpd.log.", 0) == 0) names.insert(name);
  }
  return names;
}

// Points the log directory at dir through the working directory's
// configuration file.
void use_log_dir(const std::string &dir) {
  write_file("ramfs_file_path_config", "ramfs_logs_dir=" + dir + "\n");
  zb_file_path_init();
}

std::string wait_for_file(const std::string &path) {
  for (int i = 0; i < 1000 && !fs::exists(path); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return read_file(path);
}

struct filter_case {
  const char *name;
  uint8_t trace_level;
  uint32_t trace_mask;
  uint32_t mask;
  uint8_t level;
  const char *label;  // null: not written
};

constexpr filter_case FILTER_CASES[] = {
    {"app at its level", 2, 0x800, 0x800, 2, "APP2"},
    {"app above the level", 2, 0x800, 0x800, 3, nullptr},
    {"other subsystem", 2, 0x800, 0x100000, 1, nullptr},
    {"error", 2, 0x800, HTRACE_ALL, 0, "ERROR"},
    {"warning", 2, 0x800, HTRACE_ALL, 1, "INFO1"},
    {"two mask bits", 2, 0x800, 0x801, 2, "INFO2"},
    {"mask 0 drops a subsystem", 3, 0, 0x1, 1, nullptr},
    {"mask 0 keeps all masks", 3, 0, HTRACE_ALL, 3, "INFO3"},
    {"top mask bit", 4, HTRACE_ALL, 0x80000000, 4, "ADDR4"},
    {"bit 0 at level 0", 4, HTRACE_ALL, 0x1, 0, "COMMON0"},
    {"level 0 drops errors", 0, HTRACE_ALL, HTRACE_ALL, 0, nullptr},
    {"level 0 drops everything", 0, HTRACE_ALL, 0x800, 0, nullptr},
};

TEST(HtraceLine, FilterAndLabel) {
  run_in_child([](const std::string &) {
    ASSERT_EQ(htrace_open("rcpd"), 0);
    std::vector<std::string> expected;
    for (const filter_case &c : FILTER_CASES) {
      htrace_set_level(c.trace_level);
      htrace_set_mask(c.trace_mask);
      HTRACE_MSG(c.mask, c.level, "%s", c.name);
      if (c.label != nullptr) expected.push_back(std::string(c.label) + " " + c.name);
    }
    const std::vector<trace_line> lines = read_log();
    ASSERT_EQ(lines.size(), expected.size());
    for (size_t i = 0; i < lines.size(); ++i) {
      EXPECT_EQ(lines[i].counter, i);
      EXPECT_EQ(lines[i].module, "rcpd_hdlc");
      EXPECT_EQ(lines[i].label + " " + lines[i].message, expected[i]);
    }
  });
}

TEST(HtraceLine, DisabledMessageEvaluatesNothing) {
  run_in_child([](const std::string &) {
    ASSERT_EQ(htrace_open("rcpd"), 0);
    int evaluated = 0;
    htrace_set_level(1);
    HTRACE_MSG(HTRACE_APP, 2, "%d", ++evaluated);
    htrace_set_level(0);
    HTRACE_ERR("%d", ++evaluated);
    EXPECT_EQ(evaluated, 0);
    EXPECT_EQ(read_file("rcpd.log"), "");
  });
}

TEST(HtraceLine, NewlineAddedOnlyWhenMissing) {
  run_in_child([](const std::string &) {
    ASSERT_EQ(htrace_open("rcpd"), 0);
    HTRACE_MSG(HTRACE_APP, 1, "own newline\n");
    HTRACE_MSG(HTRACE_APP, 1, "%s", "");
    HTRACE_MSG(HTRACE_APP, 1, "last");
    const std::vector<trace_line> lines = read_log();
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0].message, "own newline");
    EXPECT_EQ(lines[1].message, "");
    EXPECT_EQ(lines[2].message, "last");
  });
}

TEST(HtraceLine, OverlongLineDroppedAndCounted) {
  run_in_child([](const std::string &) {
    ASSERT_EQ(htrace_open("rcpd"), 0);
    HTRACE_MSG(HTRACE_APP, 1, "before");
    HTRACE_MSG(HTRACE_APP, 1, "%s", std::string(4100, 'x').c_str());
    HTRACE_MSG(HTRACE_APP, 1, "after");
    const std::vector<trace_line> lines = read_log();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[1].counter, lines[0].counter + 2);
    EXPECT_EQ(htrace_line_counter(), 3u);
  });
}

// Messages around the 4096-byte limit: a line is written whole with its
// newline, or dropped; none runs into the next one.
TEST(HtraceLine, LinesAtTheLimitKeepTheirNewline) {
  run_in_child([](const std::string &) {
    ASSERT_EQ(htrace_open("rcpd"), 0);
    HTRACE_MSG(HTRACE_APP, 1, "x");
    const size_t overhead = read_log()[0].length - 2;    // all but "x" and the newline
    const size_t fits = HTRACE_LINE_MAX - 1 - overhead;  // longest message that fits
    for (size_t len = fits - 2; len <= fits + 2; ++len) {
      HTRACE_MSG(HTRACE_APP, 1, "%s", std::string(len, 'm').c_str());
    }
    HTRACE_MSG(HTRACE_APP, 1, "x");
    const std::vector<trace_line> lines = read_log();
    for (const trace_line &line : lines) EXPECT_LE(line.length, HTRACE_LINE_MAX);
    if (lines.back().length - 2 != overhead) return;  // a prefix field grew a digit
    ASSERT_EQ(lines.size(), 5u);
    EXPECT_EQ(lines[3].length, HTRACE_LINE_MAX);
    EXPECT_EQ(lines[3].message.size(), fits);
    EXPECT_EQ(lines[4].counter, lines[3].counter + 3);
  });
}

TEST(HtraceLine, PrefixFields) {
  struct prefix_case {
    const char *name;
    htrace_stamp stamp;
    const char *text;
  };
  const char *wall = "2025-03-01 10:15:02 004211";
  const prefix_case cases[] = {
      {"example line",
       {12, 0x9c4f1e80, wall, 65, 1004211},
       "12 9c4f1e80 2025-03-01 10:15:02 004211 65/998/001.004.211 "},
      {"first line", {0, 1, wall, 0, 0}, "0 1 2025-03-01 10:15:02 004211 0/0/000.000.000 "},
      {"ms past 32 bits of product",
       {1, 1, wall, 279621, 0},
       "1 1 2025-03-01 10:15:02 004211 279621/4294978/000.000.000 "},
      {"largest values",
       {0xFFFFFFFF, 0xFFFFFFFF, wall, 0xFFFFFFFF, 4294967295999ull},
       "4294967295 ffffffff 2025-03-01 10:15:02 004211 4294967295/65970697651/4294967.295.999 "},
  };
  for (const prefix_case &c : cases) {
    char line[HTRACE_LINE_MAX];
    EXPECT_EQ(htrace_format_prefix(line, &c.stamp), int32_t(strlen(c.text))) << c.name;
    EXPECT_STREQ(line, c.text) << c.name;
  }
  char small[20];
  EXPECT_EQ(htrace_format_prefix(small, &cases[0].stamp), -1);
}

TEST(HtraceTicks, BetweenTwoReadings) {
  struct ticks_case {
    const char *name;
    timespec base;
    timespec now;
    uint32_t ticks;
    bool out_of_range;
  };
  const ticks_case cases[] = {
      {"same reading", {5, 0}, {5, 0}, 0, false},
      {"one second", {5, 0}, {6, 0}, 65, false},
      {"half a second", {5, 0}, {5, 500000000}, 32, false},
      {"borrowed nanoseconds", {5, 900000000}, {6, 400000000}, 33, false},
      {"past 4294 s", {0, 0}, {5000, 0}, 325520, false},
      {"last second in range", {1, 0}, {65955841, 0}, 4294000000u, false},
      {"first second out of range", {1, 0}, {65955842, 0}, 4294000065u, true},
  };
  for (const ticks_case &c : cases) {
    const osif_tick_count count = osif_ticks_between(&c.base, &c.now);
    EXPECT_EQ(count.ticks, c.ticks) << c.name;
    EXPECT_EQ(count.out_of_range, c.out_of_range) << c.name;
  }
}

TEST(HtraceTicks, FirstCallIsZero) {
  run_in_child([](const std::string &) { EXPECT_EQ(osif_ticks(), 0u); });
}

TEST(HtraceOpen, Results) {
  run_in_child([](const std::string &) {
    ASSERT_EQ(htrace_open("rcpd"), 0);
    EXPECT_TRUE(zb_osif_file_exists("rcpd.log"));
    EXPECT_EQ(htrace_open("rcpd"), -69);
    const std::vector<trace_line> lines = read_log();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].label, "COMMON3");
    EXPECT_EQ(lines[0].message, "trace is already inited");
    EXPECT_EQ(lines[0].module, "zb_trace");
  });
  run_in_child([](const std::string &) {
    write_file("trace_off", "");
    EXPECT_EQ(htrace_open("rcpd"), -69);
    HTRACE_ERR("discarded");
    EXPECT_FALSE(zb_osif_file_exists("rcpd.log"));
  });
  run_in_child([](const std::string &) {
    htrace_set_level(0);
    EXPECT_EQ(htrace_open("rcpd"), -69);
    EXPECT_FALSE(zb_osif_file_exists("rcpd.log"));
  });
}

// A log that cannot be created sends the lines to standard output, and
// standard error says why with the first of them.
TEST(HtraceOpen, FallsBackToStandardOutput) {
  run_in_child([](const std::string &dir) {
    use_log_dir(dir + "/missing/");
    const int out = open("stdout.txt", O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    const int err = open("stderr.txt", O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_TRUE(out >= 0 && err >= 0);
    ASSERT_EQ(dup2(out, STDOUT_FILENO), STDOUT_FILENO);
    ASSERT_EQ(dup2(err, STDERR_FILENO), STDERR_FILENO);
    ASSERT_EQ(htrace_open("rcpd"), 0);
    EXPECT_EQ(read_file("stderr.txt"), "");
    HTRACE_WARN("to stdout");
    HTRACE_WARN("to stdout too");
    const std::vector<trace_line> lines = parse_log(read_file("stdout.txt"));
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].message, "to stdout");
    EXPECT_EQ(read_file("stderr.txt"), "rcpd: cannot open trace log: " + dir +
                                           "/missing/rcpd.log: No such file or directory (trace "
                                           "lines go to standard output)\n");
  });
}

// Standard output that nobody reads holds up no trace line: what the pipe
// does not take waits with the console's lines, or is dropped.
TEST(HtraceOpen, FallbackNeverWaitsForItsReader) {
  run_in_child([](const std::string &dir) {
    alarm(120);  // a trace that waits for its reader ends the child here
    use_log_dir(dir + "/missing/");
    int p[2];
    ASSERT_EQ(pipe2(p, O_CLOEXEC), 0);
    ASSERT_EQ(dup2(p[1], STDOUT_FILENO), STDOUT_FILENO);
    ASSERT_EQ(htrace_open("rcpd"), 0);
    const std::string text(1000, 't');
    for (int i = 0; i < 1000; ++i) HTRACE_WARN("%s", text.c_str());
    EXPECT_GE(kiv_console_wait_fd(), 0);
  });
}

// A symbolic link at the log's name is refused as an unwritable log is:
// the trace goes to standard output, the link's target stays untouched,
// and standard error tells why.
TEST(HtraceOpen, PlantedLinkIsNotFollowed) {
  run_in_child([](const std::string &) {
    write_file("victim", "theirs");
    ASSERT_EQ(symlink("victim", "rcpd.log"), 0);
    const int out = open("stdout.txt", O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    const int err = open("stderr.txt", O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_TRUE(out >= 0 && err >= 0);
    ASSERT_EQ(dup2(out, STDOUT_FILENO), STDOUT_FILENO);
    ASSERT_EQ(dup2(err, STDERR_FILENO), STDERR_FILENO);
    ASSERT_EQ(htrace_open("rcpd"), 0);
    HTRACE_WARN("to stdout");
    EXPECT_EQ(read_file("victim"), "theirs");
    EXPECT_EQ(parse_log(read_file("stdout.txt")).size(), 1u);
    EXPECT_EQ(read_file("stderr.txt"),
              "rcpd: cannot open trace log: rcpd.log: Too many levels of symbolic links (a "
              "symbolic link is not followed)\n");
  });
}

// Lines wait in the buffer until they are due (within a second of the
// oldest) or flushed; the main loop bounds its wait by the time left.
TEST(HtraceFlush, WaitingLinesAreDueWithinASecond) {
  run_in_child([](const std::string &) {
    ASSERT_EQ(htrace_open("rcpd"), 0);
    EXPECT_EQ(htrace_flush_due_us(), 0xFFFFFFFFu);
    HTRACE_WARN("waits");
    const uint32_t due = htrace_flush_due_us();
    EXPECT_GT(due, 0u);
    EXPECT_LE(due, 1000000u);
    EXPECT_EQ(read_file("rcpd.log"), "");
    htrace_flush();
    EXPECT_EQ(htrace_flush_due_us(), 0xFFFFFFFFu);
    EXPECT_EQ(parse_log(read_file("rcpd.log")).size(), 1u);
  });
}

TEST(HtraceAssert, TracesFlushesAndContinues) {
  run_in_child([](const std::string &) {
    ASSERT_EQ(htrace_open("rcpd"), 0);
    const int line = __LINE__ + 1;
    EXPECT_FALSE(HTRACE_ASSERT(1 + 1 == 3));
    EXPECT_TRUE(HTRACE_ASSERT(true));
    EXPECT_STREQ(htrace_basename(nullptr), "");
    EXPECT_STREQ(htrace_basename("a/b/rcpd_hdlc"), "rcpd_hdlc");
    EXPECT_STREQ(htrace_basename("rcpd"), "rcpd");
    // Assertions flush: the lines are in the file without htrace_flush.
    const std::vector<trace_line> lines = parse_log(read_file("rcpd.log"));
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].label, "ERROR");
    EXPECT_EQ(lines[0].message, "assert from file rcpd_hdlc:" + std::to_string(line));
    EXPECT_EQ(lines[0].module, "rcpd_hdlc");
    EXPECT_EQ(lines[1].module, "zb_trace");
  });
}

TEST(HtraceRotate, AtTheLimitThenKeepsThree) {
  run_in_child([](const std::string &dir) {
    make_sparse("rcpd.log", LOG_LIMIT);
    ASSERT_EQ(htrace_open("rcpd"), 0);
    HTRACE_MSG(HTRACE_APP, 1, "fills the buffer only");
    EXPECT_EQ(rotated_logs(dir), std::set<std::string>{});
    htrace_flush();  // now past the limit on disk
    HTRACE_MSG(HTRACE_APP, 1, "rotates");
    EXPECT_EQ(rotated_logs(dir), std::set<std::string>{"rcpd.log.0"});
    EXPECT_EQ(fs::file_size("rcpd.log"), 0u);
    EXPECT_EQ(parse_log(read_file_from("rcpd.log.0", LOG_LIMIT)).size(), 2u);

    const std::set<std::string> expected[] = {
        {"rcpd.log.0", "rcpd.log.1"},
        {"rcpd.log.0", "rcpd.log.1", "rcpd.log.2"},
        {"rcpd.log.1", "rcpd.log.2", "rcpd.log.3"},
        {"rcpd.log.2", "rcpd.log.3", "rcpd.log.4"},
    };
    // The trace learns what others did to its log when it writes it out.
    for (const std::set<std::string> &names : expected) {
      make_sparse("rcpd.log", LOG_LIMIT + 1);
      htrace_flush();
      HTRACE_MSG(HTRACE_APP, 1, "rotates");
      EXPECT_EQ(rotated_logs(dir), names);
    }
    HTRACE_MSG(HTRACE_APP, 1, "in the fresh log");
    EXPECT_EQ(read_log().size(), 1u);

    // A trace_off file that appears during the run ends the trace at the
    // next rotation.
    write_file("trace_off", "");
    make_sparse("rcpd.log", LOG_LIMIT + 1);
    htrace_flush();
    HTRACE_MSG(HTRACE_APP, 1, "rotates");
    HTRACE_ERR("discarded");
    EXPECT_FALSE(zb_osif_file_exists("rcpd.log"));
    EXPECT_EQ(rotated_logs(dir), (std::set<std::string>{"rcpd.log.3", "rcpd.log.4", "rcpd.log.5"}));
  });
}

TEST(HtraceRotate, FirstIndexFromLogDirAndPostRotateScript) {
  run_in_child([](const std::string &dir) {
    const std::string logs = dir + "/logs/";
    fs::create_directories(logs + "rcpd.log.9");  // a directory: not counted
    for (const char *name : {"rcpd.log.4", "rcpd.log.7", "rcpd.log.5"}) write_file(logs + name, "");
    write_file("rcpd.log.20", "");  // the working directory is not the log directory
    write_file(logs + "hook.sh",
               "#!/bin/sh\necho \"$@\" > \"$0.tmp\" && mv \"$0.tmp\" \"$0.args\"\n");
    fs::permissions(logs + "hook.sh", fs::perms::owner_all);
    setenv("ZB_LOGFILE_POST_ROTATE_SH", "hook.sh", 1);
    use_log_dir(logs);
    make_sparse(logs + "rcpd.log", LOG_LIMIT + 1);

    ASSERT_EQ(htrace_open("rcpd"), 0);
    HTRACE_MSG(HTRACE_APP, 1, "rotates");
    EXPECT_EQ(rotated_logs(logs),
              (std::set<std::string>{"rcpd.log.4", "rcpd.log.7", "rcpd.log.8"}));
    EXPECT_EQ(parse_log(read_file_from(logs + "rcpd.log.8", LOG_LIMIT + 1)).size(), 1u);
    EXPECT_TRUE(fs::is_directory(logs + "rcpd.log.9"));
    EXPECT_TRUE(fs::exists(logs + "rcpd.log"));
    const std::string rotated = logs + "rcpd.log.8";
    EXPECT_EQ(wait_for_file(logs + "hook.sh.args"),
              rotated + " " + std::to_string(getpid()) + "\n");
  });
}

TEST(HtraceRotate, DeletedLogIsReplaced) {
  run_in_child([](const std::string &dir) {
    write_file("rcpd.log.3", "from an earlier run");
    ASSERT_EQ(htrace_open("rcpd"), 0);
    HTRACE_MSG(HTRACE_APP, 1, "waits while the log is deleted");
    ASSERT_EQ(unlink("rcpd.log"), 0);
    HTRACE_MSG(HTRACE_APP, 1, "waits too");
    htrace_flush();  // finds it gone: both lines go to the new log
    EXPECT_TRUE(fs::exists("rcpd.log"));
    HTRACE_MSG(HTRACE_APP, 1, "in the new log");
    EXPECT_EQ(read_log().size(), 3u);
    // Without a log directory the first rotation took index 0 (a working
    // directory's files do not count), although the log was gone; the next
    // one counts on from there.
    make_sparse("rcpd.log", LOG_LIMIT + 1);
    htrace_flush();
    HTRACE_MSG(HTRACE_APP, 1, "rotates");
    EXPECT_EQ(rotated_logs(dir), (std::set<std::string>{"rcpd.log.1", "rcpd.log.3"}));
    EXPECT_EQ(read_file("rcpd.log.3"), "from an earlier run");
  });
}

// An operator's rotation that renames the log away: the waiting lines go to
// a fresh log at the name, none to the renamed file.
TEST(HtraceRotate, RenamedAwayLogIsReplaced) {
  run_in_child([](const std::string &) {
    ASSERT_EQ(htrace_open("rcpd"), 0);
    HTRACE_MSG(HTRACE_APP, 1, "waits");
    ASSERT_EQ(rename("rcpd.log", "moved.log"), 0);
    HTRACE_MSG(HTRACE_APP, 1, "waits too");
    htrace_flush();
    EXPECT_EQ(read_log().size(), 2u);
    EXPECT_EQ(read_file("moved.log"), "");
  });
}

TEST(HtraceThreads, LinesStayWholeAndNumbered) {
  run_in_child([](const std::string &) {
    ASSERT_EQ(htrace_open("rcpd"), 0);
    constexpr int THREADS = 8;
    constexpr int LINES = 400;
    std::vector<std::thread> writers;
    for (int t = 0; t < THREADS; ++t) {
      writers.emplace_back([t] {
        for (int n = 0; n < LINES; ++n)
          HTRACE_MSG(HTRACE_APP, 1, "thread %d line %d %s", t, n,
                     std::string(size_t(n % 300), 'p').c_str());
      });
    }
    for (std::thread &w : writers) w.join();
    const std::vector<trace_line> lines = read_log();
    ASSERT_EQ(lines.size(), size_t(THREADS * LINES));
    std::set<uint32_t> counters;
    std::vector<std::set<std::string>> threads(THREADS);
    std::vector<int> next(THREADS, 0);
    for (const trace_line &line : lines) {
      counters.insert(line.counter);
      int t = -1;
      int n = -1;
      ASSERT_EQ(sscanf(line.message.c_str(), "thread %d line %d", &t, &n), 2) << line.message;
      ASSERT_TRUE(t >= 0 && t < THREADS);
      EXPECT_EQ(n, next[size_t(t)]++) << "lines of one thread keep their order";
      threads[size_t(t)].insert(line.thread);
    }
    EXPECT_EQ(counters.size(), lines.size());
    EXPECT_EQ(*counters.rbegin(), uint32_t(THREADS * LINES - 1));
    std::set<std::string> ids;
    for (const std::set<std::string> &id : threads) {
      EXPECT_EQ(id.size(), 1u);
      ids.insert(*id.begin());
    }
    EXPECT_EQ(ids.size(), size_t(THREADS));
  });
}

}  // namespace
