/*
 * Gives a test what it needs to start programs, talk to them over a pseudo-terminal or a Unix
 * socket, and wait for results. Outgoing frames are checksummed, escaped and written whole.
 * Incoming bytes go through a decoder that keeps its state between reads, so a frame may arrive in
 * pieces, and finished frames collect in seen_, which the waiting methods search. A control
 * command is one line out and lines back until one starts with ok or err. Waits run against
 * steady-clock deadlines in short steps. A stack must be opened, and a control client connected,
 * before it is used.
 */
#include "e2e_support.h"

#include <fcntl.h>
#include <gtest/gtest.h>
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
#include <fstream>
#include <sstream>
#include <thread>

extern char **environ;

namespace {

constexpr uint8_t HDLC_FLAG = 0x7E;
constexpr uint8_t HDLC_ESCAPE = 0x7D;
constexpr uint8_t HDLC_XOR = 0x20;
constexpr e2e_ms POLL_STEP{20};

bool needs_escape(uint8_t b) {
  // 0x7E and 0x7D would be taken for framing if sent bare, so 0x7E goes out as 7D 5E. The decoder
  // undoes the XOR for whatever byte follows 0x7D, so adding a byte here needs no change there.
  return b == HDLC_FLAG || b == HDLC_ESCAPE || b == 0x11 || b == 0x13 || b == 0xF8;
}

void put_escaped(e2e_bytes &out, uint8_t b) {
  if (needs_escape(b)) {
    out.push_back(HDLC_ESCAPE);
    out.push_back(b ^ HDLC_XOR);
  } else {
    out.push_back(b);
  }
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

e2e_bytes e2e_hex(const std::string &text) {
  e2e_bytes out;
  // First digit of a pair, or -1 between pairs. Skipped characters leave it alone, so "8 0" still
  // gives 0x80; a lone last digit yields no byte.
  int high = -1;
  for (char c : text) {
    const int d = hex_digit(c);
    if (d < 0) continue;
    if (high < 0) {
      high = d;
    } else {
      out.push_back(static_cast<uint8_t>(high << 4 | d));
      high = -1;
    }
  }
  return out;
}

std::string e2e_hex_text(const e2e_bytes &bytes) {
  static const char digits[] = "0123456789ABCDEF";
  std::string s;
  for (uint8_t b : bytes) {
    s += digits[b >> 4];
    s += digits[b & 0xF];
  }
  return s;
}

uint16_t e2e_fcs16(const e2e_bytes &data) {
  uint16_t fcs = 0xFFFF;
  for (uint8_t b : data) {
    fcs ^= b;
    for (int i = 0; i < 8; ++i) fcs = (fcs & 1) ? (fcs >> 1) ^ 0x8408 : fcs >> 1;
  }
  return static_cast<uint16_t>(~fcs);
}

e2e_bytes e2e_hdlc_encode(const e2e_bytes &frame) {
  const uint16_t fcs = e2e_fcs16(frame);
  e2e_bytes out{HDLC_FLAG};
  for (uint8_t b : frame) put_escaped(out, b);
  // Low byte first, the order feed() reassembles. Both halves are escaped because either may
  // happen to equal a flag or an escape byte.
  put_escaped(out, static_cast<uint8_t>(fcs));
  put_escaped(out, static_cast<uint8_t>(fcs >> 8));
  out.push_back(HDLC_FLAG);
  return out;
}

std::vector<e2e_bytes> e2e_hdlc_decoder::feed(const uint8_t *data, size_t len) {
  std::vector<e2e_bytes> frames;
  for (size_t i = 0; i < len; ++i) {
    const uint8_t b = data[i];
    if (b == HDLC_FLAG) {
      // Three bytes are the least that can hold a frame byte and the two FCS bytes. An empty
      // buffer is just two flags in a row, closing one frame and opening the next, and is not
      // counted as an error.
      if (buf_.size() >= 3) {
        const e2e_bytes body(buf_.begin(), buf_.end() - 2);
        // The last two bytes are the FCS, low byte first: 34 12 reads as 0x1234.
        const uint16_t fcs = static_cast<uint16_t>(buf_[buf_.size() - 2] | buf_.back() << 8);
        if (e2e_fcs16(body) == fcs) {
          frames.push_back(body);
        } else {
          bad_fcs++;
        }
      } else if (!buf_.empty()) {
        too_short++;
      }
      // Cleared after good and bad frames alike, so the decoder is in step again at the next flag
      // after damage. A pending escape is dropped too.
      buf_.clear();
      escape_ = false;
    } else if (b == HDLC_ESCAPE) {
      // Kept in a member because the escaped byte may come only with the next call of feed().
      escape_ = true;
    } else {
      buf_.push_back(escape_ ? b ^ HDLC_XOR : b);
      escape_ = false;
    }
  }
  return frames;
}

bool e2e_wait_until(const std::function<bool()> &cond, e2e_ms timeout) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // Tested before the deadline, so cond runs at least once even with a zero timeout.
    if (cond()) return true;
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(POLL_STEP);
  }
}

