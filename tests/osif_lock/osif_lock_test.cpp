// Lock files: how they are created and opened, and who holds them.
#include "osif/zb_osif_lock.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "osif/zb_osif_fail.h"
#include "tests/trace/test_child.h"

namespace {

struct mode_case {
  const char *name;
  uint32_t requested;
  mode_t created;  // write access of others is never granted
};

TEST(osif_lock, created_read_only_close_on_exec_never_writable_by_others) {
  const mode_case cases[] = {
      {"private", 0600, 0600},
      {"shared", 0644, 0644},
      {"asked_for_everything", 0666, 0644},
  };
  const mode_t old_umask = umask(0);
  for (const mode_case &c : cases) {
    test_dir dir;
    const std::string path = dir.path + "/x.lock";
    const int32_t fd = osif_lock_file_open(path.c_str(), c.requested);
    ASSERT_GE(fd, 0) << c.name;
    struct stat st {};
    ASSERT_EQ(fstat(fd, &st), 0);
    EXPECT_EQ(st.st_mode & 07777, c.created) << c.name;
    EXPECT_NE(fcntl(fd, F_GETFD) & FD_CLOEXEC, 0) << c.name;
    EXPECT_EQ(fcntl(fd, F_GETFL) & O_ACCMODE, O_RDONLY) << c.name;
    close(fd);
  }
  umask(old_umask);
}

TEST(osif_lock, existing_file_is_not_truncated) {
  test_dir dir;
  const std::string path = dir.path + "/x.lock";
  write_file(path, "kept");
  const int32_t fd = osif_lock_file_open(path.c_str(), 0600);
  ASSERT_GE(fd, 0);
  close(fd);
  EXPECT_EQ(read_file(path), "kept");
}

// A second taker, also another descriptor of this process, is refused
// with the holder named; once released, the lock can be taken again.
TEST(osif_lock, held_lock_names_its_holder) {
  test_dir dir;
  const std::string path = dir.path + "/tty.lock";
  const int32_t first = osif_lock_take(path.c_str(), 0600, "pty path", "/x/tty");
  ASSERT_GE(first, 0);
  EXPECT_EQ(osif_lock_holder(first), getpid());

  osif_fail_clear();
  EXPECT_EQ(osif_lock_take(path.c_str(), 0600, "pty path", "/x/tty"), -1);
  EXPECT_EQ(std::string(osif_fail_line()), "rcpd: pty path in use: /x/tty (lock file " + path +
                                               " is held by pid " + std::to_string(getpid()) + ")");

  osif_lock_release(first);
  const int32_t again = osif_lock_take(path.c_str(), 0600, "pty path", "/x/tty");
  EXPECT_GE(again, 0);
  osif_lock_release(again);
}

TEST(osif_lock, no_holder_of_a_free_file) {
  test_dir dir;
  const std::string path = dir.path + "/free.lock";
  const int32_t fd = osif_lock_file_open(path.c_str(), 0600);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(osif_lock_holder(fd), -1);
  // A shared lock of another descriptor counts as held, too.
  const int other = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(other, 0);
  ASSERT_EQ(flock(other, LOCK_SH), 0);
  EXPECT_EQ(osif_lock_try(fd), -(256 + EWOULDBLOCK));
  EXPECT_EQ(osif_lock_holder(fd), getpid());
  close(other);
  EXPECT_EQ(osif_lock_try(fd), 0);
  close(fd);
}

// A record lock of another process on the same file is no flock: the
// holder named is the one of the flock.
TEST(osif_lock, record_locks_are_not_taken_for_the_holder) {
  test_dir dir;
  const std::string path = dir.path + "/rec.lock";
  const int32_t held = osif_lock_take(path.c_str(), 0600, "pty path", "/x/tty");
  ASSERT_GE(held, 0);
  int ready[2];
  ASSERT_EQ(pipe2(ready, O_CLOEXEC), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    const int fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
    struct flock rec {};
    rec.l_type = F_WRLCK;
    rec.l_whence = SEEK_SET;
    const char ok = fd >= 0 && fcntl(fd, F_SETLK, &rec) == 0 ? 1 : 0;
    if (write(ready[1], &ok, 1) != 1) _exit(1);
    pause();
    _exit(0);
  }
  close(ready[1]);
  char ok = 0;
  ASSERT_EQ(read(ready[0], &ok, 1), 1);
  close(ready[0]);
  EXPECT_EQ(ok, 1);
  EXPECT_EQ(osif_lock_holder(held), getpid());
  kill(child, SIGKILL);
  waitpid(child, nullptr, 0);
  osif_lock_release(held);
}

}  // namespace
