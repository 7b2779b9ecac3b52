// stack_load: plays one to four protocol stacks on pseudo-terminals and
// pushes a fixed stream of benchmark frames (bench_wire.h) through whatever
// relays them to the radio emulator: rcpd, socat, or nothing (the
// emulator's own pseudo-terminal). It drives the emulator through its
// control socket, samples the relay's CPU, memory and heap counters around
// every phase, and logs when each frame was sent and received.
//
//   stack_load --ctl SOCK --tty NLI:PATH [--tty NLI:PATH ...] [--pid PID]
//              [--alloc FILE] [--tap FILE] [--log FILE] [--spi] [--settle MS]
//              [--peer PID] PHASE ...
//
//   --peer PID             also samples the CPU of PID (the radio emulator)
//                          around every phase, as peer_ticks, and the load
//                          generator's own as self_ticks
//
//   up:SIZE:COUNT[:WIN]    every stack writes COUNT frames as fast as it can;
//                          with WIN, at most WIN frames per stack ahead of
//                          what the emulator has confirmed
//   down:SIZE:COUNT        the emulator's generator sends COUNT frames to the
//                          first stack as fast as the link takes them
//   echo:SIZE:COUNT:WIN    the emulator echoes; every stack keeps WIN frames
//                          on their way until COUNT came back
//   ping:SIZE:COUNT        the same with one frame at a time
//   idle:SECONDS           nothing moves; the stacks stay connected
//
// One line of name=value pairs per phase goes to stdout ("phase ..."), with
// a "relay ..." line before the first and after the last phase. The log is
// an array of bench_event records.
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "alloc_page.h"
#include "bench_wire.h"
#include "relay_sample.h"
#include "tap_page.h"