std::string e2e_read_file(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

size_t e2e_count(const std::string &text, const std::string &needle) {
  size_t n = 0;
  // The search resumes one character further on, so overlapping matches count: "aa" occurs twice
  // in "aaa".
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) n++;
  return n;
}

void e2e_remove_tcp_lock(const std::string &host, const std::string &port) {
  unlink(("/var/lock/rcpd_radio_tcp_" + host + "_" + port + ".lock").c_str());
}

// ---- e2e_dir ----

e2e_dir::e2e_dir() {
  std::string tmpl = testing::TempDir() + "e2e.XXXXXX";
  if (mkdtemp(tmpl.data()) == nullptr) ADD_FAILURE() << "mkdtemp: " << strerror(errno);
  path_ = tmpl;
}

e2e_dir::~e2e_dir() {
  if (std::getenv("RCPD_E2E_KEEP") != nullptr) {
    fprintf(stderr, "kept %s\n", path_.c_str());
    return;
  }
  std::error_code ec;
  // The overload with an error code does not throw on failure, which matters in a destructor.
  std::filesystem::remove_all(path_, ec);
}

// ---- e2e_proc ----

e2e_proc::~e2e_proc() {
  // A child that has exited but was not waited for still counts as running here, so wait() below
  // also reaps it.
  if (!running()) return;
  ::kill(pid_, SIGKILL);
  wait(E2E_PATIENCE);
}

bool e2e_proc::start(const launch &s) {
  // The environment and the pointer arrays are built before the fork, because allocating memory in
  // the child is not async-signal-safe. Inherited entries whose name is also in s.env are left
  // out, so the child sees one value for it. The pointers refer to strings in s and env, which
  // outlive the fork.
  std::vector<std::string> env;
  for (char **e = environ; *e != nullptr; ++e) {
    const std::string entry = *e;
    const std::string name = entry.substr(0, entry.find('='));
    bool replaced = false;
    for (const std::string &add : s.env) replaced |= add.substr(0, add.find('=')) == name;
    if (!replaced) env.push_back(entry);
  }
  env.insert(env.end(), s.env.begin(), s.env.end());
  std::vector<char *> argv, envp;
  for (const std::string &a : s.argv) argv.push_back(const_cast<char *>(a.c_str()));
  argv.push_back(nullptr);
  for (const std::string &e : env) envp.push_back(const_cast<char *>(e.c_str()));
  envp.push_back(nullptr);
  const std::string out = s.output.empty() ? "/dev/null" : s.output;
  // Appending keeps output from an earlier run in the same file. Close-on-exec drops this
  // descriptor in the new program, while the dup2 copies on 1 and 2 stay open.
  const int out_fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (out_fd < 0) return false;

  const pid_t pid = fork();
  if (pid == 0) {
    // Only async-signal-safe calls from here to execve.
    const int null_fd = ::open("/dev/null", O_RDONLY);
    // Failures in the child show up only as exit status 126 (set-up) or 127 (execve) from wait();
    // start() has already returned true by then.
    if (null_fd < 0 || dup2(null_fd, STDIN_FILENO) < 0 || dup2(out_fd, STDOUT_FILENO) < 0 ||
        dup2(out_fd, STDERR_FILENO) < 0)
      _exit(126);
    if (!s.cwd.empty() && chdir(s.cwd.c_str()) != 0) _exit(126);
    execve(argv[0], argv.data(), envp.data());
    _exit(127);
  }
  ::close(out_fd);
  if (pid < 0) return false;
  pid_ = pid;
  status_ = -1;
  return true;
}

