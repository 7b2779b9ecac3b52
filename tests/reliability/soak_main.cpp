// rcpd_soak: four stacks exchange frames with the radio emulator through the
// daemon, both ways, for a given time, over the UART or over SPI, while
// faults are injected at random: stacks that stop reading and writing for
// up to 2.5 s, and on SPI late, busy, broken, refusing, resetting and
// overlong replies and interrupted message requests, on the UART frames
// with a broken check sequence. At the
// end it prints, per NLI, the frames sent, received, dropped and corrupted.
//
// Every stack frame is sent back by the radio (echo on all NLIs), and the
// radio's traffic generator serves one NLI at a time, moving on every few
// seconds. Frames may be dropped only for a stack that paused for longer
// than a frame waits for its room while other stacks are connected (the
// daemon's wait bound); everything else must arrive, in order, intact.
//
// usage: rcpd_soak [--link uart|spi] [--seconds N] [--seed N]
#include <poll.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <random>
#include <string>
#include <vector>

#include "tests/reliability/rel_harness.h"

namespace {

constexpr uint8_t NLIS = 4;
constexpr uint32_t WINDOW = 32;            // stack frames in flight per stack
constexpr uint64_t FAULT_EVERY_MS = 1500;  // a fault this often
constexpr uint64_t TRAFFIC_EVERY_MS = 4000;
constexpr uint64_t LOST_AFTER_MS = 3000;  // echoes missing this long count as dropped
constexpr uint64_t LOSSY_PAUSE_MS = 150;  // the daemon's wait bound (RCPD_WAIT_MAX_US)
constexpr uint64_t DRAIN_MS = 10000;

struct options {
  bool spi = false;
  uint64_t seconds = 60;
  uint32_t seed = 0;
};

// One stack and what it saw.
struct stack_state {
  uint8_t nli = 0;
  rel_stack s;
  uint64_t paused_until = 0;
  uint32_t long_pauses = 0;  // pauses longer than the wait bound
  uint32_t sent = 0;         // stack frames sent
  uint32_t next_echo = 0;    // sequence number of the next echo expected
  uint32_t echoes = 0;       // echoes received
  uint64_t last_echo_ms = 0;
  uint64_t traffic_sent = 0;  // traffic frames the radio queued for this NLI
  uint64_t traffic = 0;       // traffic frames received
  bool traffic_seen = false;
  uint32_t next_traffic = 0;
  uint64_t corrupt = 0;   // wrong content, wrong NLI, out of order, bad FCS
  uint64_t injected = 0;  // broken frames the emulator was told to send here
};

struct soak {
  options opt;
  std::mt19937 rng;
  rel_dir dir;
  rel_proc emu, daemon;
  rel_ctl ctl;
  std::array<stack_state, NLIS> st;
  int traffic_nli = -1;
  long long traffic_base = 0;  // traffic_queued when the current NLI started
  uint64_t faults = 0;

  uint32_t pick(uint32_t lo, uint32_t hi) {
    return std::uniform_int_distribution<uint32_t>(lo, hi)(rng);
  }
};

bool parse_options(int argc, char **argv, options *o) {
  o->seed = uint32_t(time(nullptr));
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    const char *v = i + 1 < argc ? argv[i + 1] : nullptr;
    if (a == "--link" && v != nullptr) {
      o->spi = std::string(v) == "spi";
      if (!o->spi && std::string(v) != "uart") return false;
    } else if (a == "--seconds" && v != nullptr) {
      o->seconds = strtoull(v, nullptr, 10);
    } else if (a == "--seed" && v != nullptr) {
      o->seed = uint32_t(strtoul(v, nullptr, 10));
    } else {
      return false;
    }
    ++i;
  }
  return o->seconds > 0;
}

std::string tty(const soak &k, uint8_t nli) {
  return k.dir.file("tty" + std::to_string(nli));
}

bool start(soak &k) {
  std::vector<std::string> emu = {rel_emulator(), "-c", k.dir.file("ctl"), "-l", "0"};
  for (int n = 0; n < NLIS; ++n) {
    emu.push_back("-e");
    emu.push_back(std::to_string(n));
  }
  std::vector<std::string> daemon = {rel_daemon(), "-k", "0"};
  std::vector<std::string> env = {"RCPD_OUT=2"};
  const std::string chip = k.dir.file("dev/gpiochip0");
  if (k.opt.spi) {
    emu.insert(emu.end(),
               {"-s", "-d", k.dir.file("peer.sock"), "-I", "gpiochip0:5", "-R", "gpiochip0:6"});
    daemon.insert(daemon.end(),
                  {"-s", "-i", k.dir.file("dev/spidev0.0"), "-I", "5:" + chip, "-R", "6:" + chip});
    env.insert(env.end(), {"LD_PRELOAD=" + rel_devemu_preload(), "RCPD_DEVEMU_ROOT=" + k.dir.path,
                           "RCPD_DEVEMU_SOCK=" + k.dir.file("peer.sock")});
  } else {
    emu.insert(emu.end(), {"-u", k.dir.file("uart")});
    daemon.insert(daemon.end(), {"-i", k.dir.file("uart")});
  }
  for (uint8_t n = 0; n < NLIS; ++n) {
    daemon.push_back("-o");
    daemon.push_back(std::to_string(n) + ":" + tty(k, n));
  }
  if (!k.emu.start(emu, k.dir.path, k.dir.file("emu.out")) ||
      !k.emu.wait_output("radio_emu ready") || !k.ctl.connect(k.dir.file("ctl")) ||
      !k.daemon.start(daemon, k.dir.path, k.dir.file("rcpd.out"), env)) {
    return false;
  }
  for (uint8_t n = 0; n < NLIS; ++n) {
    k.st[n].nli = n;
    if (!k.st[n].s.open(tty(k, n))) return false;
    k.st[n].last_echo_ms = rel_now_ms();
  }
  return true;
}

