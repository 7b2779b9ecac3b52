// Serial port and pseudo-terminal creation, on real pseudo-terminals.
#include "osif/zb_osif_serial.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>

#include "osif/zb_osif_fail.h"
#include "tests/serial/trace_log.h"

namespace {

// Checks port opening, slave link creation, master creation and the pty lock by comparing what the
// kernel and the file system report with what the calls return. Fixtures build on each other: one
// owns a private directory, the next adds a master descriptor closed before that directory goes.
// The parameterized tests take a table whose plant functions put an entry at a path first, then
// make the call and check that entry afterwards. Tests that check the trace create their trace_log
// before the call whose messages they look for.
testing::Environment *const g_trace_env = testing::AddGlobalTestEnvironment(new trace_log_env);

// Used purely as link text: a symbolic link can be made and read back whether or not its target
// exists.
constexpr char SLAVE_NAME[] = "/dev/pts/4242";

// A path that cannot be opened reads as an empty string, so contents can be compared before and
// after a call even where there is no readable file.
std::string read_file(const std::string &path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The temporary stream is closed at the end of the statement, so the text is in the file before
// the next call looks at it.
void write_file(const std::string &path, const std::string &text) {
  std::ofstream(path) << text;
}

// readlink adds no terminating null, so the length comes from its result. Anything that is not a
// link gives an empty string.
std::string link_target(const std::string &path) {
  char buf[512];
  const ssize_t n = readlink(path.c_str(), buf, sizeof buf);
  return n < 0 ? "" : std::string(buf, size_t(n));
}

bool is_cloexec(int fd) {
  return (fcntl(fd, F_GETFD) & FD_CLOEXEC) != 0;
}

std::string slave_of(int master) {
  char name[128];
  return ptsname_r(master, name, sizeof name) == 0 ? name : "";
}

// A pseudo-terminal opened by the test itself, standing in for a UART.
struct pty_pair {
  int master = -1;
  std::string slave;

  // The slave cannot be opened until unlockpt has run on the master. If a later step fails, master
  // is already set and the destructor closes it.
  bool open() {
    master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) return false;
    slave = slave_of(master);
    return !slave.empty();
  }
  ~pty_pair() {
    if (master >= 0) close(master);
  }
};

class dir_test : public testing::Test {
 protected:
  void SetUp() override {
    dir_ = make_private_dir();
    ASSERT_FALSE(dir_.empty());
  }
  // remove_all deletes symbolic links themselves and does not follow them. A derived fixture that
  // overrides this must call it, or the directory stays behind.
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string at(const std::string &name) const { return dir_ + "/" + name; }
  // SetUp does not create this directory. Tests that plant a lock file make it themselves; the
  // others leave that to the code under test.
  std::string lock_dir() const { return at("lock"); }
  std::string lock_file() const { return lock_dir() + "/" + OSIF_PTY_LOCK_NAME; }

