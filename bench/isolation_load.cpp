// isolation_load: how long a slow stack holds back another stack's frames.
//
// The real rcpd between the radio emulator and two stacks: the radio sends
// NLI 1 a stream of 64-byte frames as fast as the link takes them, and the
// stack on NLI 1 reads 1 KiB every half second (--slow-kib, --slow-ms);
// the stack on NLI 2 exchanges 16-byte frames with the radio (which sends
// each back, echo mode), one at a time, for --seconds. The delay of the
// NLI 2 stack's frames is the round trip of each exchange. --baseline runs
// the same with the NLI 1 stack reading everything at once, for the round
// trip under the same traffic without a slow stack.
//
// Prints the round trips (median, 99th percentile, largest), the exchanges
// that got no answer within 5 s, the frames of NLI 1 that rcpd dropped
// (its "no room" count), and the CPU share of rcpd, the emulator and this
// program over the run, which tells whether the machine or the daemon's
// wait decided the figures.
//
// usage: isolation_load [--link uart|spi] [--seconds N] [--slow-kib K] [--slow-ms MS] [--baseline]
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include "relay_sample.h"
#include "tests/reliability/rel_harness.h"

namespace {

constexpr uint32_t FAST_FRAME = 16;
constexpr uint64_t ANSWER_TIMEOUT_MS = 5000;

struct options {
  bool spi = false;
  bool baseline = false;
  uint64_t seconds = 10;
  size_t slow_bytes = 1024;
  uint64_t slow_ms = 500;
};

bool parse(int argc, char **argv, options &o) {
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    const bool has_value = i + 1 < argc;
    if (a == "--link" && has_value) {
      o.spi = std::string(argv[++i]) == "spi";
    } else if (a == "--seconds" && has_value) {
      o.seconds = strtoull(argv[++i], nullptr, 0);
    } else if (a == "--slow-kib" && has_value) {
      o.slow_bytes = 1024 * strtoull(argv[++i], nullptr, 0);
    } else if (a == "--slow-ms" && has_value) {
      o.slow_ms = strtoull(argv[++i], nullptr, 0);
    } else if (a == "--baseline") {
      o.baseline = true;
    } else {
      return false;
    }
  }
  return o.seconds > 0 && o.slow_bytes > 0;
}

// CPU time of a process in ms (utime + stime), 0 when it cannot be read.
double cpu_ms(pid_t pid) {
  relay_sample s;
  if (!sample_stat(pid, s)) return 0;
  return 1000.0 * double(s.utime + s.stime) / double(sysconf(_SC_CLK_TCK));
}

double own_cpu_ms(void) {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1000.0 +
         double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1000.0;
}

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, size_t(p * double(v.size() - 1) + 0.5))];
}

// The count after "no room " in the latest statistics line of nli.
long long no_room(const std::string &out, int nli) {
  const size_t line = out.rfind("stats nli " + std::to_string(nli) + " ");
  if (line == std::string::npos) return -1;
  const size_t at = out.find("no room ", line);
  return at == std::string::npos ? -1 : atoll(out.c_str() + at + 8);
}

struct rig {
  rel_uart_rig uart;
  rel_spi_rig bus;
  rel_proc &emu(bool spi) { return spi ? bus.emu : uart.emu; }
  rel_proc &daemon(bool spi) { return spi ? bus.daemon : uart.daemon; }
  rel_ctl &ctl(bool spi) { return spi ? bus.ctl : uart.ctl; }
};

bool start(rig &r, const rel_dir &dir, const options &o) {
  const std::vector<std::string> emu = {"-e", "2"};
  const std::vector<std::string> daemon = {
      "-o", "1:" + dir.file("tty1"), "-o", "2:" + dir.file("tty2"), "-k", "0"};
  if (o.spi) return r.bus.start(dir, emu, daemon);
  return r.uart.start_emu(dir, emu) && r.uart.start_daemon(dir, daemon);
}

struct result {
  std::vector<double> rtt_ms;
  uint32_t unanswered = 0;
  uint64_t start_ms = 0;          // when the run began
  std::vector<double> long_at_s;  // when each round trip above 250 ms ended
};

// The slow stack takes up to bytes from its terminal; everything there
// when all is set.
void slow_read(rel_stack &slow, size_t bytes, bool all) {
  uint8_t buf[4096];
  for (size_t left = bytes; all || left > 0;) {
    const ssize_t n = read(slow.fd, buf, all ? sizeof buf : std::min(left, sizeof buf));
    if (n <= 0) return;
    if (!all) left -= size_t(n);
  }
}

