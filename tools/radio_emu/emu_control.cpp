/*
 * Carries command lines and their replies between Unix-socket clients and the emulator's state. A
 * step reads a client's bytes into in, runs the whole lines there, which put replies into out, and
 * sends as much of out as the socket takes. While a wait is pending the client's further lines
 * stay in in, so replies keep the order of the commands. emu_control_poll_fds must run before each
 * step on the same client list, since results are matched to clients by position.
 */
#include "emu_control.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "emu_commands.h"

namespace {

constexpr size_t EMU_CTL_LINE_MAX = 65536;  // a longer line closes the client

void accept_clients(emu_control &c) {
  for (;;) {
    // Non-blocking sockets let read_client drain to EAGAIN and write_client leave the rest for a
    // later step.
    int fd = accept4(c.listen_fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) return;
    emu_ctl_client client;
    client.fd = fd;
    c.clients.push_back(std::move(client));
  }
}

void run_lines(emu_ctl_client &cl, emu_state &st, uint64_t now_ns) {
  size_t nl;
  while (!cl.waiting && (nl = cl.in.find('\n')) != std::string::npos) {
    std::string line = cl.in.substr(0, nl);
    cl.in.erase(0, nl + 1);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    emu_command_run(st, cl, line, now_ns);
  }
  if (cl.in.size() > EMU_CTL_LINE_MAX) cl.closing = true;
}

// Reads what the client sent; false once it has gone.
bool read_client(emu_ctl_client &cl) {
  char buf[4096];
  for (;;) {
    ssize_t n = read(cl.fd, buf, sizeof buf);
    if (n > 0) {
      cl.in.append(buf, static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    // EAGAIN means drained but still connected; a read of 0 bytes is the peer's end of stream.
    return n < 0 && errno == EAGAIN;
  }
}

// Writes what is pending; false once the client has gone.
bool write_client(emu_ctl_client &cl) {
  while (!cl.out.empty()) {
    ssize_t n = send(cl.fd, cl.out.data(), cl.out.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) return true;
    if (n <= 0) return false;
    cl.out.erase(0, static_cast<size_t>(n));
  }
  return true;
}

void drop_closed(emu_control &c) {
  auto gone = [](const emu_ctl_client &cl) { return cl.fd < 0; };
  c.clients.erase(std::remove_if(c.clients.begin(), c.clients.end(), gone), c.clients.end());
}

void close_client(emu_ctl_client &cl) {
  close(cl.fd);
  // Only marks the entry; drop_closed erases it after the loop, so indices into clients stay
  // matched to fds.
  cl.fd = -1;
}

}  // namespace

int emu_control_open(emu_control &c, const char *path) {
  sockaddr_un addr = {};
  addr.sun_family = AF_UNIX;
  // An equal length is refused too, because strcpy also writes the terminating zero.
  if (std::strlen(path) >= sizeof addr.sun_path) {
    std::fprintf(stderr, "radio_emu: control path too long: %s\n", path);
    return -1;
  }
  std::strcpy(addr.sun_path, path);
  c.listen_fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (c.listen_fd < 0) return -1;
  unlink(path);
  if (bind(c.listen_fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0 ||
      listen(c.listen_fd, 8) != 0) {
    std::fprintf(stderr, "radio_emu: cannot listen at %s: %s\n", path, std::strerror(errno));
    goto err_close_socket;
  }
  c.path = path;
  return 0;

err_close_socket:
  close(c.listen_fd);
  c.listen_fd = -1;
  return -1;
}

void emu_control_close(emu_control &c) {
  for (emu_ctl_client &cl : c.clients) {
    write_client(cl);
    close_client(cl);
  }
  c.clients.clear();
  if (c.listen_fd < 0) return;
  close(c.listen_fd);
  c.listen_fd = -1;
  unlink(c.path.c_str());
}

void emu_control_poll_fds(const emu_control &c, std::vector<pollfd> &fds) {
  fds.push_back({c.listen_fd, POLLIN, 0});
  for (const emu_ctl_client &cl : c.clients) {
    // POLLOUT is asked for only with output pending; otherwise a writable idle socket would wake
    // poll at once.
    short events = cl.out.empty() ? POLLIN : POLLIN | POLLOUT;
    fds.push_back({cl.fd, events, 0});
  }
}

void emu_control_step(emu_control &c, emu_state &st, const std::vector<pollfd> &fds, size_t first,
                      uint64_t now_ns) {
  // The entry at first is the listener: with first 1 and 4 entries, at most 2 clients were polled.
  size_t polled = std::min(c.clients.size(), fds.size() - first - 1);
  for (size_t i = 0; i < c.clients.size(); i++) {
    emu_ctl_client &cl = c.clients[i];
    short rev = i < polled ? fds[first + 1 + i].revents : 0;
    bool alive = true;
    if (rev & (POLLIN | POLLHUP | POLLERR)) alive = read_client(cl);
    if (cl.waiting) emu_command_settle_wait(st, cl, now_ns);
    run_lines(cl, st, now_ns);
    // Settled again because a wait just started may already have its count.
    if (cl.waiting) emu_command_settle_wait(st, cl, now_ns);
    if (!write_client(cl) || !alive || (cl.closing && cl.out.empty())) close_client(cl);
  }
  drop_closed(c);
  // Accepted last, since new clients have no entry in fds yet.
  if (fds[first].revents & POLLIN) accept_clients(c);
}

uint64_t emu_control_deadline(const emu_control &c) {
  uint64_t d = 0;
  for (const emu_ctl_client &cl : c.clients) {
    if (cl.waiting && (d == 0 || cl.wait_deadline_ns < d)) d = cl.wait_deadline_ns;
  }
  return d;
}
