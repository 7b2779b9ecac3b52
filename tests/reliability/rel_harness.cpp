/*
 * Runs the programs of a reliability test and speaks to them. Children are forked with their
 * output sent to a file, and waiting for them means reading that file again or polling waitpid
 * until a deadline on the monotonic clock. Frames go out through the HDLC encoder and come back
 * through a receiver that keeps its state between reads, so that terminals and the relay can hand
 * it pieces of any size. The rigs tie this together in a fixed order: the emulator starts, prints
 * that it is ready, its control socket is connected, and then the daemon is started on the same
 * paths.
 */
#include "tests/reliability/rel_harness.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace {

constexpr int REL_POLL_SLICE_MS = 10;

// Stops at 0 instead of going negative, because poll would take a negative timeout as a wait
// without end.
int ms_left(uint64_t deadline) {
  const uint64_t now = rel_now_ms();
  return now >= deadline ? 0 : int(deadline - now);
}

// The split keeps tv_nsec below one second: 1500 ms becomes 1 s and 500000000 ns. A signal may end
// the sleep early, which the callers' deadline loops tolerate.
void sleep_ms(int ms) {
  timespec t{ms / 1000, long(ms % 1000) * 1000000};
  nanosleep(&t, nullptr);
}

// The child side of a start: nothing of the test's descriptors survives.
[[noreturn]] void exec_child(const std::vector<std::string> &argv, const std::string &cwd,
                             const std::string &out_path, const std::vector<std::string> &env) {
  prctl(PR_SET_PDEATHSIG, SIGTERM);  // a test that dies leaves nothing running
  // Opened before chdir, so a relative out_path counts from the test's directory, while a relative
  // argv[0] is looked up from cwd.
  const int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND, 0644);
  if (out < 0 || chdir(cwd.c_str()) != 0) _exit(126);
  dup2(out, STDOUT_FILENO);
  dup2(out, STDERR_FILENO);
  const int devnull = open("/dev/null", O_RDONLY);
  if (devnull >= 0) dup2(devnull, STDIN_FILENO);
  // Has to follow the dup2 calls: it also closes out and devnull, whose copies now serve as
  // descriptors 0 to 2.
  close_range(3, ~0u, 0);
  // putenv keeps the pointer instead of copying, which works because env outlives the execv.
  // Entries are added to the inherited environment, and a later one replaces an earlier one of the
  // same name.
  for (const std::string &e : env) putenv(const_cast<char *>(e.c_str()));
  std::vector<char *> args;
  for (const std::string &a : argv) args.push_back(const_cast<char *>(a.c_str()));
  args.push_back(nullptr);
  execv(args[0], args.data());
  // Reached only when execv failed. _exit skips the exit handlers and stdio buffers that fork
  // copied from the test.
  _exit(127);
}

// Folds both endings into one number as a shell does: exit 251 stays 251, death by SIGKILL (9)
// gives 137.
int decode_status(int st) {
  if (WIFEXITED(st)) return WEXITSTATUS(st);
  if (WIFSIGNALED(st)) return 128 + WTERMSIG(st);
  return -1;
}

constexpr uint8_t HDLC_FLAG_BYTE = 0x7E;
constexpr uint8_t HDLC_ESC_BYTE = 0x7D;

bool needs_escape(uint8_t b) {
  return b == 0x11 || b == 0x13 || b == 0x7D || b == 0x7E || b == 0xF8;
}

// The XOR with 0x20 undoes itself, so the receiver applies the same one: 0x7E travels as 7D 5E,
// 0x11 as 7D 31.
void put_escaped(rel_bytes &out, uint8_t b) {
  if (needs_escape(b)) {
    out.push_back(HDLC_ESC_BYTE);
    out.push_back(b ^ 0x20);
  } else {
    out.push_back(b);
  }
}

