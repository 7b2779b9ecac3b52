// The failure line printed when the process ends with a failure status.
#include "osif/zb_osif_fail.h"

#include <cstdio>
#include <cstring>

// Static storage starts zeroed, so an empty string stands for "nothing noted" from the start.
static char s_line[OSIF_FAIL_LINE_SIZE];
static bool s_printed;

// snprintf returns the length the full text would have had, so n can pass size when the text is
// cut; append then stops, which keeps size - n from wrapping round.
static void format_line(char *line, size_t size, const char *what, const char *subject, int err,
                        const char *hint) {
  int n = snprintf(line, size, "rcpd: %s", what != nullptr ? what : "failure");
  auto append = [&n, line, size](const char *fmt, const char *text) {
    if (n < 0 || size_t(n) >= size) return;
    const int m = snprintf(line + n, size - size_t(n), fmt, text);
    if (m > 0) n += m;
  };
  if (subject != nullptr) append(": %s", subject);
  if (err != 0) append(": %s", strerror(err));
  if (hint != nullptr) append(" (%s)", hint);
}

void osif_fail_note(const char *what, const char *subject, int err, const char *hint) {
  format_line(s_line, sizeof(s_line), what, subject, err, hint);
  // A new note may be printed even if an earlier line already was.
  s_printed = false;
}

int osif_fail_errno(int32_t code) {
  // For example -258 gives 2, while -11 and -512 give 0.
  return code <= -256 && code > -512 ? int(-code - 256) : 0;
}

void osif_fail_set_line(const char *line, size_t len) {
  size_t n = 0;
  // len is tested before line[n] is read, so the input needs no terminator; at most 511 characters
  // are copied, leaving room for the NUL.
  while (n < len && n + 1 < sizeof(s_line) && line[n] != '\0' && line[n] != '\n' &&
         line[n] != '\r') {
    n++;
  }
  memcpy(s_line, line, n);
  s_line[n] = '\0';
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

void osif_fail_passed_on(void) {
  // The text stays readable through osif_fail_line; a later note makes printing possible again.
  s_printed = true;
}

void osif_fail_print_exit(int code) {
  // A line already printed or passed on is still non-empty, so no generic line is added to it.
  if (s_line[0] == '\0') {
    char value[16];
    snprintf(value, sizeof(value), "%d", code);
    osif_fail_note("stopped with code", value, 0,
                   "the reason is in the trace: run with -t 1:0xffffffff");
  }
  osif_fail_print();
}

void osif_fail_warn_noted(const char *consequence) {
  if (s_line[0] == '\0') return;
  fprintf(stderr, "%s (%s)\n", s_line, consequence);
  fflush(stderr);
  // Forgetting the line keeps a later failure exit from reporting this survived problem as its
  // cause.
  osif_fail_clear();
}
