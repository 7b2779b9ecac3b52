// Reading the relay under test from /proc and from the allocation page.
#include "relay_sample.h"

#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "alloc_page.h"

// Gathers one process's counters into a relay_sample by parsing proc text, with stat fields found
// by position and status fields by name. sample_relay stamps the time first and goes on only if
// sample_stat succeeds, so ok marks a sample whose differences mean something. A status field that
// is missing counts as 0.
std::string read_text(const std::string &path) {
  std::string s;
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return s;
  char buf[4096];
  ssize_t n;
  while ((n = read(fd, buf, sizeof buf)) > 0) s.append(buf, size_t(n));
  close(fd);
  return s;
}

static uint64_t status_field(const std::string &status, const char *name) {
  const size_t at = status.find(name);
  if (at == std::string::npos) return 0;
  // strtoull skips the blanks after the name and stops at the unit, so "VmRSS:   1234 kB" gives
  // 1234.
  return strtoull(status.c_str() + at + strlen(name), nullptr, 10);
}

bool sample_stat(int pid, relay_sample &s) {
  const std::string stat = read_text("/proc/" + std::to_string(pid) + "/stat");
  // The last parenthesis is the right one, because the command may itself contain ")".
  const size_t close_paren = stat.rfind(')');
  if (close_paren == std::string::npos) return false;
  // After the command (which may hold spaces): state is field 3; utime
  // and stime are fields 14 and 15.
  const char *p = stat.c_str() + close_paren + 2;
  // Eleven spaces are skipped, from field 3 to the start of field 14.
  for (int field = 3; field < 14 && *p != '\0'; ++field) {
    p = strchr(p, ' ');
    if (p == nullptr) return false;
    ++p;
  }
  char *end = nullptr;
  s.utime = strtoull(p, &end, 10);
  // end is just past utime, and strtoull skips the space before stime.
  s.stime = strtoull(end, nullptr, 10);
  return true;
}

relay_sample sample_relay(const relay &r) {
  relay_sample s;
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  s.t_ns = uint64_t(t.tv_sec) * 1000000000u + uint64_t(t.tv_nsec);
  if (r.pid <= 0 || !sample_stat(r.pid, s)) return s;
  const std::string base = "/proc/" + std::to_string(r.pid);
  s.run_ns = strtoull(read_text(base + "/schedstat").c_str(), nullptr, 10);
  const std::string status = read_text(base + "/status");
  s.hwm_kb = status_field(status, "VmHWM:");
  s.rss_kb = status_field(status, "VmRSS:");
  // The newline keeps this from matching inside "nonvoluntary_ctxt_switches:".
  s.vcsw = status_field(status, "\nvoluntary_ctxt_switches:");
  s.ivcsw = status_field(status, "nonvoluntary_ctxt_switches:");
  s.threads = status_field(status, "\nThreads:");
  alloc_page page{};
  // A short read or a wrong magic leaves the heap counts at 0 without failing the sample.
  if (r.alloc_fd >= 0 && pread(r.alloc_fd, &page, sizeof page, 0) == ssize_t(sizeof page) &&
      page.magic == ALLOC_PAGE_MAGIC) {
    s.allocs = page.allocs;
    s.frees = page.frees;
    s.alloc_bytes = page.bytes;
  }
  s.ok = true;
  return s;
}