// The caller must know that at + 3 lies inside f. Each byte is widened before its shift, so a top
// byte of 0x80 or more doesn't overflow an int. Bytes 01 02 00 00 give 513.
uint32_t le32(const rel_bytes &f, size_t at) {
  return uint32_t(f[at]) | uint32_t(f[at + 1]) << 8 | uint32_t(f[at + 2]) << 16 |
         uint32_t(f[at + 3]) << 24;
}

constexpr size_t REL_FRAME_HEAD = 8;  // header, command, property, sequence

}  // namespace

uint64_t rel_now_ms(void) {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return uint64_t(t.tv_sec) * 1000 + uint64_t(t.tv_nsec) / 1000000;
}

// ---- Programs ----

std::string rel_build_dir(void) {
  const char *dir = getenv("RCPD_BUILD_DIR");
  return dir != nullptr && *dir != '\0' ? dir : REL_BUILD_DIR;
}

std::string rel_daemon(void) {
  return rel_build_dir() + "/rcpd";
}

std::string rel_emulator(void) {
  return rel_build_dir() + "/tools/radio_emu/radio_emu";
}

std::string rel_devemu_preload(void) {
  return REL_DEVEMU_PRELOAD;
}

// ---- Private directory ----

rel_dir::rel_dir() {
  const char *base = getenv("TMPDIR");
  std::string t =
      std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/rcpd-rel-XXXXXX";
  // mkdtemp replaces the X characters in place and needs a writable, terminated buffer. If it
  // fails, path stays empty, which is how a test sees the failure.
  std::vector<char> buf(t.begin(), t.end());
  buf.push_back('\0');
  if (mkdtemp(buf.data()) != nullptr) path = buf.data();
}

rel_dir::~rel_dir() {
  // The error_code form reports a failed removal without throwing, as an exception leaving a
  // destructor would end the test program.
  std::error_code ec;
  if (!path.empty()) std::filesystem::remove_all(path, ec);
}

// ---- Child processes ----

bool rel_proc::start(const std::vector<std::string> &argv, const std::string &cwd,
                     const std::string &out, const std::vector<std::string> &env) {
  out_path = out;
  // Stays -1 until the child has been reaped. An earlier child must be stopped before another
  // start, since pid is overwritten. A true result only means that fork worked: a program that
  // can't be executed shows up later as exit 127.
  status = -1;
  // Emptied before the child exists, so that wait_output never reads what
  // an earlier process left in the same file.
  if (truncate(out.c_str(), 0) != 0 && errno != ENOENT) return false;
  pid = fork();
  if (pid < 0) return false;
  if (pid == 0) exec_child(argv, cwd, out, env);
  return true;
}