  std::string dir_;
};

// ---- Speed table and serial port ----

TEST(baud_rate, table_and_fallback) {
  const struct {
    uint32_t rate;
    speed_t speed;
  } cases[] = {
      {38400, B38400},     {57600, B57600},     {115200, B115200}, {230400, B230400},
      {460800, B460800},   {500000, B500000},   {576000, B576000}, {921600, B921600},
      {1000000, B1000000}, {1152000, B1152000},
  };
  for (const auto &c : cases) {
    trace_log log;
    EXPECT_EQ(osif_baud_rate_to_speed(c.rate), c.speed) << c.rate;
    EXPECT_FALSE(log.has("assert from file")) << c.rate;
  }
  // Only exact matches count: 115201 is one off a table entry and still takes the fallback, as do
  // 0 and 9600, which is a real speed but not in the table.
  for (uint32_t rate : {0u, 9600u, 115201u}) {
    trace_log log;
    EXPECT_EQ(osif_baud_rate_to_speed(rate), speed_t(B115200)) << rate;
    EXPECT_TRUE(log.has("assert from file")) << rate;
  }
}

struct serial_case {
  const char *name;
  uint32_t rate;
  // Whether opening at this rate traces a failed assertion. In both cases the port must end up at
  // 115200, so this is all that tells the fallback from a match.
  bool asserts;
};

void PrintTo(const serial_case &c, std::ostream *os) {
  *os << c.name;
}

class serial_port : public testing::TestWithParam<serial_case> {};

// The slave starts cooked at 9600 with echo, so every setting the port
// needs is visibly changed by opening it.
TEST_P(serial_port, pty_slave_is_raw_115200_and_non_blocking) {
  pty_pair pty;
  ASSERT_TRUE(pty.open());
  {
    const int s = open(pty.slave.c_str(), O_RDWR | O_NOCTTY);
    ASSERT_GE(s, 0);
    termios tio{};
    ASSERT_EQ(tcgetattr(s, &tio), 0);
    tio.c_lflag |= ICANON | ECHO | ISIG;
    tio.c_iflag |= ICRNL;
    tio.c_oflag |= OPOST;
    tio.c_cflag |= PARENB;
    tio.c_cflag &= ~tcflag_t(CLOCAL);
    cfsetspeed(&tio, B9600);
    ASSERT_EQ(tcsetattr(s, TCSANOW, &tio), 0);
    // The master is still open and keeps the terminal alive, so the cooked settings last beyond
    // this close and are what the port finds.
    close(s);
  }

  trace_log log;
  const int fd = osif_open_n_config_serial_port(pty.slave.c_str(), GetParam().rate);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(log.has("assert from file"), GetParam().asserts);

  termios tio{};
  ASSERT_EQ(tcgetattr(fd, &tio), 0);
  EXPECT_EQ(cfgetospeed(&tio), speed_t(B115200));
  EXPECT_EQ(cfgetispeed(&tio), speed_t(B115200));
  EXPECT_EQ(tio.c_lflag & (ICANON | ECHO | ISIG | IEXTEN), 0u);
  EXPECT_EQ(tio.c_iflag & (ICRNL | IXON | INLCR | ISTRIP), 0u);
  EXPECT_EQ(tio.c_oflag & OPOST, 0u);
  // Masking both fields checks two things at once: eight data bits, and the parity bit set above
  // cleared again.
  EXPECT_EQ(tio.c_cflag & (CSIZE | PARENB), tcflag_t(CS8));
  EXPECT_EQ(tio.c_cflag & (CREAD | HUPCL | CLOCAL), tcflag_t(CREAD | HUPCL | CLOCAL));
  EXPECT_EQ(tio.c_cc[VMIN], 1);
  EXPECT_EQ(tio.c_cc[VTIME], 0);
  EXPECT_NE(fcntl(fd, F_GETFL) & O_NONBLOCK, 0)
      << "a radio that stops reading must not block a write";
  EXPECT_TRUE(is_cloexec(fd));

  // Bytes a cooked terminal would translate or act on arrive unchanged.
  const uint8_t frame[] = {0x7E, 0x0D, 0x0A, 0x03, 0x7D, 0x7E};
  // With the earlier settings ICRNL would turn 0x0D into 0x0A, ISIG would take 0x03 as the
  // interrupt character, and ICANON would hold bytes back until a line ended.
  ASSERT_EQ(write(pty.master, frame, sizeof frame), ssize_t(sizeof frame));
  uint8_t got[sizeof frame] = {};
  size_t n = 0;
  // A read may return part of the frame, so bytes are gathered until all six are there. The
  // descriptor is non-blocking, so without the poll a read ahead of the data would return -1 and
  // fail the test.
  while (n < sizeof got) {
    pollfd p{fd, POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, 30000), 1);  // failure guard only
    const ssize_t r = read(fd, got + n, sizeof got - n);
    ASSERT_GT(r, 0);
    n += size_t(r);
  }
  EXPECT_EQ(memcmp(got, frame, sizeof frame), 0);
  close(fd);
}

