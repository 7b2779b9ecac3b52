// The C++ runtime's terminate handler for the daemon. The library's own
// one names the type of the exception in flight, which links its symbol
// demangler (about 37 KiB of code, all of it mapped into every run). rcpd
// throws no exception: a terminate can only come from a broken invariant,
// and aborting says as much.
#include <cstdlib>
#include <exception>

#include <unistd.h>

namespace __gnu_cxx {

void __verbose_terminate_handler() {
  static const char k_line[] = "rcpd: terminate called\n";
  // Nothing to do if standard error is gone: the abort follows anyway.
  if (write(STDERR_FILENO, k_line, sizeof k_line - 1) < 0) {
  }
  std::abort();
}

}  // namespace __gnu_cxx
