// Program entry: reads the command line, becomes a daemon when asked, and
// runs the multiplexer. Every non-zero exit status leaves its reason on
// standard error.
#include <cstdio>

#include "app/rcpd_app.h"
#include "app/rcpd_devices.h"
#include "osif/zb_osif_fail.h"
#include "osif/zb_unix.h"

static int run(int argc, char **argv) {
  g_rcpd_config = rcpd_config{};
  rcpd_app_state_reset();
  if (!parse_cmdline(argc, argv, &g_rcpd_config)) {
    print_usage(argc > 0 && argv[0] != nullptr ? argv[0] : "rcpd");
    fflush(stdout);
    osif_fail_note("invalid command line", nullptr, 0,
                   "the reason and the usage are on standard output");
    return -1;
  }
  fflush(stdout);
  if (g_rcpd_config.daemonize) {
    const int32_t r = osif_daemonize(&g_app.handshake);
    if (r == -3) return 0;
    if (r != 0) return r;
  }
  return rcpd_app_main(argc, argv);
}

int main(int argc, char **argv) {
  const int code = run(argc, argv);
  if ((code & 0xFF) != 0) osif_fail_print_exit(code);
  return code;
}
