#include "emu_uart.h"

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

constexpr size_t EMU_UART_BATCH = 4096;  // encoded bytes taken from the queue at once

int make_raw(int fd) {
  termios t;
  if (tcgetattr(fd, &t) != 0) return -1;
  cfmakeraw(&t);
  cfsetospeed(&t, B115200);
  cfsetispeed(&t, B115200);
  return tcsetattr(fd, TCSANOW, &t);
}

// Opens and closes the slave once: from then on the master reports hang-up
// for as long as nobody holds the slave.
void touch_slave(const char *slave) {
  int fd = open(slave, O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (fd >= 0) close(fd);
}

int link_slave(const char *slave, const char *link_path) {
  if (unlink(link_path) != 0 && errno != ENOENT) {
    std::fprintf(stderr, "radio_emu: cannot remove %s: %s\n", link_path, std::strerror(errno));
    return -1;
  }
  if (symlink(slave, link_path) != 0) {
    std::fprintf(stderr, "radio_emu: cannot link %s: %s\n", link_path, std::strerror(errno));
    return -1;
  }
  return 0;
}

bool master_hung_up(int master) {
  pollfd p = {master, POLLIN, 0};
  return poll(&p, 1, 0) == 1 && (p.revents & POLLHUP) != 0;
}

bool settled(const emu_uart &u, uint64_t now_ns) {
  return u.host_present && now_ns >= u.host_since_ns + EMU_UART_SETTLE_NS;
}

bool has_output(const emu_uart &u, const emu_radio &r) {
  return u.out_done < u.out.size() || !r.tx_queue.empty();
}

void host_arrived(emu_uart &u, emu_radio &r, uint64_t now_ns) {
  u.host_present = true;
  u.host_since_ns = now_ns;
  u.decoder.in_sync = false;
  u.decoder.frame.clear();
  if (u.boot_on_open) emu_radio_boot(r);
}

void host_left(emu_uart &u, uint64_t now_ns) {
  u.host_present = false;
  u.next_probe_ns = now_ns + EMU_UART_PROBE_NS;
  u.out.clear();  // a frame cut short on the wire is lost, as on a real line
  u.out_done = 0;
}

// Reads what the host wrote; false when the host has gone.
bool read_host(emu_uart &u, emu_radio &r) {
  uint8_t buf[1024];
  for (;;) {
    ssize_t n = read(u.master, buf, sizeof buf);
    if (n > 0) {
      for (ssize_t i = 0; i < n; i++) {
        if (emu_hdlc_feed(u.decoder, buf[i], u.rx_frame))
          emu_radio_receive(r, u.rx_frame.data(), u.rx_frame.size(), nullptr);
      }
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    return n < 0 && errno == EAGAIN;
  }
}

void fill_output(emu_uart &u, emu_radio &r) {
  if (u.out_done < u.out.size()) return;
  u.out.clear();
  u.out_done = 0;
  while (!r.tx_queue.empty() && u.out.size() < EMU_UART_BATCH) {
    const std::vector<uint8_t> &f = r.tx_queue.front();
    emu_hdlc_encode(f.data(), f.size(), u.out);
    r.tx_queue.pop_front();
  }
}

void write_host(emu_uart &u, emu_radio &r) {
  for (;;) {
    fill_output(u, r);
    if (u.out_done == u.out.size()) return;
    ssize_t n = write(u.master, u.out.data() + u.out_done, u.out.size() - u.out_done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // full, or the host left: the next poll tells
    u.out_done += static_cast<size_t>(n);
  }
}

}  // namespace

int emu_uart_open(emu_uart &u, const char *link_path) {
  u.master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (u.master < 0) {
    std::fprintf(stderr, "radio_emu: posix_openpt: %s\n", std::strerror(errno));
    return -1;
  }
  const char *slave = nullptr;
  if (grantpt(u.master) != 0 || unlockpt(u.master) != 0 || (slave = ptsname(u.master)) == nullptr ||
      make_raw(u.master) != 0) {
    std::fprintf(stderr, "radio_emu: pseudo-terminal setup: %s\n", std::strerror(errno));
    goto err_close_master;
  }
  if (fcntl(u.master, F_SETFL, fcntl(u.master, F_GETFL) | O_NONBLOCK) != 0) goto err_close_master;
  touch_slave(slave);
  if (link_slave(slave, link_path) != 0) goto err_close_master;
  u.link_path = link_path;
  u.host_present = false;
  u.next_probe_ns = 0;
  return 0;

err_close_master:
  close(u.master);
  u.master = -1;
  return -1;
}

void emu_uart_close(emu_uart &u) {
  if (u.master < 0) return;
  close(u.master);
  u.master = -1;
  unlink(u.link_path.c_str());
}

short emu_uart_poll_events(const emu_uart &u, const emu_radio &r, uint64_t now_ns) {
  if (!u.host_present) return 0;
  short events = POLLIN;
  if (has_output(u, r) && settled(u, now_ns)) events |= POLLOUT;
  return events;
}

uint64_t emu_uart_deadline(const emu_uart &u, const emu_radio &r, uint64_t now_ns) {
  // 0 means "no deadline" to the caller: a probe that is due is due now.
  if (!u.host_present) return u.next_probe_ns > now_ns ? u.next_probe_ns : now_ns;
  if (has_output(u, r) && !settled(u, now_ns)) return u.host_since_ns + EMU_UART_SETTLE_NS;
  return 0;
}

void emu_uart_step(emu_uart &u, emu_radio &r, short revents, uint64_t now_ns) {
  if (!u.host_present) {
    if (now_ns < u.next_probe_ns) return;
    if (master_hung_up(u.master)) {
      u.next_probe_ns = now_ns + EMU_UART_PROBE_NS;
      return;
    }
    host_arrived(u, r, now_ns);
    revents = POLLIN;
  }
  if ((revents & (POLLIN | POLLHUP | POLLERR)) && !read_host(u, r)) {
    host_left(u, now_ns);
    return;
  }
  if (settled(u, now_ns)) write_host(u, r);
}

void emu_uart_write_raw(emu_uart &u, const std::vector<uint8_t> &bytes) {
  if (!u.host_present) return;
  u.out.insert(u.out.end(), bytes.begin(), bytes.end());
}
