// Support for running the real daemon against the radio emulator: a private
// directory, child processes, the emulator's control socket, protocol
// stacks on the daemon's pseudo-terminals, and the frames they exchange.
//
// Frames of these tests, both self-checking (every byte follows from the
// header and the sequence number):
//
//   stack frame    header, 03 PROP_VAL_SET, 81 7C (0x3E01), seq LE32,
//                  byte i = (seq * 7 + i) & 0xFF for i >= 8
//                  (an answering radio sends it back with 06 PROP_VAL_IS)
//   traffic frame  the emulator's own: header, 06, 80 7C (0x3E00), seq LE32,
//                  byte i = (seq + i) & 0xFF for i >= 8
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <vector>

using rel_bytes = std::vector<uint8_t>;

// Failure guard of every wait; the machine is shared and may be slow.
inline constexpr int REL_WAIT_MS = 30000;

uint64_t rel_now_ms(void);

// ---- Programs of this build tree ($RCPD_BUILD_DIR) ----

std::string rel_build_dir(void);
std::string rel_daemon(void);
std::string rel_emulator(void);
// LD_PRELOAD value that puts the daemon on the device emulation layer.
std::string rel_devemu_preload(void);

// ---- Files ----

// The whole file, "" when it cannot be read.
std::string rel_read_file(const std::string &path);
// Occurrences of what in text, overlapping ones counted.
size_t rel_count_of(const std::string &text, const std::string &what);

// ---- Private directory ----

// Made under $TMPDIR (or /tmp) and removed with its contents at the end.
struct rel_dir {
  std::string path;
  rel_dir();
  ~rel_dir();
  std::string file(const std::string &name) const { return path + "/" + name; }
};

// ---- Child processes ----

// A program run in cwd with standard output and error in out_path and the
// extra environment entries ("NAME=value"). No descriptor of the test
// reaches it.
struct rel_proc {
  pid_t pid = -1;
  std::string out_path;
  int status = -1;  // once reaped: the exit code, or 128 + signal number
  bool start(const std::vector<std::string> &argv, const std::string &cwd,
             const std::string &out_path, const std::vector<std::string> &env = {});
  std::string output() const;
  bool wait_output(const std::string &text, int ms = REL_WAIT_MS) const;
  // True while the process runs; reaps it once it has ended.
  bool running();
  // Waits for the end; returns status, or -1 at the timeout.
  int wait_exit(int ms = REL_WAIT_MS);
  void signal(int sig) const;
  // SIGTERM, then SIGKILL when it does not end in time; returns status.
  int stop(int ms = REL_WAIT_MS);
  ~rel_proc();
};

// Descriptors the process holds (entries of /proc/<pid>/fd), -1 on failure.
int rel_fd_count(pid_t pid);

// ---- The emulator's control socket ----

struct rel_ctl {
  int fd = -1;
  std::string in;
  // Connects, retrying until the emulator listens.
  bool connect(const std::string &path, int ms = REL_WAIT_MS);
  // Every line of the answer, the final "ok"/"err" line last; empty at the timeout.
  std::vector<std::string> call(const std::string &command, int ms = REL_WAIT_MS);
  std::string status(const std::string &command);  // the final line
  // A counter of "stats", -1 when missing.
  long long stat(const std::string &name);
  ~rel_ctl();
};

// ---- The service manager's end of NOTIFY_SOCKET ----

// A datagram socket bound at a path, read without waiting.
struct rel_notify_socket {
  int fd = -1;
  // False when the socket cannot be made or bound; errno says why.
  bool bind_at(const std::string &path);
  // The datagrams queued now, in the order they came.
  std::vector<std::string> take();
  ~rel_notify_socket();
};

// ---- HDLC-lite, written here independently of the daemon's codec ----

uint16_t rel_fcs16(const uint8_t *p, size_t n);
rel_bytes rel_hdlc_encode(const rel_bytes &frame);

struct rel_hdlc_rx {
  rel_bytes cur;
  bool escaped = false;
  uint64_t bad_fcs = 0;     // frames whose check sequence did not match
  uint64_t too_short = 0;   // one or two bytes between flags
  uint64_t bad_escape = 0;  // an escape right before a flag
  // Decodes bytes; appends every complete frame with a good FCS to out.
  void feed(const uint8_t *p, size_t n, std::deque<rel_bytes> &out);
};

// ---- Test frames ----

rel_bytes rel_stack_frame(uint8_t nli, uint32_t seq, size_t size);

enum rel_kind {
  REL_OTHER,    // not a test frame (boot indication, answers to the daemon)
  REL_STACK,    // a stack frame, sent back or answered
  REL_TRAFFIC,  // a traffic frame of the emulator
  REL_CORRUPT,  // looks like a test frame but a byte is wrong
};
// Kind, NLI and sequence number of a received frame.
rel_kind rel_classify(const rel_bytes &f, uint8_t *nli, uint32_t *seq);

// ---- A protocol stack on its pseudo-terminal ----

struct rel_stack {
  int fd = -1;
  rel_hdlc_rx rx;
  std::deque<rel_bytes> frames;  // decoded, not yet taken
  // Waits for the link at path, opens the slave raw and non-blocking.
  bool open(const std::string &path, int ms = REL_WAIT_MS);
  void close();
  // Writes all bytes, waiting for room; false at the timeout or on error.
  bool write(const rel_bytes &bytes, int ms = REL_WAIT_MS);
  bool send(const rel_bytes &frame, int ms = REL_WAIT_MS) {
    return write(rel_hdlc_encode(frame), ms);
  }
  // Waits up to ms for input, then reads what is there. False once the
  // terminal reports an error or end of file.
  bool pump(int ms);
  ~rel_stack() { close(); }
};

// A stack in a process of its own that relays every byte it reads from
// path to a pipe, so that the test can stop it (SIGSTOP) like a hung stack.
struct rel_relay {
  pid_t pid = -1;
  int rd = -1;  // non-blocking read end of the pipe
  rel_hdlc_rx rx;
  std::deque<rel_bytes> frames;
  bool start(const std::string &path);
  // Reads what the relay has passed on, waiting up to ms.
  void pump(int ms);
  void stop();
  ~rel_relay() { stop(); }
};

// ---- Setups ----

// The daemon and the emulator on a pseudo-terminal UART, in dir. emu_args
// and daemon_args are added to the ones that connect the two.
struct rel_uart_rig {
  rel_proc emu;
  rel_proc daemon;
  rel_ctl ctl;
  bool start_emu(const rel_dir &dir, const std::vector<std::string> &emu_args);
  bool start_daemon(const rel_dir &dir, const std::vector<std::string> &daemon_args,
                    const std::vector<std::string> &env = {});
};

// The same on the emulated SPI bus with interrupt line 5 and reset line 6
// of gpiochip0.
struct rel_spi_rig {
  rel_proc emu;
  rel_proc daemon;
  rel_ctl ctl;
  bool start(const rel_dir &dir, const std::vector<std::string> &emu_args,
             const std::vector<std::string> &daemon_args, const std::vector<std::string> &env = {});
};
