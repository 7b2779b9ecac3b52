// The files the real daemon writes (capture, trace log, console) and its
// service manager's socket when their readers quit, stop reading or come
// late, when a link is planted at their names, when the disk fills up or a
// file-size limit is reached, and how soon their readers see what was
// written.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "app/rcpd_capture.h"
#include "tests/reliability/rel_harness.h"

namespace {

constexpr size_t FRAME_SIZE = 48;
constexpr uint32_t PCAP_MAGIC = 0xA1B2C3D4;
constexpr size_t PCAP_HEADER = 24;
constexpr size_t RECORD_HEADER = 16;
constexpr size_t PSEUDO_HEADER = 38;

uint32_t le32(const std::string &b, size_t at) {
  return uint32_t(uint8_t(b[at])) | uint32_t(uint8_t(b[at + 1])) << 8 |
         uint32_t(uint8_t(b[at + 2])) << 16 | uint32_t(uint8_t(b[at + 3])) << 24;
}

// What a capture stream holds: its global header, its whole records, and
// whether anything follows them that is not a whole, plausible record.
struct pcap_scan {
  bool header = false;
  size_t records = 0;
  size_t whole_bytes = 0;  // header and whole records
  bool torn = false;
};

pcap_scan scan_pcap(const std::string &b) {
  pcap_scan s;
  if (b.size() < PCAP_HEADER || le32(b, 0) != PCAP_MAGIC) {
    s.torn = !b.empty();
    return s;
  }
  s.header = true;
  size_t at = PCAP_HEADER;
  while (b.size() - at >= RECORD_HEADER) {
    const uint32_t incl = le32(b, at + 8);
    const uint32_t orig = le32(b, at + 12);
    if (incl < PSEUDO_HEADER || incl > 65535 || incl != orig) break;
    if (b.size() - at - RECORD_HEADER < incl) break;
    const uint8_t iface = uint8_t(b[at + RECORD_HEADER + 4]);
    const uint8_t dir = uint8_t(b[at + RECORD_HEADER + 5]);
    if (iface != 2 || dir < 3 || dir > 4) break;
    at += RECORD_HEADER + incl;
    s.records++;
  }
  s.whole_bytes = at;
  s.torn = at != b.size();
  return s;
}

// A trace log whose every line is whole: each one starts with its counter
// and a thread, and the log ends with a newline.
bool whole_trace_lines(const std::string &log) {
  if (log.empty()) return true;
  if (log.back() != '\n') return false;
  std::istringstream in(log);
  for (std::string line; std::getline(in, line);) {
    unsigned counter = 0, thread = 0;
    char date[16] = {};
    if (sscanf(line.c_str(), "%u %x %15s", &counter, &thread, date) != 3 || strlen(date) != 10) {
      return false;
    }
    if (line.find("\t[") == std::string::npos) return false;
  }
  return true;
}

// Counts lines holding a text in a file that grows, reading only what is
// new each time.
struct file_follower {
  std::string path;
  off_t offset = 0;
  std::string partial;  // a line not yet ended
  size_t seen = 0;

  explicit file_follower(std::string p) : path(std::move(p)) {}

  size_t count(const std::string &what) {
    std::ifstream in(path, std::ios::binary);
    in.seekg(offset);
    std::string more((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    offset += off_t(more.size());
    partial += more;
    const size_t end = partial.rfind('\n');
    if (end == std::string::npos) return seen;
    seen += rel_count_of(partial.substr(0, end + 1), what);
    partial.erase(0, end + 1);
    return seen;
  }
};

std::string tty(const rel_dir &dir) {
  return dir.file("tty0");
}

// The terminal's name as a capture record holds it: its first characters
// only, where the temporary directory makes the path long.
std::string captured_tty(const rel_dir &dir) {
  return tty(dir).substr(0, RCPD_PCAP_NAME_MAX_LEN);
}

// A daemon that ended may leave its link behind, naming a terminal that
// another process may get next: a case that starts a daemon again in the
// same directory removes it first, so that the stack waits for the new one.
void forget_tty(const rel_dir &dir) {
  unlink(tty(dir).c_str());
}

// The daemon on the emulator's UART with one stack on NLI 0.
std::vector<std::string> daemon_argv(const rel_dir &dir, const std::vector<std::string> &extra) {
  std::vector<std::string> argv = {rel_daemon(), "-i", dir.file("uart"), "-o", "0:" + tty(dir)};
  argv.insert(argv.end(), extra.begin(), extra.end());
  return argv;
}

// Sends count stack frames of size bytes, from seq on, and waits for the
// radio to send each back. False when an echo does not come.
bool echo(rel_stack &s, uint32_t &seq, uint32_t count, size_t size = FRAME_SIZE) {
  uint32_t echoed = 0;
  for (uint32_t i = 0; i < count; ++i) {
    if (!s.send(rel_stack_frame(0, seq + i, size))) return false;
  }
  const uint64_t deadline = rel_now_ms() + REL_WAIT_MS;
  while (echoed < count) {
    if (rel_now_ms() > deadline || !s.pump(10)) return false;
    for (; !s.frames.empty(); s.frames.pop_front()) {
      uint8_t nli = 0;
      uint32_t got = 0;
      if (rel_classify(s.frames.front(), &nli, &got) == REL_STACK && got == seq + echoed) echoed++;
    }
  }
  seq += count;
  return true;
}

// Starts argv in cwd with standard input in_fd (-1: /dev/null), standard
// output out_fd and standard error appended to err_path, in a process group
// of its own. Returns the pid.
pid_t spawn(const std::vector<std::string> &argv, const std::string &cwd, int in_fd, int out_fd,
            const std::string &err_path, const std::vector<std::string> &env) {
  const pid_t pid = fork();
  if (pid != 0) return pid;
  prctl(PR_SET_PDEATHSIG, SIGTERM);
  setpgid(0, 0);
  const int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND, 0644);
  const int in = in_fd >= 0 ? in_fd : open("/dev/null", O_RDONLY);
  if (err < 0 || in < 0 || chdir(cwd.c_str()) != 0) _exit(126);
  dup2(in, STDIN_FILENO);
  dup2(out_fd, STDOUT_FILENO);
  dup2(err, STDERR_FILENO);
  close_range(3, ~0u, 0);
  for (const std::string &e : env) putenv(const_cast<char *>(e.c_str()));
  std::vector<char *> args;
  for (const std::string &a : argv) args.push_back(const_cast<char *>(a.c_str()));
  args.push_back(nullptr);
  execvp(args[0], args.data());
  _exit(127);
}

// The daemon with its standard output on a pipe that the test reads, and
// its standard error in err_path.
struct piped_daemon {
  rel_proc proc;
  int out = -1;  // read end
  std::string seen;

