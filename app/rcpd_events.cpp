// Console lines of the events an operator watches.
#include "app/rcpd_events.h"

#include "kiv_trace.h"
#include "osif/zb_osif_fail.h"
#include "trace/zb_trace.h"

// Turns radio and stack events into one-line messages, printed with kiv_printf only while kiv_out
// is set; some also go to the host trace. For a lost link or a failed opening, the text is first
// composed as the failure line, then read back without its prefix. Where the run goes on, that
// line is cleared after its last use; where the loss ends the run, it stays noted.
static constexpr char HTRACE_MODULE[] = "rcpd_app";

void rcpd_event_radio_open(const char *path, const char *kind, bool ready) {
  if (kiv_out) kiv_printf(2, "radio link open %s (%s)", path, kind);
  if (ready) rcpd_event_radio_ready(path);
}

void rcpd_event_radio_ready(const char *path) {
  if (kiv_out) kiv_printf(2, "radio link ready %s", path);
}

// Length without the terminating NUL, 6 characters. Adding it to osif_fail_line() is valid only
// while a line is noted, so each user notes one or checks for one first.
static constexpr size_t FAIL_PREFIX_LEN = sizeof("rcpd: ") - 1;

// Notes the loss in the failure line's form, which the console line takes.
static void note_lost(const char *path, int32_t code, const char *hint) {
  // An errno of 0 means the code carries no system error, so the text names end of file instead.
  const int err = osif_fail_errno(code);
  const char *what = err != 0 ? "radio link lost" : "radio link lost (end of file)";
  osif_fail_note(what, path, err, hint);
}

void rcpd_event_radio_lost(const char *path, int32_t code) {
  note_lost(path, code, "check the radio's connection and power");
  if (kiv_out) kiv_printf(0, "%s", osif_fail_line() + FAIL_PREFIX_LEN);
}

void rcpd_event_radio_lost_retried(const char *path, int32_t code) {
  note_lost(path, code, "check the radio's connection and power; trying again every second");
  HTRACE_WARN("%s", osif_fail_line() + FAIL_PREFIX_LEN);
  if (kiv_out) kiv_printf(1, "%s", osif_fail_line() + FAIL_PREFIX_LEN);
  // Must come last: both messages above read the noted line.
  osif_fail_clear();
}

void rcpd_event_radio_back(const char *path, const char *kind, bool ready, uint64_t seconds) {
  const auto s = static_cast<unsigned long long>(seconds);
  HTRACE_MSG(HTRACE_APP, 1, "radio link back %s (%s) after %llu s", path, kind, s);
  if (kiv_out) kiv_printf(2, "radio link back %s (%s) after %llu s", path, kind, s);
  if (ready) rcpd_event_radio_ready(path);
}

void rcpd_event_radio_not_opened(const char *what, const char *path) {
  // Without a noted reason the line is empty, and skipping the prefix would point past its end; a
  // general reason fills it.
  if (osif_fail_line()[0] == '\0') osif_fail_note("cannot open the radio device", path, 0, nullptr);
  // Points into the noted line rather than a copy, so the clearing waits until both messages are
  // out.
  const char *reason = osif_fail_line() + FAIL_PREFIX_LEN;
  HTRACE_WARN("%s: %s; trying again every second", what, reason);
  if (kiv_out) kiv_printf(1, "%s: %s; trying again every second", what, reason);
  osif_fail_clear();
}

void rcpd_event_radio_silent(const char *path, uint64_t seconds, uint64_t frames) {
  const auto s = static_cast<unsigned long long>(seconds);
  const auto f = static_cast<unsigned long long>(frames);
  HTRACE_WARN("radio silent %s: nothing received for %llu s while the stacks sent %llu frames",
              path, s, f);
  // Only the console text adds the advice on what to check.
  if (kiv_out) {
    kiv_printf(1,
               "radio silent %s: nothing received for %llu s while the stacks sent %llu frames "
               "(check the radio's connection, power and firmware)",
               path, s, f);
  }
}

void rcpd_event_radio_heard(const char *path, uint64_t seconds) {
  HTRACE_MSG(HTRACE_APP, 1, "radio heard again %s after %llu s of silence", path,
             static_cast<unsigned long long>(seconds));
  if (kiv_out) {
    kiv_printf(2, "radio heard again %s after %llu s of silence", path,
               static_cast<unsigned long long>(seconds));
  }
}

void rcpd_event_stack_stalled(const char *path, uint8_t nli) {
  if (kiv_out) kiv_printf(2, "stack stalled %s nli: %d, dropping its frames", path, int(nli));
}

void rcpd_event_stack_recovered(const char *path, uint32_t dropped) {
  if (kiv_out) kiv_printf(2, "stack recovered %s, %u frames dropped", path, dropped);
}
