/*
 * Starts the emulator as a child process and talks to it over its standard output, its control
 * socket and its UART, which is a terminal or a TCP connection. The timed reads and writes fix an
 * absolute deadline on entry, so data arriving in small pieces does not extend them. Input beyond
 * what a call needs stays buffered in its object for the next call. A process has to be started
 * before a client can connect to it.
 */
#include "emu_harness.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "emu_time.h"

namespace {

// Waits for fd to become readable until deadline; false at the deadline.
bool wait_readable(int fd, uint64_t deadline_ns) {
  for (;;) {
    // The remaining time is worked out anew in each round, so a signal that interrupts poll does
    // not restart the full wait.
    int ms = emu_ms_until(deadline_ns, emu_now_ns());
    if (ms == 0) return false;
    pollfd p = {fd, POLLIN, 0};
    int n = poll(&p, 1, ms);
    // Also true on hangup or error; the caller's read then reports which it was.
    if (n > 0) return true;
    if (n < 0 && errno != EINTR) return false;
  }
}

uint64_t deadline_after(int timeout_ms) {
  // Widened before multiplying, since 10000 ms is 10000000000 ns and does not fit in 32 bits.
  return emu_now_ns() + static_cast<uint64_t>(timeout_ms) * 1000000;
}

// Runs in the forked child and does not return. The copy made by dup2 lacks the close-on-exec
// flag, so standard output survives execv while the pipe's own descriptors close. If execv fails,
// _exit leaves without running the parent's exit handlers or flushing its copied buffers.
void exec_emulator(const std::vector<std::string> &args, int out_write) {
  dup2(out_write, STDOUT_FILENO);
  unsetenv("LD_PRELOAD");  // the emulator serves the emulation layer, it does not use it
  std::vector<char *> argv;
  std::string prog = RADIO_EMU_PATH;
  argv.push_back(prog.data());
  for (const std::string &a : args) argv.push_back(const_cast<char *>(a.c_str()));
  argv.push_back(nullptr);
  execv(prog.c_str(), argv.data());
  _exit(127);
}

}  // namespace

emu_test_dir::emu_test_dir() {
  std::string tmpl = testing::TempDir() + "radio_emu.XXXXXX";
  // mkdtemp fills in the X characters in place, so tmpl holds the real name only after it
  // succeeds.
  if (mkdtemp(tmpl.data())) path = tmpl;
}

emu_test_dir::~emu_test_dir() {
  // With an error code remove_all reports failure without throwing, which a destructor must not
  // do.
  std::error_code ec;
  if (!path.empty()) std::filesystem::remove_all(path, ec);
}

bool emu_process::start(const std::vector<std::string> &args) {
  out.clear();
  int p[2];
  if (pipe2(p, O_CLOEXEC) != 0) return false;
  pid = fork();
  if (pid == 0) exec_emulator(args, p[1]);
  // The parent must drop its write end, or a dead emulator would never show as end of file and
  // wait_output would run to its timeout.
  close(p[1]);
  out_fd = p[0];
  if (pid < 0) return false;
  return wait_output("radio_emu ready");
}

// Searches everything printed since start, so text that has already appeared matches at once and
// text split across two reads is still found.
bool emu_process::wait_output(const std::string &text, int timeout_ms) {
  uint64_t deadline = deadline_after(timeout_ms);
  while (out.find(text) == std::string::npos) {
    if (!wait_readable(out_fd, deadline)) return false;
    char buf[4096];
    ssize_t n = read(out_fd, buf, sizeof buf);
    if (n <= 0) return false;
    out.append(buf, static_cast<size_t>(n));
  }
  return true;
}

int emu_process::stop() {
  int status = -1;
  if (pid > 0) {
    kill(pid, SIGTERM);
    int ws = 0;
    if (waitpid(pid, &ws, 0) == pid && WIFEXITED(ws)) status = WEXITSTATUS(ws);
    // Forgetting the pid lets the destructor call this again after an explicit stop without
    // signalling a reaped process.
    pid = -1;
  }
  if (out_fd >= 0) close(out_fd);
  out_fd = -1;
  return status;
}

bool emu_ctl::connect(const std::string &path) {
  sockaddr_un addr = {};
  addr.sun_family = AF_UNIX;
  // Equal length is refused too, because strcpy also needs room for the terminating zero.
  if (path.size() >= sizeof addr.sun_path) return false;
  std::strcpy(addr.sun_path, path.c_str());
  if (fd >= 0) ::close(fd);
  // Leftovers of an earlier connection must not be taken for answers on the new one.
  in.clear();
  fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  return fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0;
}

