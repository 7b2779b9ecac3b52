// Program entry: reads the command line. The main loop takes over here once
// the application is complete.
#include <cstdio>

#include "app/rcpd_app.h"

int main(int argc, char **argv) {
  int status = 0;
  if (!parse_cmdline(argc, argv, &g_rcpd_config)) {
    print_usage(argc > 0 && argv[0] != nullptr ? argv[0] : "rcpd");
    status = -1;
  }
  fflush(stdout);
  return status;
}
