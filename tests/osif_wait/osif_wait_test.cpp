// Event wait on real pipes and pseudo-terminals. select is interposed so
// the tests see the count, sets and time limit the wait asked for; every
// call goes on to the real select.
#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/select.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <thread>

#include "osif/zb_osif_ipc.h"

namespace {

// These tests drive the osif I/O wrappers on real descriptors and check return values and table
// contents. The interposed select writes its arguments into g_select before forwarding them, and
// the wait tests read that record after osif_io_wait returns. The OsifWait fixture clears the
// record and resets the table before each test; a test that waits in a loop clears the record
// again where it counts calls. The OsifIoTable and OsifIo tests need no fixture, as they check
// only the table helpers and the read, write and close calls.
struct select_call {
  int calls = 0;
  int count = -1;
  bool unlimited = false;
  timeval limit{};
  bool sets_empty = false;
};
select_call g_select;

// A null set counts as empty. Descriptors from count upwards are not looked at, since select
// ignores them too.
bool set_is_empty(const fd_set *set, int count) {
  if (set == nullptr) return true;
  for (int fd = 0; fd < count; fd++) {
    if (FD_ISSET(fd, set)) return false;
  }
  return true;
}

}  // namespace

// Defined under the C name, this is found ahead of the C library's select. Everything is recorded
// before the real call, because select overwrites the sets with its result and on Linux also
// changes the time limit.
extern "C" int select(int count, fd_set *rd, fd_set *wr, fd_set *ex, timeval *limit) {
  using select_fn = int (*)(int, fd_set *, fd_set *, fd_set *, timeval *);
  // RTLD_NEXT finds the next definition after this one; calling select by name here would recurse.
  static auto real = reinterpret_cast<select_fn>(dlsym(RTLD_NEXT, "select"));
  g_select.calls++;
  g_select.count = count;
  g_select.unlimited = limit == nullptr;
  // An unlimited call leaves the previous limit in the record, so limit means something only while
  // unlimited is false.
  if (limit != nullptr) g_select.limit = *limit;
  g_select.sets_empty =
      set_is_empty(rd, count) && set_is_empty(wr, count) && set_is_empty(ex, count);
  return real(count, rd, wr, ex, limit);
}

namespace {

// Owns both ends and closes them on destruction. A test that closes an end itself must set that
// member to -1, or the number is closed twice.
struct test_pipe {
  int rd = -1;
  int wr = -1;
  test_pipe() {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) == 0) {
      rd = fds[0];
      wr = fds[1];
    }
  }
  ~test_pipe() {
    if (rd >= 0) close(rd);
    if (wr >= 0) close(wr);
  }
  void fill() { ASSERT_EQ(write(wr, "x", 1), 1); }
};

class OsifWait : public testing::Test {
 protected:
  void SetUp() override {
    g_select = select_call{};
    osif_io_table_reset(table_, 4);
  }
  pollfd table_[4];
};

TEST_F(OsifWait, EmptyTableIsAPlainSleep) {
  // The table is null in both rounds, so the wait must not touch it when the count is zero or
  // negative.
  for (int32_t n : {0, -1}) {
    SCOPED_TRACE(n);
    g_select = select_call{};
    EXPECT_EQ(osif_io_wait(nullptr, n, 20000), 0);
    EXPECT_EQ(g_select.calls, 1);
    EXPECT_EQ(g_select.count, 1);
    EXPECT_TRUE(g_select.sets_empty);
    ASSERT_FALSE(g_select.unlimited);
    EXPECT_EQ(g_select.limit.tv_sec, 0);
    EXPECT_EQ(g_select.limit.tv_usec, 20000);
  }
}

TEST_F(OsifWait, TimeoutBecomesSecondsAndMicroseconds) {
  // Each limit is split at 1000000: 1500000 gives 1 s and 500000 us, and 0xFFFFFFFE, which is
  // 4294967294, is still finite at 4294 s and 967294 us.
  struct {
    uint32_t timeout_us;
    bool unlimited;
    time_t sec;
    suseconds_t usec;
  } const cases[] = {
      {0, false, 0, 0},
      {999999, false, 0, 999999},
      {1500000, false, 1, 500000},
      {0xFFFFFFFE, false, 4294, 967294},
      {OSIF_IO_NO_TIMEOUT, true, 0, 0},
  };
  test_pipe p;
  p.fill();  // readable, so even the unlimited wait returns at once
  for (const auto &c : cases) {
    SCOPED_TRACE(c.timeout_us);
    osif_io_entry_set(table_, 0, p.rd, OSIF_IO_READ);
    EXPECT_EQ(osif_io_wait(table_, 1, c.timeout_us), 1);
    EXPECT_EQ(g_select.unlimited, c.unlimited);
    if (!c.unlimited) {
      EXPECT_EQ(g_select.limit.tv_sec, c.sec);
      EXPECT_EQ(g_select.limit.tv_usec, c.usec);
    }
  }
}

