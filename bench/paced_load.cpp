// paced_load: plays both ends of a relay at the rates a radio link really
// carries: the radio on a UART and one protocol stack on the relay's
// pseudo-terminal, each end in a thread of its own that writes one frame
// per period, in one write(), on an absolute timer, both ends at once and
// the radio end half a period after the stack end. Every frame carries
// its sequence number and the time it was written (bench_wire.h); the
// other end checks FCS, length, fill and order, and notes the one-way time
// from that write to the read() that returned the frame.
//
//   paced_load --radio PATH --tty PATH [--nli N] [--pid-file FILE]
//              [--perf-ctl FIFO --perf-ack FIFO] [--settle MS] PHASE ...
//
//   --radio PATH    creates a pseudo-terminal pair and links its slave at
//                   PATH: the relay opens it as its UART, the radio end
//                   plays on the master
//   --tty PATH      the stack end's terminal: the relay's pseudo-terminal,
//                   or the radio's PATH itself for a direct link
//   --pid-file F    waits until F holds the relay's pid, then samples the
//                   relay's CPU, context switches and memory around phases
//   --perf-ctl F, --perf-ack F
//                   the control FIFOs of a `perf stat --control` counting
//                   the relay: counting is enabled during each phase only
//
//   paced:SIZE:RATE:SECONDS   each end sends RATE frames/s of SIZE bytes
//                             for SECONDS, then waits up to 1 s for the
//                             other end's last frames
//   idle:SECONDS              nothing moves; the stack stays connected
//
// It prints "ready" once the radio's terminal exists, then one line of
// name=value pairs per phase ("phase ..."): up_ figures are the stack
// end's frames to the radio end, down_ the other way, relay_ the relay's
// from /proc, cpu_ the machine's jiffies from /proc/stat. Frames lost or
// broken are figures of the line; the exit status is 1 only when a
// terminal failed.
#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "bench_wire.h"
#include "fast_hdlc.h"
#include "load_link.h"
#include "paced_check.h"
#include "relay_sample.h"

