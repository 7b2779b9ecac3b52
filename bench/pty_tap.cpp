// libbench_pty_tap.so: preloaded into the radio emulator, it notes when
// every benchmark frame (bench_wire.h) crosses the emulator's
// pseudo-terminal master: the moment read() returned the frame's closing
// flag, and the moment before the write() that hands the closing flag over.
// Preloaded into a relay with BENCH_TAP_ROLE=relay, it notes the same on
// the relay's masters (towards the stacks) and slaves (towards the radio).
// The events are kept in a static table and written, raw, to the file named
// by BENCH_TAP_OUT when the emulator exits; counts per NLI are shown live in
// the shared page of tap_page.h at the path named by BENCH_TAP_PAGE.
//
// Only descriptors below TAP_FDS that are pseudo-terminal masters (the
// /dev/ptmx device, 5:2) or, in a relay, slaves (majors 136 to 143) are
// watched; everything else passes through untouched.
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <time.h>
#include <unistd.h>

#include <cstdlib>

#include "bench_wire.h"
#include "tap_page.h"

namespace {

constexpr int TAP_FDS = 64;
constexpr size_t TAP_EVENTS = size_t(1) << 21;
constexpr unsigned PTMX_MAJOR = 5;
constexpr unsigned PTMX_MINOR = 2;
constexpr unsigned PTS_MAJOR_FIRST = 136;
constexpr unsigned PTS_MAJOR_LAST = 143;

enum fd_kind : uint8_t { FD_UNKNOWN = 0, FD_MASTER = 1, FD_SLAVE = 2, FD_OTHER = 3 };

// What one watched descriptor carries in each direction.
struct fd_slot {
  uint8_t kind = FD_UNKNOWN;
  bench_hdlc_rx in;   // bytes read from it
  bench_hdlc_rx out;  // bytes written to it
};

using read_fn = ssize_t (*)(int, void *, size_t);
using write_fn = ssize_t (*)(int, const void *, size_t);
using close_fn = int (*)(int);

struct tap_state {
  read_fn real_read = nullptr;
  write_fn real_write = nullptr;
  close_fn real_close = nullptr;
  bool relay = false;  // BENCH_TAP_ROLE=relay: slaves are watched too
  fd_slot fds[TAP_FDS];
  size_t count = 0;   // events[0 .. count) are filled
  uint64_t lost = 0;  // events beyond the table
  bench_event events[TAP_EVENTS];
};

tap_state g_tap;
tap_page g_unmapped;
tap_page *g_page = &g_unmapped;

void resolve() {
  if (g_tap.real_read != nullptr) return;
  const char *role = getenv("BENCH_TAP_ROLE");
  g_tap.relay = role != nullptr && role[0] == 'r';
  g_tap.real_read = reinterpret_cast<read_fn>(dlsym(RTLD_NEXT, "read"));
  g_tap.real_write = reinterpret_cast<write_fn>(dlsym(RTLD_NEXT, "write"));
  g_tap.real_close = reinterpret_cast<close_fn>(dlsym(RTLD_NEXT, "close"));
}

uint64_t now_ns() {
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return uint64_t(t.tv_sec) * 1000000000u + uint64_t(t.tv_nsec);
}

uint8_t classify(int fd) {
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISCHR(st.st_mode)) return FD_OTHER;
  const unsigned maj = major(st.st_rdev);
  if (maj == PTMX_MAJOR && minor(st.st_rdev) == PTMX_MINOR) return FD_MASTER;
  if (g_tap.relay && maj >= PTS_MAJOR_FIRST && maj <= PTS_MAJOR_LAST) return FD_SLAVE;
  return FD_OTHER;
}

// The slot of a watched descriptor, or null.
fd_slot *watched(int fd) {
  if (fd < 0 || fd >= TAP_FDS) return nullptr;
  fd_slot &s = g_tap.fds[fd];
  if (s.kind == FD_UNKNOWN) s.kind = classify(fd);
  return s.kind == FD_OTHER ? nullptr : &s;
}

bench_event_kind read_kind(const fd_slot &s) {
  if (!g_tap.relay) return BENCH_EV_RADIO_GOT;
  return s.kind == FD_MASTER ? BENCH_EV_RELAY_FROM_STACK : BENCH_EV_RELAY_FROM_RADIO;
}