  // With journal, JOURNAL_STREAM names the pipe as a service manager names
  // its journal stream.
  bool start(const std::vector<std::string> &argv, const std::string &cwd,
             const std::string &err_path, std::vector<std::string> env, bool journal = false) {
    int p[2];
    if (pipe2(p, O_CLOEXEC) != 0) return false;
    struct stat st {};
    if (journal && fstat(p[1], &st) == 0) {
      env.push_back("JOURNAL_STREAM=" + std::to_string(st.st_dev) + ":" +
                    std::to_string(st.st_ino));
    }
    const pid_t pid = spawn(argv, cwd, -1, p[1], err_path, env);
    close(p[1]);
    if (pid < 0) {
      close(p[0]);
      return false;
    }
    out = p[0];
    proc.pid = pid;
    proc.out_path = err_path;
    return true;
  }

  // Reads what is there, waiting up to ms for the first bytes.
  void pump(int ms) {
    pollfd pfd = {out, POLLIN, 0};
    if (out < 0 || poll(&pfd, 1, ms) <= 0) return;
    char buf[4096];
    const ssize_t n = read(out, buf, sizeof buf);
    if (n > 0) seen.append(buf, size_t(n));
  }

  template <typename Pred>
  bool pump_until(Pred pred) {
    const uint64_t deadline = rel_now_ms() + REL_WAIT_MS;
    while (!pred()) {
      if (rel_now_ms() > deadline || !proc.running()) return false;
      pump(10);
    }
    return true;
  }

  // Reads to the end of the stream, once the daemon has ended.
  void read_rest() {
    char buf[65536];
    ssize_t n;
    while (out >= 0 && (n = read(out, buf, sizeof buf)) > 0) seen.append(buf, size_t(n));
  }

  void close_reader() {
    if (out >= 0) close(out);
    out = -1;
  }