std::string rel_proc::output() const {
  std::ifstream in(out_path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The text is looked for before the deadline is checked, so even ms = 0 gets one look. The child's
// death isn't noticed here: without the text the wait lasts its full time.
bool rel_proc::wait_output(const std::string &text, int ms) const {
  const uint64_t deadline = rel_now_ms() + uint64_t(ms);
  while (output().find(text) == std::string::npos) {
    if (ms_left(deadline) == 0) return false;
    sleep_ms(REL_POLL_SLICE_MS);
  }
  return true;
}

// Also reaps: the first call after the child's end stores its status and sets pid to -1, so that a
// number the system may reuse is never waited for or signalled again. A child halted by SIGSTOP
// still counts as running.
bool rel_proc::running() {
  if (pid <= 0) return false;
  int st = 0;
  const pid_t r = waitpid(pid, &st, WNOHANG);
  if (r == 0) return true;
  status = r == pid ? decode_status(st) : -1;
  pid = -1;
  return false;
}

// Gives -1 on a timeout, but also for a process that was never started, so -1 alone doesn't prove
// that the child is alive.
int rel_proc::wait_exit(int ms) {
  const uint64_t deadline = rel_now_ms() + uint64_t(ms);
  while (running()) {
    if (ms_left(deadline) == 0) return -1;
    sleep_ms(REL_POLL_SLICE_MS);
  }
  return status;
}

void rel_proc::signal(int sig) const {
  // The guard matters: kill with a pid of -1 would signal every process the user is allowed to
  // reach.
  if (pid > 0) kill(pid, sig);
}

int rel_proc::stop(int ms) {
  if (!running()) return status;
  // A child halted by SIGSTOP wouldn't act on SIGTERM until continued. One that ignores SIGTERM
  // for ms is killed, and the resulting 137 fails a test that expects 0.
  kill(pid, SIGCONT);
  kill(pid, SIGTERM);
  if (wait_exit(ms) >= 0) return status;
  kill(pid, SIGKILL);
  return wait_exit(ms);
}

rel_proc::~rel_proc() {
  stop();
}

// Counts the numeric names in /proc, leaving out "." and "..". The result is -1 when the directory
// can't be opened, for example because the process has gone.
int rel_fd_count(pid_t pid) {
  const std::string dir = "/proc/" + std::to_string(pid) + "/fd";
  DIR *d = opendir(dir.c_str());
  if (d == nullptr) return -1;
  int n = 0;
  while (const dirent *e = readdir(d)) {
    if (e->d_name[0] != '.') n++;
  }
  closedir(d);
  return n;
}

// ---- Control socket ----

bool rel_ctl::connect(const std::string &path, int ms) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path) return false;
  memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  const uint64_t deadline = rel_now_ms() + uint64_t(ms);
  for (;;) {
    // Every try gets a new socket, as the state of one whose connect failed isn't specified.
    // Trying again covers the time before the peer listens.
    fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    if (::connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0) return true;
    ::close(fd);
    fd = -1;
    if (ms_left(deadline) == 0) return false;
    sleep_ms(REL_POLL_SLICE_MS);
  }
}

// Returns the reply's lines up to and including the first that starts with "ok" or "err". A failed
// send, a timeout or a closed connection gives an empty vector, even if some lines had already
// come.
std::vector<std::string> rel_ctl::call(const std::string &command, int ms) {
  std::vector<std::string> lines;
  const std::string line = command + "\n";
  if (fd < 0 || send(fd, line.data(), line.size(), MSG_NOSIGNAL) != ssize_t(line.size())) {
    return lines;
  }
  const uint64_t deadline = rel_now_ms() + uint64_t(ms);
  for (;;) {
    size_t nl;
    // Complete lines are used up before waiting for more, because one recv may bring several. An
    // unfinished line stays in the buffer until its rest arrives.
    while ((nl = in.find('\n')) != std::string::npos) {
      lines.push_back(in.substr(0, nl));
      in.erase(0, nl + 1);
      const std::string &l = lines.back();
      if (l.rfind("ok", 0) == 0 || l.rfind("err", 0) == 0) return lines;
    }
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, ms_left(deadline)) <= 0) return {};
    char buf[65536];
    const ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return {};
    in.append(buf, size_t(n));
  }
}

std::string rel_ctl::status(const std::string &command) {
  const std::vector<std::string> lines = call(command);
  return lines.empty() ? "" : lines.back();
}

// Searches the first reply line for a word name=value. The "=" belongs to the key, so asking for
// "rx" doesn't match "rx_bad=3". A missing name or a failed call gives -1.
long long rel_ctl::stat(const std::string &name) {
  const std::vector<std::string> lines = call("stats");
  if (lines.size() < 2) return -1;
  const std::string key = name + "=";
  std::istringstream words(lines[0]);
  for (std::string w; words >> w;) {
    if (w.rfind(key, 0) == 0) return std::stoll(w.substr(key.size()));
  }
  return -1;
}

rel_ctl::~rel_ctl() {
  if (fd >= 0) ::close(fd);
}

// ---- Service manager's socket ----

bool rel_notify_socket::bind_at(const std::string &path) {
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  if (path.size() >= sizeof a.sun_path) {
    errno = ENAMETOOLONG;
    return false;
  }
  memcpy(a.sun_path, path.c_str(), path.size() + 1);
  // Non-blocking, so that take() can drain the queue and return when it is empty.
  fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  return fd >= 0 && bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0;
}