bool e2e_proc::signal(int sig) const {
  // Once the child is reaped its pid may belong to another process, so nothing is sent after
  // status_ is set.
  return running() && ::kill(pid_, sig) == 0;
}

int e2e_proc::wait(e2e_ms timeout) {
  if (pid_ <= 0) return -1;
  // A child can be reaped only once, so later calls answer from the stored status.
  if (status_ >= 0) return status_;
  int raw = 0;
  const bool ended = e2e_wait_until([&] { return waitpid(pid_, &raw, WNOHANG) == pid_; }, timeout);
  if (!ended) return -1;
  // Exit code 3 gives 3; a child ended by SIGTERM (15) gives 143.
  status_ = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
  return status_;
}

// ---- e2e_emu_ctl ----

e2e_emu_ctl::~e2e_emu_ctl() {
  if (fd_ >= 0) ::close(fd_);
}

bool e2e_emu_ctl::connect(const std::string &sock_path, e2e_ms timeout) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The path must leave room for the terminating zero, which the zeroed addr supplies.
  if (sock_path.size() >= sizeof(addr.sun_path)) return false;
  memcpy(addr.sun_path, sock_path.c_str(), sock_path.size());
  return e2e_wait_until(
      [&] {
        // Each attempt uses a new socket, since the emulator may not be listening yet and a socket
        // whose connect failed is not reused.
        const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) return false;
        if (::connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)) != 0) {
          ::close(fd);
          return false;
        }
        fd_ = fd;
        return true;
      },
      timeout);
}

std::vector<std::string> e2e_emu_ctl::cmd(const std::string &line) {
  std::vector<std::string> lines;
  const std::string text = line + "\n";
  if (fd_ < 0 || ::write(fd_, text.data(), text.size()) != static_cast<ssize_t>(text.size()))
    return lines;
  const auto end = std::chrono::steady_clock::now() + E2E_PATIENCE;
  while (std::chrono::steady_clock::now() < end) {
    // Bytes after the final line stay in in_ for the next command.
    for (size_t nl = in_.find('\n'); nl != std::string::npos; nl = in_.find('\n')) {
      lines.push_back(in_.substr(0, nl));
      in_.erase(0, nl + 1);
      const std::string &last = lines.back();
      if (last.rfind("ok", 0) == 0 || last.rfind("err", 0) == 0) return lines;
    }
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, 100) <= 0) continue;
    char buf[4096];
    const ssize_t n = ::read(fd_, buf, sizeof(buf));
    if (n <= 0) break;
    in_.append(buf, static_cast<size_t>(n));
  }
  // At the deadline or when the socket closes, the lines gathered so far are dropped, so a partial
  // reply cannot pass for a complete one.
  return {};
}

bool e2e_emu_ctl::ok(const std::string &line) {
  const std::vector<std::string> r = cmd(line);
  return !r.empty() && r.back().rfind("ok", 0) == 0;
}

long long e2e_emu_ctl::stat(const std::string &name) {
  const std::vector<std::string> r = cmd("stats");
  if (r.size() < 2) return -1;
  std::istringstream words(r[0]);
  for (std::string w; words >> w;) {
    // The "=" is part of the match, so a counter whose name merely begins with name is not taken
    // for it.
    if (w.rfind(name + "=", 0) == 0) return std::stoll(w.substr(name.size() + 1));
  }
  return -1;
}