bench_event_kind write_kind(const fd_slot &s) {
  if (!g_tap.relay) return BENCH_EV_RADIO_SENT;
  return s.kind == FD_MASTER ? BENCH_EV_RELAY_TO_STACK : BENCH_EV_RELAY_TO_RADIO;
}

void count(const bench_event &e) {
  if (e.nli >= TAP_PAGE_NLIS) return;
  if (e.kind == BENCH_EV_RADIO_GOT) {
    __atomic_store_n(&g_page->last_got[e.nli], e.seq, __ATOMIC_RELAXED);
    __atomic_add_fetch(&g_page->got[e.nli], 1, __ATOMIC_RELEASE);
  } else if (e.kind == BENCH_EV_RADIO_SENT) {
    __atomic_add_fetch(&g_page->sent[e.nli], 1, __ATOMIC_RELEASE);
  }
}

void note(uint64_t t, const bench_hdlc_rx &rx, bench_event_kind kind) {
  if (!bench_is_frame(rx.buf, rx.frame_len)) return;
  bench_event e{};
  e.t_ns = t;
  e.seq = bench_le32(rx.buf + BENCH_OFF_SEQ);
  e.size = uint16_t(rx.frame_len);
  e.nli = bench_nli(rx.buf);
  e.kind = kind;
  count(e);
  if (g_tap.count == TAP_EVENTS) {
    g_tap.lost++;
    return;
  }
  g_tap.events[g_tap.count++] = e;
}

void scan(bench_hdlc_rx &rx, const void *data, ssize_t n, uint64_t t, bench_event_kind kind) {
  const uint8_t *p = static_cast<const uint8_t *>(data);
  for (ssize_t i = 0; i < n; ++i) {
    if (bench_hdlc_feed(rx, p[i], true) == BENCH_RX_FRAME) note(t, rx, kind);
  }
}

void write_all(int fd, const void *data, size_t n) {
  const uint8_t *p = static_cast<const uint8_t *>(data);
  while (n > 0) {
    const ssize_t w = g_tap.real_write(fd, p, n);
    if (w <= 0) return;
    p += w;
    n -= size_t(w);
  }
}

__attribute__((constructor)) void map_page() {
  const char *path = getenv("BENCH_TAP_PAGE");
  if (path == nullptr) return;
  const int fd = open(path, O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return;
  void *m = MAP_FAILED;
  if (ftruncate(fd, TAP_PAGE_SIZE) == 0) {
    m = mmap(nullptr, TAP_PAGE_SIZE, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  }
  resolve();
  g_tap.real_close(fd);
  if (m == MAP_FAILED) return;
  g_page = static_cast<tap_page *>(m);
  g_page->pid = uint32_t(getpid());
  g_page->magic = TAP_PAGE_MAGIC;
}

__attribute__((destructor)) void tap_dump() {
  const char *path = getenv("BENCH_TAP_OUT");
  if (path == nullptr) return;
  resolve();
  const int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return;
  write_all(fd, g_tap.events, g_tap.count * sizeof(bench_event));
  if (g_tap.lost != 0) {
    bench_event lost{};
    lost.t_ns = g_tap.lost;
    lost.kind = BENCH_EV_LOST;
    write_all(fd, &lost, sizeof lost);
  }
  g_tap.real_close(fd);
}

}  // namespace

extern "C" {

ssize_t read(int fd, void *buf, size_t n) {
  resolve();
  const ssize_t r = g_tap.real_read(fd, buf, n);
  fd_slot *s = r > 0 ? watched(fd) : nullptr;
  if (s != nullptr) scan(s->in, buf, r, now_ns(), read_kind(*s));
  return r;
}

ssize_t __read_chk(int fd, void *buf, size_t n, size_t) {
  return read(fd, buf, n);
}

ssize_t write(int fd, const void *buf, size_t n) {
  resolve();
  fd_slot *s = watched(fd);
  const uint64_t t = s != nullptr ? now_ns() : 0;
  const ssize_t r = g_tap.real_write(fd, buf, n);
  if (r > 0 && s != nullptr) scan(s->out, buf, r, t, write_kind(*s));
  return r;
}

int close(int fd) {
  resolve();
  if (fd >= 0 && fd < TAP_FDS) g_tap.fds[fd] = fd_slot{};
  return g_tap.real_close(fd);
}

}  // extern "C"