std::vector<std::string> rel_notify_socket::take() {
  std::vector<std::string> got;
  char buf[512];
  // Each recv yields one datagram, cut at 512 bytes. An empty datagram returns 0 and is kept,
  // hence the comparison with >= 0.
  for (ssize_t n; (n = recv(fd, buf, sizeof buf, 0)) >= 0;) got.emplace_back(buf, size_t(n));
  return got;
}

rel_notify_socket::~rel_notify_socket() {
  if (fd >= 0) close(fd);
}

// ---- HDLC-lite ----

uint16_t rel_fcs16(const uint8_t *p, size_t n) {
  // The bit-reflected CRC-16 that PPP uses as its FCS, inverted at the end: the text "123456789"
  // gives 0x906E.
  uint16_t fcs = 0xFFFF;
  for (size_t i = 0; i < n; ++i) {
    fcs ^= p[i];
    for (int b = 0; b < 8; ++b)
      fcs = (fcs & 1) ? uint16_t((fcs >> 1) ^ 0x8408) : uint16_t(fcs >> 1);
  }
  return uint16_t(fcs ^ 0xFFFF);
}

// The checksum covers the bytes before escaping and goes out low byte first, the order feed()
// expects. An empty frame becomes 7E 00 00 7E, which feed() counts as too short.
rel_bytes rel_hdlc_encode(const rel_bytes &frame) {
  rel_bytes out{HDLC_FLAG_BYTE};
  for (uint8_t b : frame) put_escaped(out, b);
  const uint16_t fcs = rel_fcs16(frame.data(), frame.size());
  put_escaped(out, uint8_t(fcs));
  put_escaped(out, uint8_t(fcs >> 8));
  out.push_back(HDLC_FLAG_BYTE);
  return out;
}

void rel_hdlc_rx::feed(const uint8_t *p, size_t n, std::deque<rel_bytes> &out) {
  for (size_t i = 0; i < n; ++i) {
    const uint8_t b = p[i];
    if (b == HDLC_FLAG_BYTE) {
      if (escaped) bad_escape++;
      // The least that can be a frame is one byte plus the two of the checksum. Two flags in a
      // row, one closing and one opening, leave cur empty and count as no error.
      if (cur.size() >= 3) {
        const size_t len = cur.size() - 2;
        const uint16_t got = uint16_t(cur[len] | cur[len + 1] << 8);
        if (got == rel_fcs16(cur.data(), len)) {
          cur.resize(len);
          out.push_back(cur);
        } else {
          bad_fcs++;
        }
      } else if (!cur.empty()) {
        too_short++;
      }
      cur.clear();
      escaped = false;
    } else if (b == HDLC_ESC_BYTE) {
      escaped = true;
    } else {
      cur.push_back(escaped ? uint8_t(b ^ 0x20) : b);
      escaped = false;
    }
  }
}

// ---- Test frames ----

rel_bytes rel_stack_frame(uint8_t nli, uint32_t seq, size_t size) {
  // NLI 2 gives the header 0xA0; nli must be 0 to 3 to stay within its two bits. A size below 8
  // still yields the 8-byte head. The filler depends on sequence and position, so byte 8 of
  // sequence 3 is 3 * 7 + 8 = 29.
  rel_bytes f = {uint8_t(0x80 | nli << 4), 0x03, 0x81, 0x7C};
  for (int i = 0; i < 4; ++i) f.push_back(uint8_t(seq >> (8 * i)));
  for (size_t i = f.size(); i < size; ++i) f.push_back(uint8_t(seq * 7 + i));
  return f;
}

