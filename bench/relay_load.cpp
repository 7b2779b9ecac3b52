// relay_load: plays both ends of a relay at once, the radio on a UART and
// one protocol stack on the relay's pseudo-terminal, each end in its own
// thread, so that what is measured is the relay and not a slow peer: a
// table FCS, reads of 64 KiB, writes of whatever the terminal takes, and
// at least 16 KiB of encoded frames kept queued while a stream runs.
//
//   relay_load --radio PATH --tty PATH [--nli N] [--pid-file FILE]
//              [--alloc FILE] [--settle MS] PHASE ...
//
//   --radio PATH    creates a pseudo-terminal pair and links its slave at
//                   PATH: the relay opens it as its UART, the radio end
//                   plays on the master
//   --tty PATH      the stack end's terminal: the relay's pseudo-terminal,
//                   or the radio's PATH itself for a direct link
//   --nli N         the NLI of the benchmark frames (default 1)
//   --pid-file F    waits until F holds the relay's pid, then samples the
//                   relay's CPU, context switches and memory around phases
//   --alloc F       the relay's allocation page (alloc_page.h)
//
//   up:SIZE:COUNT     the stack end streams COUNT frames to the radio end
//   down:SIZE:COUNT   the radio end streams COUNT frames to the stack end
//   ping:SIZE:COUNT   one frame at a time, echoed by the radio end
//   idle:SECONDS      nothing moves
//
// It prints "ready" once the radio's terminal exists, then one line of
// name=value pairs per phase ("phase ...") and a "relay ..." line at the
// start and at the end. The exit status is 1 when a phase lost, broke or
// reordered frames, or stalled.
#include <fcntl.h>
#include <poll.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "alloc_page.h"
#include "bench_wire.h"
#include "fast_hdlc.h"
#include "load_link.h"
#include "relay_sample.h"