// One exchange of the fast stack: its frame, then the answer. The slow
// stack reads its share whenever its time has come.
bool exchange(rel_stack &fast, rel_stack &slow, const options &o, uint32_t seq, uint64_t &next_slow,
              result &res) {
  if (!fast.send(rel_stack_frame(2, seq, FAST_FRAME))) return false;
  const uint64_t sent = rel_now_ms();
  timespec t0;
  clock_gettime(CLOCK_MONOTONIC, &t0);
  while (rel_now_ms() < sent + ANSWER_TIMEOUT_MS) {
    if (o.baseline || rel_now_ms() >= next_slow) {
      slow_read(slow, o.slow_bytes, o.baseline);
      next_slow = rel_now_ms() + o.slow_ms;
    }
    if (!fast.pump(5)) return false;
    while (!fast.frames.empty()) {
      const rel_bytes f = fast.frames.front();
      fast.frames.pop_front();
      uint8_t nli = 0;
      uint32_t got = 0;
      if (rel_classify(f, &nli, &got) == REL_STACK && nli == 2 && got == seq) {
        timespec t1;
        clock_gettime(CLOCK_MONOTONIC, &t1);
        const double ms =
            double(t1.tv_sec - t0.tv_sec) * 1e3 + double(t1.tv_nsec - t0.tv_nsec) / 1e6;
        res.rtt_ms.push_back(ms);
        if (ms > 250) res.long_at_s.push_back(double(rel_now_ms() - res.start_ms) / 1000.0);
        return true;
      }
    }
  }
  res.unanswered++;
  return true;
}

}  // namespace

int main(int argc, char **argv) {
  options o;
  if (!parse(argc, argv, o)) {
    fprintf(stderr,
            "usage: isolation_load [--link uart|spi] [--seconds N] [--slow-kib K] [--slow-ms MS] "
            "[--baseline]\n");
    return 2;
  }
  signal(SIGPIPE, SIG_IGN);
  rel_dir dir;
  rig r;
  rel_stack slow, fast;
  if (!start(r, dir, o) || !slow.open(dir.file("tty1")) || !fast.open(dir.file("tty2")) ||
      !r.daemon(o.spi).wait_output("dev connect " + dir.file("tty2"))) {
    fprintf(stderr, "isolation_load: the rig did not start\n");
    return 1;
  }
  if (r.ctl(o.spi).status("traffic 1 4000000000 64 0") != "ok") return 1;
  usleep(300000);  // the NLI 1 stream fills the rings

  const double cpu0_daemon = cpu_ms(r.daemon(o.spi).pid);
  const double cpu0_emu = cpu_ms(r.emu(o.spi).pid);
  const double cpu0_self = own_cpu_ms();
  const uint64_t t0 = rel_now_ms();
  result res;
  res.start_ms = t0;
  uint64_t next_slow = 0;
  for (uint32_t seq = 0; rel_now_ms() < t0 + o.seconds * 1000; ++seq) {
    if (!exchange(fast, slow, o, seq, next_slow, res)) break;
  }
  const double wall = double(rel_now_ms() - t0);
  const double share_daemon = (cpu_ms(r.daemon(o.spi).pid) - cpu0_daemon) / wall;
  const double share_emu = (cpu_ms(r.emu(o.spi).pid) - cpu0_emu) / wall;
  const double share_self = (own_cpu_ms() - cpu0_self) / wall;

  r.ctl(o.spi).status("traffic stop");
  r.daemon(o.spi).signal(SIGUSR1);
  r.daemon(o.spi).wait_output("stats radio", 5000);
  const long long dropped = no_room(r.daemon(o.spi).output(), 1);
  r.daemon(o.spi).stop();

  printf(
      "link %s, %s, %.1f s: %zu exchanges of NLI 2, round trip median %.1f ms, p99 %.1f ms, "
      "max %.1f ms; %u unanswered; NLI 1 frames dropped (no room) %lld; CPU share rcpd %.1f%%, "
      "emulator %.1f%%, load %.1f%%\n",
      o.spi ? "spi" : "uart",
      o.baseline ? "baseline (NLI 1 read at once)"
                 : ("NLI 1 reads " + std::to_string(o.slow_bytes) + " B every " +
                    std::to_string(o.slow_ms) + " ms")
                       .c_str(),
      wall / 1000.0, res.rtt_ms.size(), percentile(res.rtt_ms, 0.5), percentile(res.rtt_ms, 0.99),
      percentile(res.rtt_ms, 1.0), res.unanswered, dropped, 100 * share_daemon, 100 * share_emu,
      100 * share_self);
  printf("  round trips above 250 ms: %zu", res.long_at_s.size());
  for (double at : res.long_at_s) printf(" (ended at %.2f s)", at);
  printf("\n");
  return res.unanswered == 0 ? 0 : 1;
}