// A frame that is too short or has other top bits leaves *nli and *seq untouched; otherwise both
// are set, even when the result is REL_OTHER or REL_CORRUPT.
rel_kind rel_classify(const rel_bytes &f, uint8_t *nli, uint32_t *seq) {
  if (f.size() < REL_FRAME_HEAD || (f[0] & 0xC0) != 0x80) return REL_OTHER;
  *nli = (f[0] >> 4) & 3;
  *seq = le32(f, 4);
  const bool stack = (f[1] == 0x03 || f[1] == 0x06) && f[2] == 0x81 && f[3] == 0x7C;
  const bool traffic = f[1] == 0x06 && f[2] == 0x80 && f[3] == 0x7C;
  if (!stack && !traffic) return REL_OTHER;
  // The two kinds have different fillers: at sequence 3, byte 8 is 29 in a stack frame and 11 in a
  // traffic frame. A frame of just 8 bytes has no filler to check.
  for (size_t i = REL_FRAME_HEAD; i < f.size(); ++i) {
    const uint8_t want = stack ? uint8_t(*seq * 7 + i) : uint8_t(*seq + i);
    if (f[i] != want) return REL_CORRUPT;
  }
  return stack ? REL_STACK : REL_TRAFFIC;
}

// ---- Stacks ----

bool rel_stack::open(const std::string &path, int ms) {
  const uint64_t deadline = rel_now_ms() + uint64_t(ms);
  // The terminal's path may appear only after the daemon has started, so a failed open is repeated
  // until the deadline.
  while ((fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC)) < 0) {
    if (ms_left(deadline) == 0) return false;
    sleep_ms(REL_POLL_SLICE_MS);
  }
  termios tio{};
  if (tcgetattr(fd, &tio) != 0) return false;
  cfmakeraw(&tio);
  return tcsetattr(fd, TCSANOW, &tio) == 0;
}

// The receiver is reset too, or half a frame from the old connection would be joined to the first
// bytes of the next one.
void rel_stack::close() {
  if (fd >= 0) ::close(fd);
  fd = -1;
  rx = rel_hdlc_rx{};
  frames.clear();
}

bool rel_stack::write(const rel_bytes &bytes, int ms) {
  const uint64_t deadline = rel_now_ms() + uint64_t(ms);
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n > 0) {
      done += size_t(n);
      continue;
    }
    if (n < 0 && errno != EAGAIN && errno != EINTR) return false;
    // Reading meanwhile keeps the daemon from waiting on us.
    if (!pump(0) || ms_left(deadline) == 0) return false;
    pollfd p{fd, POLLOUT, 0};
    poll(&p, 1, REL_POLL_SLICE_MS);
  }
  return true;
}

// True means the terminal still works, even if nothing came. Frames completed before a failure
// remain in the queue.
bool rel_stack::pump(int ms) {
  pollfd p{fd, POLLIN, 0};
  if (poll(&p, 1, ms) < 0) return errno == EINTR;
  // A hangup or error goes on to read(), so that bytes still waiting are taken before the failure
  // is reported.
  if ((p.revents & (POLLIN | POLLHUP | POLLERR)) == 0) return true;
  uint8_t buf[65536];
  for (;;) {
    const ssize_t n = read(fd, buf, sizeof buf);
    if (n > 0) {
      rx.feed(buf, size_t(n), frames);
      continue;
    }
    return n < 0 && (errno == EAGAIN || errno == EINTR);
  }
}

// ---- Relay ----

bool rel_relay::start(const std::string &path) {
  int p[2];
  if (pipe2(p, O_CLOEXEC) != 0) return false;
  pid = fork();
  if (pid < 0) return false;
  if (pid == 0) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    // The pipe's write end moves to 3 so that a single close_range from 4 drops everything else
    // inherited from the test.
    dup2(p[1], 3);
    close_range(4, ~0u, 0);
    int tty;
    while ((tty = ::open(path.c_str(), O_RDWR | O_NOCTTY)) < 0) sleep_ms(REL_POLL_SLICE_MS);
    termios tio{};
    tcgetattr(tty, &tio);
    cfmakeraw(&tio);
    tcsetattr(tty, TCSANOW, &tio);
    uint8_t buf[4096];
    for (;;) {
      const ssize_t n = read(tty, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      // A full pipe blocks this write, so the relay stops reading the terminal until the test
      // pumps.
      if (n <= 0 || ::write(3, buf, size_t(n)) != n) _exit(0);
    }
  }
  ::close(p[1]);
  rd = p[0];
  // Only the read end becomes non-blocking: pump() can then drain it and return, while the child's
  // writes still block.
  fcntl(rd, F_SETFL, O_NONBLOCK);
  return true;
}