std::vector<e2e_emu_ctl::rx_frame> e2e_emu_ctl::received() {
  std::vector<rx_frame> frames;
  for (const std::string &line : cmd("received")) {
    if (line.rfind("frame ", 0) != 0) continue;
    const size_t nli_at = line.find(" nli=");
    const size_t data_at = line.find(" data=");
    if (nli_at == std::string::npos || data_at == std::string::npos) continue;
    // When data is the last item data_end is npos; the length below is then huge and substr stops
    // at the end of the line.
    const size_t data_end = line.find(' ', data_at + 1);
    frames.push_back({static_cast<unsigned>(std::stoul(line.substr(nli_at + 5))),
                      e2e_hex(line.substr(data_at + 6, data_end - (data_at + 6)))});
  }
  return frames;
}

// ---- e2e_stack ----

e2e_stack::~e2e_stack() {
  close();
}

bool e2e_stack::open(const std::string &path) {
  close();
  fd_ = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd_ < 0) return false;
  termios t{};
  if (tcgetattr(fd_, &t) == 0) {
    // Raw mode keeps the line discipline from echoing, translating or holding back the binary
    // bytes.
    cfmakeraw(&t);
    tcsetattr(fd_, TCSANOW, &t);
  }
  // Frames and half-read bytes of an earlier opening must not satisfy waits on this one.
  decoder_ = e2e_hdlc_decoder{};
  seen_.clear();
  return true;
}

void e2e_stack::close() {
  if (fd_ < 0) return;
  ::close(fd_);
  fd_ = -1;
}

bool e2e_stack::write_all(const e2e_bytes &bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd_, bytes.data() + done, bytes.size() - done);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
      // Keep reading meanwhile, as a stack does: rcpd may be waiting for
      // room on this terminal before it can take more.
      pollfd p{fd_, POLLOUT | POLLIN, 0};
      poll(&p, 1, 100);
      if ((p.revents & POLLIN) && !read_some(e2e_ms(0))) return false;
      continue;
    }
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

bool e2e_stack::read_some(e2e_ms timeout) {
  pollfd p{fd_, POLLIN, 0};
  const int r = poll(&p, 1, static_cast<int>(timeout.count()));
  // A timeout or an interrupted poll is not a hang-up, so callers go on until their own deadline.
  if (r <= 0) return true;
  uint8_t buf[4096];
  const ssize_t n = ::read(fd_, buf, sizeof(buf));
  if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) return false;
  // Nothing to read although the poll reported a hang-up: the other side is gone and its data is
  // used up.
  if (n < 0) return !(p.revents & POLLHUP);
  for (e2e_bytes &f : decoder_.feed(buf, static_cast<size_t>(n))) seen_.push_back(std::move(f));
  return true;
}

std::optional<e2e_bytes> e2e_stack::wait_frame(const std::function<bool(const e2e_bytes &)> &pred,
                                               e2e_ms timeout) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  // Each call starts at the oldest kept frame, so a frame that satisfied an earlier wait satisfies
  // it again. Within a call next moves on, and pred sees each frame once.
  for (size_t next = 0;;) {
    for (; next < seen_.size(); ++next) {
      if (pred(seen_[next])) return seen_[next];
    }
    if (std::chrono::steady_clock::now() >= end || fd_ < 0) return std::nullopt;
    if (!read_some(POLL_STEP * 5)) return std::nullopt;
  }
}

std::optional<e2e_bytes> e2e_stack::wait_frame_eq(const e2e_bytes &want, e2e_ms timeout) {
  return wait_frame([&](const e2e_bytes &f) { return f == want; }, timeout);
}

void e2e_stack::drain(e2e_ms period) {
  const auto end = std::chrono::steady_clock::now() + period;
  while (fd_ >= 0 && std::chrono::steady_clock::now() < end) {
    if (!read_some(POLL_STEP)) return;
  }
}

bool e2e_stack::wait_hangup(e2e_ms timeout) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  while (fd_ >= 0 && std::chrono::steady_clock::now() < end) {
    if (!read_some(POLL_STEP * 5)) return true;
  }
  return false;
}
