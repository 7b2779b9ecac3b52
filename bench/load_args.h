// The command line both load generators (relay_load, paced_load) share:
// the relay's two ends, its pid file, the NLI of the benchmark frames and
// the time given to the relay to connect. Each generator reads its own
// options and its phases through the callbacks of load_args_read.
#pragma once

#include <string>

struct load_args {
  const char *radio = nullptr;     // --radio PATH: where the radio's terminal is linked
  const char *tty = nullptr;       // --tty PATH: the stack end's terminal
  const char *pid_file = nullptr;  // --pid-file F: where the relay's pid comes
  int nli = 1;                     // --nli N
  int settle_ms = 500;             // --settle MS
};

// Takes value for the shared option name into a; false when name is none
// of them.
bool load_args_take(load_args &a, const std::string &name, const char *value);

// Reads argv[1..]: an option followed by a value is a shared one, or else
// offered to own(name, value), which returns whether it took it; every
// other word goes to phase(word), which returns whether it is a phase.
// False when a word is neither, or when --radio or --tty is missing or the
// NLI is not 0 to 3.
template <typename Own, typename Phase>
bool load_args_read(int argc, char **argv, load_args &a, Own own, Phase phase) {
  for (int i = 1; i < argc; ++i) {
    const std::string name = argv[i];
    const char *value = i + 1 < argc ? argv[i + 1] : nullptr;
    if (value != nullptr && (load_args_take(a, name, value) || own(name, value))) {
      ++i;
    } else if (!phase(argv[i])) {
      return false;
    }
  }
  return a.radio != nullptr && a.tty != nullptr && a.nli >= 0 && a.nli <= 3;
}