INSTANTIATE_TEST_SUITE_P(rates, serial_port,
                         testing::Values(serial_case{"at_115200", 115200, false},
                                         serial_case{"unknown_9600", 9600, true}),
                         [](const auto &info) { return std::string(info.param.name); });

class serial_port_open : public dir_test {};

TEST_F(serial_port_open, missing_or_null_device_fails) {
  const std::string missing = at("ttyNONE");
  {
    trace_log log;
    EXPECT_EQ(osif_open_n_config_serial_port(missing.c_str(), 115200), -1);
    EXPECT_TRUE(log.has("failed to open file " + missing + ", errno: " + std::to_string(ENOENT)));
  }
  {
    trace_log log;
    EXPECT_EQ(osif_open_n_config_serial_port(nullptr, 115200), -1);
    EXPECT_TRUE(log.has("Serial port name is not set, failed to open"));
  }
}

// ---- Link policy ----

struct link_case {
  const char *name;
  // Puts something at the link path before the call. It returns void because the ASSERT macros
  // inside need that; a failed one leaves the function but does not stop the test body.
  std::function<void(const std::string &link, const std::string &dir)> plant;
  int32_t result;
  const char *message;  // expected in the trace, or null
  // Checked both ways: where this is false the replacement message must be absent. A dangling link
  // is replaced without it.
  bool replace_message;
};

void PrintTo(const link_case &c, std::ostream *os) {
  *os << c.name;
}

class link_policy : public dir_test, public testing::WithParamInterface<link_case> {};

TEST_P(link_policy, replaces_only_links) {
  const link_case &c = GetParam();
  const std::string link = at("ttyStack");
  // Some cases point their link at this file. It must keep its text, which shows that the call
  // acts on the link and not on what the link refers to.
  write_file(at("victim"), "keep me");
  c.plant(link, dir_);
  struct stat before {};
  // lstat describes the entry itself, so a dangling link counts as existing. Only the case that
  // plants nothing leaves this false.
  const bool existed = lstat(link.c_str(), &before) == 0;
  const std::string target_before = link_target(link);
  const std::string content_before = read_file(link);

  trace_log log;
  EXPECT_EQ(create_slave_pty_symlink(SLAVE_NAME, link.c_str()), c.result);
  EXPECT_TRUE(log.has(">create_slave_pty_symlink " + std::string(SLAVE_NAME) + " " + link));
  EXPECT_TRUE(log.has("<create_slave_pty_symlink " + std::to_string(c.result))) << log.text();
  if (c.message) {
    EXPECT_TRUE(log.has(c.message)) << log.text();
  }
  EXPECT_EQ(log.has("exists and will be replaced"), c.replace_message) << log.text();

  EXPECT_EQ(read_file(at("victim")), "keep me");
  if (c.result == 0) {
    EXPECT_EQ(link_target(link), SLAVE_NAME);
    return;
  }
  // After a refusal the entry must be the same one: an equal inode number rules out a delete and
  // recreate, and equal target and content rule out a change in place.
  struct stat after {};
  ASSERT_TRUE(existed);
  ASSERT_EQ(lstat(link.c_str(), &after), 0);
  EXPECT_EQ(after.st_mode, before.st_mode);
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(link_target(link), target_before);
  EXPECT_EQ(read_file(link), content_before);
}

// Links give way whether their target is absolute, relative or gone; a file or directory makes the
// call return -1 and stays.
const link_case LINK_CASES[] = {
    {"nothing_there", [](const std::string &, const std::string &) {}, 0, "created symlink", false},
    {"link_to_existing_file",
     [](const std::string &l, const std::string &d) {
       ASSERT_EQ(symlink((d + "/victim").c_str(), l.c_str()), 0);
     },
     0, nullptr, true},
    {"relative_link_to_existing_file",
     [](const std::string &l, const std::string &) { ASSERT_EQ(symlink("victim", l.c_str()), 0); },
     0, "(refers to victim)", true},
    {"dangling_link",
     [](const std::string &l, const std::string &d) {
       ASSERT_EQ(symlink((d + "/gone").c_str(), l.c_str()), 0);
     },
     0, "created symlink", false},
    {"regular_file", [](const std::string &l, const std::string &) { write_file(l, "stack data"); },
     -1, "exists, can't create a symlink to slave pty", false},
    {"directory",
     [](const std::string &l, const std::string &) { ASSERT_EQ(mkdir(l.c_str(), 0755), 0); }, -1,
     "exists, can't create a symlink to slave pty", false},
    {"target_of_256_bytes",
     [](const std::string &l, const std::string &) {
       // This is a link as well, but its target text is too long for the call to read, so it is
       // refused and left as it was.
       ASSERT_EQ(symlink(std::string(256, 'x').c_str(), l.c_str()), 0);
     },
     -1, "readlink failed, too long filename", false},
};

