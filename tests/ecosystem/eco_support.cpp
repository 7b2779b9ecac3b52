/*
 * Runs programs for the tests with captured output and talks HDLC frames over a terminal device.
 * One-shot runs and background processes share the same child setup: the environment is built
 * before fork, then the child redirects its output, changes directory, drops its user and execs.
 * Waits are bounded by a steady-clock deadline, so a wall clock change does not stretch them. A
 * one-shot run collects both streams until they close or time runs out, while a background process
 * gathers output only when it is drained, waited on or stopped. The frame side keeps received
 * bytes between calls, so a frame may arrive in pieces.
 */
#include "eco_support.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "framing/rcpd.h"
#include "framing/rcpd_hdlc.h"
#include "framing/zb_hdlc.h"

extern char **environ;

namespace {

using clock_type = std::chrono::steady_clock;

clock_type::time_point deadline_after(int timeout_ms) {
  return clock_type::now() + std::chrono::milliseconds(timeout_ms);
}

// Rounds down to whole milliseconds and never goes negative: 0.9 ms left already counts as
// expired. The result can go straight to poll, where a negative timeout would mean waiting
// forever.
int ms_left(clock_type::time_point deadline) {
  auto left =
      std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock_type::now()).count();
  return left > 0 ? int(left) : 0;
}

// The environment of the child: ours, less opts.unset, plus opts.env.
std::vector<std::string> child_environment(const eco_run_opts &opts) {
  std::vector<std::string> env;
  for (char **e = environ; *e != nullptr; ++e) {
    std::string entry = *e;
    std::string name = entry.substr(0, entry.find('='));
    bool drop = false;
    for (const std::string &u : opts.unset) drop = drop || u == name;
    // An inherited entry that opts.env sets again is dropped here, so the child does not see the
    // name twice. With "PATH=/x" in opts.env, the inherited "PATH=/bin" goes because both names
    // are "PATH".
    for (const std::string &a : opts.env) drop = drop || a.substr(0, a.find('=')) == name;
    if (!drop) env.push_back(entry);
  }
  env.insert(env.end(), opts.env.begin(), opts.env.end());
  return env;
}

