/*
 * Runs one emulated radio and one rcpd process in a scratch directory and lets a test drive both.
 * start_emu stores the configuration that the later steps read, so it has to come first; the rcpd
 * arguments, its environment and the radio's address are all derived from it. Progress is observed
 * from outside, by polling the console output and the frames the emulator reports over its control
 * connection. A test may call start for the whole sequence, or start_emu and launch_rcpd
 * separately to change the emulator or the arguments in between.
 */
#include "e2e_rig.h"

#include <signal.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <fstream>

namespace {

constexpr e2e_ms EMU_STOP_WAIT{5000};

std::string gpio_chip(const e2e_dir &dir) {
  return dir / "dev/gpiochip0";
}

// Both command line and environment depend on this answer: the emulator gets its peer socket and
// rcpd its preload under the same condition, so neither is set up without the other.
bool uses_layer(const e2e_rig_config &c) {
  return c.link == e2e_link::spi || c.reset_line;
}

// The state letter of /proc/<pid>/stat ('T' while stopped), 0 when unknown.
char proc_state(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat;
  std::getline(in, stat);
  // The search runs from the end because the command name in parentheses may itself contain ')'.
  // In "12 (rcpd) T 1" the last ')' is at 8 and the state letter at 10.
  const size_t at = stat.rfind(')');
  return at != std::string::npos && at + 2 < stat.size() ? stat[at + 2] : 0;
}

// "ADDR:PORT" of the emulator's line "radio_emu listening on ADDR:PORT".
std::string listening_at(const std::string &out) {
  static constexpr char LINE[] = "radio_emu listening on ";
  const size_t at = out.find(LINE);
  if (at == std::string::npos) return "";
  // sizeof counts the terminating NUL, hence the 1 taken off.
  const size_t from = at + sizeof(LINE) - 1;
  return out.substr(from, out.find('\n', from) - from);
}

}  // namespace

std::string e2e_program(const std::string &relative) {
  const char *build = std::getenv("RCPD_BUILD_DIR");
  return std::string(build != nullptr ? build : RCPD_E2E_BUILD_DIR) + "/" + relative;
}

e2e_rig::~e2e_rig() {
  for (e2e_stack &s : stacks) s.close();
  // rcpd goes before the emulator, so it doesn't see its radio vanish while still running.
  if (rcpd.running()) {
    rcpd.signal(SIGKILL);
    rcpd.wait();
  }
  if (emu.running()) {
    emu.signal(SIGTERM);
    if (emu.wait(EMU_STOP_WAIT) < 0) emu.signal(SIGKILL);
  }
  if (cfg.link == e2e_link::tcp && !tcp_where.empty()) {
    // The last colon separates the port, as an IPv6 host has colons of its own: "[::1]:4000" gives
    // host "::1", once the brackets are cut, and port "4000".
    const size_t colon = tcp_where.rfind(':');
    std::string host = cfg.tcp_host.empty() ? tcp_where.substr(0, colon) : cfg.tcp_host;
    if (host.front() == '[') host = host.substr(1, host.size() - 2);
    for (char &c : host) c = char(std::tolower(static_cast<unsigned char>(c)));
    e2e_remove_tcp_lock(host, tcp_where.substr(colon + 1));
  }
}

bool e2e_rig::start_emu(const e2e_rig_config &config) {
  cfg = config;
  // One stack per entry of cfg.nlis, so an index i means the same in stacks, pty(i) and cfg.nlis,
  // whatever the NLI number is.
  stacks = std::vector<e2e_stack>(cfg.nlis.size());
  std::vector<std::string> argv{e2e_program("tools/radio_emu/radio_emu"), "-p", "-c", dir / "ctl"};
  if (cfg.link == e2e_link::uart) {
    argv.insert(argv.end(), {"-u", dir / "uart"});
  } else if (cfg.link == e2e_link::tcp) {
    argv.insert(argv.end(), {"-t", cfg.tcp_listen});
  } else {
    argv.insert(argv.end(), {"-s", "-I", "gpiochip0:" + std::to_string(E2E_INT_LINE)});
  }
  if (uses_layer(cfg)) {
    argv.insert(argv.end(),
                {"-d", dir / "peer.sock", "-R", "gpiochip0:" + std::to_string(E2E_RESET_LINE)});
  }
  argv.insert(argv.end(), cfg.emu_args.begin(), cfg.emu_args.end());
  if (!emu.start({argv, {}, dir.path(), dir / "emu.out"})) return false;
  const bool ready = e2e_wait_until(
      [&] { return e2e_read_file(dir / "emu.out").find("radio_emu ready") != std::string::npos; });
  // Has to be known before radio() builds the URL for rcpd.
  if (ready && cfg.link == e2e_link::tcp) tcp_where = listening_at(e2e_read_file(dir / "emu.out"));
  return ready && ctl.connect(dir / "ctl");
}

