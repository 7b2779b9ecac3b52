/*
 * Tests how configuration files are read into fixed-size string entries, how start-up fills the
 * base path table from them, and a few small file helpers. Most tests walk a table of cases and
 * name the failing case in the message. Start-up changes a table shared by the whole process, so
 * the tests that call it do so in a child and this process keeps its own table untouched. Where
 * the executable's own directory matters, a copy of a separate probe program is run and its
 * printed table is compared with the same kind of map that lookups in a child give.
 */
#include "osif/zb_osif_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <string>

#include "tests/trace/test_child.h"
#include "trace/zb_trace.h"

namespace {

namespace fs = std::filesystem;

// The two values a configuration read is watched through.
struct config_values {
  char logs[ZB_FILE_PATH_SIZE] = "";
  char tmp[ZB_FILE_PATH_SIZE] = "";
  // The entries point into this object's buffers, so the object has to outlive them and stay where
  // it is while a read uses them.
  std::array<zb_file_config_entry, 2> entries() {
    return {{{"ramfs_logs_dir", logs, ZB_FILE_PATH_SIZE, ZB_FILE_CONFIG_STRING},
             {"ramfs_tmp_dir", tmp, ZB_FILE_PATH_SIZE, ZB_FILE_CONFIG_STRING}}};
  }
};

// One file text and the two values expected after reading it; an empty string means the text sets
// nothing.
struct config_case {
  const char *name;
  std::string text;
  const char *logs;
  const char *tmp;
};

// The key cases show how loosely keys match: ramfs_logs_dir_x still sets the logs entry, as the
// entry's key is its beginning, while the shorter ramfs_log sets nothing. In the two long cases
// the first 255 characters form one piece and the rest is treated as a new line. So the key after
// 255 fill characters is found, and a # at the start covers only its own piece: # and 254
// characters use it up, and the setting behind them counts.
TEST(ZbFileConfig, LineRules) {
  const config_case cases[] = {
      {"plain", "ramfs_logs_dir=/var/log/\n", "/var/log/", ""},
      {"comment", "#ramfs_logs_dir=/var/log/\n", "", ""},
      {"no value", "ramfs_logs_dir=\n", "", ""},
      {"unknown keys", "ramfs_log=/x/\nother_dir=/y/\n", "", ""},
      {"second separator ends the value", "ramfs_logs_dir=/a=b\n", "/a", ""},
      {"key with a suffix", "ramfs_logs_dir_x=/x/\n", "/x/", ""},
      {"key with a trailing blank", "ramfs_logs_dir =/y/\n", "/y/", ""},
      {"blanks kept in the value", "ramfs_tmp_dir= /t/ \n", "", " /t/ "},
      {"leading and doubled separators", "=ramfs_logs_dir==/v/\n", "/v/", ""},
      {"no final newline", "ramfs_tmp_dir=/n/", "", "/n/"},
      {"later line wins", "ramfs_logs_dir=/1/\nramfs_logs_dir=/2/\n", "/2/", ""},
      {"line past 255 characters read in pieces",
       std::string(255, 'a') + "ramfs_logs_dir=/piece/\n", "/piece/", ""},
      {"comment past 255 characters", "#" + std::string(254, 'c') + "ramfs_tmp_dir=/c/\n", "",
       "/c/"},
  };
  test_dir dir;
  const std::string path = dir.path + "/config";
  for (const config_case &c : cases) {
    write_file(path, c.text);
    // Fresh values for each case, so that an expected empty string cannot be hidden by what an
    // earlier case stored.
    config_values v;
    auto entries = v.entries();
    // Zero says that the file was read, not that a key was found: the comment and unknown key
    // cases return it too.
    EXPECT_EQ(zb_file_config_read(path.c_str(), entries), 0) << c.name;
    EXPECT_STREQ(v.logs, c.logs) << c.name;
    EXPECT_STREQ(v.tmp, c.tmp) << c.name;
  }
}

TEST(ZbFileConfig, MissingFileFails) {
  test_dir dir;
  config_values v;
  auto entries = v.entries();
  EXPECT_EQ(zb_file_config_read((dir.path + "/none").c_str(), entries), -1);
}

struct kind_case {
  const char *name;
  // Creates the object under test at the given path.
  std::function<void(const std::string &path)> plant;
};

// Only a regular file is read, also through a link; a FIFO without a writer
// used to block the start for ever and /dev/zero to spin for ever. The alarm
// ends a child that blocks.
TEST(ZbFileConfig, OnlyRegularFilesAreRead) {
  const kind_case ignored[] = {
      {"fifo", [](const std::string &p) { ASSERT_EQ(mkfifo(p.c_str(), 0600), 0); }},
      {"link to a fifo",
       [](const std::string &p) {
         ASSERT_EQ(mkfifo((p + ".fifo").c_str(), 0600), 0);
         ASSERT_EQ(symlink((p + ".fifo").c_str(), p.c_str()), 0);
       }},
      {"link to /dev/zero",
       [](const std::string &p) { ASSERT_EQ(symlink("/dev/zero", p.c_str()), 0); }},
      {"directory", [](const std::string &p) { ASSERT_EQ(mkdir(p.c_str(), 0700), 0); }},
  };
  for (const kind_case &c : ignored) {
    run_in_child([&c](const std::string &dir) {
      alarm(30);
      htrace_open("config_test");
      // The level and mask have to let the message through, because the log file is searched for
      // it below.
      htrace_set_level(4);
      htrace_set_mask(HTRACE_ALL);
      const std::string path = dir + "/ramfs_file_path_config";
      c.plant(path);
      config_values v;
      auto entries = v.entries();
      EXPECT_EQ(zb_file_config_read(path.c_str(), entries), -1) << c.name;
      EXPECT_STREQ(v.logs, "") << c.name;
      // Flushed first, because the check reads the log back from disk.
      htrace_flush();
      EXPECT_NE(read_file("config_test.log")
                    .find("config file " + path + " is not a regular file, ignored"),
                std::string::npos)
          << c.name;
    });
  }
  run_in_child([](const std::string &dir) {
    write_file(dir + "/real", "ramfs_logs_dir=/var/log/\n");
    // The link's target is relative and is resolved from the link's own directory, which is also
    // where start-up looks for the file.
    ASSERT_EQ(symlink("real", "ramfs_file_path_config"), 0);
    zb_file_path_init();
    EXPECT_STREQ(zb_file_path_lookup(ZB_FILE_PATH_BASE_RAMFS_TRACE_LOGS, ""), "/var/log/");
  });
}

// Once a file has been read, the directory is put before every relative value in the entries, not
// only before those that this file sets.
TEST(ZbFileConfig, ReadDirMakesEveryRelativeValueAbsolute) {
  test_dir dir;
  config_values v;
  auto entries = v.entries();
  snprintf(v.logs, sizeof v.logs, "rel/");  // set by an earlier file
  zb_file_config_read_dir(dir.path.c_str(), "absent", entries);
  EXPECT_STREQ(v.logs, "rel/") << "no file, no change";

  // This file names only the tmp key, yet the rel/ stored before is made absolute as well.
  write_file(dir.path + "/config", "ramfs_tmp_dir=t/\n");
  zb_file_config_read_dir(dir.path.c_str(), "config", entries);
  EXPECT_EQ(std::string(v.logs), dir.path + "/rel/");
  EXPECT_EQ(std::string(v.tmp), dir.path + "/t/");

  // By now the logs value begins with a slash, so a second read must not put the directory before
  // it again.
  write_file(dir.path + "/config", "ramfs_tmp_dir=/abs/\n");
  zb_file_config_read_dir(dir.path.c_str(), "config", entries);
  EXPECT_EQ(std::string(v.logs), dir.path + "/rel/") << "absolute values stay";
  EXPECT_STREQ(v.tmp, "/abs/");
}

// The table as the probe program or this process sees it.
using path_table = std::map<std::string, std::string>;

// Keys are the indexes as text, the form the probe's output has, so one set of expected tables
// serves both.
path_table lookup_all() {
  path_table table;
  for (uint8_t i = 0; i < ZB_FILE_PATH_COUNT; ++i) {
    table[std::to_string(i)] = zb_file_path_lookup(i, "(unset)");
  }
  return table;
}

// An unset entry gives the caller's fallback, while an entry set to an empty string gives that
// empty string. Only 0 and 4 are unset after start-up without files.
const path_table DEFAULT_TABLE = {{"0", "(unset)"}, {"1", ""},      {"2", ""}, {"3", ""},
                                  {"4", "(unset)"}, {"5", "/tmp/"}, {"6", ""}, {"7", ""}};

// Works on a copy, so DEFAULT_TABLE stays as it is. A key the table lacks is added, which is how
// "self" gets in.
path_table with(path_table table, const path_table &changes) {
  for (const auto &[key, value] : changes) table[key] = value;
  return table;
}

struct init_case {
  const char *name;
  std::map<std::string, std::string> files;  // in the working directory
  path_table table;
};

// Files are read in a fixed order, rfs, mntfs, then ramfs, whatever the order they were written
// in. The map writes ramfs before rfs, for example, and /ramfs/ still wins over /rfs/.
TEST(ZbFilePath, InitFromWorkingDirectory) {
  const init_case cases[] = {
      {"no files", {}, DEFAULT_TABLE},
      {"logs dir",
       {{"ramfs_file_path_config", "ramfs_logs_dir=/var/log/\n"}},
       with(DEFAULT_TABLE, {{"6", "/var/log/"}})},
      {"relative values taken unchanged",
       {{"ramfs_file_path_config", "ramfs_tmp_dir=tmp/\n"}},
       with(DEFAULT_TABLE, {{"7", "tmp/"}})},
      {"later file wins",
       {{"rfs_file_path_config", "ramfs_logs_dir=/rfs/\nrfs_binaries_dir=/bin/\n"},
        {"mntfs_file_path_config", "mntfs_userdata_dir=/data/\n"},
        {"ramfs_file_path_config", "ramfs_logs_dir=/ramfs/\n"}},
       with(DEFAULT_TABLE, {{"1", "/bin/"}, {"3", "/data/"}, {"6", "/ramfs/"}})},
      {"every key",
       {{"ramfs_file_path_config",
         "rfs_binaries_dir=/1/\nmntfs_binaries_dir=/2/\nmntfs_userdata_dir=/3/\n"
         "ramfs_unix_domain_sock_dir=/5/\nramfs_logs_dir=/6/\nramfs_tmp_dir=/7/\n"}},
       with(DEFAULT_TABLE,
            {{"1", "/1/"}, {"2", "/2/"}, {"3", "/3/"}, {"5", "/5/"}, {"6", "/6/"}, {"7", "/7/"}})},
  };
  for (const init_case &c : cases) {
    // A child for each case, so that no case starts with paths stored by the one before.
    run_in_child([&c](const std::string &) {
      for (const auto &[name, text] : c.files) write_file(name, text);
      zb_file_path_init();
      EXPECT_EQ(lookup_all(), c.table) << c.name;
    });
  }
}

// Index 4 has no default but is a valid slot. The table has entries 0 to 7, so 8 is the first
// index past it and 255 the largest a uint8_t holds; a store there is dropped and a lookup gives
// the fallback.
TEST(ZbFilePath, StoreAndLookupOutOfRange) {
  run_in_child([](const std::string &) {
    zb_file_path_init();
    zb_file_path_store(4, "/four/");
    zb_file_path_store(8, "/eight/");
    EXPECT_STREQ(zb_file_path_lookup(4, "d"), "/four/");
    EXPECT_STREQ(zb_file_path_lookup(8, "d"), "d");
    EXPECT_STREQ(zb_file_path_lookup(255, "d"), "d");
  });
}

// Runs a copy of the probe program placed in bin, from the working
// directory work, and returns its table and its idea of its directory.
path_table run_probe(const std::string &bin, const std::string &work) {
  // The caller has to make sure that the variable is set, since a path cannot be built from a null
  // pointer.
  const char *build = getenv("RCPD_BUILD_DIR");
  const fs::path probe = fs::path(build) / "tests/osif_file/zb_file_path_probe";
  // The probe looks for files next to itself, so it must sit in a directory the test fills.
  // Overwriting allows several runs from the same bin.
  fs::copy_file(probe, bin + "/zb_file_path_probe", fs::copy_options::overwrite_existing);
  const std::string command = "cd '" + work + "' && '" + bin + "/zb_file_path_probe'";
  FILE *out = popen(command.c_str(), "re");
  path_table table;
  char line[1024];
  while (out != nullptr && fgets(line, sizeof line, out) != nullptr) {
    std::string text(line);
    if (!text.empty() && text.back() == '\n') text.pop_back();
    const size_t eq = text.find('=');
    // Split at the first separator only, so a path that contains one stays whole.
    if (eq != std::string::npos) table[text.substr(0, eq)] = text.substr(eq + 1);
  }
  if (out != nullptr) {
    // With && in the command, a failed cd gives a non-zero status here just as a failing probe
    // does.
    EXPECT_EQ(pclose(out), 0);
  }
  return table;
}

TEST(ZbFilePath, ConfigNextToTheExecutable) {
  if (getenv("RCPD_BUILD_DIR") == nullptr) GTEST_SKIP() << "RCPD_BUILD_DIR is not set";
  test_dir dir;
  // The probe reports its directory with links resolved, so the expected paths must be built from
  // the resolved name too.
  const std::string bin = fs::canonical(dir.path).string() + "/opt/x/bin";
  const std::string work = dir.path + "/work";
  fs::create_directories(bin);
  fs::create_directories(work);
  write_file(bin + "/ramfs_file_path_config", "ramfs_logs_dir=logs/\n");
  write_file(bin + "/rfs_file_path_config", "ramfs_tmp_dir=/var/tmp/\n");
  // Taken unchanged from the working directory, then resolved again when
  // the later file is read next to the executable.
  write_file(work + "/mntfs_file_path_config", "mntfs_userdata_dir=data/\n");

  // data/ comes from the working directory and gets its prefix when the ramfs file is read from
  // bin afterwards.
  path_table expected =
      with(DEFAULT_TABLE,
           {{"3", bin + "/data/"}, {"6", bin + "/logs/"}, {"7", "/var/tmp/"}, {"self", bin}});
  EXPECT_EQ(run_probe(bin, work), expected);

  // A file of the same name in the working directory hides the one there.
  write_file(work + "/ramfs_file_path_config", "ramfs_logs_dir=/var/log/\n");
  // Now the ramfs file comes from the working directory too, so nothing read from bin follows the
  // mntfs file and data/ stays relative. The rfs file in bin still supplies /var/tmp/.
  expected =
      with(DEFAULT_TABLE, {{"3", "data/"}, {"6", "/var/log/"}, {"7", "/var/tmp/"}, {"self", bin}});
  EXPECT_EQ(run_probe(bin, work), expected);
}

TEST(ZbOsifFile, FileSize) {
  test_dir dir;
  const std::string path = dir.path + "/f";
  // A missing file is reported as the largest 32-bit value.
  EXPECT_EQ(zb_osif_get_file_size(path.c_str()), 0xFFFFFFFFu);
  write_file(path, "abc");
  EXPECT_EQ(zb_osif_get_file_size(path.c_str()), 3u);
  fs::resize_file(path, (uint64_t(1) << 32) + 7);  // sparse: low 32 bits
  EXPECT_EQ(zb_osif_get_file_size(path.c_str()), 7u);
}

TEST(ZbOsifFile, StreamUtilities) {
  test_dir dir;
  const std::string path = dir.path + "/s";
  EXPECT_FALSE(zb_osif_file_exists(path.c_str()));
  EXPECT_EQ(zb_osif_file_open(path.c_str(), "r"), nullptr);
  // The failed open above has set errno, so it is cleared to show that EINVAL comes from the
  // rejected mode string.
  errno = 0;
  EXPECT_EQ(zb_osif_file_open(path.c_str(), "a+b+xyzw"), nullptr);
  EXPECT_EQ(errno, EINVAL);

  FILE *f = zb_osif_file_open(path.c_str(), "w");
  ASSERT_NE(f, nullptr);
  // Close-on-exec is set although the mode "w" did not ask for it.
  EXPECT_NE(fcntl(fileno(f), F_GETFD) & FD_CLOEXEC, 0);
  EXPECT_EQ(zb_osif_file_write(f, "hello", 5), 5u);
  // The file is read back through another stream, which sees only what has left this one's buffer;
  // the second write is checked after the close instead.
  EXPECT_EQ(zb_osif_file_flush(f), 0);
  EXPECT_EQ(read_file(path), "hello");
  EXPECT_EQ(zb_osif_file_write(f, " world", 6), 6u);
  EXPECT_EQ(zb_osif_file_close(f), 0);
  EXPECT_EQ(read_file(path), "hello world");
  EXPECT_TRUE(zb_osif_file_exists(path.c_str()));
  EXPECT_EQ(zb_osif_file_stdout(), stdout);
}

TEST(ZbOsifFile, SelfDir) {
  char dir[ZB_FILE_PATH_SIZE];
  osif_get_self_dir(dir, sizeof dir);
  EXPECT_EQ(std::string(dir), fs::canonical("/proc/self/exe").parent_path().string());
  // Filled beforehand, so that an empty result shows the function wrote to the buffer.
  char tiny[4] = "xyz";
  osif_get_self_dir(tiny, sizeof tiny);
  EXPECT_STREQ(tiny, "") << "a cut path is no directory";
}

}  // namespace