namespace {

// Frames that wait behind a short write, as a stack would queue them:
// room for about 0.2 s of the largest frames at 5000/s.
constexpr size_t OUT_CAP = size_t(1) << 20;
static_assert(OUT_CAP >= 200 * fast_hdlc_max_encoded(1280));
constexpr uint64_t DRAIN_NS = 1000000000ull;  // for the last frames after the last write
constexpr uint64_t START_DELAY_NS = 50000000ull;
constexpr int POLL_SLICE_MS = 100;
constexpr uint32_t RATE_MAX = 100000;

// ---- Phases ----

enum class phase_kind { paced, idle };

struct phase {
  phase_kind kind = phase_kind::idle;
  size_t size = 0;
  uint32_t rate = 0;  // frames per second, each way
  double seconds = 0;
  uint32_t count = 0;      // frames each way
  uint32_t first_seq = 0;  // both ends number first_seq .. first_seq + count - 1
};

bool parse_phase(const char *text, phase &p) {
  unsigned long size = 0, rate = 0;
  if (sscanf(text, "idle:%lf", &p.seconds) == 1) return p.seconds > 0;
  if (sscanf(text, "paced:%lu:%lu:%lf", &size, &rate, &p.seconds) != 3) return false;
  p.kind = phase_kind::paced;
  p.size = size;
  p.rate = uint32_t(std::min<unsigned long>(rate, RATE_MAX + 1));
  const double n = p.seconds * double(p.rate);
  p.count = uint32_t(std::min(n, 1e8));
  return size >= BENCH_TIMED_MIN && size <= BENCH_FRAME_MAX && p.rate > 0 && p.rate <= RATE_MAX &&
         p.count > 0 && n < 1e8;
}

// ---- One end ----

enum class end_role { stack, radio };

// What one end did in one phase.
struct end_tx {
  uint64_t sent = 0;
  uint64_t refused = 0;          // frames not sent: too many waited behind a short write
  uint64_t short_writes = 0;     // frames that did not leave whole in their own write()
  uint64_t missed_ticks = 0;     // timer periods that ended before the end could write
  std::vector<uint32_t> lag_ns;  // per frame sent: write time minus its slot
  cpu_split cpu;
  bool failed = false;
};

struct paced_end {
  end_role role = end_role::stack;
  int fd = -1;
  uint8_t nli = 1;
  fast_hdlc_rx dec;
  paced_rx rx;
  end_tx tx;
  uint8_t out[OUT_CAP];
  size_t out_head = 0, out_len = 0;  // out[out_head, out_len) still to be written
  uint64_t rx_ns = 0;                // when the read being decoded returned
};

void on_frame(void *ctx, const uint8_t *f, size_t len) {
  paced_end &e = *static_cast<paced_end *>(ctx);
  paced_rx_frame(e.rx, f, len, e.rx_ns);
}

// One read of what the terminal holds; false on end of file or an error.
bool read_some(paced_end &e) {
  return load_read_frames(e.fd, e.dec, on_frame, &e, &e.rx_ns, &e.rx.bad) >= 0;
}

// Writes what waits behind a short write; false on an error.
bool write_pending(paced_end &e) {
  const ssize_t n = write(e.fd, e.out + e.out_head, e.out_len - e.out_head);
  if (n < 0) return errno == EAGAIN || errno == EINTR;
  e.out_head += size_t(n);
  if (e.out_head == e.out_len) e.out_head = e.out_len = 0;
  return true;
}

// The frame of the next slot, stamped and written at once in one write();
// behind a short write it waits its turn. A frame that finds a few frames'
// worth waiting already is not sent (refused): the terminal stopped taking
// them. False on an error.
bool send_frame(paced_end &e, const phase &p, uint64_t slot_ns) {
  uint8_t f[BENCH_FRAME_MAX];
  const uint32_t seq = p.first_seq + uint32_t(e.tx.sent + e.tx.refused);
  bench_make_frame(f, p.size, e.nli, seq);
  if (e.out_len != 0 && e.out_head != 0) {
    memmove(e.out, e.out + e.out_head, e.out_len - e.out_head);
    e.out_len -= e.out_head;
    e.out_head = 0;
  }
  if (e.out_len + fast_hdlc_max_encoded(p.size) > OUT_CAP) {
    e.tx.refused++;
    return true;
  }
  const uint64_t t = now_ns();
  bench_stamp_frame(f, t);
  const size_t len = fast_hdlc_encode(f, p.size, e.out + e.out_len);
  e.tx.sent++;
  e.tx.lag_ns.push_back(uint32_t(std::min<uint64_t>(t > slot_ns ? t - slot_ns : 0, UINT32_MAX)));
  const bool alone = e.out_len == 0;
  e.out_len += len;
  if (!alone) {
    e.tx.short_writes++;
    return true;
  }
  const bool ok = write_pending(e);
  if (e.out_len != 0) e.tx.short_writes++;
  return ok;
}

// Sends the frames of the periods the timer reports; false on an error.
bool on_timer(paced_end &e, int tfd, const phase &p, uint64_t first_ns, uint64_t period_ns) {
  uint64_t ticks = 0;
  if (read(tfd, &ticks, sizeof ticks) != ssize_t(sizeof ticks)) return errno == EAGAIN;
  if (ticks > 1) e.tx.missed_ticks += ticks - 1;
  for (; ticks > 0 && e.tx.sent + e.tx.refused < p.count; --ticks) {
    if (!send_frame(e, p, first_ns + (e.tx.sent + e.tx.refused) * period_ns)) return false;
  }
  return true;
}

int start_timer(uint64_t first_ns, uint64_t period_ns) {
  const int tfd = timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
  if (tfd < 0) return -1;
  itimerspec its{};
  its.it_value = {time_t(first_ns / 1000000000u), long(first_ns % 1000000000u)};
  its.it_interval = {time_t(period_ns / 1000000000u), long(period_ns % 1000000000u)};
  if (timerfd_settime(tfd, TFD_TIMER_ABSTIME, &its, nullptr) != 0) {
    close(tfd);
    return -1;
  }
  return tfd;
}

// One end's part of a phase, from t0 on: its frames on their timer, and
// every read the terminal offers until the other end's frames are in or
// their time is up. An idle phase only reads until t0 + seconds.
void run_end(paced_end &e, const phase &p, uint64_t t0) {
  // The timer fires on its slot, not up to the default 50 us slack later.
  prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
  const cpu_split cpu0 = thread_cpu();
  const bool paced = p.kind == phase_kind::paced;
  const uint64_t period_ns = paced ? 1000000000ull / p.rate : 0;
  const uint64_t first_ns = t0 + (e.role == end_role::radio ? period_ns / 2 : 0);
  const uint64_t end_ns =
      paced ? first_ns + p.count * period_ns + DRAIN_NS : t0 + uint64_t(p.seconds * 1e9);
  const int tfd = paced ? start_timer(first_ns, period_ns) : -1;
  e.tx.failed = paced && tfd < 0;
  for (uint64_t t = now_ns(); !e.tx.failed && t < end_ns; t = now_ns()) {
    const bool all_sent = e.tx.sent + e.tx.refused == p.count && e.out_len == 0;
    if (paced && all_sent && e.rx.got == p.count) break;
    pollfd fds[2] = {{e.fd, short(POLLIN | (e.out_len != 0 ? POLLOUT : 0)), 0},
                     {tfd, short(e.tx.sent + e.tx.refused < p.count ? POLLIN : 0), 0}};
    const int slice = int(std::min<uint64_t>(POLL_SLICE_MS, (end_ns - t) / 1000000 + 1));
    if (poll(fds, tfd < 0 ? 1 : 2, slice) < 0 && errno != EINTR) {
      e.tx.failed = true;
      break;
    }
    bool ok = true;
    if (fds[1].revents & POLLIN) ok = on_timer(e, tfd, p, first_ns, period_ns);
    if (ok && (fds[0].revents & POLLOUT) && e.out_len != 0) ok = write_pending(e);
    if (ok && (fds[0].revents & (POLLIN | POLLHUP | POLLERR))) ok = read_some(e);
    e.tx.failed = !ok;
  }
  if (tfd >= 0) close(tfd);
  const cpu_split cpu1 = thread_cpu();
  e.tx.cpu = {cpu1.user_ns - cpu0.user_ns, cpu1.sys_ns - cpu0.sys_ns};
}

void start_end(paced_end &e, const phase &p) {
  e.tx = end_tx{};
  e.tx.lag_ns.reserve(p.count);
  paced_rx_start(e.rx, e.nli, p.size, p.first_seq, p.count);
  e.out_head = e.out_len = 0;
}

// ---- The machine and the relay around a phase ----

// The first line of /proc/stat: jiffies of all CPUs.
struct cpu_times {
  uint64_t total = 0, idle = 0, steal = 0;
};

cpu_times read_cpu_times() {
  cpu_times c;
  const std::string s = read_text("/proc/stat");
  unsigned long long v[8] = {};
  if (sscanf(s.c_str(), "cpu %llu %llu %llu %llu %llu %llu %llu %llu", &v[0], &v[1], &v[2], &v[3],
             &v[4], &v[5], &v[6], &v[7]) != 8) {
    return c;
  }
  for (unsigned long long x : v) c.total += x;
  c.idle = v[3] + v[4];  // idle and iowait
  c.steal = v[7];
  return c;
}

// perf stat's control FIFOs: "enable" and "disable", each answered "ack".
struct perf_ctl {
  int ctl = -1, ack = -1;
};

bool perf_command(const perf_ctl &pc, const char *cmd) {
  if (pc.ctl < 0) return true;
  const size_t n = strlen(cmd);
  if (write(pc.ctl, cmd, n) != ssize_t(n)) return false;
  char ack[8];
  return read(pc.ack, ack, sizeof ack) > 0;
}

unsigned long long ull(uint64_t v) {
  return v;
}

void print_direction(const char *name, const paced_end &from, const paced_end &to) {
  const end_tx &tx = from.tx;
  const paced_rx &rx = to.rx;
  printf(
      " %s_sent=%llu %s_refused=%llu %s_got=%llu %s_lost=%llu %s_disorder=%llu %s_duplicate=%llu "
      "%s_bad=%llu "
      "%s_p50_ns=%u %s_p90_ns=%u %s_p99_ns=%u %s_max_ns=%u %s_lag_p50_ns=%u %s_lag_p99_ns=%u "
      "%s_missed_ticks=%llu %s_short_writes=%llu",
      name, ull(tx.sent), name, ull(tx.refused), name, ull(rx.got), name,
      ull(paced_rx_lost(rx, tx.sent)), name, ull(rx.disorder), name, ull(rx.duplicate), name,
      ull(rx.bad), name, paced_quantile(rx.latency_ns, 0.5), name,
      paced_quantile(rx.latency_ns, 0.9), name, paced_quantile(rx.latency_ns, 0.99), name,
      paced_quantile(rx.latency_ns, 1.0), name, paced_quantile(tx.lag_ns, 0.5), name,
      paced_quantile(tx.lag_ns, 0.99), name, ull(tx.missed_ticks), name, ull(tx.short_writes));
}

// Both directions' one-way times together.
void print_both(const paced_end &st, const paced_end &ra) {
  std::vector<uint32_t> all = st.rx.latency_ns;
  all.insert(all.end(), ra.rx.latency_ns.begin(), ra.rx.latency_ns.end());
  printf(" all_p50_ns=%u all_p90_ns=%u all_p99_ns=%u", paced_quantile(all, 0.5),
         paced_quantile(all, 0.9), paced_quantile(all, 0.99));
}

void print_phase(const phase &p, const paced_end &st, const paced_end &ra, const relay_sample &a,
                 const relay_sample &b, const cpu_times &ca, const cpu_times &cb) {
  printf("phase kind=%s size=%zu rate=%u seconds=%g wall_ns=%llu",
         p.kind == phase_kind::paced ? "paced" : "idle", p.size, p.rate, p.seconds,
         ull(b.t_ns - a.t_ns));
  print_direction("up", st, ra);
  print_direction("down", ra, st);
  print_both(st, ra);
  printf(
      " keepalives=%llu other=%llu stale=%llu stack_cpu_ns=%llu radio_cpu_ns=%llu "
      "relay_ok=%d relay_threads=%llu relay_run_ns=%llu relay_utime=%llu relay_stime=%llu "
      "relay_vcsw=%llu relay_ivcsw=%llu relay_rss_kb=%llu relay_hwm_kb=%llu "
      "cpu_total=%llu cpu_idle=%llu cpu_steal=%llu failed=%d\n",
      ull(ra.rx.keepalives + st.rx.keepalives), ull(ra.rx.other + st.rx.other),
      ull(ra.rx.stale + st.rx.stale), ull(st.tx.cpu.user_ns + st.tx.cpu.sys_ns),
      ull(ra.tx.cpu.user_ns + ra.tx.cpu.sys_ns), a.ok && b.ok ? 1 : 0, ull(b.threads),
      ull(b.run_ns - a.run_ns), ull(b.utime - a.utime), ull(b.stime - a.stime),
      ull(b.vcsw - a.vcsw), ull(b.ivcsw - a.ivcsw), ull(b.rss_kb), ull(b.hwm_kb),
      ull(cb.total - ca.total), ull(cb.idle - ca.idle), ull(cb.steal - ca.steal),
      st.tx.failed || ra.tx.failed ? 1 : 0);
  fflush(stdout);
}

// Runs one phase with both ends; false when a terminal failed.
bool run_phase(paced_end &stack_end, paced_end &radio_end, const relay &rel, const perf_ctl &pc,
               const phase &p) {
  start_end(stack_end, p);
  start_end(radio_end, p);
  if (!perf_command(pc, "enable")) fprintf(stderr, "paced_load: perf control failed\n");
  const relay_sample a = sample_relay(rel);
  const cpu_times ca = read_cpu_times();
  const uint64_t t0 = now_ns() + START_DELAY_NS;
  load_run_ends([&] { run_end(stack_end, p, t0); }, [&] { run_end(radio_end, p, t0); });
  const relay_sample b = sample_relay(rel);
  const cpu_times cb = read_cpu_times();
  if (!perf_command(pc, "disable")) fprintf(stderr, "paced_load: perf control failed\n");
  print_phase(p, stack_end, radio_end, a, b, ca, cb);
  return !stack_end.tx.failed && !radio_end.tx.failed;
}

// ---- Start-up ----

struct options {
  load_args link;
  const char *perf_ctl = nullptr;
  const char *perf_ack = nullptr;
  std::vector<phase> phases;
};

bool parse_args(int argc, char **argv, options &o) {
  uint32_t seq = 0x20000000;  // far from 0, where a stale frame would start
  const auto own = [&](const std::string &name, const char *value) {
    if (name == "--perf-ctl") {
      o.perf_ctl = value;
    } else if (name == "--perf-ack") {
      o.perf_ack = value;
    } else {
      return false;
    }
    return true;
  };
  const auto add_phase = [&](const char *text) {
    phase p;
    if (!parse_phase(text, p)) return false;
    p.first_seq = seq;
    seq += p.count;
    o.phases.push_back(p);
    return true;
  };
  return load_args_read(argc, argv, o.link, own, add_phase) &&
         (o.perf_ctl == nullptr) == (o.perf_ack == nullptr) && !o.phases.empty();
}

bool open_perf(const options &o, perf_ctl &pc) {
  if (o.perf_ctl == nullptr) return true;
  pc.ctl = open(o.perf_ctl, O_WRONLY | O_CLOEXEC);
  pc.ack = pc.ctl < 0 ? -1 : open(o.perf_ack, O_RDONLY | O_CLOEXEC);
  return pc.ack >= 0;
}

}  // namespace