  ~piped_daemon() { close_reader(); }
};

// Starts tshark with the project's dissector on the capture at input ("-":
// standard input, in_fd), printing each record's direction and terminal
// name into tshark.out of dir.
void start_tshark(const rel_dir &dir, const std::string &input, int in_fd, rel_proc &tshark) {
  const std::string script = std::string(REL_SOURCE_DIR) + "/tools/wireshark/rcpd.lua";
  const int shown_fd =
      open(dir.file("tshark.out").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  ASSERT_GE(shown_fd, 0);
  tshark.pid = spawn({"tshark", "-l", "-i", input, "-X", "lua_script:" + script, "-T", "fields",
                      "-e", "rcpd.direction", "-e", "rcpd.name"},
                     dir.path, in_fd, shown_fd, dir.file("tshark.err"), {"HOME=" + dir.path});
  tshark.out_path = dir.file("tshark.err");
  close(shown_fd);
  ASSERT_GT(tshark.pid, 0);
}

// Waits until tshark has shown a frame as read from the stack's terminal
// and as written to it; each round first runs more, which must succeed.
void wait_until_tshark_shows_both(const rel_dir &dir, rel_proc &tshark,
                                  const std::function<bool()> &more) {
  const std::string shown = dir.file("tshark.out");
  const std::string read_line = "3\t" + captured_tty(dir) + "\n";
  const std::string written_line = "4\t" + captured_tty(dir) + "\n";
  const uint64_t deadline = rel_now_ms() + REL_WAIT_MS;
  while (rel_read_file(shown).find(read_line) == std::string::npos ||
         rel_read_file(shown).find(written_line) == std::string::npos) {
    ASSERT_LT(rel_now_ms(), deadline)
        << "tshark showed: " << rel_read_file(shown) << "\ntshark said: " << tshark.output();
    ASSERT_TRUE(tshark.running()) << tshark.output();
    ASSERT_TRUE(more());
    usleep(20000);
  }
}

class logfiles : public testing::Test {
 protected:
  rel_dir dir_;
  rel_uart_rig rig_;

  void SetUp() override { ASSERT_TRUE(rig_.start_emu(dir_, {"-e", "0"})); }

  bool start_daemon(const std::vector<std::string> &argv,
                    const std::vector<std::string> &env = {}) {
    return rig_.daemon.start(argv, dir_.path, dir_.file("rcpd.out"), env);
  }

  // A stack sends count frames, each of which must come back, and leaves;
  // then the daemon must stop on SIGTERM with status 0.
  void echo_then_stop(uint32_t count) {
    rel_stack s;
    ASSERT_TRUE(s.open(tty(dir_)));
    uint32_t seq = 0;
    ASSERT_TRUE(echo(s, seq, count));
    s.close();
    EXPECT_EQ(rig_.daemon.stop(), 0);
  }
};

// ---- Capture and console on pipes ----

// With the capture on standard output the stream is a capture from its
// first byte (the console moves to standard error), each record reaches the
// reader as soon as its bytes have passed, and a reader that quits costs
// the capture, not the routing.
TEST_F(logfiles, capture_on_stdout_stays_pcap_and_outlives_its_reader) {
  piped_daemon d;
  ASSERT_TRUE(
      d.start(daemon_argv(dir_, {"-p", "/dev/stdout"}), dir_.path, dir_.file("rcpd.err"), {}));
  rel_stack s;
  ASSERT_TRUE(s.open(tty(dir_)));
  uint32_t seq = 0;
  ASSERT_TRUE(echo(s, seq, 1));
  // Stack to daemon, daemon to radio, radio to daemon, daemon to stack.
  ASSERT_TRUE(d.pump_until([&] { return scan_pcap(d.seen).records >= 4; }))
      << "records: " << scan_pcap(d.seen).records << ", bytes: " << d.seen.size();
  const pcap_scan scan = scan_pcap(d.seen);
  EXPECT_TRUE(scan.header);
  EXPECT_FALSE(scan.torn);
  EXPECT_NE(d.proc.output().find("QUARN HOST Version"), std::string::npos);

  d.close_reader();
  ASSERT_TRUE(echo(s, seq, 20)) << "routing stopped with the capture's reader";
  EXPECT_TRUE(d.proc.running());
  EXPECT_EQ(rel_count_of(d.proc.output(), "rcpd: capture stopped: /dev/stdout: Broken pipe"), 1u)
      << d.proc.output();
  EXPECT_EQ(d.proc.stop(), 0);
}

// The documented live view: rcpd -p /dev/stdout | tshark -i - with the
// dissector. tshark shows the records of a frame without waiting for more
// traffic, and its quitting stops only the capture.
TEST_F(logfiles, live_capture_into_tshark) {
  if (system("tshark -v >/dev/null 2>&1") != 0) GTEST_SKIP() << "tshark is not installed";
  int p[2];
  ASSERT_EQ(pipe2(p, O_CLOEXEC), 0);
  rel_proc tshark;
  ASSERT_NO_FATAL_FAILURE(start_tshark(dir_, "-", p[0], tshark));
  rel_proc daemon;
  daemon.pid = spawn(daemon_argv(dir_, {"-p", "/dev/stdout"}), dir_.path, -1, p[1],
                     dir_.file("rcpd.err"), {});
  daemon.out_path = dir_.file("rcpd.err");
  close(p[0]);
  close(p[1]);
  ASSERT_GT(daemon.pid, 0);

  rel_stack s;
  ASSERT_TRUE(s.open(tty(dir_)));
  uint32_t seq = 0;
  ASSERT_TRUE(echo(s, seq, 1));
  ASSERT_NO_FATAL_FAILURE(wait_until_tshark_shows_both(dir_, tshark, [] { return true; }));
  EXPECT_EQ(rel_read_file(dir_.file("tshark.err")).find("Lua"), std::string::npos)
      << tshark.output();

  // tshark reads through a capture child of its own: the group goes.
  kill(-tshark.pid, SIGKILL);
  tshark.wait_exit();
  ASSERT_TRUE(echo(s, seq, 10)) << "routing stopped with the capture's reader";
  EXPECT_EQ(rel_count_of(daemon.output(), "rcpd: capture stopped: /dev/stdout: Broken pipe"), 1u)
      << daemon.output();
  s.close();
  EXPECT_EQ(daemon.stop(), 0);
}

// A capture reader that takes nothing holds up nothing: frames go both
// ways long after the pipe and the capture's queue are full, SIGTERM ends
// the daemon, and what the pipe got is whole records from the header on.
TEST_F(logfiles, unread_capture_pipe_holds_up_nothing) {
  piped_daemon d;
  ASSERT_TRUE(
      d.start(daemon_argv(dir_, {"-p", "/dev/stdout"}), dir_.path, dir_.file("rcpd.err"), {}));
  rel_stack s;
  ASSERT_TRUE(s.open(tty(dir_)));
  uint32_t seq = 0;
  // About 900 KB of records: more than a pipe and the queue hold.
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(echo(s, seq, 200)) << "routing stopped after " << seq;
  s.close();
  EXPECT_EQ(d.proc.stop(), 0);
  d.read_rest();
  const pcap_scan scan = scan_pcap(d.seen);
  EXPECT_TRUE(scan.header);
  EXPECT_FALSE(scan.torn) << scan.whole_bytes << " of " << d.seen.size() << " bytes whole";
  EXPECT_GT(scan.records, 4u) << d.seen.size() << " bytes\n" << d.proc.output();
  EXPECT_EQ(rel_count_of(d.proc.output(), "rcpd: capture stopped"), 0u) << d.proc.output();
}

// A manager that stops reading, with a watchdog every 10 ms: its queue
// fills at once, frames still go both ways, and once it reads again the
// notifications go on, READY=1 first, with one line for those dropped.
TEST_F(logfiles, unread_notify_socket_holds_up_nothing) {
  rel_notify_socket manager;
  ASSERT_TRUE(manager.bind_at(dir_.file("notify"))) << strerror(errno);
  ASSERT_TRUE(start_daemon(daemon_argv(dir_, {}),
                           {"NOTIFY_SOCKET=" + dir_.file("notify"), "WATCHDOG_USEC=20000"}));
  rel_stack s;
  ASSERT_TRUE(s.open(tty(dir_)));
  uint32_t seq = 0;
  // Traffic for fifty watchdog periods: the manager's queue takes ten.
  const uint64_t until = rel_now_ms() + 500;
  while (rel_now_ms() < until) ASSERT_TRUE(echo(s, seq, 20)) << "routing stopped after " << seq;

  const std::vector<std::string> first = manager.take();
  ASSERT_FALSE(first.empty());
  EXPECT_EQ(first.front(), "READY=1");
  EXPECT_TRUE(rig_.daemon.wait_output("rcpd: notifications resumed: " + dir_.file("notify") + " ("))
      << rig_.daemon.output();
  s.close();
  EXPECT_EQ(rig_.daemon.stop(), 0);
}

// The manager learns the radio's state and its frame counts: a first
// STATUS= line after READY=1, and one with the counts of the traffic once
// it has passed.
TEST_F(logfiles, status_reaches_the_manager) {
  rel_notify_socket manager;
  ASSERT_TRUE(manager.bind_at(dir_.file("notify"))) << strerror(errno);
  ASSERT_TRUE(start_daemon(daemon_argv(dir_, {}), {"NOTIFY_SOCKET=" + dir_.file("notify")}));
  rel_stack s;
  ASSERT_TRUE(s.open(tty(dir_)));
  uint32_t seq = 0;
  ASSERT_TRUE(echo(s, seq, 30));
  std::vector<std::string> got;
  unsigned long long from = 0, to = 0;
  const uint64_t deadline = rel_now_ms() + REL_WAIT_MS;
  while (from < 30 || to < 30) {
    ASSERT_LT(rel_now_ms(), deadline) << "last: " << (got.empty() ? "" : got.back());
    usleep(20000);
    for (const std::string &d : manager.take()) {
      got.push_back(d);
      sscanf(d.c_str(), "STATUS=radio ready: from radio %llu frames, to radio %llu frames", &from,
             &to);
    }
  }
  ASSERT_GE(got.size(), 3u);
  EXPECT_EQ(got[0], "READY=1");
  EXPECT_EQ(got[1], "STATUS=radio closed: from radio 0 frames, to radio 0 frames");
  s.close();
  EXPECT_EQ(rig_.daemon.stop(), 0);
}

// Reads a FIFO reader's stream until it holds at least records whole
// records, sending a frame now and then: a FIFO opened by a new reader is
// taken up by the daemon's next try.
bool read_records(int fd, rel_stack &s, uint32_t &seq, size_t records, std::string &stream) {
  const uint64_t deadline = rel_now_ms() + REL_WAIT_MS;
  while (scan_pcap(stream).records < records) {
    if (rel_now_ms() > deadline || !echo(s, seq, 1)) return false;
    pollfd p = {fd, POLLIN, 0};
    if (poll(&p, 1, 50) < 0) return false;
    char buf[65536];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0) stream.append(buf, size_t(n));
  }
  return true;
}

// Reads 8 records from reader, sending a frame each round: a stream from its
// header, torn nowhere.
void expect_a_whole_stream(int reader, rel_stack &s, uint32_t &seq, const char *no_header = "") {
  std::string stream;
  ASSERT_TRUE(read_records(reader, s, seq, 8, stream)) << scan_pcap(stream).records;
  EXPECT_TRUE(scan_pcap(stream).header) << no_header;
  EXPECT_FALSE(scan_pcap(stream).torn);
}

// A FIFO whose reader is there before the daemon starts is a capture from
// its first byte. A reader that goes costs one line and the capture, not
// the routing; the next reader gets a new stream from its header.
TEST_F(logfiles, fifo_capture_for_each_reader) {
  const std::string fifo = dir_.file("live.pcap");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  int reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(reader, 0);
  ASSERT_TRUE(start_daemon(daemon_argv(dir_, {"-p", fifo})));
  rel_stack s;
  ASSERT_TRUE(s.open(tty(dir_)));
  uint32_t seq = 0;
  ASSERT_NO_FATAL_FAILURE(expect_a_whole_stream(reader, s, seq));

  close(reader);
  ASSERT_TRUE(echo(s, seq, 20)) << "routing stopped with the capture's reader";
  EXPECT_TRUE(rig_.daemon.wait_output("rcpd: capture paused: " + fifo + ": Broken pipe"))
      << rig_.daemon.output();

  reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(reader, 0);
  ASSERT_NO_FATAL_FAILURE(
      expect_a_whole_stream(reader, s, seq, "the second reader's stream has no header"));
  EXPECT_EQ(rel_count_of(rig_.daemon.output(), "rcpd: capture paused: "), 1u)
      << rig_.daemon.output();
  close(reader);
  s.close();
  EXPECT_EQ(rig_.daemon.stop(), 0);
}

// A FIFO without a reader does not stop the start: the daemon says so once
// and routes, and a reader that opens the FIFO 2 s later gets a stream from
// its header; tshark, when it is installed (wireshark -k -i FIFO reads the
// same way).
TEST_F(logfiles, fifo_capture_for_a_late_reader) {
  const std::string fifo = dir_.file("live.pcap");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const uint64_t started = rel_now_ms();
  ASSERT_TRUE(start_daemon(daemon_argv(dir_, {"-p", fifo})));
  ASSERT_TRUE(rig_.daemon.wait_output("rcpd: capture FIFO without a reader: " + fifo))
      << rig_.daemon.output();
  rel_stack s;
  ASSERT_TRUE(s.open(tty(dir_)));
  uint32_t seq = 0;
  ASSERT_TRUE(echo(s, seq, 5));
  const uint64_t late = started + 2000;
  if (rel_now_ms() < late) usleep(useconds_t((late - rel_now_ms()) * 1000));

  if (system("tshark -v >/dev/null 2>&1") == 0) {
    rel_proc tshark;
    ASSERT_NO_FATAL_FAILURE(start_tshark(dir_, fifo, -1, tshark));
    ASSERT_NO_FATAL_FAILURE(
        wait_until_tshark_shows_both(dir_, tshark, [&] { return echo(s, seq, 1); }));
    kill(-tshark.pid, SIGKILL);
    tshark.wait_exit();
  } else {
    const int reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(reader, 0);
    ASSERT_NO_FATAL_FAILURE(expect_a_whole_stream(reader, s, seq));
    close(reader);
  }
  ASSERT_TRUE(echo(s, seq, 5));
  s.close();
  EXPECT_EQ(rig_.daemon.stop(), 0);
  EXPECT_EQ(rel_count_of(rig_.daemon.output(), "rcpd: capture FIFO without a reader: "), 1u)
      << rig_.daemon.output();
}

// A character device is a capture too: -p /dev/null runs.
TEST_F(logfiles, dev_null_capture_runs) {
  ASSERT_TRUE(start_daemon(daemon_argv(dir_, {"-p", "/dev/null"})));
  ASSERT_NO_FATAL_FAILURE(echo_then_stop(20));
  EXPECT_EQ(rel_count_of(rig_.daemon.output(), "rcpd: capture"), 0u) << rig_.daemon.output();
}

// Console lines reach a pipe while the daemon runs, without colour or CR
// whatever NO_COLOR says; with JOURNAL_STREAM naming the pipe every line
// starts with its syslog priority. A console reader that quits stops
// nothing.
TEST_F(logfiles, console_lines_reach_a_pipe_in_its_form) {
  struct form_case {
    const char *name;
    std::vector<std::string> env;
    bool journal;
  };
  const form_case cases[] = {
      {"default", {}, false},
      {"NO_COLOR set", {"NO_COLOR=1"}, false},
      {"journal", {}, true},
  };
  for (const form_case &c : cases) {
    SCOPED_TRACE(c.name);
    piped_daemon d;
    forget_tty(dir_);
    ASSERT_TRUE(d.start(daemon_argv(dir_, {}), dir_.path, dir_.file("rcpd.err"), c.env, c.journal));
    rel_stack s;
    ASSERT_TRUE(s.open(tty(dir_)));
    const std::string connected = "rcpd: dev connect " + tty(dir_) + " nli: 0\n";
    ASSERT_TRUE(d.pump_until([&] { return d.seen.find(connected) != std::string::npos; }))
        << "console output so far: " << d.seen;
    EXPECT_EQ(d.seen.find_first_of("\x1b\r"), std::string::npos) << d.seen;
    std::istringstream lines(d.seen);
    for (std::string line; std::getline(lines, line);) {
      const bool priority = line.size() > 3 && line[0] == '<' && line[2] == '>' &&
                            std::string("01234567").find(line[1]) != std::string::npos;
      EXPECT_EQ(priority, c.journal) << line;
      EXPECT_EQ(line.find('['), c.journal ? 3u : 0u) << line;
      // A connection is neither an error nor a warning.
      if (c.journal && line.find("dev connect") != std::string::npos) {
        EXPECT_EQ(line.rfind("<6>", 0), 0u) << line;
      }
    }

    // The stack's frames still flow after the console's reader quit.
    d.close_reader();
    uint32_t seq = 0;
    ASSERT_TRUE(echo(s, seq, 5));
    EXPECT_TRUE(d.proc.running());
    s.close();
    EXPECT_EQ(d.proc.stop(), 0);
  }
}

// ---- Capture rotation ----

// With --capture-size 1 --capture-files 3, 5 MB of records leave the three
// newest files, none past the bound (a million bytes; 1.1 MB is the check's
// margin), each a capture from its global header to its last whole record.
TEST_F(logfiles, capture_rotates_and_keeps_the_newest_files) {
  const std::string cap = dir_.file("cap.pcap");
  ASSERT_TRUE(
      start_daemon(daemon_argv(dir_, {"-p", cap, "--capture-size", "1", "--capture-files", "3"})));
  rel_stack s;
  ASSERT_TRUE(s.open(tty(dir_)));
  uint32_t seq = 0;
  // Four records of about 1.1 KB a frame: 1200 frames make 5 MB.
  for (int i = 0; i < 12; ++i) ASSERT_TRUE(echo(s, seq, 100, 1000));
  s.close();
  EXPECT_EQ(rig_.daemon.stop(), 0);

  std::vector<std::string> files;
  for (int index = 0; index < 20; ++index) {
    const std::string name = index == 0 ? cap : cap + "." + std::to_string(index);
    if (access(name.c_str(), F_OK) == 0) files.push_back(name);
  }
  EXPECT_GE(files.size(), 2u);
  EXPECT_LE(files.size(), 3u);
  EXPECT_EQ(access(cap.c_str(), F_OK), -1) << "the first file outlived newer ones";
  EXPECT_EQ(access((cap + ".4").c_str(), F_OK), 0) << "less than 4 MB were captured";
  for (const std::string &f : files) {
    SCOPED_TRACE(f);
    const std::string bytes = rel_read_file(f);
    EXPECT_LE(bytes.size(), 1100000u);
    const pcap_scan scan = scan_pcap(bytes);
    EXPECT_TRUE(scan.header);
    EXPECT_FALSE(scan.torn);
    EXPECT_GT(scan.records, 0u);
  }
}

// Standard output a pipe that is never read while 3000 statistics lines
// are asked for: frames keep flowing both ways, the lines the pipe cannot
// take wait or are dropped whole, and once a reader drains the pipe the
// daemon wakes to write what waited and one line with the count. SIGTERM
// ends it.
TEST_F(logfiles, console_reader_that_stops_reading_freezes_nothing) {
  piped_daemon d;
  ASSERT_TRUE(d.start(daemon_argv(dir_, {}), dir_.path, dir_.file("rcpd.err"), {"RCPD_OUT=3"}));
  rel_stack s;
  ASSERT_TRUE(s.open(tty(dir_)));
  uint32_t seq = 0;
  ASSERT_TRUE(echo(s, seq, 1));

  // The console file shows each request served: one line per NLI and one
  // for the radio.
  file_follower console(dir_.file("rcpd.console"));
  for (size_t asked = 1; asked <= 1500; ++asked) {
    d.proc.signal(SIGUSR1);
    const uint64_t deadline = rel_now_ms() + REL_WAIT_MS;
    while (console.count("stats radio ") < asked) {
      ASSERT_LT(rel_now_ms(), deadline) << "no statistics for request " << asked;
      usleep(100);
    }
  }
  ASSERT_TRUE(echo(s, seq, 20)) << "routing stopped with the console's reader";

  ASSERT_TRUE(d.pump_until([&] { return d.seen.find(" lines dropped\n") != std::string::npos; }))
      << "read " << d.seen.size() << " bytes";
  std::istringstream lines(d.seen);
  for (std::string line; std::getline(lines, line);) {
    ASSERT_EQ(line.find("] rcpd: "), 13u) << line;
  }
  EXPECT_EQ(rel_count_of(d.seen, "rcpd: console output resumed, "), 1u);
  EXPECT_GT(rel_count_of(d.seen, "stats radio "), 0u);
  ASSERT_TRUE(echo(s, seq, 5));
  s.close();
  EXPECT_EQ(d.proc.stop(), 0);
}

// ---- Symbolic links planted at the names ----

struct planted_case {
  const char *name;
  const char *link;  // in the working directory
  std::vector<std::string> args;
  std::vector<std::string> env;
  bool target_exists;  // else a dangling link, whose target must not appear
  int exit_status;     // -1: the run goes on
  const char *told;    // on standard error
  bool hard = false;   // a hard link to the target, else a symbolic one
};

// A link at a file's name is refused as an unwritable file would be: the
// capture stops the start (status of -48), the trace log and the console
// file are left out; the link's target is never created or written. A hard
// link to another file is refused as a symbolic one is.
TEST_F(logfiles, planted_links_are_never_followed) {
  const planted_case cases[] = {
      {"capture", "cap.pcap", {"-p", "cap.pcap"}, {}, true, 208, nullptr},
      {"capture, dangling", "cap.pcap", {"-p", "cap.pcap"}, {}, false, 208, nullptr},
      {"trace log", "rcpd.log", {"-t", "1:0x800"}, {}, true, -1, "cannot open trace log: "},
      {"console file", "rcpd.console", {}, {"RCPD_OUT=2"}, true, -1, "cannot open console file: "},
      {"capture, hard link", "cap.pcap", {"-p", "cap.pcap"}, {}, true, 208, nullptr, true},
      {"trace log, hard link",
       "rcpd.log",
       {"-t", "1:0x800"},
       {},
       true,
       -1,
       "cannot open trace log: ",
       true},
  };
  for (const planted_case &c : cases) {
    SCOPED_TRACE(c.name);
    const std::string target = dir_.file("victim");
    const std::string content = "not the daemon's\n";
    unlink(target.c_str());
    if (c.target_exists) {
      std::ofstream(target) << content;
    }
    const std::string link = dir_.file(c.link);
    unlink(link.c_str());
    if (c.hard) {
      ASSERT_EQ(::link(target.c_str(), link.c_str()), 0);
    } else {
      ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
    }

    forget_tty(dir_);
    ASSERT_TRUE(start_daemon(daemon_argv(dir_, c.args), c.env));
    if (c.exit_status >= 0) {
      EXPECT_EQ(rig_.daemon.wait_exit(), c.exit_status);
    } else {
      rel_stack s;
      ASSERT_TRUE(s.open(tty(dir_)));
      uint32_t seq = 0;
      EXPECT_TRUE(echo(s, seq, 3));
      s.close();
      EXPECT_EQ(rig_.daemon.stop(), 0);
      EXPECT_EQ(rel_count_of(rig_.daemon.output(), c.told), 1u) << rig_.daemon.output();
    }
    if (c.target_exists) {
      EXPECT_EQ(rel_read_file(target), content);
    } else {
      EXPECT_NE(access(target.c_str(), F_OK), 0) << "the link's target was created";
    }
    unlink(link.c_str());
  }
}

// ---- A file-size limit and a full disk ----

// Under a file-size limit the daemon keeps routing; the capture and the
// trace log end in whole records and whole lines, each told once.
TEST_F(logfiles, file_size_limit_keeps_whole_records_and_lines) {
  const std::string cap = dir_.file("cap.pcap");
  std::vector<std::string> argv = {"/usr/bin/prlimit", "--fsize=6000"};
  for (const std::string &a : daemon_argv(dir_, {"-p", cap, "-t", "4:0xFFFFFFFF"})) {
    argv.push_back(a);
  }
  if (access(argv[0].c_str(), X_OK) != 0) GTEST_SKIP() << "prlimit is not installed";
  ASSERT_TRUE(start_daemon(argv));
  ASSERT_NO_FATAL_FAILURE(echo_then_stop(40));

  const std::string bytes = rel_read_file(cap);
  const pcap_scan scan = scan_pcap(bytes);
  EXPECT_TRUE(scan.header);
  EXPECT_FALSE(scan.torn) << scan.whole_bytes << " of " << bytes.size() << " bytes whole";
  EXPECT_GT(scan.records, 4u);
  EXPECT_LT(bytes.size(), 6000u);
  const std::string log = rel_read_file(dir_.file("rcpd.log"));
  EXPECT_TRUE(whole_trace_lines(log)) << log.substr(log.size() > 300 ? log.size() - 300 : 0);
  const std::string out = rig_.daemon.output();
  EXPECT_EQ(rel_count_of(out, "rcpd: capture write failed: " + cap + ": File too large"), 1u)
      << out;
  EXPECT_EQ(rel_count_of(out, "rcpd: trace log write failed: "), 1u) << out;
}

// A full disk (a small tmpfs in a mount namespace of the daemon's own):
// the capture stays whole while no record fits, and takes records again
// once there is room.
TEST_F(logfiles, full_disk_cuts_back_and_resumes) {
  if (geteuid() != 0) GTEST_SKIP() << "mounting a tmpfs needs root";
  if (system("unshare -m --propagation private true 2>/dev/null") != 0) {
    GTEST_SKIP() << "no private mount namespace here";
  }
  const std::string mnt = dir_.file("small");
  ASSERT_EQ(mkdir(mnt.c_str(), 0755), 0);
  std::vector<std::string> argv = {"/usr/bin/unshare",
                                   "-m",
                                   "--propagation",
                                   "private",
                                   "/bin/sh",
                                   "-c",
                                   "mount -t tmpfs -o size=64k rcpd_test \"$0\" && exec \"$@\"",
                                   mnt};
  for (const std::string &a : daemon_argv(dir_, {"-p", mnt + "/cap.pcap"})) argv.push_back(a);
  ASSERT_TRUE(start_daemon(argv));
  rel_stack s;
  ASSERT_TRUE(s.open(tty(dir_)));
  uint32_t seq = 0;
  ASSERT_TRUE(echo(s, seq, 2));
  // The mount is seen through the daemon's root.
  const std::string inside = "/proc/" + std::to_string(rig_.daemon.pid) + "/root" + mnt;
  const std::string cap = inside + "/cap.pcap";
  ASSERT_GT(scan_pcap(rel_read_file(cap)).records, 0u);

  const std::string filler = inside + "/filler";
  const int fd = open(filler.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0) << strerror(errno);
  const std::string block(1000, 'f');
  while (write(fd, block.data(), block.size()) > 0) {
  }
  while (write(fd, block.data(), 1) > 0) {
  }
  close(fd);
  // The capture's last page still has room for a few records; forty frames
  // need more than a page.
  const size_t before = rel_read_file(cap).size();
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(echo(s, seq, 10));
  pcap_scan scan = scan_pcap(rel_read_file(cap));
  EXPECT_FALSE(scan.torn);
  const size_t full = scan.whole_bytes;
  EXPECT_LT(full, before + 4096);
  EXPECT_EQ(rel_count_of(rig_.daemon.output(), "rcpd: capture write failed: "), 1u)
      << rig_.daemon.output();

  ASSERT_EQ(unlink(filler.c_str()), 0);
  ASSERT_TRUE(echo(s, seq, 2));
  scan = scan_pcap(rel_read_file(cap));
  EXPECT_FALSE(scan.torn);
  EXPECT_GT(scan.whole_bytes, full);
  EXPECT_EQ(rel_count_of(rig_.daemon.output(), "rcpd: capture resumed: "), 1u)
      << rig_.daemon.output();
  s.close();
  EXPECT_EQ(rig_.daemon.stop(), 0);
}

// ---- The trace log while the daemon runs ----

// A few trace lines, far from filling a block, are in the log while the
// daemon idles, and a stop leaves the last of them there too.
TEST_F(logfiles, trace_log_follows_a_running_daemon) {
  ASSERT_TRUE(start_daemon(daemon_argv(dir_, {"-t", "1:0x800"})));
  const std::string log = dir_.file("rcpd.log");
  const uint64_t deadline = rel_now_ms() + REL_WAIT_MS;
  while (rel_read_file(log).find("<initialization done") == std::string::npos) {
    ASSERT_LT(rel_now_ms(), deadline) << "trace log so far: " << rel_read_file(log);
    ASSERT_TRUE(rig_.daemon.running());
    usleep(20000);
  }
  EXPECT_EQ(rig_.daemon.stop(), 0);
  EXPECT_NE(rel_read_file(log).find("exit main loop with code: -3"), std::string::npos);
  EXPECT_TRUE(whole_trace_lines(rel_read_file(log)));
}

// ---- The console and trace files of the working directory ----

// A hard link at the console file's name (any user may make one to a file
// they cannot write, where protected_hardlinks is off) is replaced by a
// file of the daemon's own: the linked file is left as it was, the console
// is written, and standard error says so once.
TEST_F(logfiles, console_file_with_other_links_is_replaced) {
  const std::string victim = dir_.file("victim");
  const std::string content = "not the daemon's\n";
  std::ofstream(victim) << content;
  ASSERT_EQ(link(victim.c_str(), dir_.file("rcpd.console").c_str()), 0);
  ASSERT_TRUE(start_daemon(daemon_argv(dir_, {}), {"RCPD_OUT=2"}));
  ASSERT_NO_FATAL_FAILURE(echo_then_stop(3));
  EXPECT_EQ(rel_read_file(victim), content);
  struct stat st {};
  ASSERT_EQ(stat(victim.c_str(), &st), 0);
  EXPECT_EQ(st.st_nlink, 1u);
  // The stop rotated the run's console file.
  EXPECT_NE(rel_read_file(dir_.file("rcpd.console.0")).find("rcpd: dev connect "),
            std::string::npos);
  EXPECT_EQ(
      rel_count_of(rig_.daemon.output(),
                   "rcpd: console file rcpd.console had other links: replaced by a new file\n"),
      1u)
      << rig_.daemon.output();
}

// A working directory the daemon cannot write: one line on standard error
// for the console file and one for the trace log (whose lines go to
// standard output then), and the run goes on.
TEST_F(logfiles, unwritable_working_directory_is_told_and_the_run_goes_on) {
  const std::string wd = dir_.file("wd");
  ASSERT_EQ(mkdir(wd.c_str(), 0755), 0);
  std::vector<std::string> argv;
  if (geteuid() == 0) {
    // Root writes anywhere a mode allows nothing: the directory is mounted
    // read-only in a mount namespace of the daemon's own.
    if (system("unshare -m --propagation private true 2>/dev/null") != 0) {
      GTEST_SKIP() << "no private mount namespace here";
    }
    argv = {"/usr/bin/unshare",
            "-m",
            "--propagation",
            "private",
            "/bin/sh",
            "-c",
            "mount --bind \"$0\" \"$0\" && mount -o remount,bind,ro \"$0\" && cd \"$0\" && "
            "exec \"$@\"",
            wd};
  } else {
    ASSERT_EQ(chmod(wd.c_str(), 0555), 0);
  }
  for (const std::string &a : daemon_argv(dir_, {"-t", "1:0x800"})) argv.push_back(a);
  ASSERT_TRUE(rig_.daemon.start(argv, wd, dir_.file("rcpd.out"), {"RCPD_OUT=3"}));
  ASSERT_NO_FATAL_FAILURE(echo_then_stop(3));
  chmod(wd.c_str(), 0755);
  const std::string out = rig_.daemon.output();
  EXPECT_EQ(rel_count_of(out, "rcpd: cannot open console file: rcpd.console: "), 1u) << out;
  EXPECT_EQ(rel_count_of(out, "rcpd: cannot open trace log: rcpd.log: "), 1u) << out;
  EXPECT_NE(out.find("[INFO1] Muxer started as:"), std::string::npos) << out;
}

// ZB_LOGFILE_POST_ROTATE_SH as an absolute path runs after the console's
// rotation at the stop, with the rotated file and the daemon's pid.
TEST_F(logfiles, absolute_post_rotate_script_runs) {
  const std::string wd = dir_.file("wd");
  ASSERT_EQ(mkdir(wd.c_str(), 0755), 0);
  const std::string hook = dir_.file("hook.sh");
  std::ofstream(hook) << "#!/bin/sh\necho \"$@\" > \"$0.tmp\" && mv \"$0.tmp\" \"$0.args\"\n";
  ASSERT_EQ(chmod(hook.c_str(), 0755), 0);
  ASSERT_TRUE(rig_.daemon.start(daemon_argv(dir_, {}), wd, dir_.file("rcpd.out"),
                                {"RCPD_OUT=2", "ZB_LOGFILE_POST_ROTATE_SH=" + hook}));
  rel_stack s;
  ASSERT_TRUE(s.open(tty(dir_)));
  const pid_t pid = rig_.daemon.pid;
  EXPECT_EQ(rig_.daemon.stop(), 0);
  const std::string args = hook + ".args";
  const uint64_t deadline = rel_now_ms() + REL_WAIT_MS;
  while (access(args.c_str(), F_OK) != 0) {
    ASSERT_LT(rel_now_ms(), deadline) << "the script did not run";
    usleep(10000);
  }
  EXPECT_EQ(rel_read_file(args), "rcpd.console.0 " + std::to_string(pid) + "\n");
}

// Without a log directory the first rotation of rcpd.log takes index 0,
// whatever rotated logs the working directory holds.
TEST_F(logfiles, first_rotation_without_a_log_directory_takes_index_0) {
  std::ofstream(dir_.file("rcpd.log.4")) << "an earlier run\n";
  // A log just past the limit (sparse): the first line rotates it.
  std::ofstream(dir_.file("rcpd.log")).close();
  ASSERT_EQ(truncate(dir_.file("rcpd.log").c_str(), off_t(52428801)), 0);
  ASSERT_TRUE(start_daemon(daemon_argv(dir_, {"-t", "1:0x800"})));
  const uint64_t deadline = rel_now_ms() + REL_WAIT_MS;
  while (access(dir_.file("rcpd.log.0").c_str(), F_OK) != 0) {
    ASSERT_LT(rel_now_ms(), deadline) << "no rotation";
    ASSERT_TRUE(rig_.daemon.running());
    usleep(10000);
  }
  EXPECT_EQ(rig_.daemon.stop(), 0);
  EXPECT_NE(access(dir_.file("rcpd.log.5").c_str(), F_OK), 0);
  EXPECT_EQ(rel_read_file(dir_.file("rcpd.log.4")), "an earlier run\n");
  EXPECT_TRUE(whole_trace_lines(rel_read_file(dir_.file("rcpd.log"))));
}

}  // namespace