namespace {

constexpr size_t OUT_LOW_WATER = 16384;  // refill below this many queued bytes
constexpr size_t OUT_HIGH_WATER = 65536;
constexpr size_t OUT_CAP = OUT_HIGH_WATER + 2 * OUT_LOW_WATER;
// A refill stops at the first frame that crosses the high water mark.
static_assert(OUT_CAP >= OUT_HIGH_WATER + fast_hdlc_max_encoded(BENCH_FRAME_MAX));
constexpr uint64_t STALL_NS = 5000000000ull;  // a phase without progress this long is abandoned
constexpr int POLL_SLICE_MS = 100;

// ---- Phases ----

enum phase_kind { PHASE_UP, PHASE_DOWN, PHASE_PING, PHASE_IDLE };

struct phase {
  phase_kind kind = PHASE_IDLE;
  const char *name = "idle";
  size_t size = 0;
  uint64_t count = 0;
  double seconds = 0;
  uint32_t first_seq = 0;  // sequence numbers first_seq .. first_seq + count - 1
};

bool parse_phase(const char *text, phase &p) {
  unsigned long size = 0;
  unsigned long long count = 0;
  char kind[8] = {};
  if (sscanf(text, "idle:%lf", &p.seconds) == 1) return p.seconds > 0;
  if (sscanf(text, "%7[a-z]:%lu:%llu", kind, &size, &count) != 3) return false;
  const std::string k = kind;
  if (k == "up") {
    p.kind = PHASE_UP;
  } else if (k == "down") {
    p.kind = PHASE_DOWN;
  } else if (k == "ping") {
    p.kind = PHASE_PING;
  } else {
    return false;
  }
  p.name = k == "up" ? "up" : k == "down" ? "down" : "ping";
  p.size = size;
  p.count = count;
  return size >= BENCH_FRAME_MIN && size <= BENCH_FRAME_MAX && count > 0 && count < (1u << 28);
}

// ---- One end of the link ----

enum end_role { ROLE_STACK, ROLE_RADIO };

// What one end did in one phase.
struct end_result {
  cpu_split cpu;
  uint64_t t_first_tx = 0;  // first write() of a frame of the phase
  uint64_t t_last_rx = 0;   // read() that returned the last frame of the phase
  uint64_t queued = 0;      // frames of the phase encoded for sending
  uint64_t got = 0;         // frames of the phase received
  uint64_t late = 0;        // benchmark frames of an earlier phase
  uint64_t other = 0;       // anything else (the relay's own requests)
  uint64_t disorder = 0;    // frames of the phase that did not follow the one before
  uint64_t bad = 0;         // bad FCS, too long, wrong NLI
  bool stalled = false;
  bool failed = false;
  std::vector<uint32_t> rtt_ns;  // ping, stack end: each round trip
};

struct link_end {
  end_role role = ROLE_STACK;
  int fd = -1;
  uint8_t nli = 1;
  fast_hdlc_rx rx;
  uint8_t out[OUT_CAP];
  size_t out_head = 0, out_len = 0;  // out[out_head, out_len) is still to be written
  // Set per phase.
  const phase *ph = nullptr;
  end_result *res = nullptr;
  uint32_t expect_seq = 0;
  uint64_t rx_time = 0;    // when the read being decoded returned
  uint64_t ping_sent = 0;  // stack end: when the frame on its way was written
  uint64_t to_echo = 0;    // radio end: frames received and not yet echoed
  uint32_t echo_seq = 0;   // ... the latest of them
  uint8_t echo_nli = 0;
  uint64_t deadline = 0;  // idle: when it ends
};

std::atomic<bool> g_abort{false};

bool sends(const link_end &e, const phase &p) {
  if (p.kind == PHASE_UP) return e.role == ROLE_STACK;
  if (p.kind == PHASE_DOWN) return e.role == ROLE_RADIO;
  return p.kind == PHASE_PING;
}

bool in_phase(const phase &p, uint32_t seq) {
  return seq >= p.first_seq && seq - p.first_seq < p.count;
}

void queue_frame(link_end &e, uint8_t nli, uint32_t seq) {
  uint8_t f[BENCH_FRAME_MAX];
  bench_make_frame(f, e.ph->size, nli, seq);
  e.out_len += fast_hdlc_encode(f, e.ph->size, e.out + e.out_len);
  e.res->queued++;
}

void on_frame(void *ctx, const uint8_t *f, size_t len) {
  link_end &e = *static_cast<link_end *>(ctx);
  end_result &r = *e.res;
  if (!bench_is_frame(f, len)) {
    r.other++;
    return;
  }
  const uint32_t seq = bench_le32(f + BENCH_OFF_SEQ);
  if (!in_phase(*e.ph, seq)) {
    r.late++;
    return;
  }
  if (bench_nli(f) != e.nli || len != e.ph->size) r.bad++;
  if (seq != e.expect_seq) r.disorder++;
  e.expect_seq = seq + 1;
  r.got++;
  r.t_last_rx = e.rx_time;
  if (e.ph->kind != PHASE_PING) return;
  if (e.role == ROLE_STACK) {
    r.rtt_ns.push_back(uint32_t(std::min<uint64_t>(e.rx_time - e.ping_sent, UINT32_MAX)));
  } else {
    e.to_echo++;
    e.echo_seq = seq;
    e.echo_nli = bench_nli(f);
  }
}

// One read of what the terminal holds; false on end of file or an error.
bool read_some(link_end &e, bool &moved) {
  const ssize_t n = load_read_frames(e.fd, e.rx, on_frame, &e, &e.rx_time, &e.res->bad);
  if (n > 0) moved = true;
  return n >= 0;
}

// Keeps the queue of a stream above its low water mark; a ping queues its
// next frame once the answer to the last one is in; the radio end queues
// its echoes.
void refill(link_end &e) {
  const phase &p = *e.ph;
  end_result &r = *e.res;
  if (e.out_head == e.out_len) e.out_head = e.out_len = 0;
  if (p.kind == PHASE_PING) {
    if (e.role == ROLE_RADIO) {
      // One frame is on its way at a time: the latest is the only one.
      if (e.to_echo > 0) queue_frame(e, e.echo_nli, e.echo_seq);
      e.to_echo = 0;
    } else if (r.queued == r.got && r.queued < p.count && e.out_len == 0) {
      queue_frame(e, e.nli, p.first_seq + uint32_t(r.queued));
    }
    return;
  }
  if (!sends(e, p) || e.out_len - e.out_head >= OUT_LOW_WATER || r.queued == p.count) return;
  memmove(e.out, e.out + e.out_head, e.out_len - e.out_head);
  e.out_len -= e.out_head;
  e.out_head = 0;
  while (e.out_len < OUT_HIGH_WATER && r.queued < p.count) {
    queue_frame(e, e.nli, p.first_seq + uint32_t(r.queued));
  }
}

// One write of what is queued; false on an error other than a full terminal.
bool write_some(link_end &e, bool &moved) {
  if (e.out_head == e.out_len) return true;
  const uint64_t t = now_ns();
  const ssize_t n = write(e.fd, e.out + e.out_head, e.out_len - e.out_head);
  if (n < 0) return errno == EAGAIN || errno == EINTR;
  if (e.res->t_first_tx == 0) e.res->t_first_tx = t;
  if (e.out_head == 0 && e.ph->kind == PHASE_PING && e.role == ROLE_STACK) e.ping_sent = t;
  e.out_head += size_t(n);
  moved = true;
  return true;
}

bool end_done(const link_end &e, uint64_t t) {
  const phase &p = *e.ph;
  const end_result &r = *e.res;
  const bool drained = e.out_head == e.out_len;
  if (p.kind == PHASE_IDLE) return t >= e.deadline;
  if (p.kind == PHASE_PING && e.role == ROLE_RADIO) return r.queued == p.count && drained;
  if (sends(e, p) && p.kind != PHASE_PING) return r.queued == p.count && drained;
  return r.got >= p.count;
}

// One end's part of a phase: a wait, then one write and one read where
// the wait allows them, so that no call is made only to fail.
void run_end(link_end &e) {
  const cpu_split cpu0 = thread_cpu();
  end_result &r = *e.res;
  e.expect_seq = e.ph->first_seq;
  uint64_t last_progress = now_ns();
  for (;;) {
    const uint64_t t = now_ns();
    if (end_done(e, t) || g_abort.load(std::memory_order_relaxed)) break;
    refill(e);
    pollfd pfd{e.fd, short(POLLIN | (e.out_head < e.out_len ? POLLOUT : 0)), 0};
    if (poll(&pfd, 1, POLL_SLICE_MS) < 0 && errno != EINTR) {
      r.failed = true;
      break;
    }
    bool moved = false;
    const bool ok = (!(pfd.revents & POLLOUT) || write_some(e, moved)) &&
                    (!(pfd.revents & (POLLIN | POLLHUP | POLLERR)) || read_some(e, moved));
    if (!ok) {
      r.failed = true;
      break;
    }
    if (moved) {
      last_progress = t;
    } else if (e.ph->kind != PHASE_IDLE && t - last_progress > STALL_NS) {
      r.stalled = true;
      break;
    }
  }
  if (r.failed || r.stalled) g_abort = true;
  const cpu_split cpu1 = thread_cpu();
  r.cpu.user_ns = cpu1.user_ns - cpu0.user_ns;
  r.cpu.sys_ns = cpu1.sys_ns - cpu0.sys_ns;
}

// ---- The relay under test ----

void print_relay_line(const char *when, const relay &r) {
  const relay_sample s = sample_relay(r);
  printf("relay when=%s pid=%d hwm_kb=%llu rss_kb=%llu allocs=%llu frees=%llu\n", when, r.pid,
         (unsigned long long)s.hwm_kb, (unsigned long long)s.rss_kb, (unsigned long long)s.allocs,
         (unsigned long long)s.frees);
  fflush(stdout);
}

// ---- Running the phases ----

uint64_t percentile(std::vector<uint32_t> v, double q) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const size_t i = std::min(v.size() - 1, size_t(q * double(v.size())));
  return v[i];
}