void rel_relay::pump(int ms) {
  pollfd p{rd, POLLIN, 0};
  if (poll(&p, 1, ms) <= 0) return;
  uint8_t buf[65536];
  ssize_t n;
  while ((n = read(rd, buf, sizeof buf)) > 0) rx.feed(buf, size_t(n), frames);
}

// SIGKILL also ends a relay that is halted or blocked in a write. A second call does nothing, and
// frames already received are kept.
void rel_relay::stop() {
  if (pid > 0) {
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    pid = -1;
  }
  if (rd >= 0) ::close(rd);
  rd = -1;
}

// ---- Setups ----

bool rel_uart_rig::start_emu(const rel_dir &dir, const std::vector<std::string> &emu_args) {
  std::vector<std::string> args = {rel_emulator(), "-u", dir.file("uart"), "-c", dir.file("ctl")};
  args.insert(args.end(), emu_args.begin(), emu_args.end());
  if (!emu.start(args, dir.path, dir.file("emu.out")) || !emu.wait_output("radio_emu ready")) {
    return false;
  }
  ctl = rel_ctl{};
  return ctl.connect(dir.file("ctl"));
}

bool rel_uart_rig::start_daemon(const rel_dir &dir, const std::vector<std::string> &daemon_args,
                                const std::vector<std::string> &env) {
  std::vector<std::string> args = {rel_daemon(), "-i", dir.file("uart")};
  args.insert(args.end(), daemon_args.begin(), daemon_args.end());
  return daemon.start(args, dir.path, dir.file("rcpd.out"), env);
}

bool rel_spi_rig::start(const rel_dir &dir, const std::vector<std::string> &emu_args,
                        const std::vector<std::string> &daemon_args,
                        const std::vector<std::string> &env) {
  std::vector<std::string> e = {rel_emulator(), "-s",           "-d", dir.file("peer.sock"),
                                "-I",           "gpiochip0:5",  "-R", "gpiochip0:6",
                                "-c",           dir.file("ctl")};
  e.insert(e.end(), emu_args.begin(), emu_args.end());
  if (!emu.start(e, dir.path, dir.file("emu.out")) || !emu.wait_output("radio_emu ready")) {
    return false;
  }
  if (!ctl.connect(dir.file("ctl"))) return false;
  const std::string chip = dir.file("dev/gpiochip0");
  std::vector<std::string> d = {rel_daemon(), "-s",        "-i", dir.file("dev/spidev0.0"),
                                "-I",         "5:" + chip, "-R", "6:" + chip};
  d.insert(d.end(), daemon_args.begin(), daemon_args.end());
  std::vector<std::string> all = {"LD_PRELOAD=" + rel_devemu_preload(),
                                  "RCPD_DEVEMU_ROOT=" + dir.path,
                                  "RCPD_DEVEMU_SOCK=" + dir.file("peer.sock")};
  // The caller's entries come last, so they win over the three above where names are equal.
  all.insert(all.end(), env.begin(), env.end());
  return daemon.start(d, dir.path, dir.file("rcpd.out"), all);
}

// ---- Files ----

std::string rel_read_file(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

size_t rel_count_of(const std::string &text, const std::string &what) {
  size_t n = 0;
  // Moving on by one character counts overlapping matches as well: "aa" occurs twice in "aaa".
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) n++;
  return n;
}