std::string e2e_rig::radio() const {
  if (cfg.link == e2e_link::uart) return dir / "uart";
  if (cfg.link == e2e_link::tcp && !cfg.tcp_host.empty()) {
    return cfg.tcp_scheme + "://" + cfg.tcp_host + tcp_where.substr(tcp_where.rfind(':'));
  }
  if (cfg.link == e2e_link::tcp) return cfg.tcp_scheme + "://" + tcp_where;
  return dir / "dev/spidev0.0";
}

std::vector<std::string> e2e_rig::rcpd_argv() const {
  std::vector<std::string> argv{e2e_program("rcpd"), "-i", radio()};
  if (cfg.link == e2e_link::spi) {
    argv.insert(argv.end(), {"-s", "-I", std::to_string(E2E_INT_LINE) + ":" + gpio_chip(dir)});
  }
  if (cfg.reset_line)
    argv.insert(argv.end(), {"-R", std::to_string(E2E_RESET_LINE) + ":" + gpio_chip(dir)});
  if (!cfg.trace.empty()) argv.insert(argv.end(), {"-t", cfg.trace});
  for (size_t i = 0; i < cfg.nlis.size(); ++i)
    argv.insert(argv.end(), {"-o", std::to_string(cfg.nlis[i]) + ":" + pty(i)});
  argv.insert(argv.end(), cfg.rcpd_args.begin(), cfg.rcpd_args.end());
  return argv;
}

std::vector<std::string> e2e_rig::rcpd_env() const {
  std::vector<std::string> env{"RCPD_OUT=3"};
  if (!uses_layer(cfg)) return env;
  env.insert(env.end(),
             {std::string("LD_PRELOAD=") + RCPD_E2E_PRELOAD, "RCPD_DEVEMU_ROOT=" + dir.path(),
              "RCPD_DEVEMU_SOCK=" + (dir / "peer.sock")});
  return env;
}

bool e2e_rig::launch_rcpd(const std::vector<std::string> &argv) {
  return rcpd.start({argv, rcpd_env(), dir.path(), dir / "rcpd.out"});
}

bool e2e_rig::start(const e2e_rig_config &config) {
  return start_emu(config) && launch_rcpd(rcpd_argv()) && wait_console(E2E_LINK_CLOSED);
}

bool e2e_rig::wait_console(const std::string &text, size_t count, e2e_ms timeout) const {
  return e2e_wait_until([&] { return e2e_count(console(), text) >= count; }, timeout);
}

std::string e2e_rig::connect_line(size_t i, const char *what) const {
  return std::string("dev ") + what + " " + pty(i) + " nli: " + std::to_string(cfg.nlis[i]);
}

bool e2e_rig::connect(size_t i) {
  const std::string line = connect_line(i, "connect");
  // Counted before the terminal is opened: a line from an earlier connection must not satisfy the
  // wait, and a line printed at once must not be counted as old.
  const size_t before = e2e_count(console(), line);
  return stacks[i].open(pty(i)) && wait_console(line, before + 1);
}

bool e2e_rig::disconnect(size_t i) {
  const std::string line = connect_line(i, "disconnect");
  const size_t before = e2e_count(console(), line);
  stacks[i].close();
  return wait_console(line, before + 1);
}

int e2e_rig::stop() {
  rcpd.signal(SIGTERM);
  return rcpd.wait();
}

bool e2e_rig::while_rcpd_stopped(const std::function<void()> &fn) {
  if (!rcpd.signal(SIGSTOP)) return false;
  // kill() can return before the process has stopped, so fn runs only once the state reads 'T'.
  const bool stopped = e2e_wait_until([&] { return proc_state(rcpd.pid()) == 'T'; });
  if (stopped) fn();
  // SIGCONT is sent even when the stop was not seen, or rcpd could stay frozen.
  return rcpd.signal(SIGCONT) && stopped;
}

std::vector<e2e_bytes> e2e_rig::radio_frames(unsigned nli) {
  std::vector<e2e_bytes> frames;
  for (const e2e_emu_ctl::rx_frame &f : ctl.received()) {
    if (f.nli == nli) frames.push_back(f.data);
  }
  return frames;
}

bool e2e_rig::wait_radio_frame(unsigned nli, const e2e_bytes &frame, e2e_ms timeout) {
  return e2e_wait_until(
      [&] {
        const std::vector<e2e_bytes> got = radio_frames(nli);
        // Matches a frame at any position, including one that arrived before the call; to detect a
        // repeat, count the frames instead.
        return std::find(got.begin(), got.end(), frame) != got.end();
      },
      timeout);
}