// The pointers refer into v, which must outlive them and stay unmodified. The closing null is the
// end mark that exec expects.
std::vector<char *> c_strings(std::vector<std::string> &v) {
  std::vector<char *> out;
  for (std::string &s : v) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

// Child side after fork: never returns.
[[noreturn]] void exec_child(std::vector<std::string> argv, std::vector<std::string> env,
                             const eco_run_opts &opts, int out_fd, int err_fd) {
  // The pipe ends are close-on-exec, but the copies made by dup2 are not, so just stdout and
  // stderr survive the exec. A negative descriptor leaves the inherited stream in place.
  if (out_fd >= 0) dup2(out_fd, STDOUT_FILENO);
  if (err_fd >= 0) dup2(err_fd, STDERR_FILENO);
  if (!opts.cwd.empty() && chdir(opts.cwd.c_str()) != 0) _exit(126);
  // The order matters: once setuid has given up root, the groups and the gid could no longer be
  // changed. The uid doubles as the gid.
  if (opts.uid >= 0 && (setgroups(0, nullptr) != 0 || setgid(gid_t(opts.uid)) != 0 ||
                        setuid(uid_t(opts.uid)) != 0)) {
    _exit(126);
  }
  std::vector<char *> args = c_strings(argv);
  std::vector<char *> envp = c_strings(env);
  execvpe(args[0], args.data(), envp.data());
  _exit(127);
}

// Death by a signal gives -1, the same value as a timeout, so callers cannot tell the two apart.
int exit_status(int wstatus) {
  return WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1;
}

// Waits for pid until the deadline, then kills it. Returns its status.
int reap(pid_t pid, clock_type::time_point deadline) {
  int wstatus = 0;
  for (;;) {
    pid_t r = waitpid(pid, &wstatus, WNOHANG);
    if (r == pid) return exit_status(wstatus);
    if (r < 0) return -1;
    if (ms_left(deadline) == 0) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  kill(pid, SIGKILL);
  // SIGKILL cannot be caught, so this blocking wait ends soon and leaves no zombie.
  waitpid(pid, &wstatus, 0);
  return -1;
}

}  // namespace

eco_dir::eco_dir() {
  const char *tmp = getenv("TMPDIR");
  std::string templ = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/eco_XXXXXX";
  // mkdtemp replaces the X's in place. On failure path stays empty, which callers can test and
  // which makes the destructor do nothing.
  if (mkdtemp(templ.data()) != nullptr) path = templ;
}

eco_dir::~eco_dir() {
  if (path.empty()) return;
  std::error_code ec;
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  std::filesystem::remove_all(path, ec);
}

eco_result eco_run(const std::vector<std::string> &argv, const eco_run_opts &opts) {
  eco_result res;
  int out_pipe[2];
  int err_pipe[2];
  if (pipe2(out_pipe, O_CLOEXEC) != 0) return res;
  if (pipe2(err_pipe, O_CLOEXEC) != 0) {
    close(out_pipe[0]);
    close(out_pipe[1]);
    return res;
  }
  std::vector<std::string> env = child_environment(opts);
  pid_t pid = fork();
  if (pid == 0) exec_child(argv, env, opts, out_pipe[1], err_pipe[1]);
  // The parent must close its write ends, or the reads below would never see end of file and each
  // run would last until the deadline.
  close(out_pipe[1]);
  close(err_pipe[1]);
  auto deadline = deadline_after(opts.timeout_ms);
  // Both pipes are polled together, because a child blocked on a full stderr pipe would never
  // finish its stdout. poll ignores entries whose fd is -1, which is how a closed stream drops
  // out.
  pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
  std::string *sinks[2] = {&res.out, &res.err};
  int open_count = 2;
  while (pid > 0 && open_count > 0 && ms_left(deadline) > 0) {
    if (poll(fds, 2, ms_left(deadline)) <= 0) continue;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char chunk[4096];
      ssize_t n = read(fds[i].fd, chunk, sizeof chunk);
      if (n > 0) {
        sinks[i]->append(chunk, size_t(n));
      } else {
        close(fds[i].fd);
        fds[i].fd = -1;
        open_count--;
      }
    }
  }
  for (pollfd &p : fds) {
    if (p.fd >= 0) close(p.fd);
  }
  // The same deadline covers reading and reaping, so a child that closes its output but keeps
  // running is killed when the original time is up.
  if (pid > 0) res.status = reap(pid, deadline);
  return res;
}

