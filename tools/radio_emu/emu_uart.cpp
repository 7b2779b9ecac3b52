/*
 * Carries bytes between the emulated radio and a host, over a pseudo-terminal or a single TCP
 * connection. After emu_uart_open or emu_uart_listen, the caller loops: collect entries with
 * emu_uart_poll_fds, wait no longer than emu_uart_deadline, then pass the results to
 * emu_uart_step. Both kinds of port keep their descriptor in u.master, so reading and writing are
 * shared; only the way a host is noticed differs. Input goes through the decoder to the radio, and
 * frames from r.tx_queue are encoded into u.out and written from there. host_arrived and host_left
 * mark a host's coming and going.
 */
#include "emu_uart.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

constexpr size_t EMU_UART_BATCH = 4096;  // encoded bytes taken from the queue at once
constexpr int EMU_TCP_BACKLOG = 4;

// Raw mode keeps the terminal from echoing the radio's bytes back or from translating and acting
// on control characters, either of which would corrupt binary frames.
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
  // symlink does not replace an existing name, so the old one has to go first; ENOENT only means
  // there was none.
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

// A host that arrived at 200 ms gets its first byte at 250 ms or later.
bool settled(const emu_uart &u, uint64_t now_ns) {
  return u.host_present && now_ns >= u.host_since_ns + EMU_UART_SETTLE_NS;
}

bool has_output(const emu_uart &u, const emu_radio &r) {
  return u.out_done < u.out.size() || !r.tx_queue.empty();
}

// A frame the previous host left half sent is dropped here, so its bytes are not joined to those
// of the new host.
void host_arrived(emu_uart &u, emu_radio &r, uint64_t now_ns) {
  u.host_present = true;
  u.opens++;
  u.host_since_ns = now_ns;
  u.decoder.in_sync = false;
  u.decoder.frame.clear();
  if (u.boot_on_open) emu_radio_boot(r);
}

void host_left(emu_uart &u, uint64_t now_ns) {
  u.host_present = false;
  // Only a connection ends with its host; the pseudo-terminal master stays open for the next one.
  if (u.tcp && u.master >= 0) {
    close(u.master);
    u.master = -1;
  }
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
        // One read may complete several frames, and rx_frame holds just the last, so each is
        // handled before the next byte is fed.
        if (emu_hdlc_feed(u.decoder, buf[i], u.rx_frame))
          emu_radio_receive(r, u.rx_frame.data(), u.rx_frame.size(), nullptr);
      }
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    // EAGAIN means everything was read and the host is still there. A return of 0 (end of a
    // connection) or another error, such as the EIO a Linux master gives once the slave is closed,
    // means it has gone.
    return n < 0 && errno == EAGAIN;
  }
}

void fill_output(emu_uart &u, emu_radio &r) {
  // Refills only when the last batch is fully written, since clearing earlier would lose its
  // unwritten rest.
  if (u.out_done < u.out.size()) return;
  u.out.clear();
  u.out_done = 0;
  // The size is checked before each frame, so a batch may pass the limit by one whole frame. f
  // refers into the queue, hence the pop after the encoding.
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
    // After a short write the next one continues from here: 1200 of 3000 bytes taken leaves 1800
    // to go.
    u.out_done += static_cast<size_t>(n);
  }
}

// ---- TCP ----

// "[ADDR:]PORT" into a socket address; false when it does not read.
bool parse_listen_address(const char *address, sockaddr_storage &ss, socklen_t &len) {
  std::string addr = "127.0.0.1";
  std::string text = address;
  bool v6 = false;
  if (!text.empty() && text[0] == '[') {
    const size_t close = text.find(']');
    if (close == std::string::npos || close + 1 >= text.size() || text[close + 1] != ':')
      return false;
    // For "[::1]:40123", close is 4: the address is the 3 characters from index 1, the port starts
    // at index 6.
    addr = text.substr(1, close - 1);
    text = text.substr(close + 2);
    v6 = true;
  } else if (const size_t colon = text.rfind(':'); colon != std::string::npos) {
    addr = text.substr(0, colon);
    text = text.substr(colon + 1);
  }
  char *end = nullptr;
  const unsigned long port = std::strtoul(text.c_str(), &end, 10);
  // strtoul stops at once on an empty text with *end at the NUL, which would pass for port 0, so
  // emptiness is tested separately.
  if (text.empty() || *end != '\0' || port > 65535) return false;
  ss = {};
  if (v6) {
    auto *a = reinterpret_cast<sockaddr_in6 *>(&ss);
    a->sin6_family = AF_INET6;
    a->sin6_port = htons(static_cast<uint16_t>(port));
    len = sizeof *a;
    return inet_pton(AF_INET6, addr.c_str(), &a->sin6_addr) == 1;
  }
  auto *a = reinterpret_cast<sockaddr_in *>(&ss);
  a->sin_family = AF_INET;
  a->sin_port = htons(static_cast<uint16_t>(port));
  len = sizeof *a;
  return inet_pton(AF_INET, addr.c_str(), &a->sin_addr) == 1;
}