void print_phase(const phase &p, const end_result &st, const end_result &ra, const relay_sample &a,
                 const relay_sample &b) {
  const end_result &rx = p.kind == PHASE_DOWN ? st : p.kind == PHASE_UP ? ra : st;
  const end_result &tx = p.kind == PHASE_DOWN ? ra : st;
  const uint64_t span = rx.t_last_rx > tx.t_first_tx ? rx.t_last_rx - tx.t_first_tx : 0;
  printf(
      "phase kind=%s size=%zu count=%llu seconds=%g got=%llu late=%llu other_stack=%llu "
      "other_radio=%llu bad=%llu disorder=%llu stalled=%d failed=%d wall_ns=%llu span_ns=%llu "
      "stack_user_ns=%llu stack_sys_ns=%llu radio_user_ns=%llu radio_sys_ns=%llu "
      "relay_utime=%llu relay_stime=%llu relay_run_ns=%llu relay_vcsw=%llu "
      "relay_ivcsw=%llu allocs=%llu frees=%llu rtt_p50_ns=%llu rtt_p99_ns=%llu rtt_max_ns=%llu\n",
      p.name, p.size, (unsigned long long)p.count, p.seconds, (unsigned long long)rx.got,
      (unsigned long long)(st.late + ra.late), (unsigned long long)st.other,
      (unsigned long long)ra.other, (unsigned long long)(st.bad + ra.bad),
      (unsigned long long)(st.disorder + ra.disorder), (st.stalled || ra.stalled) ? 1 : 0,
      (st.failed || ra.failed) ? 1 : 0, (unsigned long long)(b.t_ns - a.t_ns),
      (unsigned long long)span, (unsigned long long)st.cpu.user_ns,
      (unsigned long long)st.cpu.sys_ns, (unsigned long long)ra.cpu.user_ns,
      (unsigned long long)ra.cpu.sys_ns, (unsigned long long)(b.utime - a.utime),
      (unsigned long long)(b.stime - a.stime), (unsigned long long)(b.run_ns - a.run_ns),
      (unsigned long long)(b.vcsw - a.vcsw), (unsigned long long)(b.ivcsw - a.ivcsw),
      (unsigned long long)(b.allocs - a.allocs), (unsigned long long)(b.frees - a.frees),
      (unsigned long long)percentile(st.rtt_ns, 0.5),
      (unsigned long long)percentile(st.rtt_ns, 0.99),
      (unsigned long long)percentile(st.rtt_ns, 1.0));
  fflush(stdout);
}