std::string eco_find_program(const std::string &name) {
  const char *path = getenv("PATH");
  std::stringstream dirs(path != nullptr ? path : "/usr/bin:/bin");
  for (std::string dir; std::getline(dirs, dir, ':');) {
    // An empty PATH entry means the current directory.
    std::string candidate = (dir.empty() ? "." : dir) + "/" + name;
    if (access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return "";
}

std::string eco_build_dir() {
  const char *dir = getenv("RCPD_BUILD_DIR");
  if (dir == nullptr || *dir == '\0') {
    ADD_FAILURE() << "RCPD_BUILD_DIR is not set";
    return "";
  }
  return dir;
}

// A file that cannot be opened reads as an empty string.
std::string eco_read_file(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

bool eco_wait_path(const std::string &path, int timeout_ms) {
  auto deadline = deadline_after(timeout_ms);
  struct stat st;
  // lstat does not follow links, so a symbolic link counts as present even when its target is
  // missing.
  while (lstat(path.c_str(), &st) != 0) {
    if (ms_left(deadline) == 0) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// ---- Background processes ----

bool eco_process::start(const std::vector<std::string> &argv, const eco_run_opts &opts) {
  int out_pipe[2];
  if (pipe2(out_pipe, O_CLOEXEC) != 0) return false;
  std::vector<std::string> env = child_environment(opts);
  pid = fork();
  if (pid == 0) exec_child(argv, env, opts, out_pipe[1], -1);
  close(out_pipe[1]);
  if (pid < 0) {
    close(out_pipe[0]);
    return false;
  }
  out_fd = out_pipe[0];
  return true;
}

// Does at most one read. False means either nothing arrived in time or the stream ended; in the
// second case out_fd becomes -1.
bool eco_process::drain(int timeout_ms) {
  if (out_fd < 0) return false;
  pollfd p = {out_fd, POLLIN, 0};
  if (poll(&p, 1, timeout_ms) <= 0) return false;
  char chunk[4096];
  ssize_t n = read(out_fd, chunk, sizeof chunk);
  if (n <= 0) {
    close(out_fd);
    out_fd = -1;
    return false;
  }
  out.append(chunk, size_t(n));
  return true;
}

// Searches everything collected so far, so text that arrived before the call matches at once.
bool eco_process::wait_output(const std::string &text, int timeout_ms) {
  auto deadline = deadline_after(timeout_ms);
  while (out.find(text) == std::string::npos) {
    if (out_fd < 0 || ms_left(deadline) == 0) return false;
    drain(ms_left(deadline));
  }
  return true;
}

int eco_process::stop(int sig, int timeout_ms) {
  if (pid <= 0) return -1;
  kill(pid, sig);
  auto deadline = deadline_after(timeout_ms);
  int status = -1;
  for (;;) {
    int wstatus = 0;
    pid_t r = waitpid(pid, &wstatus, WNOHANG);
    if (r == pid) {
      status = exit_status(wstatus);
      break;
    }
    if (r < 0 || ms_left(deadline) == 0) {
      status = reap(pid, deadline);
      break;
    }
    // Keep reading its output so that it never blocks on a full pipe.
    if (!drain(5)) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // Marks the process as reaped, so a later stop or the destructor cannot signal a reused pid. The
  // loop after it picks up output still in the pipe.
  pid = -1;
  while (drain(0)) {
  }
  return status;
}

eco_process::~eco_process() {
  if (pid > 0) stop(SIGKILL);
  if (out_fd >= 0) close(out_fd);
}

// ---- Stack ----

bool eco_stack::open(const std::string &path) {
  fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return false;
  termios tio;
  if (tcgetattr(fd, &tio) == 0) {
    // Raw mode turns off echo, line buffering and character translation, which would otherwise
    // alter binary frames.
    cfmakeraw(&tio);
    tcsetattr(fd, TCSANOW, &tio);
  }
  return true;
}

bool eco_stack::write_frame(const std::vector<uint8_t> &spinel) {
  std::vector<uint8_t> bytes = eco_hdlc_encode(spinel);
  return write(fd, bytes.data(), bytes.size()) == ssize_t(bytes.size());
}

bool eco_stack::read_frame(std::vector<uint8_t> &spinel, int timeout_ms) {
  auto deadline = deadline_after(timeout_ms);
  for (;;) {
    std::vector<uint8_t> buf(4096);
    // Decoding restarts from the first pending byte on each pass, so no decoder state has to
    // survive a timeout.
    spnl_hdlc_rx rx = {};
    spnl_hdlc_rx_init(&rx, buf.data(), uint32_t(buf.size()));
    for (size_t i = 0; i < pending.size(); ++i) {
      spnl_hdlc_rx_byte(&rx, pending[i]);
      if (rx.ready) {
        spinel.assign(buf.begin(), buf.begin() + rx.len);
        // Frames may share one flag, so the byte that completed this frame stays to open the next.
        // If byte 9 completes it, bytes 0 to 8 are erased.
        pending.erase(pending.begin(), pending.begin() + long(i));  // keep the closing flag
        return true;
      }
    }
    pollfd p = {fd, POLLIN, 0};
    if (poll(&p, 1, ms_left(deadline)) <= 0) return false;
    uint8_t chunk[512];
    ssize_t n = read(fd, chunk, sizeof chunk);
    if (n <= 0) return false;
    pending.insert(pending.end(), chunk, chunk + n);
  }
}

eco_stack::~eco_stack() {
  if (fd >= 0) close(fd);
}

std::vector<uint8_t> eco_hdlc_encode(const std::vector<uint8_t> &spinel) {
  // The ring is shared by all calls and reset on each, so this function must not run in two
  // threads at once.
  static rcpd_rb rb;
  rcpd_rb_init(&rb);
  if (spnl_hdlc_tx(&rb, spinel.data(), uint32_t(spinel.size())) != 0) return {};
  std::vector<uint8_t> out;
  for (uint32_t k = 0; k < rb.used; ++k) out.push_back(rcpd_rb_at(&rb, k));
  return out;
}