TEST_F(OsifWait, FreeEntryIsSkippedAndKeepsItsRevents) {
  test_pipe p;
  p.fill();
  // Descriptor -1 marks a free entry. The odd 0x55 would be lost if the wait cleared or filled in
  // entries it skips.
  table_[0] = pollfd{-1, POLLIN, 0x55};
  osif_io_entry_set(table_, 1, p.rd, OSIF_IO_READ);
  EXPECT_EQ(osif_io_wait(table_, 2, 0), 1);
  // select takes the highest descriptor plus one, and the free entry adds nothing to it.
  EXPECT_EQ(g_select.count, p.rd + 1);
  EXPECT_EQ(table_[0].revents, 0x55);
  EXPECT_EQ(table_[1].revents, POLLIN);
}

TEST_F(OsifWait, ReportsOnlyWhatWasAskedAndCountsReadyEntries) {
  test_pipe ready, idle;
  ready.fill();
  osif_io_entry_set(table_, 0, ready.rd, OSIF_IO_READ);
  osif_io_entry_set(table_, 1, idle.rd, OSIF_IO_READ);
  osif_io_entry_set(table_, 2, idle.wr, OSIF_IO_WRITE);
  osif_io_entry_set(table_, 3, ready.wr, OSIF_IO_READ);  // a write end is never readable
  // Entries 0 and 2 are ready: one has a byte to read, the other has room to write.
  EXPECT_EQ(osif_io_wait(table_, 4, 0), 2);
  EXPECT_EQ(table_[0].revents, POLLIN);
  EXPECT_EQ(table_[1].revents, 0);
  EXPECT_EQ(table_[2].revents, POLLOUT);
  EXPECT_EQ(table_[3].revents, 0);
}

TEST_F(OsifWait, TimeoutLeavesReventsAlone) {
  test_pipe idle;
  osif_io_entry_set(table_, 0, idle.rd, OSIF_IO_READ);
  // On a timeout the old bits stay, so a caller must check the returned count before it trusts
  // revents.
  table_[0].revents = 0x40;
  EXPECT_EQ(osif_io_wait(table_, 1, 0), 0);
  EXPECT_EQ(table_[0].revents, 0x40);
}

TEST_F(OsifWait, ReadableAndWritablePtyGivesBothActions) {
  int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (master < 0) GTEST_SKIP() << "no pseudo-terminals on this host";
  ASSERT_EQ(grantpt(master), 0);
  ASSERT_EQ(unlockpt(master), 0);
  int slave = open(ptsname(master), O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(slave, 0);
  ASSERT_EQ(write(slave, "x", 1), 1);
  // The pty moves the byte to the master asynchronously: wait for it first.
  osif_io_entry_set(table_, 0, master, OSIF_IO_READ);
  ASSERT_EQ(osif_io_wait(table_, 1, 10000000), 1);

  // The first wait did not consume the byte, so the master is still readable here and is writable
  // as well.
  osif_io_entry_set(table_, 0, master, OSIF_IO_READ | OSIF_IO_WRITE);
  EXPECT_EQ(osif_io_wait(table_, 1, 0), 1);  // the entry counts once
  EXPECT_EQ(table_[0].revents, POLLIN | POLLOUT);
  uint32_t actions = 0;
  EXPECT_TRUE(osif_io_entry_actions(table_, 0, &actions));
  EXPECT_EQ(actions, 0x03u);
  close(slave);
  close(master);
}

TEST_F(OsifWait, DescriptorBeyondSelectSetIsRefused) {
  test_pipe p;
  p.fill();
  // FD_SETSIZE is the first number an fd_set cannot hold. Entry 0 is ready, yet one unfit entry
  // refuses the whole table before select is called.
  for (int32_t fd : {FD_SETSIZE, FD_SETSIZE + 500}) {
    SCOPED_TRACE(fd);
    g_select = select_call{};
    osif_io_entry_set(table_, 0, p.rd, OSIF_IO_READ);
    osif_io_entry_set(table_, 1, fd, OSIF_IO_READ | OSIF_IO_WRITE | OSIF_IO_PRI);
    table_[0].revents = 0x40;
    table_[1].revents = 0x40;
    EXPECT_EQ(osif_io_wait(table_, 2, OSIF_IO_NO_TIMEOUT), -23);
    EXPECT_EQ(g_select.calls, 0);
    EXPECT_EQ(table_[0].revents, 0x40);
    EXPECT_EQ(table_[1].revents, 0x40);
  }
}

TEST_F(OsifWait, FailedSelectGivesErrnoCode) {
  int fd;
  {
    test_pipe p;
    // The number outlives the pipe. Nothing may be opened before the wait, as the lowest free
    // number is handed out again and would make it valid.
    fd = p.rd;
  }  // both ends closed now
  osif_io_entry_set(table_, 0, fd, OSIF_IO_READ);
  EXPECT_EQ(osif_io_wait(table_, 1, 0), -(256 + EBADF));
}

TEST(OsifIoTable, ResetAndSet) {
  pollfd table[2] = {{7, POLLIN, POLLOUT}, {8, POLLOUT, POLLIN}};
  osif_io_table_reset(table, 2);
  for (const pollfd &e : table) {
    EXPECT_EQ(e.fd, -1);
    EXPECT_EQ(e.events, 0);
    EXPECT_EQ(e.revents, 0);
  }
  table[1].revents = POLLHUP;
  osif_io_entry_set(table, 1, 5, 0x1F);  // ERROR and HUP are not asked for
  EXPECT_EQ(table[1].fd, 5);
  EXPECT_EQ(table[1].events, POLLIN | POLLOUT | POLLPRI);
  EXPECT_EQ(table[1].revents, 0);
  // A second set replaces the events rather than adding to them: only POLLOUT remains.
  osif_io_entry_set(table, 1, 5, OSIF_IO_WRITE);
  EXPECT_EQ(table[1].events, POLLOUT);
}

TEST(OsifIoTable, ReventsToActions) {
  struct {
    short revents;
    uint32_t actions;
  } const cases[] = {
      {POLLIN, OSIF_IO_READ}, {POLLOUT, OSIF_IO_WRITE}, {POLLERR, OSIF_IO_ERROR},
      {POLLHUP, OSIF_IO_HUP}, {POLLPRI, OSIF_IO_PRI},   {POLLIN | POLLOUT | POLLHUP, 0x0B},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.revents);
    // No events are asked for, which shows that the actions come from revents alone.
    pollfd entry{3, 0, c.revents};
    uint32_t actions = 0;
    EXPECT_TRUE(osif_io_entry_actions(&entry, 0, &actions));
    EXPECT_EQ(actions, c.actions);
  }
  pollfd quiet{3, POLLIN, 0};
  // The marker shows that the output is not written when the result is false.
  uint32_t untouched = 0xAA;
  EXPECT_FALSE(osif_io_entry_actions(&quiet, 0, &untouched));
  EXPECT_FALSE(osif_io_entry_actions(&quiet, -1, &untouched));  // no entry this iteration
  EXPECT_EQ(untouched, 0xAAu);
}

