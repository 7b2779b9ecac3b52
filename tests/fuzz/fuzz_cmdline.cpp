// The command line parser fed arbitrary argument vectors: the input is split
// at NUL bytes into arguments after the program name. Whatever it accepts
// leaves a configuration within its documented ranges whose text fields
// point into the arguments. -v, --version and --help end the process, so
// inputs that would reach them are skipped.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "app/rcpd_app.h"

namespace {

constexpr char WITH_ARGUMENT[] = "iormScICRtpkM";
constexpr size_t MAX_ARGS = 64;

void check(bool ok) {
  if (!ok) abort();
}

// True when getopt_long could take a as --help or --version, or an
// abbreviation of either.
bool is_exiting_long_option(const std::string &a) {
  const std::string name = a.substr(2, a.find('=') - 2);
  if (name.empty()) return false;
  return std::string("help").starts_with(name) || std::string("version").starts_with(name);
}

// True when getopt_long could meet an option that ends the process in this
// vector: a long one, or -v in a cluster of option letters before any letter
// that takes the rest as its argument. Values of a preceding option are
// treated like options too, and so are arguments after "--" (which may
// itself be a value), which only skips more.
bool may_reach_exit(const std::vector<std::string> &args) {
  for (size_t i = 1; i < args.size(); ++i) {
    const std::string &a = args[i];
    if (a.size() < 2 || a[0] != '-') continue;
    if (a[1] == '-') {
      if (is_exiting_long_option(a)) return true;
      continue;
    }
    for (size_t k = 1; k < a.size(); ++k) {
      if (a[k] == 'v') return true;
      if (strchr(WITH_ARGUMENT, a[k]) != nullptr) break;
    }
  }
  return false;
}

bool points_into(const char *p, const std::vector<std::string> &args) {
  for (const std::string &a : args) {
    if (p >= a.c_str() && p <= a.c_str() + a.size()) return true;
  }
  return false;
}

void check_config(const rcpd_config &cfg, const std::vector<std::string> &args) {
  check(cfg.binding_count >= 1 && cfg.binding_count <= RCPD_MAX_BINDINGS);
  for (uint8_t i = 0; i < cfg.binding_count; ++i) {
    check(cfg.bindings[i].nli <= RCPD_NLI_MAX);
    check(points_into(cfg.bindings[i].pty_path, args));
  }
  check(cfg.input_device != nullptr && points_into(cfg.input_device, args));
  check(cfg.spi_speed_hz > 0);
  check(cfg.spi_mode <= 3);
  check(cfg.softreset_threshold >= RCPD_SOFTRESET_THRESHOLD_MIN &&
        cfg.softreset_threshold <= RCPD_SOFTRESET_THRESHOLD_MAX);
  check(cfg.trace_level <= 4);
  check(!cfg.pcap_enabled || points_into(cfg.pcap_file_name, args));
  for (const char *p : {cfg.int_gpio, cfg.cs_gpio, cfg.reset_gpio, cfg.pid_file}) {
    check(p == nullptr || points_into(p, args));
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  // The parser explains itself on standard output; keep the run quiet.
  if (freopen("/dev/null", "w", stdout) == nullptr) abort();
  opterr = 0;
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  std::vector<std::string> args = {"rcpd"};
  std::string cur;
  for (size_t i = 0; i < size; ++i) {
    if (data[i] != '\0') {
      cur.push_back(char(data[i]));
      continue;
    }
    args.push_back(cur);
    cur.clear();
    if (args.size() == MAX_ARGS) break;
  }
  if (!cur.empty() && args.size() < MAX_ARGS) args.push_back(cur);
  if (may_reach_exit(args)) return 0;

  std::vector<char *> argv;
  for (std::string &a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  rcpd_config cfg{};
  optind = 0;
  if (parse_cmdline(int(args.size()), argv.data(), &cfg)) check_config(cfg, args);
  return 0;
}