INSTANTIATE_TEST_SUITE_P(cases, link_policy, testing::ValuesIn(LINK_CASES),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(link_policy_args, null_link_path_asserts) {
  trace_log log;
  EXPECT_EQ(create_slave_pty_symlink(SLAVE_NAME, nullptr), -1);
  EXPECT_TRUE(log.has("assert from file"));
}

// ---- Pseudo-terminal creation ----

class master_pty : public dir_test {
 protected:
  void TearDown() override {
    // Tests store the descriptor in the member so that an ASSERT that returns early still gets it
    // closed here.
    if (master_ >= 0) close(master_);
    dir_test::TearDown();
  }
  int master_ = -1;
};

// The lock directory does not exist beforehand: it is created.
TEST_F(master_pty, creates_linked_raw_master) {
  const std::string link = at("ttyZigbee");
  master_ = osif_open_master_pty_in(lock_dir().c_str(), link.c_str(), 115200);
  ASSERT_GE(master_, 0);
  EXPECT_TRUE(is_cloexec(master_));
  EXPECT_EQ(link_target(link), slave_of(master_));

  termios tio{};
  // On Linux, asking the master for its settings returns those of the slave side, so this shows
  // what a client will find.
  ASSERT_EQ(tcgetattr(master_, &tio), 0);
  EXPECT_EQ(cfgetospeed(&tio), speed_t(B115200));
  EXPECT_EQ(tio.c_lflag & (ICANON | ECHO), 0u);

  struct stat st {};
  ASSERT_EQ(lstat(lock_file().c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // The lock was released and its descriptor closed.
  const int probe = open(lock_file().c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(probe, 0);
  // flock belongs to an open file description, not to a process. This separate open would
  // therefore conflict with a lock descriptor left open in this same process, and the non-blocking
  // request would fail.
  EXPECT_EQ(flock(probe, LOCK_EX | LOCK_NB), 0);
  close(probe);
}

TEST_F(master_pty, refused_link_closes_master) {
  const std::string link = at("ttyZigbee");
  write_file(link, "not a link");
  trace_log log;
  EXPECT_EQ(osif_open_master_pty_in(lock_dir().c_str(), link.c_str(), 115200), -1);
  EXPECT_TRUE(log.has("failed to create pty slave symlink"));
  // The whole line is compared, with path, error text and advice, so a change of wording in the
  // code under test must be made here too.
  EXPECT_EQ(std::string(osif_fail_line()),
            "rcpd: cannot create the pty link: " + link + ": " + strerror(EEXIST) +
                " (it is no symbolic link; move it away or choose another path)");
  EXPECT_EQ(read_file(link), "not a link");
}

TEST_F(master_pty, hangup_follows_the_client) {
  const std::string link = at("ttyThread");
  master_ = osif_open_master_pty_in(lock_dir().c_str(), link.c_str(), 115200);
  ASSERT_GE(master_, 0);
  {
    trace_log log;
    reopen_slave_pty(master_);
    EXPECT_TRUE(log.has(">reopen_slave_pty " + std::to_string(master_)));
    EXPECT_TRUE(log.has("<reopen_slave_pty 0")) << log.text();
  }
  // The hangup state is followed through one client's life: set with nobody connected, cleared
  // while the link is open, and set again after the close.
  EXPECT_TRUE(pty_has_hangup(master_));

  const int client = open(link.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(client, 0);
  EXPECT_FALSE(pty_has_hangup(master_));
  close(client);
  EXPECT_TRUE(pty_has_hangup(master_));
}

struct lock_plant_case {
  const char *name;
  std::function<void(const std::string &lock, const std::string &dir)> plant;
};

void PrintTo(const lock_plant_case &c, std::ostream *os) {
  *os << c.name;
}

class pty_lock_file : public master_pty, public testing::WithParamInterface<lock_plant_case> {};

// Nothing planted at the lock file's name is written through, truncated or
// blocked on: the creation is refused.
TEST_P(pty_lock_file, planted_name_is_refused) {
  // The directory has to exist before the plant function can put an entry in it.
  ASSERT_EQ(mkdir(lock_dir().c_str(), 0755), 0);
  write_file(at("precious"), "precious data");
  GetParam().plant(lock_file(), dir_);

  const std::string link = at("ttyZigbee");
  trace_log log;
  EXPECT_EQ(osif_open_master_pty_in(lock_dir().c_str(), link.c_str(), 115200), -1);
  EXPECT_TRUE(log.has("failed to open pty lock file")) << log.text();
  EXPECT_EQ(read_file(at("precious")), "precious data");
  struct stat st {};
  // No link may appear, so a refused lock has to stop the creation before the link is made.
  EXPECT_NE(lstat(link.c_str(), &st), 0);
}

const lock_plant_case LOCK_PLANT_CASES[] = {
    {"symlink_to_file",
     [](const std::string &l, const std::string &d) {
       // An open that followed this link would reach the precious file.
       ASSERT_EQ(symlink((d + "/precious").c_str(), l.c_str()), 0);
     }},
    {"fifo",
     [](const std::string &l, const std::string &) { ASSERT_EQ(mkfifo(l.c_str(), 0644), 0); }},
    {"hard_link_to_file",
     [](const std::string &l, const std::string &d) {
       // A hard link is a regular file like a real lock file, so its type does not give it away;
       // its link count of 2 does.
       ASSERT_EQ(link((d + "/precious").c_str(), l.c_str()), 0);
     }},
    {"directory",
     [](const std::string &l, const std::string &) { ASSERT_EQ(mkdir(l.c_str(), 0755), 0); }},
};

INSTANTIATE_TEST_SUITE_P(cases, pty_lock_file, testing::ValuesIn(LOCK_PLANT_CASES),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(master_pty, existing_lock_file_is_not_truncated) {
  ASSERT_EQ(mkdir(lock_dir().c_str(), 0755), 0);
  write_file(lock_file(), "old");
  master_ = osif_open_master_pty_in(lock_dir().c_str(), at("ttyZigbee").c_str(), 115200);
  ASSERT_GE(master_, 0);
  EXPECT_EQ(read_file(lock_file()), "old");
}

// True once pid has path open: a process that opened the pty lock file and
// found it held goes on trying.
bool has_open(pid_t pid, const std::string &path) {
  // With an error code instead of exceptions, a process that is already gone gives an empty
  // listing and the answer is false.
  std::error_code ec;
  const std::string fds = "/proc/" + std::to_string(pid) + "/fd";
  for (const auto &entry : std::filesystem::directory_iterator(fds, ec)) {
    // The kernel shows absolute, resolved paths here, so path must be written the same way to
    // match. A descriptor closed since the listing yields an empty path, which matches nothing.
    if (std::filesystem::read_symlink(entry.path(), ec).string() == path) return true;
  }
  return false;
}

// Held by someone else, as a user of the world-writable lock directory may:
// the attempts stop after the wait, naming the holder, and the lock is
// taken once it is free.
TEST_F(master_pty, held_lock_is_given_up_after_the_wait) {
  ASSERT_EQ(mkdir(lock_dir().c_str(), 0755), 0);
  write_file(lock_file(), "");
  const int holder = open(lock_file().c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(holder, 0);
  // Locks on two separate opens conflict even within one process, so the test can play the other
  // holder itself. That is why the messages below must name its own pid.
  ASSERT_EQ(flock(holder, LOCK_EX), 0);

  trace_log log;
  EXPECT_EQ(osif_pty_lock_acquire(lock_dir().c_str(), 100), -1);
  EXPECT_TRUE(log.has("pty lock " + lock_file() + " is held, waiting up to 100 ms"));
  const std::string pid = std::to_string(getpid());
  EXPECT_TRUE(log.has("failed to lock pty: " + lock_file() + " is held by pid " + pid))
      << log.text();
  EXPECT_EQ(std::string(osif_fail_line()), "rcpd: pty lock file busy: " + lock_file() + ": " +
                                               strerror(EWOULDBLOCK) + " (held by pid " + pid +
                                               ")");

  // Closing the only descriptor of that open drops its lock, so the same call with the same wait
  // now succeeds.
  close(holder);
  const int32_t lock_fd = osif_pty_lock_acquire(lock_dir().c_str(), 100);
  EXPECT_GE(lock_fd, 0);
  EXPECT_TRUE(is_cloexec(lock_fd));
  if (lock_fd >= 0) osif_pty_lock_release(lock_fd);
}

// Any user could open a lock file readable by all and hold it; one that
// another user left, and holds, is replaced instead of waited for.
TEST_F(master_pty, lock_file_of_another_user_is_replaced) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to plant a file of another user";
  ASSERT_EQ(mkdir(lock_dir().c_str(), 01777), 0);
  write_file(lock_file(), "");
  ASSERT_EQ(chown(lock_file().c_str(), 65534, 65534), 0);
  ASSERT_EQ(chmod(lock_file().c_str(), 0644), 0);
  const int holder = open(lock_file().c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(holder, 0);
  // A shared lock is enough to block an exclusive one, and it needs no more than read access to
  // the file.
  ASSERT_EQ(flock(holder, LOCK_SH), 0);

  const int32_t lock_fd = osif_pty_lock_acquire(lock_dir().c_str(), 100);
  ASSERT_GE(lock_fd, 0) << osif_fail_line();
  struct stat st {};
  // fstat on the descriptor describes the file that was actually locked. Its owner and 0600 mode
  // show a new file, since the planted one had another owner and 0644; the holder's lock stays
  // with the old inode.
  ASSERT_EQ(fstat(lock_fd, &st), 0);
  EXPECT_EQ(st.st_uid, geteuid());
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  osif_pty_lock_release(lock_fd);
  close(holder);
}

// While this process holds the lock, a second process creating a
// pseudo-terminal tries again and creates nothing; it completes once the
// lock is released within its wait.
TEST_F(master_pty, creation_completes_once_the_lock_is_released) {
  // Nobody else competes for the lock yet, so a wait of 0 ms is enough.
  const int32_t lock_fd = osif_pty_lock_acquire(lock_dir().c_str(), 0);
  ASSERT_GE(lock_fd, 0);
  const std::string link = at("ttyOther");

  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    const int32_t fd = osif_open_master_pty_in(lock_dir().c_str(), link.c_str(), 115200);
    // _exit skips the test framework's and the fixture's cleanup, so the child cannot remove the
    // directory its parent still uses. The result travels in the exit status.
    _exit(fd >= 0 && link_target(link) == slave_of(fd) ? 0 : 1);
  }

  bool trying = false;
  for (int i = 0; i < 4000 && !trying; ++i) {  // failure guard only
    trying = has_open(child, lock_file());
    if (!trying) usleep(1000);
  }
  EXPECT_TRUE(trying);
  struct stat st {};
  // The link must still be missing while the lock is held, which places its creation after the
  // lock is taken.
  EXPECT_NE(lstat(link.c_str(), &st), 0);

  // The child inherited a copy of this descriptor at the fork, so the release has to unlock
  // explicitly; a plain close would leave the lock held through that copy. It also has to come
  // before waitpid, or the child would use up its wait and fail.
  osif_pty_lock_release(lock_fd);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(lstat(link.c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
}

}  // namespace