TEST(OsifIo, ReadWriteAndFailure) {
  test_pipe p;
  EXPECT_EQ(osif_write(p.wr, "abc", 3), 3);
  char buf[8] = {};
  EXPECT_EQ(osif_read(p.rd, buf, sizeof(buf)), 3);
  EXPECT_STREQ(buf, "abc");

  close(p.wr);
  EXPECT_EQ(osif_read(p.rd, buf, sizeof(buf)), 0);  // end of file
  // Keeps the destructor from closing the write end again.
  p.wr = -1;
  // Read and write return the plain negated errno, without the 256 offset that the wait and close
  // add.
  EXPECT_EQ(osif_write(-1, "x", 1), -EBADF);
  EXPECT_EQ(errno, EBADF);  // left for the caller
  EXPECT_EQ(osif_read(-1, buf, 1), -EBADF);
}

// On non-blocking descriptors neither call waits nor retries: an empty pipe
// reads as "nothing now", a full one takes nothing now.
TEST(OsifIo, NonBlockingCallsSayNotNow) {
  test_pipe p;
  ASSERT_EQ(fcntl(p.rd, F_SETFL, O_NONBLOCK), 0);
  ASSERT_EQ(fcntl(p.wr, F_SETFL, O_NONBLOCK), 0);
  char c = 0;
  EXPECT_EQ(osif_read(p.rd, &c, 1), -EAGAIN);
  EXPECT_EQ(errno, EAGAIN);
  static char page[65536];
  // A partly accepted page still returns a positive count, so the loop ends only when the pipe
  // takes nothing more.
  while (osif_write(p.wr, page, sizeof(page)) > 0) {
  }
  EXPECT_EQ(osif_write(p.wr, "z", 1), -EAGAIN);
  EXPECT_TRUE(osif_io_again(-EAGAIN));
  EXPECT_TRUE(osif_io_again(-EINTR));
  EXPECT_FALSE(osif_io_again(0));
  EXPECT_FALSE(osif_io_again(-EBADF));
  EXPECT_FALSE(osif_io_again(1));
}

TEST(OsifIo, Close) {
  int fds[2];
  ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
  EXPECT_EQ(osif_close(fds[0]), 0);
  EXPECT_EQ(osif_close(fds[0]), -(256 + EBADF));
  EXPECT_EQ(osif_close(fds[1]), 0);
  // A negative descriptor gets the code the wait uses for one beyond the set, not an errno-based
  // one.
  EXPECT_EQ(osif_close(-1), -23);
}

}  // namespace