void take(stack_state &s) {
  for (; !s.s.frames.empty(); s.s.frames.pop_front()) {
    uint8_t nli = 0;
    uint32_t seq = 0;
    const rel_kind kind = rel_classify(s.s.frames.front(), &nli, &seq);
    if (kind == REL_OTHER) continue;
    if (kind == REL_CORRUPT || nli != s.nli) {
      s.corrupt++;
    } else if (kind == REL_STACK) {
      if (seq < s.next_echo || seq >= s.sent) {
        s.corrupt++;  // twice, or out of order
      } else {
        s.echoes++;
        s.next_echo = seq + 1;
        s.last_echo_ms = rel_now_ms();
      }
    } else {
      if (s.traffic_seen && seq < s.next_traffic) s.corrupt++;
      s.traffic_seen = true;
      s.next_traffic = seq + 1;
      s.traffic++;
    }
  }
}

// One pass over a stack: read, then refill its window unless it pauses.
bool serve(soak &k, stack_state &s, uint64_t now, bool sending) {
  if (now < s.paused_until) return true;
  if (!s.s.pump(0)) return false;
  take(s);
  if (s.sent != s.next_echo && now > s.last_echo_ms + LOST_AFTER_MS) {
    s.next_echo = s.sent;  // the rest was dropped while it was stalled
    s.last_echo_ms = now;
  }
  while (sending && s.sent - s.next_echo < WINDOW) {
    const size_t size = k.pick(8, 300);
    if (!s.s.send(rel_stack_frame(s.nli, s.sent, size), 2000)) return false;
    s.sent++;
  }
  return true;
}

void account_traffic(soak &k) {
  if (k.traffic_nli < 0) return;
  const long long queued = k.ctl.stat("traffic_queued");
  if (queued >= k.traffic_base)
    k.st[size_t(k.traffic_nli)].traffic_sent += uint64_t(queued - k.traffic_base);
  k.traffic_base = queued;
}

void move_traffic(soak &k) {
  k.ctl.status("traffic stop");
  account_traffic(k);
  k.traffic_nli = int(k.pick(0, NLIS - 1));
  const uint32_t size = k.pick(16, 400), rate = k.pick(200, 2000);
  k.ctl.status("traffic " + std::to_string(k.traffic_nli) + " 4000000000 " + std::to_string(size) +
               " " + std::to_string(rate));
  k.st[size_t(k.traffic_nli)].traffic_seen = false;
}

// A Spinel frame whose check sequence is wrong, with no byte that needs
// escaping, so the emulator's raw bytes form exactly one frame.
rel_bytes broken_frame(soak &k, uint8_t nli) {
  for (;;) {
    rel_bytes f = {uint8_t(0x80 | nli << 4), 0x03};
    for (uint32_t i = k.pick(2, 40); i > 0; --i) f.push_back(uint8_t(k.pick(0x20, 0x70)));
    const uint16_t bad = uint16_t(rel_fcs16(f.data(), f.size()) ^ 0x0101);
    rel_bytes wire = rel_hdlc_encode(f);
    if (wire.size() != f.size() + 4) continue;
    wire[wire.size() - 3] = uint8_t(bad);
    wire[wire.size() - 2] = uint8_t(bad >> 8);
    if (wire[wire.size() - 3] == 0x7E || wire[wire.size() - 3] == 0x7D ||
        wire[wire.size() - 2] == 0x7E || wire[wire.size() - 2] == 0x7D) {
      continue;
    }
    return wire;
  }
}

std::string hex(const rel_bytes &b) {
  std::string s;
  char buf[3];
  for (uint8_t v : b) {
    snprintf(buf, sizeof buf, "%02X", v);
    s += buf;
  }
  return s;
}