void start_end(link_end &e, const phase &p, end_result &r) {
  e.ph = &p;
  e.res = &r;
  e.out_head = e.out_len = 0;
  e.to_echo = 0;
  if (p.kind == PHASE_PING && e.role == ROLE_STACK) r.rtt_ns.reserve(p.count);
}

// Runs one phase with both ends; false when it lost, broke or reordered
// frames, or stalled.
bool run_phase(link_end &stack_end, link_end &radio_end, const relay &rel, const phase &p) {
  end_result st, ra;
  start_end(stack_end, p, st);
  start_end(radio_end, p, ra);
  const relay_sample a = sample_relay(rel);
  stack_end.deadline = radio_end.deadline = a.t_ns + uint64_t(p.seconds * 1e9);
  load_run_ends([&] { run_end(stack_end); }, [&] { run_end(radio_end); });
  const relay_sample b = sample_relay(rel);
  print_phase(p, st, ra, a, b);
  const end_result &rx = p.kind == PHASE_UP ? ra : st;
  const bool intact = st.bad + ra.bad + st.disorder + ra.disorder == 0;
  return !(st.failed || ra.failed || st.stalled || ra.stalled) && intact &&
         (p.kind == PHASE_IDLE || rx.got == p.count);
}

// ---- Start-up ----

struct options {
  load_args link;
  const char *alloc = nullptr;
  std::vector<phase> phases;
};

bool parse_args(int argc, char **argv, options &o) {
  uint32_t seq = 0x10000000;  // far from 0, where a stale frame would start
  const auto own = [&](const std::string &name, const char *value) {
    if (name != "--alloc") return false;
    o.alloc = value;
    return true;
  };
  const auto add_phase = [&](const char *text) {
    phase p;
    if (!parse_phase(text, p)) return false;
    p.first_seq = seq;
    seq += uint32_t(p.count);
    o.phases.push_back(p);
    return true;
  };
  return load_args_read(argc, argv, o.link, own, add_phase) && !o.phases.empty();
}

}  // namespace

int main(int argc, char **argv) {
  options o;
  if (!parse_args(argc, argv, o)) {
    fprintf(stderr,
            "usage: relay_load --radio PATH --tty PATH [--nli N] [--pid-file FILE] "
            "[--alloc FILE] [--settle MS] up:SIZE:COUNT|down:SIZE:COUNT|ping:SIZE:COUNT|"
            "idle:SECONDS ...\n");
    return 2;
  }
  static link_end stack_end, radio_end;
  stack_end.role = ROLE_STACK;
  radio_end.role = ROLE_RADIO;
  stack_end.nli = radio_end.nli = uint8_t(o.link.nli);
  load_ends ends;
  if (!load_open_ends("relay_load", o.link, ends)) return 1;
  radio_end.fd = ends.radio_fd;
  stack_end.fd = ends.stack_fd;
  relay rel;
  rel.pid = ends.relay_pid;
  // The relay maps its page before it creates its terminal.
  if (o.alloc != nullptr) rel.alloc_fd = open(o.alloc, O_RDONLY | O_CLOEXEC);
  // Lets the relay connect and reads what it sends on its own.
  phase settle;
  settle.seconds = o.link.settle_ms / 1000.0;
  if (settle.seconds > 0) {
    end_result st, ra;
    start_end(stack_end, settle, st);
    start_end(radio_end, settle, ra);
    stack_end.deadline = radio_end.deadline = now_ns() + uint64_t(settle.seconds * 1e9);
    load_run_ends([&] { run_end(stack_end); }, [&] { run_end(radio_end); });
  }
  print_relay_line("start", rel);
  int status = 0;
  for (const phase &p : o.phases) {
    if (!run_phase(stack_end, radio_end, rel, p)) {
      status = 1;
      break;
    }
  }
  print_relay_line("end", rel);
  load_close_ends(o.link, ends);
  return status;
}
