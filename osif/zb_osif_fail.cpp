// The failure line printed when the process ends with a failure status.
#include "osif/zb_osif_fail.h"

#include <cstdio>
#include <cstring>

static char s_line[OSIF_FAIL_LINE_SIZE];
static bool s_printed;

void osif_fail_note(const char *what, const char *subject, int err, const char *hint) {
  int n = snprintf(s_line, sizeof(s_line), "rcpd: %s", what != nullptr ? what : "failure");
  auto append = [&n](const char *fmt, const char *text) {
    if (n < 0 || size_t(n) >= sizeof(s_line)) return;
    const int m = snprintf(s_line + n, sizeof(s_line) - size_t(n), fmt, text);
    if (m > 0) n += m;
  };
  if (subject != nullptr) append(": %s", subject);
  if (err != 0) append(": %s", strerror(err));
  if (hint != nullptr) append(" (%s)", hint);
  s_printed = false;
}

const char *osif_fail_line(void) {
  return s_line;
}

void osif_fail_clear(void) {
  s_line[0] = '\0';
}

void osif_fail_print(void) {
  if (s_printed || s_line[0] == '\0') return;
  s_printed = true;
  fprintf(stderr, "%s\n", s_line);
  fflush(stderr);
}