std::vector<std::string> emu_ctl::call(const std::string &command, int timeout_ms) {
  std::string line = command + "\n";
  // MSG_NOSIGNAL turns a closed peer into an error return instead of a SIGPIPE that would end the
  // test program.
  if (send(fd, line.data(), line.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(line.size()))
    return {};
  uint64_t deadline = deadline_after(timeout_ms);
  std::vector<std::string> lines;
  for (;;) {
    size_t nl;
    while ((nl = in.find('\n')) != std::string::npos) {
      lines.push_back(in.substr(0, nl));
      in.erase(0, nl + 1);
      // The first line beginning with "ok" or "err" ends the answer; anything after it stays in
      // the buffer.
      if (lines.back().rfind("ok", 0) == 0 || lines.back().rfind("err", 0) == 0) return lines;
    }
    if (!wait_readable(fd, deadline)) return {};
    char buf[65536];
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return {};
    in.append(buf, static_cast<size_t>(n));
  }
}

std::string emu_ctl::last(const std::vector<std::string> &lines) {
  return lines.empty() ? std::string() : lines.back();
}

emu_ctl::~emu_ctl() {
  if (fd >= 0) ::close(fd);
}

bool emu_stack::open(const std::string &path) {
  // Non-blocking, so that reads return at once and fill can wait by its deadline. O_NOCTTY keeps
  // the terminal from becoming the controlling one.
  fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return false;
  termios t;
  if (tcgetattr(fd, &t) != 0) return false;
  // Without raw mode the terminal would echo and translate bytes of the binary frames.
  cfmakeraw(&t);
  decoder = emu_hdlc_decoder{};
  rx.clear();
  rx_pos = 0;
  return tcsetattr(fd, TCSANOW, &t) == 0;
}

bool emu_stack::connect_tcp(const std::string &where) {
  const size_t colon = where.rfind(':');
  sockaddr_in a = {};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(std::stoul(where.substr(colon + 1))));
  if (inet_pton(AF_INET, where.substr(0, colon).c_str(), &a.sin_addr) != 1) return false;
  fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  // Non-blocking mode is set only after connecting; otherwise connect would return before the
  // connection was made.
  if (::connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 ||
      fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK) != 0) {
    // Closing the socket may overwrite errno, which the caller is to see.
    const int err = errno;
    close();
    errno = err;
    return false;
  }
  decoder = emu_hdlc_decoder{};
  rx.clear();
  rx_pos = 0;
  return true;
}

void emu_stack::close() {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

bool emu_stack::write_bytes(const std::vector<uint8_t> &bytes) {
  size_t done = 0;
  uint64_t deadline = deadline_after(EMU_TEST_TIMEOUT_MS);
  while (done < bytes.size()) {
    // A write may take only part of the bytes, so the loop continues from done and polls for room
    // when nothing was accepted.
    ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
    if (n > 0) {
      done += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno != EAGAIN && errno != EINTR) return false;
    pollfd p = {fd, POLLOUT, 0};
    if (poll(&p, 1, emu_ms_until(deadline, emu_now_ns())) <= 0) return false;
  }
  return true;
}

bool emu_stack::write_frame(const std::vector<uint8_t> &frame) {
  std::vector<uint8_t> wire;
  emu_hdlc_encode(frame.data(), frame.size(), wire);
  return write_bytes(wire);
}

bool emu_stack::fill(uint64_t deadline_ns) {
  // Reads only once rx is used up, so replacing its content loses nothing. It tries the read
  // before waiting, so bytes already there are returned even at the deadline.
  while (rx_pos == rx.size()) {
    uint8_t buf[4096];
    ssize_t n = read(fd, buf, sizeof buf);
    if (n > 0) {
      rx.assign(buf, buf + n);
      rx_pos = 0;
      return true;
    }
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) return false;
    if (!wait_readable(fd, deadline_ns)) return false;
  }
  return true;
}

bool emu_stack::read_frame(std::vector<uint8_t> &frame, int timeout_ms) {
  uint64_t deadline = deadline_after(timeout_ms);
  for (;;) {
    if (!fill(deadline)) return false;
    // Stops right after the byte that completes a frame. Later bytes stay in rx, and a partial
    // frame stays in the decoder across a timeout.
    if (emu_hdlc_feed(decoder, rx[rx_pos++], frame)) return true;
  }
}

// Takes bytes from the same buffer as read_frame but past the decoder, so what it consumes is not
// seen as part of a frame.
bool emu_stack::read_bytes(size_t n, std::vector<uint8_t> &bytes, int timeout_ms) {
  uint64_t deadline = deadline_after(timeout_ms);
  bytes.clear();
  while (bytes.size() < n) {
    if (!fill(deadline)) return false;
    bytes.push_back(rx[rx_pos++]);
  }
  return true;
}

long long emu_stat(const std::string &stats_line, const std::string &name) {
  // The added spaces make the name match only as a whole word: "sent" is not found inside
  // "frames_sent=4", yet is found at the start of the line.
  std::string key = " " + name + "=";
  std::string line = " " + stats_line;
  size_t at = line.find(key);
  if (at == std::string::npos) return -1;
  return std::atoll(line.c_str() + at + key.size());
}
