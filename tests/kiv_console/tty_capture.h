// What the console log writes to a terminal: standard output or error on
// the slave of a fresh pseudo-terminal in raw mode (no CR added), read back
// from the master. Shared by the tests of the console and of its users.
#pragma once

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <stdlib.h>
#include <string.h>
#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <string>
#include <thread>

#include "kiv_trace.h"

// From its construction to finish(), fd is on the terminal. The master is
// read all the while, so any amount fits.
class tty_recorder {
 public:
  explicit tty_recorder(int fd) : fd_(fd) {
    master_ = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    const char *name = master_ >= 0 && grantpt(master_) == 0 && unlockpt(master_) == 0
                           ? ptsname(master_)
                           : nullptr;
    const int slave = name != nullptr ? open(name, O_RDWR | O_NOCTTY | O_CLOEXEC) : -1;
    termios raw{};
    if (slave < 0 || tcgetattr(slave, &raw) != 0) {
      ADD_FAILURE() << "no pseudo-terminal: " << strerror(errno);
      if (slave >= 0) close(slave);
      return;
    }
    cfmakeraw(&raw);
    tcsetattr(slave, TCSANOW, &raw);
    reader_ = std::thread([this] { read_all(); });
    fflush(stream());
    saved_ = fcntl(fd_, F_DUPFD_CLOEXEC, 0);
    dup2(slave, fd_);
    close(slave);
  }

  // Writes out the lines the console kept for later, puts fd back and
  // returns what reached the terminal. The console lets go of the terminal
  // then, and its end of file ends the reading.
  std::string finish() {
    if (saved_ < 0) return out_;
    fflush(stream());
    for (int wait_fd; (wait_fd = kiv_console_wait_fd()) >= 0;) {
      pollfd pfd = {wait_fd, POLLOUT, 0};
      poll(&pfd, 1, -1);
      kiv_console_drain();
    }
    dup2(saved_, fd_);
    close(saved_);
    saved_ = -1;
    kiv_flush_trace();
    reader_.join();
    close(master_);
    master_ = -1;
    return out_;
  }

  ~tty_recorder() { finish(); }
  tty_recorder(const tty_recorder &) = delete;
  tty_recorder &operator=(const tty_recorder &) = delete;

 private:
  FILE *stream() const { return fd_ == STDOUT_FILENO ? stdout : stderr; }

  void read_all() {
    char buf[4096];
    for (;;) {
      const ssize_t n = read(master_, buf, sizeof buf);
      if (n > 0) {
        out_.append(buf, size_t(n));
      } else if (n == 0 || errno != EINTR) {
        return;  // EIO: no slave descriptor is left
      }
    }
  }

  int fd_;
  int master_ = -1;
  int saved_ = -1;
  std::string out_;
  std::thread reader_;
};

// What body writes to fd on a terminal.
inline std::string tty_capture(int fd, const std::function<void()> &body) {
  tty_recorder recorder(fd);
  body();
  return recorder.finish();
}