// Listens at u.listen_addr; a port of 0 there becomes the one the kernel
// chose. 0 or -1 with errno set.
int bind_and_listen(emu_uart &u) {
  const int fd = socket(u.listen_addr.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  const int on = 1;
  // Listening again on the port of connections that still linger.
  if (setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0 ||
      bind(fd, reinterpret_cast<const sockaddr *>(&u.listen_addr), u.listen_len) != 0 ||
      listen(fd, EMU_TCP_BACKLOG) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr *>(&u.listen_addr), &u.listen_len) != 0) {
    // close may change errno, which the caller prints.
    const int err = errno;
    close(fd);
    errno = err;
    return -1;
  }
  u.listen_fd = fd;
  return 0;
}

// Takes a connection that is waiting; a second host is turned away, as the
// port of a serial bridge serves one.
void accept_host(emu_uart &u, emu_radio &r, uint64_t now_ns) {
  // On Linux an accepted socket does not inherit the listener's non-blocking flag, and read_host
  // relies on EAGAIN to end its loop.
  const int fd = accept4(u.listen_fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
  if (fd < 0) return;
  // The extra connection is accepted before it is closed; left waiting, it would make every poll
  // return at once.
  if (u.host_present) {
    close(fd);
    return;
  }
  const int on = 1;
  // Sends small frames right away instead of holding them until earlier data is acknowledged.
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  u.master = fd;
  host_arrived(u, r, now_ns);
}

}  // namespace

int emu_uart_listen(emu_uart &u, const char *address) {
  if (!parse_listen_address(address, u.listen_addr, u.listen_len)) {
    std::fprintf(stderr, "radio_emu: bad TCP address '%s' (want [ADDR:]PORT)\n", address);
    return -1;
  }
  if (bind_and_listen(u) != 0) {
    std::fprintf(stderr, "radio_emu: cannot listen at %s: %s\n", address, std::strerror(errno));
    return -1;
  }
  u.tcp = true;
  u.host_present = false;
  return 0;
}

std::string emu_uart_listen_name(const emu_uart &u) {
  char addr[INET6_ADDRSTRLEN] = "";
  uint16_t port = 0;
  if (u.listen_addr.ss_family == AF_INET6) {
    const auto *a = reinterpret_cast<const sockaddr_in6 *>(&u.listen_addr);
    inet_ntop(AF_INET6, &a->sin6_addr, addr, sizeof addr);
    port = ntohs(a->sin6_port);
    return std::string("[") + addr + "]:" + std::to_string(port);
  }
  const auto *a = reinterpret_cast<const sockaddr_in *>(&u.listen_addr);
  inet_ntop(AF_INET, &a->sin_addr, addr, sizeof addr);
  port = ntohs(a->sin_port);
  return std::string(addr) + ":" + std::to_string(port);
}

bool emu_uart_set_listening(emu_uart &u, bool on, uint64_t now_ns) {
  if (!u.tcp) return false;
  if (!on) {
    if (u.listen_fd >= 0) close(u.listen_fd);
    u.listen_fd = -1;
    if (u.host_present) host_left(u, now_ns);
    return true;
  }
  // Listening anew uses the stored address, in which getsockname has put the real port: if 0
  // became 40123, it is 40123 that is bound again.
  return u.listen_fd >= 0 || bind_and_listen(u) == 0;
}

