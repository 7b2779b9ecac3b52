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
#include <cstring>
#include <functional>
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

constexpr uid_t OTHER_UID = 65534;  // nobody

struct foreign_case {
  const char *name;
  // Makes what another user left at path; dir holds "victim", a file of
  // that user.
  std::function<void(const std::string &path, const std::string &dir)> plant;
  bool hold;  // the other user holds a shared lock on it
};

// Whatever another user left at a lock file's name is not obeyed: it is
// removed (never followed, opened for writing or truncated) and a file of
// this user's takes its place, also while the other user holds it.
TEST(osif_lock, what_another_user_left_is_replaced) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to plant files of another user";
  const foreign_case cases[] = {
      {"held_file",
       [](const std::string &p, const std::string &) {
         write_file(p, "");
         ASSERT_EQ(chown(p.c_str(), OTHER_UID, OTHER_UID), 0);
       },
       true},
      {"symlink_to_a_file",
       [](const std::string &p, const std::string &d) {
         ASSERT_EQ(symlink((d + "/victim").c_str(), p.c_str()), 0);
         ASSERT_EQ(lchown(p.c_str(), OTHER_UID, OTHER_UID), 0);
       },
       false},
      {"hard_link_to_a_file",
       [](const std::string &p, const std::string &d) {
         ASSERT_EQ(link((d + "/victim").c_str(), p.c_str()), 0);
       },
       false},
      {"fifo",
       [](const std::string &p, const std::string &) {
         ASSERT_EQ(mkfifo(p.c_str(), 0644), 0);
         ASSERT_EQ(chown(p.c_str(), OTHER_UID, OTHER_UID), 0);
       },
       false},
      {"empty_directory",
       [](const std::string &p, const std::string &) {
         ASSERT_EQ(mkdir(p.c_str(), 0755), 0);
         ASSERT_EQ(chown(p.c_str(), OTHER_UID, OTHER_UID), 0);
       },
       false},
  };
  for (const foreign_case &c : cases) {
    test_dir dir;
    const std::string victim = dir.path + "/victim";
    write_file(victim, "precious");
    ASSERT_EQ(chown(victim.c_str(), OTHER_UID, OTHER_UID), 0);
    const std::string path = dir.path + "/x.lock";
    c.plant(path, dir.path);
    const int holder = c.hold ? open(path.c_str(), O_RDONLY | O_CLOEXEC) : -1;
    if (c.hold) {
      ASSERT_EQ(flock(holder, LOCK_SH), 0) << c.name;
    }

    const int32_t fd = osif_lock_take(path.c_str(), 0600, "pty path", "/x/tty");
    ASSERT_GE(fd, 0) << c.name << ": " << osif_fail_line();
    struct stat st {};
    ASSERT_EQ(lstat(path.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode)) << c.name;
    EXPECT_EQ(st.st_uid, geteuid()) << c.name;
    EXPECT_EQ(st.st_mode & 07777, 0600u) << c.name;
    struct stat held {};
    ASSERT_EQ(fstat(fd, &held), 0);
    EXPECT_EQ(held.st_ino, st.st_ino) << c.name;
    EXPECT_EQ(read_file(victim), "precious") << c.name;
    osif_lock_release(fd);
    if (holder >= 0) close(holder);
  }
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

// Seen from a user's daemon: root's lock file is obeyed (opened, held, kept),
// and one of a third user's, which the sticky directory does not let it
// remove, refuses the start with what to do.
TEST(osif_lock, a_user_obeys_root_and_cannot_replace_another_user) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to act as two other users";
  run_in_child([](const std::string &dir) {
    const std::string lock_dir = dir + "/lock";
    ASSERT_EQ(chmod(dir.c_str(), 0755), 0);
    ASSERT_EQ(mkdir(lock_dir.c_str(), 0700), 0);
    ASSERT_EQ(chmod(lock_dir.c_str(), 01777), 0);
    const std::string roots = lock_dir + "/root.lock", others = lock_dir + "/other.lock";
    write_file(roots, "");
    ASSERT_EQ(chmod(roots.c_str(), 0644), 0);
    write_file(others, "");
    ASSERT_EQ(chown(others.c_str(), OTHER_UID - 1, OTHER_UID - 1), 0);
    struct stat root_st {};
    ASSERT_EQ(stat(roots.c_str(), &root_st), 0);
    ASSERT_EQ(setgid(OTHER_UID), 0);
    ASSERT_EQ(setuid(OTHER_UID), 0);

    const int32_t fd = osif_lock_take(roots.c_str(), 0600, "radio device", "/dev/x");
    ASSERT_GE(fd, 0) << osif_fail_line();
    struct stat held {};
    ASSERT_EQ(fstat(fd, &held), 0);
    EXPECT_EQ(held.st_ino, root_st.st_ino);
    osif_lock_release(fd);

    osif_fail_clear();
    EXPECT_EQ(osif_lock_take(others.c_str(), 0600, "radio device", "/dev/x"), -1);
    EXPECT_EQ(std::string(osif_fail_line()),
              "rcpd: cannot open the lock file: " + others + ": " + strerror(EPERM) +
                  " (it belongs to another user: remove it, or run as root)");
    struct stat other_st {};
    ASSERT_EQ(lstat(others.c_str(), &other_st), 0);
    EXPECT_EQ(other_st.st_uid, OTHER_UID - 1);
  });
}

}  // namespace
