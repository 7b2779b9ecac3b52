// Refusals at start of configurations that cannot work.
#include "app/rcpd_start_checks.h"

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "app/rcpd_app.h"
#include "osif/zb_osif_fail.h"
#include "trace/zb_trace.h"

// Compares the configured bindings with each other, with the radio's path and with the capture
// file, and stops at the first clash. rcpd_app_start_checks runs the NLI check once, then the two
// path checks for each binding; they share same_path, and a clash goes through refuse, which notes
// it for the failure line and gives the -1 that is passed up.
static constexpr char HTRACE_MODULE[] = "rcpd_app";

// Longest text of the subject part of the failure line: two paths.
static constexpr size_t SUBJECT_SIZE = 2 * PATH_MAX + 64;

// The path with the directories leading to it resolved, its last component
// kept as it is; the path unchanged when its directory cannot be resolved.
static void normalise(const char *path, char *out, size_t size) {
  // Written first, so that the early return below leaves the path unchanged.
  snprintf(out, size, "%s", path);
  const char *slash = strrchr(path, '/');
  const char *base = slash != nullptr ? slash + 1 : path;
  char dir[PATH_MAX];
  if (slash == nullptr) {
    snprintf(dir, sizeof(dir), ".");
  } else if (slash == path) {
    snprintf(dir, sizeof(dir), "/");
  } else {
    // "/dev/pts/3" gives the directory "/dev/pts" and the base "3".
    snprintf(dir, sizeof(dir), "%.*s", int(slash - path), path);
  }
  char real[PATH_MAX];
  // A path that ends in a slash has no last component to append, so it stays as given.
  if (*base == '\0' || realpath(dir, real) == nullptr) return;
  snprintf(out, size, "%s%s%s", real, strcmp(real, "/") == 0 ? "" : "/", base);
}

// "./a" and "a" match, since both directories resolve to the current one. The last component need
// not exist, and a link there is compared by its own name, not by its target.
static bool same_path(const char *a, const char *b) {
  if (strcmp(a, b) == 0) return true;
  char na[PATH_MAX + NAME_MAX + 2];
  char nb[PATH_MAX + NAME_MAX + 2];
  normalise(a, na, sizeof(na));
  normalise(b, nb, sizeof(nb));
  return strcmp(na, nb) == 0;
}

static int32_t refuse(const char *what, const char *a, const char *b) {
  char subject[SUBJECT_SIZE];
  snprintf(subject, sizeof(subject), "%s and %s", a, b);
  HTRACE_ERR("%s: %s", what, subject);
  osif_fail_note(what, subject, 0, nullptr);
  return -1;
}

// Each pair is looked at once; NLIs 1, 2, 1 are refused at the first and third binding.
static int32_t check_nlis(const rcpd_config &cfg) {
  for (uint32_t i = 0; i < cfg.binding_count; ++i) {
    for (uint32_t j = i + 1; j < cfg.binding_count; ++j) {
      if (cfg.bindings[i].nli != cfg.bindings[j].nli) continue;
      char what[48];
      snprintf(what, sizeof(what), "NLI %u is bound twice", unsigned(cfg.bindings[i].nli));
      return refuse(what, cfg.bindings[i].pty_path, cfg.bindings[j].pty_path);
    }
  }
  return 0;
}

static int32_t check_radio(const rcpd_config &cfg, const rcpd_binding &b) {
  const char *radio = cfg.input_device;
  if (same_path(b.pty_path, radio)) {
    return refuse("a binding is at the radio's path", b.pty_path, radio);
  }
  char target[PATH_MAX];
  // same_path does not follow a link at the radio's own path, hence this second look. A radio path
  // that cannot be resolved skips it and is not refused here.
  if (realpath(radio, target) != nullptr && same_path(b.pty_path, target)) {
    return refuse("a binding is where the radio's link points", b.pty_path, radio);
  }
  return 0;
}

static int32_t check_capture(const rcpd_config &cfg, const rcpd_binding &b) {
  if (!cfg.pcap_enabled || cfg.pcap_file_name == nullptr) return 0;
  if (!same_path(b.pty_path, cfg.pcap_file_name)) return 0;
  return refuse("the capture file is at a binding's path", cfg.pcap_file_name, b.pty_path);
}

int32_t rcpd_app_start_checks(void) {
  const rcpd_config &cfg = g_rcpd_config;
  int32_t r = check_nlis(cfg);
  for (uint32_t i = 0; r == 0 && i < cfg.binding_count; ++i) {
    // Without a radio path there is nothing to compare, and same_path cannot take a null.
    r = cfg.input_device != nullptr ? check_radio(cfg, cfg.bindings[i]) : 0;
    if (r == 0) r = check_capture(cfg, cfg.bindings[i]);
  }
  return r;
}
