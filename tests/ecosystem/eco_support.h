// Test-side helpers of the ecosystem tests: private directories, programs
// run to completion or in the background, and a protocol stack on one of
// the daemon's pseudo-terminals.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

inline constexpr int ECO_TIMEOUT_MS = 20000;         // failure guard of every wait
inline constexpr int ECO_BUILD_TIMEOUT_MS = 300000;  // guard of a configure or build

// A private directory (mkdtemp under TMPDIR), removed with everything in
// it when the object goes.
struct eco_dir {
  std::string path;  // empty when it could not be made
  eco_dir();
  ~eco_dir();
  eco_dir(const eco_dir &) = delete;
  eco_dir &operator=(const eco_dir &) = delete;
  std::string file(const std::string &name) const { return path + "/" + name; }
};

// How a program is started.
struct eco_run_opts {
  std::string cwd = {};                 // working directory; empty: the test's
  std::vector<std::string> env = {};    // NAME=value assignments added to the environment
  std::vector<std::string> unset = {};  // names removed from the environment
  int uid = -1;                         // when >= 0, run with this user and group id
  int timeout_ms = ECO_TIMEOUT_MS;
};

struct eco_result {
  int status = -1;  // exit status; -1 when it was killed or did not end in time
  std::string out;  // standard output
  std::string err;  // standard error
};

// Runs argv[0] (searched in PATH) to completion without a shell.
eco_result eco_run(const std::vector<std::string> &argv, const eco_run_opts &opts = {});

// Full path of a program found in PATH, or "".
std::string eco_find_program(const std::string &name);

// RCPD_BUILD_DIR, or "" (with a test failure) when it is not set.
std::string eco_build_dir();

// Text of a file, or "" when it cannot be read.
std::string eco_read_file(const std::string &path);

// Polls until path exists; false at the timeout.
bool eco_wait_path(const std::string &path, int timeout_ms = ECO_TIMEOUT_MS);

// A program running in the background; its standard output is collected,
// its standard error goes to the test's.
struct eco_process {
  pid_t pid = -1;
  int out_fd = -1;
  std::string out;  // standard output read so far
  bool start(const std::vector<std::string> &argv, const eco_run_opts &opts = {});
  // Reads standard output until it contains text; false at the timeout.
  bool wait_output(const std::string &text, int timeout_ms = ECO_TIMEOUT_MS);
  // Sends sig and waits for the end; the exit status, or -1 when it was
  // killed by a signal or had to be (at the timeout).
  int stop(int sig, int timeout_ms = ECO_TIMEOUT_MS);
  // Reads what is there within timeout_ms; false when nothing came.
  bool drain(int timeout_ms);
  ~eco_process();
};

// A stack on a pseudo-terminal slave: HDLC-lite framed Spinel both ways.
struct eco_stack {
  int fd = -1;
  std::vector<uint8_t> pending;  // bytes read and not yet decoded
  // Opens the slave at path in raw mode.
  bool open(const std::string &path);
  bool write_frame(const std::vector<uint8_t> &spinel);
  // Next complete frame with a good FCS; false at the timeout.
  bool read_frame(std::vector<uint8_t> &spinel, int timeout_ms = ECO_TIMEOUT_MS);
  ~eco_stack();
};

// The HDLC-lite encoding of one Spinel frame, as the daemon's encoder
// writes it.
std::vector<uint8_t> eco_hdlc_encode(const std::vector<uint8_t> &spinel);
