// The radio played by a test on the master of a pseudo-terminal whose
// slave is the daemon's UART: the test decides when and how much the radio
// reads.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <deque>
#include <string>

#include "tests/reliability/rel_harness.h"

// Nothing is read unless the test asks.
struct pty_radio {
  int fd = -1;
  std::string slave;
  rel_hdlc_rx rx;
  std::deque<rel_bytes> frames;
  bool open() {
    fd = posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0 || grantpt(fd) != 0 || unlockpt(fd) != 0) return false;
    char name[128];
    if (ptsname_r(fd, name, sizeof name) != 0) return false;
    slave = name;
    termios tio{};
    if (tcgetattr(fd, &tio) != 0) return false;
    cfmakeraw(&tio);
    return tcsetattr(fd, TCSANOW, &tio) == 0;
  }
  // Reads at most max bytes of what the daemon wrote.
  size_t read_some(size_t max) {
    uint8_t buf[65536];
    const ssize_t n = ::read(fd, buf, std::min(max, sizeof buf));
    if (n <= 0) return 0;
    rx.feed(buf, size_t(n), frames);
    return size_t(n);
  }
  // Writes the whole of bytes (the daemon reads its UART while it runs).
  bool write(const rel_bytes &bytes) {
    const uint64_t deadline = rel_now_ms() + REL_WAIT_MS;
    for (size_t done = 0; done < bytes.size();) {
      const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
      if (n > 0) {
        done += size_t(n);
      } else if ((n < 0 && errno != EAGAIN && errno != EINTR) || rel_now_ms() > deadline) {
        return false;
      } else {
        pollfd p{fd, POLLOUT, 0};
        poll(&p, 1, 10);
      }
    }
    return true;
  }
  ~pty_radio() {
    if (fd >= 0) ::close(fd);
  }
};