bool emu_uart_disconnect(emu_uart &u, bool reset, uint64_t now_ns) {
  if (!u.tcp || !u.host_present) return false;
  // A close that lingers for no time sends a reset instead of the end.
  const linger abort = {1, 0};
  if (reset) setsockopt(u.master, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
  // This closes the connection, so the linger option must be set before it. The listening socket
  // stays open.
  host_left(u, now_ns);
  return true;
}

int emu_uart_open(emu_uart &u, const char *link_path) {
  u.master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (u.master < 0) {
    std::fprintf(stderr, "radio_emu: posix_openpt: %s\n", std::strerror(errno));
    return -1;
  }
  const char *slave = nullptr;
  // The slave can be opened only after grantpt and unlockpt. The chain stops at the first failure,
  // leaving its errno for the message.
  if (grantpt(u.master) != 0 || unlockpt(u.master) != 0 || (slave = ptsname(u.master)) == nullptr ||
      make_raw(u.master) != 0) {
    std::fprintf(stderr, "radio_emu: pseudo-terminal setup: %s\n", std::strerror(errno));
    goto err_close_master;
  }
  if (fcntl(u.master, F_SETFL, fcntl(u.master, F_GETFL) | O_NONBLOCK) != 0) goto err_close_master;
  touch_slave(slave);
  // Linked last, so a host that finds the path meets a terminal already raw.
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
  if (u.listen_fd >= 0) close(u.listen_fd);
  u.listen_fd = -1;
  // Without a descriptor there is no pseudo-terminal link to remove either; this also makes a
  // second close harmless.
  if (u.master < 0) return;
  close(u.master);
  u.master = -1;
  if (!u.tcp) unlink(u.link_path.c_str());
}

short emu_uart_poll_events(const emu_uart &u, const emu_radio &r, uint64_t now_ns) {
  if (!u.host_present) return 0;
  short events = POLLIN;
  // An idle port is nearly always writable, so asking for POLLOUT with nothing to send, or before
  // the settle time is over, would keep the caller's loop spinning.
  if (has_output(u, r) && settled(u, now_ns)) events |= POLLOUT;
  return events;
}

void emu_uart_poll_fds(const emu_uart &u, const emu_radio &r, uint64_t now_ns,
                       std::vector<pollfd> &fds) {
  // A master without a host reports POLLHUP whatever it is asked for:
  // leave it out and probe for the host at its deadline instead.
  const short events = emu_uart_poll_events(u, r, now_ns);
  // poll ignores a negative descriptor and reports no events for it; the entry is still added
  // because emu_uart_step expects fixed positions.
  fds.push_back({events != 0 ? u.master : -1, events, 0});
  fds.push_back({u.listen_fd, POLLIN, 0});
}

uint64_t emu_uart_deadline(const emu_uart &u, const emu_radio &r, uint64_t now_ns) {
  // 0 means "no deadline" to the caller: a probe that is due is due now. A
  // TCP host is seen coming on the listening socket.
  if (!u.host_present && u.tcp) return 0;
  if (!u.host_present) return u.next_probe_ns > now_ns ? u.next_probe_ns : now_ns;
  // POLLOUT is not asked for yet, so without this deadline waiting output could sit until some
  // other event woke the caller.
  if (has_output(u, r) && !settled(u, now_ns)) return u.host_since_ns + EMU_UART_SETTLE_NS;
  return 0;
}

void emu_uart_step(emu_uart &u, emu_radio &r, const pollfd *fds, uint64_t now_ns) {
  short revents = fds[0].revents;
  if (u.tcp) {
    if (u.listen_fd >= 0 && (fds[1].revents & POLLIN)) {
      const bool had_host = u.host_present;
      accept_host(u, r, now_ns);
      // The entry was made before this host existed and says nothing about it. Pretending POLLIN
      // tries a read now, which does no harm if nothing has come.
      if (!had_host && u.host_present) revents = POLLIN;
    }
    if (!u.host_present) return;
  } else if (!u.host_present) {
    if (now_ns < u.next_probe_ns) return;
    if (master_hung_up(u.master)) {
      u.next_probe_ns = now_ns + EMU_UART_PROBE_NS;
      return;
    }
    host_arrived(u, r, now_ns);
    revents = POLLIN;
  }
  // A hang-up also goes through read_host, so bytes sent just before the host left are still
  // handled.
  if ((revents & (POLLIN | POLLHUP | POLLERR)) && !read_host(u, r)) {
    host_left(u, now_ns);
    return;
  }
  // Tried without looking at POLLOUT, so answers queued by the read above leave in the same step;
  // a full port just returns EAGAIN.
  if (settled(u, now_ns)) write_host(u, r);
}

// fill_output encodes no further frame until these bytes are written too.
void emu_uart_write_raw(emu_uart &u, const std::vector<uint8_t> &bytes) {
  if (!u.host_present) return;
  u.out.insert(u.out.end(), bytes.begin(), bytes.end());
}
