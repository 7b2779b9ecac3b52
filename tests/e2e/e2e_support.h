// Support for running the real rcpd binary against the radio emulator:
// HDLC-lite framing of the stacks' side, child processes, the emulator's
// control socket, a stack on its pseudo-terminal, and waiting for text in
// the files the processes write.
//
// HDLC-lite frame as the stacks see it on their pseudo-terminals:
//
//   +------+------------------------------+--------+--------+------+
//   | 0x7E | Spinel frame, escaped        | FCS lo | FCS hi | 0x7E |
//   +------+------------------------------+--------+--------+------+
//
// Escaping: 0x7E and 0x7D (and, from the encoder, 0x11, 0x13 and 0xF8) are
// sent as 0x7D followed by the byte XOR 0x20; the FCS-16 (reflected
// polynomial 0x8408, initial value 0xFFFF, complemented) covers the
// unescaped frame and is escaped like it.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

using e2e_bytes = std::vector<uint8_t>;
using e2e_ms = std::chrono::milliseconds;

// Generous guard for anything the tests wait for: the machine is shared.
inline constexpr e2e_ms E2E_PATIENCE{15000};

// "80 03 8E 7A" or "80038E7A"; blanks are ignored.
e2e_bytes e2e_hex(const std::string &text);
// Upper-case hexadecimal without separators, as the emulator prints it.
std::string e2e_hex_text(const e2e_bytes &bytes);

uint16_t e2e_fcs16(const e2e_bytes &data);
e2e_bytes e2e_hdlc_encode(const e2e_bytes &frame);

// Byte-wise HDLC-lite decoder; complete frames with a good FCS come out of
// feed, everything else is counted.
struct e2e_hdlc_decoder {
  std::vector<e2e_bytes> feed(const uint8_t *data, size_t len);
  uint32_t bad_fcs = 0;
  uint32_t too_short = 0;

 private:
  e2e_bytes buf_;
  bool escape_ = false;
};

// Polls cond every 20 ms until it holds or timeout passes.
bool e2e_wait_until(const std::function<bool()> &cond, e2e_ms timeout = E2E_PATIENCE);
// Whole file, empty when it cannot be read.
std::string e2e_read_file(const std::string &path);
size_t e2e_count(const std::string &text, const std::string &needle);

// Removes the lock file that rcpd left for the network radio at host
// (lower case, an address in its shortest form) and port: the port was
// the kernel's for one test, and its lock file would stay behind for
// good. Failures are ignored.
void e2e_remove_tcp_lock(const std::string &host, const std::string &port);

// A private directory under testing::TempDir(), removed with its contents
// unless RCPD_E2E_KEEP is set in the environment (to look at the files of a
// failed run).
class e2e_dir {
 public:
  e2e_dir();
  ~e2e_dir();
  e2e_dir(const e2e_dir &) = delete;
  e2e_dir &operator=(const e2e_dir &) = delete;
  const std::string &path() const { return path_; }
  std::string operator/(const std::string &name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// A child process started with fork and execve; killed and reaped when the
// object goes away while it still runs.
class e2e_proc {
 public:
  struct launch {
    std::vector<std::string> argv;
    std::vector<std::string> env;  // NAME=value added to (or replacing in) the test's environment
    std::string cwd;               // empty: the test's
    std::string output;            // file for standard output and error; empty: /dev/null
  };
  e2e_proc() = default;
  ~e2e_proc();
  e2e_proc(const e2e_proc &) = delete;
  e2e_proc &operator=(const e2e_proc &) = delete;

  bool start(const launch &s);
  pid_t pid() const { return pid_; }
  bool running() const { return pid_ > 0 && status_ < 0; }
  bool signal(int sig) const;
  // Exit status (0-255), 128 + signal number when a signal ended it, or -1
  // when it still runs after timeout.
  int wait(e2e_ms timeout = E2E_PATIENCE);

 private:
  pid_t pid_ = -1;
  int status_ = -1;
};

// Client of the emulator's control socket: one command line, its data
// lines, and the final "ok ..." or "err ..." line.
class e2e_emu_ctl {
 public:
  ~e2e_emu_ctl();
  bool connect(const std::string &sock_path, e2e_ms timeout = E2E_PATIENCE);
  // The reply's data lines followed by its final line; empty on failure.
  std::vector<std::string> cmd(const std::string &line);
  // cmd, true when the final line starts with "ok".
  bool ok(const std::string &line);
  // One counter of "stats" (for instance "reset_pulses"); -1 when missing.
  long long stat(const std::string &name);

  struct rx_frame {
    unsigned nli;
    e2e_bytes data;
  };
  // The frames the radio received since the last "clear".
  std::vector<rx_frame> received();

 private:
  int fd_ = -1;
  std::string in_;
};

// A protocol stack holding the slave of its pseudo-terminal open.
class e2e_stack {
 public:
  ~e2e_stack();
  // Opens the link at path raw, close-on-exec.
  bool open(const std::string &path);
  void close();
  bool is_open() const { return fd_ >= 0; }
  bool send(const e2e_bytes &frame) { return write_all(e2e_hdlc_encode(frame)); }
  // Writes every byte, reading what arrives while the terminal is full.
  bool write_all(const e2e_bytes &bytes);
  // The first frame since the terminal was opened that pred accepts,
  // reading until one arrives; every frame read is kept in seen(). Empty at
  // the timeout or when the terminal hangs up.
  std::optional<e2e_bytes> wait_frame(const std::function<bool(const e2e_bytes &)> &pred,
                                      e2e_ms timeout = E2E_PATIENCE);
  std::optional<e2e_bytes> wait_frame_eq(const e2e_bytes &want, e2e_ms timeout = E2E_PATIENCE);
  // Reads whatever arrives during the whole period into seen().
  void drain(e2e_ms period);
  // True once a read reports that the master side has gone.
  bool wait_hangup(e2e_ms timeout = E2E_PATIENCE);
  const std::vector<e2e_bytes> &seen() const { return seen_; }

 private:
  // Reads what is there within timeout; false at hang-up.
  bool read_some(e2e_ms timeout);
  int fd_ = -1;
  e2e_hdlc_decoder decoder_;
  std::vector<e2e_bytes> seen_;  // every frame read since open, in order
};
