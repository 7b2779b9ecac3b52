// Test-side helpers: a radio_emu process in a private directory, a client
// of its control socket, and a protocol stack on its pseudo-terminal.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

#include "emu_hdlc.h"

inline constexpr int EMU_TEST_TIMEOUT_MS = 10000;  // failure guard of every wait

// A private directory under the test's temporary directory, removed with
// everything in it when the object goes.
struct emu_test_dir {
  std::string path;  // empty when it could not be made
  emu_test_dir();
  ~emu_test_dir();
  std::string file(const char *name) const { return path + "/" + name; }
};

// One emulator process. start() runs the program with args and waits until
// it reports that it is ready; the destructor stops it.
struct emu_process {
  pid_t pid = -1;
  int out_fd = -1;  // the emulator's standard output
  std::string out;  // what it printed so far
  bool start(const std::vector<std::string> &args);
  // Reads its standard output until a line contains text; false at the timeout.
  bool wait_output(const std::string &text, int timeout_ms = EMU_TEST_TIMEOUT_MS);
  // SIGTERM and wait; returns the exit status, or -1 when it did not exit normally.
  int stop();
  ~emu_process() { stop(); }
};

// A connection to the control socket.
struct emu_ctl {
  int fd = -1;
  std::string in;
  bool connect(const std::string &path);
  // Sends one command and returns every line of its answer, the final
  // "ok"/"err" line last; empty on a timeout.
  std::vector<std::string> call(const std::string &command, int timeout_ms = EMU_TEST_TIMEOUT_MS);
  // The final line only.
  std::string status(const std::string &command) { return last(call(command)); }
  static std::string last(const std::vector<std::string> &lines);
  ~emu_ctl();
};

// A protocol stack on the radio's UART: writes and reads HDLC-lite frames.
struct emu_stack {
  int fd = -1;
  emu_hdlc_decoder decoder;
  std::vector<uint8_t> rx;  // bytes read from the slave and not yet consumed
  size_t rx_pos = 0;
  // Opens the slave at path in raw mode.
  bool open(const std::string &path);
  // Connects to the UART on TCP at "127.0.0.1:PORT"; false with errno set.
  bool connect_tcp(const std::string &where);
  void close();
  bool write_frame(const std::vector<uint8_t> &frame);
  bool write_bytes(const std::vector<uint8_t> &bytes);
  // Next complete frame; false at the timeout or the end of the stream.
  bool read_frame(std::vector<uint8_t> &frame, int timeout_ms = EMU_TEST_TIMEOUT_MS);
  // Raw bytes until n have come; false at the timeout.
  bool read_bytes(size_t n, std::vector<uint8_t> &bytes, int timeout_ms = EMU_TEST_TIMEOUT_MS);
  ~emu_stack() { close(); }

 private:
  // Makes sure unconsumed bytes exist; false at the deadline.
  bool fill(uint64_t deadline_ns);
};

// Value of name=value in a line of "stats", or -1.
long long emu_stat(const std::string &stats_line, const std::string &name);