namespace {

constexpr size_t MAX_STACKS = 4;
constexpr size_t OUT_LOW_WATER = 16384;  // refill the output below this many bytes
constexpr size_t READ_CHUNK = 65536;
constexpr uint64_t STALL_NS = 5000000000ull;  // a phase without progress this long is abandoned
constexpr int POLL_SLICE_MS = 100;
constexpr uint32_t SEQ_BASE = 0x40000000;  // far from the emulator's generator numbers
constexpr uint32_t WAIT_TIMEOUT_MS = 10000;

uint64_t now_ns() {
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return uint64_t(t.tv_sec) * 1000000000u + uint64_t(t.tv_nsec);
}

// ---- Event log ----

std::vector<bench_event> g_log;

void log_event(uint64_t t, uint32_t seq, size_t size, uint8_t nli, bench_event_kind kind) {
  bench_event e{};
  e.t_ns = t;
  e.seq = seq;
  e.size = uint16_t(size);
  e.nli = nli;
  e.kind = kind;
  g_log.push_back(e);
}

bool save_log(const char *path) {
  FILE *f = fopen(path, "wb");
  if (f == nullptr) return false;
  const size_t n = fwrite(g_log.data(), sizeof(bench_event), g_log.size(), f);
  return fclose(f) == 0 && n == g_log.size();
}

// ---- Control socket of the emulator ----

struct ctl_conn {
  int fd = -1;
  std::string in;
};

int ctl_open(ctl_conn &c, const char *path) {
  c.fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (c.fd < 0) return -1;
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  snprintf(a.sun_path, sizeof a.sun_path, "%s", path);
  return connect(c.fd, reinterpret_cast<sockaddr *>(&a), sizeof a);
}

bool ctl_send(ctl_conn &c, const std::string &line) {
  std::string s = line + "\n";
  const char *p = s.data();
  size_t n = s.size();
  while (n > 0) {
    const ssize_t w = write(c.fd, p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    p += w;
    n -= size_t(w);
  }
  return true;
}

// Takes one complete line out of what was read; false when there is none.
bool ctl_take_line(ctl_conn &c, std::string &line) {
  const size_t nl = c.in.find('\n');
  if (nl == std::string::npos) return false;
  line = c.in.substr(0, nl);
  c.in.erase(0, nl + 1);
  return true;
}

// Reads what the socket holds; false on end of file or error.
bool ctl_read(ctl_conn &c) {
  char buf[4096];
  const ssize_t n = read(c.fd, buf, sizeof buf);
  if (n < 0 && errno == EINTR) return true;
  if (n <= 0) return false;
  c.in.append(buf, size_t(n));
  return true;
}

bool is_final(const std::string &line) {
  return line.rfind("ok", 0) == 0 || line.rfind("err", 0) == 0;
}

// Runs one command to its final line; data lines go to data when given.
std::string ctl_call(ctl_conn &c, const std::string &cmd, std::vector<std::string> *data) {
  if (!ctl_send(c, cmd)) return "err send";
  std::string line;
  for (;;) {
    while (ctl_take_line(c, line)) {
      if (is_final(line)) return line;
      if (data != nullptr) data->push_back(line);
    }
    if (!ctl_read(c)) return "err closed";
  }
}

// ---- The relay under test ----

void arm_alloc_log(const relay &r) {
  const uint32_t one = 1;
  if (r.alloc_fd >= 0) {
    if (pwrite(r.alloc_fd, &one, sizeof one, ALLOC_PAGE_ARMED_OFFSET) != sizeof one) {
      fprintf(stderr, "stack_load: cannot arm the allocation log\n");
    }
  }
}

void print_relay_line(const char *when, const relay &r) {
  const relay_sample s = sample_relay(r);
  printf("relay when=%s pid=%d hwm_kb=%llu rss_kb=%llu allocs=%llu frees=%llu", when, r.pid,
         (unsigned long long)s.hwm_kb, (unsigned long long)s.rss_kb, (unsigned long long)s.allocs,
         (unsigned long long)s.frees);
  alloc_page page{};
  if (r.alloc_fd >= 0 && pread(r.alloc_fd, &page, sizeof page, 0) == ssize_t(sizeof page) &&
      page.magic == ALLOC_PAGE_MAGIC && page.noted > 0) {
    printf(" noted=%u callers=", page.noted);
    for (uint32_t i = 0; i < page.noted && i < ALLOC_PAGE_CALLERS; ++i) {
      printf("%s0x%llx", i ? "," : "", (unsigned long long)page.callers[i]);
    }
  }
  printf("\n");
  fflush(stdout);
}

// ---- Stacks ----

struct stack {
  uint8_t nli = 0;
  int fd = -1;
  std::string path;
  bench_hdlc_rx rx;
  std::vector<uint8_t> out;  // encoded bytes; out_done of them written
  size_t out_done = 0;
  std::vector<size_t> frame_ends;  // end offset in out of each frame not yet fully written
  std::vector<uint32_t> frame_seqs;
  size_t ends_done = 0;
  uint32_t next_seq = 0;
  // Per phase.
  uint32_t first_seq = 0;  // sequence number of the phase's first frame
  uint64_t queued = 0;     // frames encoded into out
  uint64_t sent = 0;       // frames fully written
  uint64_t got = 0;        // benchmark frames of this phase received
  uint64_t late = 0;       // benchmark frames of an earlier phase received
  uint64_t other = 0;      // other frames received (answers, boot indication)
  uint64_t bad = 0;        // benchmark frames with a wrong fill, or bad FCS
};

struct phase {
  std::string kind;
  size_t size = 0;
  uint64_t count = 0;
  uint64_t window = 1;
  bool paced = false;  // "up" with a window: WIN frames, then wait for the emulator
  double seconds = 0;
};

int open_tty(const char *path) {
  const int fd = open(path, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return -1;
  termios t;
  if (tcgetattr(fd, &t) == 0) {
    cfmakeraw(&t);
    tcsetattr(fd, TCSANOW, &t);
  }
  return fd;
}

void queue_frame(stack &s, size_t size) {
  uint8_t f[BENCH_FRAME_MAX];
  const uint32_t seq = s.next_seq++;
  bench_make_frame(f, size, s.nli, seq);
  bench_hdlc_encode(f, size, s.out);
  s.frame_ends.push_back(s.out.size());
  s.frame_seqs.push_back(seq);
  s.queued++;
}

bool out_pending(const stack &s) {
  return s.out_done < s.out.size();
}

// Writes what the descriptor takes; logs each frame whose last byte went.
// False on a write error other than a full pty.
bool write_some(stack &s, size_t size) {
  while (out_pending(s)) {
    const uint64_t t = now_ns();
    const ssize_t n = write(s.fd, s.out.data() + s.out_done, s.out.size() - s.out_done);
    if (n < 0) return errno == EAGAIN || errno == EINTR;
    s.out_done += size_t(n);
    while (s.ends_done < s.frame_ends.size() && s.frame_ends[s.ends_done] <= s.out_done) {
      log_event(t, s.frame_seqs[s.ends_done], size, s.nli, BENCH_EV_STACK_SENT);
      s.ends_done++;
      s.sent++;
    }
  }
  s.out.clear();
  s.out_done = 0;
  s.frame_ends.clear();
  s.frame_seqs.clear();
  s.ends_done = 0;
  return true;
}

// Counts a received frame: a benchmark frame of this phase (one the stack
// sent in it, or one of the emulator's generator), of an earlier phase, or
// something else.
void take_frame(stack &s, uint64_t t) {
  const uint8_t *f = s.rx.buf;
  const size_t len = s.rx.frame_len;
  if (!bench_is_frame(f, len)) {
    s.other++;
    return;
  }
  const uint32_t seq = bench_le32(f + BENCH_OFF_SEQ);
  if (!bench_fill_ok(f, len) || bench_nli(f) != s.nli) s.bad++;
  log_event(t, seq, len, bench_nli(f), BENCH_EV_STACK_GOT);
  if (seq < SEQ_BASE || (seq >= s.first_seq && seq < s.next_seq)) {
    s.got++;
  } else {
    s.late++;
  }
}

// Reads what the descriptor holds; false on end of file or error.
bool read_some(stack &s) {
  static uint8_t buf[READ_CHUNK];
  for (;;) {
    const ssize_t n = read(s.fd, buf, sizeof buf);
    if (n < 0) return errno == EAGAIN || errno == EINTR;
    if (n == 0) return false;
    const uint64_t t = now_ns();
    for (ssize_t i = 0; i < n; ++i) {
      const bench_rx_result r = bench_hdlc_feed(s.rx, buf[i], true);
      if (r == BENCH_RX_FRAME) take_frame(s, t);
      if (r == BENCH_RX_BAD) s.bad++;
    }
  }
}

void reset_counts(stack &s) {
  s.queued = s.sent = s.got = s.late = s.other = s.bad = 0;
  s.first_seq = s.next_seq;
}

// ---- Phases ----

struct run_state {
  std::vector<stack> stacks;
  ctl_conn ctl;
  relay rel;
  int peer_pid = 0;
  int tap_fd = -1;  // the radio tap's page, when there is one
  bool spi = false;
};

// Frames of the phase that the emulator has confirmed, and the "wait" on
// its way that will tell more.
struct radio_progress {
  uint64_t confirmed = 0;
  bool asking = false;
  bool given_up = false;
};

uint64_t total_queued(const run_state &st) {
  uint64_t n = 0;
  for (const stack &s : st.stacks) n += s.queued;
  return n;
}

// How many more frames stack s may queue now.
uint64_t may_queue(const run_state &st, const phase &p, const stack &s, const radio_progress &rp) {
  if (s.queued >= p.count) return 0;
  if (p.kind == "up" && !p.paced) return p.count - s.queued;
  if (p.kind == "up") {
    const uint64_t limit = p.window * st.stacks.size();
    const uint64_t ahead = total_queued(st) - rp.confirmed;
    return ahead >= limit ? 0 : std::min(p.count - s.queued, limit - ahead);
  }
  if (p.kind != "echo" && p.kind != "ping") return 0;
  const uint64_t window = p.kind == "ping" ? 1 : p.window;
  const uint64_t in_flight = s.queued - s.got;
  return in_flight >= window ? 0 : std::min(p.count - s.queued, window - in_flight);
}

// The generator of a "down" phase serves the first stack only.
bool stack_done(const phase &p, const stack &s, size_t index) {
  if (p.kind == "up") return s.sent == p.count && !out_pending(s);
  if (p.kind == "down" && index > 0) return true;
  return s.got >= p.count;
}

void refill(const run_state &st, const phase &p, stack &s, const radio_progress &rp) {
  if (s.out.size() - s.out_done >= OUT_LOW_WATER) return;
  for (uint64_t n = may_queue(st, p, s, rp); n > 0 && s.out.size() < 2 * OUT_LOW_WATER; --n) {
    queue_frame(s, p.size);
  }
}

struct phase_result {
  uint64_t t_begin = 0, t_end = 0;
  uint64_t confirmed = 0;  // "up": frames the emulator confirmed (tap or wait)
  bool stalled = false;
  bool failed = false;
  std::string note;
};

// Frames of this phase the radio tap has seen: every stack's frames arrive
// in order, so the latest sequence number tells how many of its frames came.
bool tap_confirmed(const run_state &st, uint64_t &confirmed) {
  tap_page page{};
  if (pread(st.tap_fd, &page, sizeof page, 0) != ssize_t(sizeof page) ||
      page.magic != TAP_PAGE_MAGIC) {
    return false;
  }
  confirmed = 0;
  for (const stack &s : st.stacks) {
    const uint32_t last = page.last_got[s.nli];
    if (last >= s.first_seq && last < s.next_seq) confirmed += last - s.first_seq + 1;
  }
  return true;
}

// In an "up" phase: learns how many frames the radio has, from the tap, or
// else by asking the emulator once every queued frame is written (paced:
// after each window; else at the end).
void ask_radio(run_state &st, const phase &p, radio_progress &rp, bool stacks_done) {
  if (p.kind != "up" || rp.asking || rp.given_up) return;
  if (st.tap_fd >= 0) {
    tap_confirmed(st, rp.confirmed);
    return;
  }
  for (const stack &s : st.stacks) {
    if (out_pending(s)) return;
  }
  const uint64_t queued = total_queued(st);
  if (queued <= rp.confirmed || (!p.paced && !stacks_done)) return;
  rp.asking =
      ctl_send(st.ctl, "wait " + std::to_string(queued) + " " + std::to_string(WAIT_TIMEOUT_MS));
}

// Reads the emulator's answers; false when the socket closed.
bool hear_radio(run_state &st, radio_progress &rp, phase_result &res) {
  if (!ctl_read(st.ctl)) return false;
  std::string line;
  while (ctl_take_line(st.ctl, line)) {
    if (!is_final(line)) continue;
    rp.asking = false;
    unsigned long long n = 0;
    if (sscanf(line.c_str(), "ok %llu", &n) == 1) {
      rp.confirmed = n;
    } else {
      rp.given_up = true;
      res.note = "radio_" + line.substr(line.find(' ') + 1);
      for (char &c : res.note) c = c == ' ' ? '_' : c;
    }
  }
  return true;
}

// Moves frames until every stack is done (and, for "up", the emulator has
// them all) or nothing has moved for STALL_NS.
void pump(run_state &st, const phase &p, phase_result &res) {
  const uint64_t expected = p.count * st.stacks.size();
  radio_progress rp;
  bool waiting_for_tap = false;
  uint64_t last_progress = now_ns();
  std::vector<pollfd> fds;
  for (;;) {
    fds.clear();
    for (stack &s : st.stacks) {
      refill(st, p, s, rp);
      fds.push_back({s.fd, short(POLLIN | (out_pending(s) ? POLLOUT : 0)), 0});
    }
    fds.push_back({st.ctl.fd, POLLIN, 0});
    poll(fds.data(), fds.size(), waiting_for_tap ? 1 : POLL_SLICE_MS);
    uint64_t moved = 0;
    for (size_t i = 0; i < st.stacks.size(); ++i) {
      stack &s = st.stacks[i];
      const uint64_t before = s.sent + s.got + s.other;
      if ((fds[i].revents & POLLOUT) && !write_some(s, p.size)) res.failed = true;
      if ((fds[i].revents & (POLLIN | POLLHUP | POLLERR)) && !read_some(s)) res.failed = true;
      moved += s.sent + s.got + s.other - before;
    }
    if ((fds.back().revents & POLLIN) && !hear_radio(st, rp, res)) {
      res.failed = true;
      res.note = "ctl_closed";
    }
    if (res.failed) {
      if (res.note.empty()) res.note = "tty_closed";
      return;
    }
    bool stacks_done = true;
    for (size_t i = 0; i < st.stacks.size(); ++i) {
      stacks_done = stacks_done && stack_done(p, st.stacks[i], i);
    }
    const uint64_t confirmed_before = rp.confirmed;
    ask_radio(st, p, rp, stacks_done);
    const bool radio_done = p.kind != "up" || rp.confirmed >= expected || rp.given_up;
    res.confirmed = rp.confirmed;
    if (stacks_done && radio_done) return;
    waiting_for_tap = stacks_done && st.tap_fd >= 0;
    const uint64_t t = now_ns();
    if (moved > 0 || rp.confirmed != confirmed_before) last_progress = t;
    if (t - last_progress > STALL_NS && !rp.asking) {
      res.stalled = true;
      return;
    }
  }
}

// Sums the SPI exchanges the emulator saw since the last "clear": bytes and
// exchanges per bus speed, as "speed:bytes:exchanges" items.
std::string spi_counts(run_state &st) {
  std::vector<std::string> lines;
  const std::string fin = ctl_call(st.ctl, "exchanges", &lines);
  struct per_speed {
    unsigned long speed;
    unsigned long long bytes, exchanges;
  };
  std::vector<per_speed> speeds;
  for (const std::string &l : lines) {
    unsigned long len = 0, speed = 0;
    if (sscanf(l.c_str(), "xfer len=%lu speed=%lu", &len, &speed) != 2) continue;
    bool found = false;
    for (per_speed &ps : speeds) {
      if (ps.speed != speed) continue;
      ps.bytes += len;
      ps.exchanges++;
      found = true;
    }
    if (!found) speeds.push_back({speed, len, 1});
  }
  std::string out = "spi_listed=" + fin.substr(fin.find(' ') + 1) + " spi=";
  for (size_t i = 0; i < speeds.size(); ++i) {
    out += (i ? "," : "") + std::to_string(speeds[i].speed) + ":" +
           std::to_string(speeds[i].bytes) + ":" + std::to_string(speeds[i].exchanges);
  }
  return out;
}

void set_echo(run_state &st, bool on) {
  for (const stack &s : st.stacks) {
    ctl_call(st.ctl, "echo " + std::to_string(s.nli) + (on ? " on" : " off"), nullptr);
  }
}

void run_idle(run_state &st, const phase &p, phase_result &res) {
  const uint64_t end = res.t_begin + uint64_t(p.seconds * 1e9);
  std::vector<pollfd> fds;
  for (uint64_t t = now_ns(); t < end; t = now_ns()) {
    fds.clear();
    for (const stack &s : st.stacks) fds.push_back({s.fd, POLLIN, 0});
    poll(fds.data(), fds.size(), int((end - t) / 1000000) + 1);
    for (size_t i = 0; i < st.stacks.size(); ++i) {
      if ((fds[i].revents & (POLLIN | POLLHUP | POLLERR)) && !read_some(st.stacks[i])) {
        res.failed = true;
        res.note = "tty_closed";
        return;
      }
    }
  }
}

void run_phase(run_state &st, const phase &p, phase_result &res) {
  const bool moving = p.kind != "idle";
  if (moving) {
    set_echo(st, p.kind == "echo" || p.kind == "ping");
    ctl_call(st.ctl, "clear", nullptr);
  }
  for (stack &s : st.stacks) reset_counts(s);
  res.t_begin = now_ns();
  if (p.kind == "idle") {
    run_idle(st, p, res);
  } else if (p.kind == "down") {
    // The generator serves one NLI: the first stack's. The others only listen.
    const std::string fin =
        ctl_call(st.ctl,
                 "traffic " + std::to_string(st.stacks[0].nli) + " " + std::to_string(p.count) +
                     " " + std::to_string(p.size) + " 0",
                 nullptr);
    if (fin.rfind("ok", 0) != 0) {
      res.failed = true;
      res.note = "traffic_refused";
    } else {
      pump(st, p, res);
    }
  } else {
    pump(st, p, res);
  }
  res.t_end = now_ns();
}

// utime + stime of pid in clock ticks; 0 when it cannot be read.
uint64_t process_ticks(int pid) {
  relay_sample s;
  if (pid <= 0 || !sample_stat(pid, s)) return 0;
  return s.utime + s.stime;
}

struct side_ticks {
  uint64_t peer = 0, self = 0;
};

side_ticks sample_sides(const run_state &st) {
  return {process_ticks(st.peer_pid), process_ticks(getpid())};
}

void print_phase(const run_state &st, const phase &p, const phase_result &res,
                 const relay_sample &a, const relay_sample &b, const std::string &extra) {
  uint64_t sent = 0, got = 0, late = 0, other = 0, bad = 0;
  for (const stack &s : st.stacks) {
    sent += s.sent;
    got += s.got;
    late += s.late;
    other += s.other;
    bad += s.bad;
  }
  printf(
      "phase kind=%s size=%zu count=%llu window=%llu seconds=%g stacks=%zu t_begin=%llu "
      "t_end=%llu sent=%llu got=%llu late=%llu other=%llu bad=%llu confirmed=%llu stalled=%d "
      "failed=%d note=%s",
      p.kind.c_str(), p.size, (unsigned long long)p.count, (unsigned long long)p.window, p.seconds,
      st.stacks.size(), (unsigned long long)res.t_begin, (unsigned long long)res.t_end,
      (unsigned long long)sent, (unsigned long long)got, (unsigned long long)late,
      (unsigned long long)other, (unsigned long long)bad, (unsigned long long)res.confirmed,
      res.stalled ? 1 : 0, res.failed ? 1 : 0, res.note.empty() ? "-" : res.note.c_str());
  printf(" seqs=");
  for (size_t i = 0; i < st.stacks.size(); ++i) {
    const stack &s = st.stacks[i];
    printf("%s%u:%u:%llu", i ? "," : "", unsigned(s.nli), s.first_seq,
           (unsigned long long)s.queued);
  }
  if (a.ok && b.ok) {
    printf(
        " utime=%llu stime=%llu run_ns=%llu vcsw=%llu ivcsw=%llu allocs=%llu frees=%llu "
        "alloc_bytes=%llu",
        (unsigned long long)(b.utime - a.utime), (unsigned long long)(b.stime - a.stime),
        (unsigned long long)(b.run_ns - a.run_ns), (unsigned long long)(b.vcsw - a.vcsw),
        (unsigned long long)(b.ivcsw - a.ivcsw), (unsigned long long)(b.allocs - a.allocs),
        (unsigned long long)(b.frees - a.frees),
        (unsigned long long)(b.alloc_bytes - a.alloc_bytes));
  }
  printf("%s%s\n", extra.empty() ? "" : " ", extra.c_str());
  fflush(stdout);
}

// ---- Command line ----

bool parse_phase(const char *text, phase &p) {
  char kind[16] = {};
  unsigned long size = 0;
  unsigned long long count = 0, window = 1;
  double seconds = 0;
  if (sscanf(text, "idle:%lf", &seconds) == 1) {
    p.kind = "idle";
    p.seconds = seconds;
    return seconds > 0;
  }
  const int n = sscanf(text, "%15[a-z]:%lu:%llu:%llu", kind, &size, &count, &window);
  p.kind = kind;
  p.size = size;
  p.count = count;
  p.window = window;
  p.paced = p.kind == "up" && n == 4;
  const bool known =
      p.kind == "up" || p.kind == "down" || p.kind == "ping" || (p.kind == "echo" && n == 4);
  if (n == 4 && window == 0) return false;
  return known && n >= 3 && size >= BENCH_FRAME_MIN && size <= BENCH_FRAME_MAX && count > 0;
}

bool parse_tty(const char *text, stack &s) {
  const char *colon = strchr(text, ':');
  if (colon == nullptr || colon - text != 1 || text[0] < '0' || text[0] > '3') return false;
  s.nli = uint8_t(text[0] - '0');
  s.path = colon + 1;
  s.next_seq = SEQ_BASE + (uint32_t(s.nli) << 24);
  return true;
}

struct options {
  const char *ctl = nullptr;
  const char *alloc = nullptr;
  const char *tap = nullptr;
  const char *log = nullptr;
  int settle_ms = 500;
  std::vector<phase> phases;
};

void usage() {
  fprintf(stderr,
          "usage: stack_load --ctl SOCK --tty NLI:PATH [--tty ...] [--pid PID] [--alloc FILE]\n"
          "                  [--tap FILE] [--log FILE] [--spi] [--settle MS] PHASE ...\n"
          "PHASE: up:SIZE:COUNT[:WIN] down:SIZE:COUNT echo:SIZE:COUNT:WINDOW ping:SIZE:COUNT "
          "idle:SECONDS\n");
}

bool parse_args(int argc, char **argv, options &o, run_state &st) {
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    const bool has_value = i + 1 < argc;
    if (a == "--spi") {
      st.spi = true;
    } else if (a == "--ctl" && has_value) {
      o.ctl = argv[++i];
    } else if (a == "--alloc" && has_value) {
      o.alloc = argv[++i];
    } else if (a == "--tap" && has_value) {
      o.tap = argv[++i];
    } else if (a == "--log" && has_value) {
      o.log = argv[++i];
    } else if (a == "--pid" && has_value) {
      st.rel.pid = atoi(argv[++i]);
    } else if (a == "--peer" && has_value) {
      st.peer_pid = atoi(argv[++i]);
    } else if (a == "--settle" && has_value) {
      o.settle_ms = atoi(argv[++i]);
    } else if (a == "--tty" && has_value) {
      stack s;
      if (!parse_tty(argv[++i], s) || st.stacks.size() == MAX_STACKS) return false;
      st.stacks.push_back(s);
    } else {
      phase p;
      if (!parse_phase(argv[i], p)) return false;
      o.phases.push_back(p);
    }
  }
  return o.ctl != nullptr && !st.stacks.empty() && !o.phases.empty();
}

// Opens the stacks' terminals and lets the relay and the radio settle,
// reading whatever comes (boot indication, answers to configuration).
bool connect_stacks(run_state &st, int settle_ms) {
  for (stack &s : st.stacks) {
    s.fd = open_tty(s.path.c_str());
    if (s.fd < 0) {
      fprintf(stderr, "stack_load: cannot open %s: %s\n", s.path.c_str(), strerror(errno));
      return false;
    }
  }
  const uint64_t end = now_ns() + uint64_t(settle_ms) * 1000000;
  while (now_ns() < end) {
    std::vector<pollfd> fds;
    for (const stack &s : st.stacks) fds.push_back({s.fd, POLLIN, 0});
    poll(fds.data(), fds.size(), 10);
    for (size_t i = 0; i < fds.size(); ++i) {
      if ((fds[i].revents & POLLIN) && !read_some(st.stacks[i])) return false;
    }
  }
  return true;
}

}  // namespace

int main(int argc, char **argv) {
  options o;
  run_state st;
  if (!parse_args(argc, argv, o, st)) {
    usage();
    return 2;
  }
  if (ctl_open(st.ctl, o.ctl) != 0) {
    fprintf(stderr, "stack_load: cannot reach the control socket %s\n", o.ctl);
    return 1;
  }
  if (o.alloc != nullptr) st.rel.alloc_fd = open(o.alloc, O_RDWR | O_CLOEXEC);
  if (o.tap != nullptr) st.tap_fd = open(o.tap, O_RDONLY | O_CLOEXEC);
  g_log.reserve(1 << 20);
  if (!connect_stacks(st, o.settle_ms)) return 1;
  print_relay_line("start", st.rel);
  arm_alloc_log(st.rel);
  int status = 0;
  for (const phase &p : o.phases) {
    const side_ticks sa = sample_sides(st);
    const relay_sample a = sample_relay(st.rel);
    phase_result res;
    run_phase(st, p, res);
    const relay_sample b = sample_relay(st.rel);
    const side_ticks sb = sample_sides(st);
    std::string extra = "peer_ticks=" + std::to_string(sb.peer - sa.peer) +
                        " self_ticks=" + std::to_string(sb.self - sa.self);
    if (st.spi && p.kind != "idle") extra += " " + spi_counts(st);
    print_phase(st, p, res, a, b, extra);
    if (res.failed) {
      status = 1;
      break;
    }
  }
  print_relay_line("end", st.rel);
  for (stack &s : st.stacks) close(s.fd);
  if (o.log != nullptr && !save_log(o.log)) {
    fprintf(stderr, "stack_load: cannot write %s\n", o.log);
    status = 1;
  }
  return status;
}