int main(int argc, char **argv) {
  options o;
  if (!parse_args(argc, argv, o)) {
    fprintf(stderr,
            "usage: paced_load --radio PATH --tty PATH [--nli N] [--pid-file FILE] "
            "[--perf-ctl FIFO --perf-ack FIFO] [--settle MS] paced:SIZE:RATE:SECONDS|"
            "idle:SECONDS ...\n");
    return 2;
  }
  static paced_end stack_end, radio_end;
  stack_end.role = end_role::stack;
  radio_end.role = end_role::radio;
  stack_end.nli = radio_end.nli = uint8_t(o.link.nli);
  load_ends ends;
  if (!load_open_ends("paced_load", o.link, ends)) return 1;
  radio_end.fd = ends.radio_fd;
  stack_end.fd = ends.stack_fd;
  relay rel;
  rel.pid = ends.relay_pid;
  perf_ctl pc;
  if (!open_perf(o, pc)) {
    fprintf(stderr, "paced_load: cannot open the perf control FIFOs: %s\n", strerror(errno));
    return 1;
  }
  // Lets the relay connect and reads what it sends on its own.
  phase settle;
  settle.seconds = o.link.settle_ms / 1000.0;
  if (settle.seconds > 0) {
    start_end(stack_end, settle);
    start_end(radio_end, settle);
    const uint64_t t0 = now_ns();
    load_run_ends([&] { run_end(stack_end, settle, t0); }, [&] { run_end(radio_end, settle, t0); });
  }
  int status = 0;
  for (const phase &p : o.phases) {
    if (!run_phase(stack_end, radio_end, rel, pc, p)) {
      status = 1;
      break;
    }
  }
  load_close_ends(o.link, ends);
  return status;
}
