// The options both load generators take.
#include "load_args.h"

#include <cstdlib>

// True tells load_args_read to skip the value as well. Strings are kept as pointers, not copied;
// atoi turns text without a number into 0.
bool load_args_take(load_args &a, const std::string &name, const char *value) {
  if (name == "--radio") {
    a.radio = value;
  } else if (name == "--tty") {
    a.tty = value;
  } else if (name == "--pid-file") {
    a.pid_file = value;
  } else if (name == "--nli") {
    a.nli = atoi(value);
  } else if (name == "--settle") {
    a.settle_ms = atoi(value);
  } else {
    return false;
  }
  return true;
}