void inject(soak &k) {
  k.faults++;
  const uint32_t what = k.pick(0, 9);
  if (what < 3) {  // a stack stops for a while
    stack_state &s = k.st[k.pick(0, NLIS - 1)];
    const uint64_t ms = k.pick(200, 2500);
    s.paused_until = rel_now_ms() + ms;
    if (ms > LOSSY_PAUSE_MS) s.long_pauses++;
    return;
  }
  if (!k.opt.spi) {
    const uint8_t nli = uint8_t(k.pick(0, NLIS - 1));
    if (k.ctl.status("raw " + hex(broken_frame(k, nli))) == "ok") k.st[nli].injected++;
    return;
  }
  static const char *const broken[] = {"start", "pattern", "accept", "data", "zero", "idle"};
  const std::string n = std::to_string(k.pick(5, 40));
  std::string cmd;
  switch (k.pick(0, 6)) {
    case 0:
      cmd = "inject late " + std::to_string(k.pick(1, 40)) + " " + n;
      break;
    case 1:
      cmd = "inject busy " + n;
      break;
    case 2:
      cmd = std::string("inject broken ") + broken[k.pick(0, 5)] + " " + n;
      break;
    case 3:
      cmd = "inject accept " + std::to_string(k.pick(16, 200)) + " " + n;
      break;
    case 4:
      cmd = "inject reset " + std::to_string(k.pick(1, 3));
      break;
    case 5:
      cmd = std::string("inject fail ") + (k.pick(0, 1) ? "EINTR " : "EAGAIN ") + n;
      break;
    default:
      cmd = "inject long " + n;
      break;
  }
  k.ctl.status(cmd);
}

bool run(soak &k) {
  const uint64_t start_ms = rel_now_ms();
  const uint64_t end_ms = start_ms + k.opt.seconds * 1000;
  uint64_t next_fault = start_ms + FAULT_EVERY_MS, next_traffic = start_ms;
  for (uint64_t now = start_ms; now < end_ms + DRAIN_MS; now = rel_now_ms()) {
    const bool running = now < end_ms;
    if (running && now >= next_traffic) {
      move_traffic(k);
      next_traffic = now + TRAFFIC_EVERY_MS;
    }
    if (running && now >= next_fault) {
      inject(k);
      next_fault = now + FAULT_EVERY_MS;
    }
    if (!running && k.traffic_nli >= 0) {  // drain: nothing new, no faults
      k.ctl.status("traffic stop");
      k.ctl.status("inject clear");
      account_traffic(k);
      k.traffic_nli = -1;
      for (stack_state &s : k.st) s.paused_until = 0;
    }
    std::array<pollfd, NLIS> p;
    for (uint8_t n = 0; n < NLIS; ++n) p[n] = {k.st[n].s.fd, POLLIN, 0};
    poll(p.data(), p.size(), 5);
    for (stack_state &s : k.st) {
      if (!serve(k, s, now, running)) return false;
    }
    if (!k.daemon.running()) return false;
  }
  return true;
}

void report(soak &k, bool ok) {
  printf("link %s, %llu s, seed %u, %llu faults injected%s\n", k.opt.spi ? "spi" : "uart",
         static_cast<unsigned long long>(k.opt.seconds), k.opt.seed,
         static_cast<unsigned long long>(k.faults), ok ? "" : ", ENDED EARLY");
  printf("%-4s %10s %10s %10s %10s %7s %9s\n", "NLI", "sent", "received", "dropped", "corrupted",
         "stalls", "injected");
  uint64_t up = 0;
  for (stack_state &s : k.st) {
    const uint64_t sent = s.sent + s.traffic_sent;
    const uint64_t received = s.echoes + s.traffic;
    const uint64_t bad_fcs = s.s.rx.bad_fcs > s.injected ? s.s.rx.bad_fcs - s.injected : 0;
    printf("%-4u %10llu %10llu %10lld %10llu %7u %9llu\n", s.nli,
           static_cast<unsigned long long>(sent), static_cast<unsigned long long>(received),
           static_cast<long long>(sent) - static_cast<long long>(received),
           static_cast<unsigned long long>(s.corrupt + bad_fcs + s.s.rx.too_short), s.long_pauses,
           static_cast<unsigned long long>(s.injected));
    up += s.sent;
  }
  const long long radio_rx = k.ctl.stat("rx_frames");
  printf(
      "radio received %lld frames: %llu stack frames sent, plus the daemon's own; "
      "hdlc_bad_fcs=%lld spi_faulty=%lld\n",
      radio_rx, static_cast<unsigned long long>(up), k.ctl.stat("hdlc_bad_fcs"),
      k.ctl.stat("spi_faulty"));
  printf(
      "sent: stack frames and radio traffic for the NLI; received: both back at the stack;\n"
      "stalls: pauses longer than %llu ms; injected: frames sent with a broken FCS\n",
      static_cast<unsigned long long>(LOSSY_PAUSE_MS));
}

}  // namespace

int main(int argc, char **argv) {
  soak k;
  if (!parse_options(argc, argv, &k.opt)) {
    fprintf(stderr, "usage: %s [--link uart|spi] [--seconds N] [--seed N]\n", argv[0]);
    return 2;
  }
  k.rng.seed(k.opt.seed);
  if (k.dir.path.empty() || !start(k)) {
    fprintf(stderr, "rcpd_soak: cannot start the emulator and the daemon\n");
    return 1;
  }
  const bool ok = run(k);
  report(k, ok);
  return ok && k.daemon.stop() == 0 ? 0 : 1;
}
