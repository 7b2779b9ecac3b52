// The real daemon against the radio emulator under faults: a stack stopped
// with SIGSTOP, stacks coming and going, the radio going away, SIGTERM under
// full load, and the SPI link under injected faults.
#include <gtest/gtest.h>
#include <pcap/pcap.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "tests/reliability/rel_harness.h"

namespace {

constexpr int EXIT_RADIO_GONE = 251;  // -5: end of file on the radio's UART
constexpr size_t FRAME_SIZE = 48;
constexpr uint32_t WINDOW = 16;  // stack frames in flight per stack

std::string tty(const rel_dir &dir, int nli) {
  return dir.file("tty" + std::to_string(nli));
}

std::string binding(const rel_dir &dir, int nli) {
  return std::to_string(nli) + ":" + tty(dir, nli);
}

// What one stack saw of the two flows from the radio: its own frames sent
// back, and the emulator's traffic.
struct flow {
  uint8_t nli = 0;
  uint32_t sent = 0;
  uint32_t echoed = 0;        // own frames back, in order
  uint32_t traffic = 0;       // traffic frames, in order
  uint32_t next_traffic = 0;  // sequence number expected next (first one seen sets it)
  bool traffic_seen = false;
  uint32_t corrupt = 0;
  uint32_t disorder = 0;
};

// Takes the frames the stack has decoded and checks them against the flow.
void take_frames(std::deque<rel_bytes> &frames, flow &f) {
  for (; !frames.empty(); frames.pop_front()) {
    uint8_t nli = 0;
    uint32_t seq = 0;
    const rel_kind kind = rel_classify(frames.front(), &nli, &seq);
    if (kind == REL_OTHER) continue;
    if (kind == REL_CORRUPT || nli != f.nli) {
      f.corrupt++;
    } else if (kind == REL_STACK) {
      if (seq == f.echoed) {
        f.echoed++;
      } else {
        f.disorder++;
      }
    } else {
      if (f.traffic_seen && seq != f.next_traffic) f.disorder++;
      f.traffic_seen = true;
      f.next_traffic = seq + 1;
      f.traffic++;
    }
  }
}

// Keeps WINDOW frames of the stack in flight until count have been sent (or,
// with count 0, until run_ms have passed), then waits for the last echoes.
// Stacks in `others` are read meanwhile. False when the echoes stop coming.
bool exchange(rel_stack &s, flow &f, uint32_t count, uint64_t run_ms,
              std::vector<std::pair<rel_stack *, flow *>> others = {}) {
  const uint64_t start = rel_now_ms();
  uint64_t last_progress = start;
  uint32_t last_echoed = f.echoed;
  for (;;) {
    const bool more = count != 0 ? f.sent < count : rel_now_ms() - start < run_ms;
    if (!more && f.echoed >= f.sent) return true;
    while (more && f.sent - f.echoed < WINDOW && (count == 0 || f.sent < count)) {
      if (!s.send(rel_stack_frame(f.nli, f.sent, FRAME_SIZE))) return false;
      f.sent++;
    }
    if (!s.pump(5)) return false;
    take_frames(s.frames, f);
    for (auto &[o, of] : others) {
      o->pump(0);
      take_frames(o->frames, *of);
    }
    if (f.echoed != last_echoed) {
      last_echoed = f.echoed;
      last_progress = rel_now_ms();
    } else if (rel_now_ms() - last_progress > uint64_t(REL_WAIT_MS)) {
      return false;
    }
    if (f.disorder != 0 || f.corrupt != 0) return false;
  }
}

// Reads the stack until pred holds; false at the timeout.
template <typename Pred>
bool pump_until(rel_stack &s, flow &f, Pred pred) {
  const uint64_t deadline = rel_now_ms() + REL_WAIT_MS;
  while (!pred()) {
    if (rel_now_ms() > deadline || !s.pump(10)) return false;
    take_frames(s.frames, f);
  }
  return true;
}

template <typename Pred>
bool pump_until(rel_relay &r, flow &f, Pred pred) {
  const uint64_t deadline = rel_now_ms() + REL_WAIT_MS;
  while (!pred()) {
    if (rel_now_ms() > deadline) return false;
    r.pump(10);
    take_frames(r.frames, f);
  }
  return true;
}

class fault : public testing::Test {
 protected:
  void SetUp() override { ASSERT_FALSE(dir_.path.empty()); }
  std::string trace() const { return rel_read_file(dir_.file("rcpd.log")); }
  // Waits until the console file (line-buffered, with RCPD_OUT=2) holds
  // text n times.
  bool wait_console(const std::string &text, size_t n) const {
    const uint64_t deadline = rel_now_ms() + REL_WAIT_MS;
    while (rel_count_of(rel_read_file(dir_.file("rcpd.console")), text) < n) {
      if (rel_now_ms() > deadline) return false;
      usleep(2000);
    }
    return true;
  }
  rel_dir dir_;
};

// Stack 1 stops (SIGSTOP) while the radio keeps sending to it; stack 0 keeps
// exchanging frames with the radio at full rate for three seconds and loses
// none. Stack 1 resumes and gets the frames sent after it resumed.
TEST_F(fault, stopped_stack_never_holds_back_another) {
  rel_uart_rig rig;
  ASSERT_TRUE(rig.start_emu(dir_, {"-e", "0"}));
  ASSERT_TRUE(
      rig.start_daemon(dir_, {"-o", binding(dir_, 0), "-o", binding(dir_, 1), "-t", "1:0x800"}));
  rel_relay stopped;
  ASSERT_TRUE(stopped.start(tty(dir_, 1)));
  rel_stack running;
  ASSERT_TRUE(running.open(tty(dir_, 0)));
  flow f0, f1;
  f1.nli = 1;

  ASSERT_EQ(rig.ctl.status("traffic 1 4000000000 64 0"), "ok");
  ASSERT_TRUE(pump_until(stopped, f1, [&] { return f1.traffic >= 50; }));
  kill(stopped.pid, SIGSTOP);

  EXPECT_TRUE(exchange(running, f0, 0, 3000));
  EXPECT_EQ(f0.echoed, f0.sent);
  EXPECT_GT(f0.sent, WINDOW);
  EXPECT_EQ(f0.corrupt + f0.disorder, 0u);

  const long long resumed_at = rig.ctl.stat("traffic_queued");
  ASSERT_GT(resumed_at, 0);
  kill(stopped.pid, SIGCONT);
  ASSERT_TRUE(pump_until(stopped, f1, [&] { return f1.next_traffic > uint32_t(resumed_at); }));
  EXPECT_EQ(f1.corrupt, 0u);
  ASSERT_EQ(rig.ctl.status("traffic stop"), "ok");
  EXPECT_EQ(rig.daemon.stop(), 0);  // also flushes the trace

  const std::string log = trace();
  EXPECT_EQ(rel_count_of(log, "NLI 1 stack on " + tty(dir_, 1) + " stalled"), 1u);
  EXPECT_EQ(rel_count_of(log, "stack on " + tty(dir_, 1) + " reads again"), 1u);
  EXPECT_EQ(rel_count_of(log, "stack on " + tty(dir_, 0)), 0u);
  const std::string console = rig.daemon.output();
  EXPECT_EQ(rel_count_of(console, "stack stalled " + tty(dir_, 1) + " nli: 1"), 1u);
  EXPECT_EQ(rel_count_of(console, "stack recovered " + tty(dir_, 1) + ", "), 1u);
}

// A stack connects and leaves 200 times on the same path while another stays:
// each time the daemon sees it come and go, its frames reach the radio and
// come back, and the daemon holds as many descriptors as after the first
// connection.
TEST_F(fault, connect_disconnect_cycles_leak_nothing) {
  rel_uart_rig rig;
  ASSERT_TRUE(rig.start_emu(dir_, {"-e", "0", "-e", "1"}));
  ASSERT_TRUE(
      rig.start_daemon(dir_, {"-o", binding(dir_, 0), "-o", binding(dir_, 1)}, {"RCPD_OUT=2"}));
  const std::string connected = "dev connect " + tty(dir_, 0) + " nli: 0";
  const std::string disconnected = "dev disconnect " + tty(dir_, 0) + " nli: 0";
  rel_stack stays;
  ASSERT_TRUE(stays.open(tty(dir_, 1)));
  flow f1;
  f1.nli = 1;
  ASSERT_TRUE(exchange(stays, f1, 1, 0));

  char first_target[256] = {};
  ASSERT_GT(readlink(tty(dir_, 0).c_str(), first_target, sizeof first_target - 1), 0);
  int first_count = -1;
  constexpr int CYCLES = 200;
  for (int i = 0; i < CYCLES; ++i) {
    rel_stack s;
    ASSERT_TRUE(s.open(tty(dir_, 0))) << "cycle " << i;
    ASSERT_TRUE(wait_console(connected, size_t(i) + 1)) << "cycle " << i;
    flow f0;
    ASSERT_TRUE(exchange(s, f0, 2, 0)) << "cycle " << i;
    const int count = rel_fd_count(rig.daemon.pid);
    if (i == 0) first_count = count;
    ASSERT_EQ(count, first_count) << "cycle " << i;
    s.close();
    ASSERT_TRUE(wait_console(disconnected, size_t(i) + 1)) << "cycle " << i;
    char target[256] = {};
    ASSERT_GT(readlink(tty(dir_, 0).c_str(), target, sizeof target - 1), 0);
    ASSERT_STREQ(target, first_target) << "cycle " << i;
  }
  EXPECT_GT(first_count, 0);
  ASSERT_TRUE(exchange(stays, f1, f1.sent + 1, 0));
  EXPECT_EQ(rig.daemon.stop(), 0);
}

// The emulator going away is end of file on the UART: the daemon ends with
// its code. Started again with a new radio, it works as before.
TEST_F(fault, radio_gone_ends_the_daemon_and_a_restart_works) {
  for (int run = 0; run < 2; ++run) {
    // A directory per run: a link left by the first daemon could name a
    // pty number that the second run's emulator got.
    rel_dir dir;
    rel_uart_rig rig;
    ASSERT_TRUE(rig.start_emu(dir, {"-e", "0"})) << "run " << run;
    ASSERT_TRUE(rig.start_daemon(dir, {"-o", binding(dir, 0)}));
    rel_stack s;
    ASSERT_TRUE(s.open(tty(dir, 0)));
    flow f;
    ASSERT_TRUE(exchange(s, f, 20, 0)) << "run " << run;
    EXPECT_EQ(rig.emu.stop(), 0);
    EXPECT_EQ(rig.daemon.wait_exit(), EXIT_RADIO_GONE) << "run " << run;
  }
}

// An SPI radio that goes while nothing is exchanged (no keep-alives, the
// stack silent) is told by its interrupt line, whose device went with it:
// the run ends as for a lost UART instead of polling that line for ever.
TEST_F(fault, idle_spi_radio_gone_ends_the_daemon) {
  rel_spi_rig rig;
  ASSERT_TRUE(rig.start(dir_, {}, {"-o", binding(dir_, 0), "-k", "0"}));
  rel_stack s;
  ASSERT_TRUE(s.open(tty(dir_, 0)));
  ASSERT_TRUE(rig.daemon.wait_output("radio link ready")) << rig.daemon.output();
  EXPECT_EQ(rig.emu.stop(), 0);
  EXPECT_EQ(rig.daemon.wait_exit(), EXIT_RADIO_GONE) << rig.daemon.output();
  EXPECT_NE(rig.daemon.output().find("radio link lost"), std::string::npos) << rig.daemon.output();
}

// One line of the trace as the trace writes it: counter, thread, date, time,
// microseconds, ticks/ms/elapsed, then module:line, a tab and a label.
bool is_trace_line(const std::string &line) {
  unsigned counter = 0, thread = 0, usec = 0, ticks = 0, s = 0, ms = 0, us = 0;
  unsigned long long total_ms = 0;
  char date[16] = {}, clock[16] = {};
  int used = -1;
  const int n = sscanf(line.c_str(), "%u %x %15s %15s %u %u/%llu/%u.%u.%u %n", &counter, &thread,
                       date, clock, &usec, &ticks, &total_ms, &s, &ms, &us, &used);
  if (n != 10 || used < 0 || strlen(date) != 10 || strlen(clock) != 8) return false;
  const std::string rest = line.substr(size_t(used));
  const size_t colon = rest.find(':');
  const size_t tab = rest.find('\t');
  return colon != std::string::npos && tab != std::string::npos && colon < tab &&
         rest.compare(tab, 2, "\t[") == 0 && rest.find("] ", tab) != std::string::npos;
}

// SIGTERM while both directions run at full rate: exit status 0, a capture
// that libpcap reads to its last record, and a trace whose last line is whole.
// The radio went away while no stack was connected: the link is opened
// only for the first stack, which then finds it gone. That ended with 255,
// as for a radio that was never there.
TEST_F(fault, radio_gone_before_any_stack_ends_with_its_status) {
  for (const bool spi : {false, true}) {
    rel_dir dir;
    rel_uart_rig uart;
    rel_spi_rig spi_rig;
    rel_proc &emu = spi ? spi_rig.emu : uart.emu;
    rel_proc &daemon = spi ? spi_rig.daemon : uart.daemon;
    const std::vector<std::string> args = {"-o", binding(dir, 0)};
    if (spi) {
      ASSERT_TRUE(spi_rig.start(dir, {}, args, {"RCPD_OUT=2"}));
    } else {
      ASSERT_TRUE(uart.start_emu(dir, {}));
      ASSERT_TRUE(uart.start_daemon(dir, args, {"RCPD_OUT=2"}));
    }
    const uint64_t deadline = rel_now_ms() + REL_WAIT_MS;
    while (rel_read_file(dir.file("rcpd.console")).find(">rcpd_app_combined_device_deinit") ==
           std::string::npos) {
      ASSERT_LT(rel_now_ms(), deadline) << daemon.output();
      usleep(2000);
    }
    // The UART's link goes, not its pty: a pty the kernel freed would be
    // given to another test's radio at once, whose daemon would then find
    // this daemon's radio lock on its numbers.
    if (spi) {
      EXPECT_EQ(emu.stop(), 0);
    } else {
      ASSERT_EQ(unlink(dir.file("uart").c_str()), 0);
    }
    rel_stack s;
    ASSERT_TRUE(s.open(tty(dir, 0)));
    EXPECT_EQ(daemon.wait_exit(), EXIT_RADIO_GONE) << (spi ? "SPI " : "UART ") << daemon.output();
    EXPECT_NE(daemon.output().find("rcpd: cannot open the"), std::string::npos) << daemon.output();
    if (!spi) {
      EXPECT_EQ(emu.stop(), 0);
    }
  }
}

TEST_F(fault, sigterm_under_full_load_leaves_whole_files) {
  rel_uart_rig rig;
  ASSERT_TRUE(rig.start_emu(dir_, {"-e", "0"}));
  const std::string cap = dir_.file("capture.pcap");
  ASSERT_TRUE(rig.start_daemon(
      dir_, {"-o", binding(dir_, 0), "-o", binding(dir_, 1), "-p", cap, "-t", "3:0xFFFFFFFF"}));
  rel_stack s0, s1;
  ASSERT_TRUE(s0.open(tty(dir_, 0)));
  ASSERT_TRUE(s1.open(tty(dir_, 1)));
  flow f0, f1;
  f1.nli = 1;
  ASSERT_EQ(rig.ctl.status("traffic 1 4000000000 100 0"), "ok");
  ASSERT_TRUE(exchange(s0, f0, 0, 1500, {{&s1, &f1}}));
  ASSERT_GT(f1.traffic, 0u);

  // Keep both directions busy while the signal lands.
  rig.daemon.signal(SIGTERM);
  for (uint32_t i = 0; i < 64 && rig.daemon.running(); ++i) {
    if (!s0.send(rel_stack_frame(0, f0.sent++, FRAME_SIZE), 1000)) break;
    s0.pump(0);
    s1.pump(0);
  }
  EXPECT_EQ(rig.daemon.wait_exit(), 0);

  char err[PCAP_ERRBUF_SIZE] = {};
  pcap_t *p = pcap_open_offline(cap.c_str(), err);
  ASSERT_NE(p, nullptr) << err;
  EXPECT_EQ(pcap_datalink(p), 147);
  pcap_pkthdr *hdr = nullptr;
  const u_char *data = nullptr;
  int r;
  size_t records = 0;
  uint64_t bytes = 24;
  while ((r = pcap_next_ex(p, &hdr, &data)) == 1) {
    records++;
    bytes += 16 + hdr->caplen;
    EXPECT_EQ(hdr->caplen, hdr->len);
    EXPECT_GE(hdr->caplen, 38u);
  }
  EXPECT_EQ(r, PCAP_ERROR_BREAK) << pcap_geterr(p);  // end of file, no torn record
  pcap_close(p);
  EXPECT_GT(records, 100u);
  struct stat st {};
  ASSERT_EQ(stat(cap.c_str(), &st), 0);
  EXPECT_EQ(uint64_t(st.st_size), bytes);

  const std::string log = trace();
  ASSERT_FALSE(log.empty());
  EXPECT_EQ(log.back(), '\n');
  const size_t from = log.rfind('\n', log.size() - 2);
  const std::string last = log.substr(from == std::string::npos ? 0 : from + 1);
  EXPECT_TRUE(is_trace_line(last.substr(0, last.size() - 1))) << last;
  EXPECT_NE(log.find("ZB_OSIF_IS_EXIT"), std::string::npos);
}

// Frames the emulator logged for one NLI: the stack's sequence numbers, in
// the order received. Any other stack frame is counted in bad.
std::map<uint8_t, std::vector<uint32_t>> radio_received(rel_ctl &ctl, uint32_t *bad) {
  std::map<uint8_t, std::vector<uint32_t>> seqs;
  for (const std::string &line : ctl.call("received")) {
    const size_t at = line.find("data=");
    if (line.rfind("frame ", 0) != 0 || at == std::string::npos) continue;
    rel_bytes f;
    const std::string hex = line.substr(at + 5, line.find(' ', at) - at - 5);
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
      f.push_back(uint8_t(std::stoi(hex.substr(i, 2), nullptr, 16)));
    uint8_t nli = 0;
    uint32_t seq = 0;
    const rel_kind kind = rel_classify(f, &nli, &seq);
    if (kind == REL_STACK) seqs[nli].push_back(seq);
    if (kind == REL_CORRUPT) (*bad)++;
  }
  return seqs;
}

struct spi_fault {
  const char *name;
  const char *inject;
};

class spi_faults : public fault {};

// Two stacks exchange frames with the radio while the radio also sends
// traffic to one of them, through rounds of injected faults: late replies,
// busy, every kind of broken header, refused frames, slave resets and
// overlong data lengths. Every frame arrives once, in order, intact.
TEST_F(spi_faults, every_frame_arrives_once_in_order) {
  static const spi_fault rounds[] = {
      {"none", nullptr},
      {"late reply", "inject late 3 40"},
      {"very late reply", "inject late 15 20"},
      {"busy", "inject busy 40"},
      {"broken start", "inject broken start 20"},
      {"broken pattern", "inject broken pattern 20"},
      {"broken accept", "inject broken accept 20"},
      {"broken data", "inject broken data 20"},
      {"line low", "inject broken zero 20"},
      {"line idle", "inject broken idle 20"},
      {"refused frames", "inject accept 16 40"},
      {"slave reset", "inject reset 5"},
      {"overlong data", "inject long 20"},
      {"mixed", "inject late 2 60"},
  };
  rel_spi_rig rig;
  ASSERT_TRUE(
      rig.start(dir_, {"-e", "0", "-e", "2"}, {"-o", binding(dir_, 0), "-o", binding(dir_, 2)}));
  rel_stack s0, s2;
  ASSERT_TRUE(s0.open(tty(dir_, 0)));
  ASSERT_TRUE(s2.open(tty(dir_, 2)));
  flow f0, f2;
  f2.nli = 2;
  ASSERT_EQ(rig.ctl.status("traffic 2 4000000000 200 2000"), "ok");

  constexpr uint32_t PER_ROUND = 60;
  for (const spi_fault &round : rounds) {
    if (round.inject != nullptr) {
      ASSERT_EQ(rig.ctl.status(round.inject), "ok") << round.name;
      if (std::string(round.name) == "mixed") {
        ASSERT_EQ(rig.ctl.status("inject busy 10"), "ok");
        ASSERT_EQ(rig.ctl.status("inject broken data 10"), "ok");
      }
    }
    ASSERT_TRUE(exchange(s0, f0, f0.sent + PER_ROUND, 0, {{&s2, &f2}})) << round.name;
    ASSERT_TRUE(exchange(s2, f2, f2.sent + PER_ROUND, 0, {{&s0, &f0}})) << round.name;
  }
  ASSERT_EQ(rig.ctl.status("inject clear"), "ok");
  ASSERT_EQ(rig.ctl.status("traffic stop"), "ok");
  const long long queued = rig.ctl.stat("traffic_queued");
  ASSERT_TRUE(pump_until(s2, f2, [&] { return f2.traffic >= uint32_t(queued); }));
  EXPECT_EQ(f2.traffic, uint32_t(queued));
  for (const flow *f : {&f0, &f2}) {
    EXPECT_EQ(f->echoed, f->sent) << "NLI " << int(f->nli);
    EXPECT_EQ(f->corrupt, 0u) << "NLI " << int(f->nli);
    EXPECT_EQ(f->disorder, 0u) << "NLI " << int(f->nli);
  }

  // The radio got every stack frame exactly once, in order.
  uint32_t bad = 0;
  std::map<uint8_t, std::vector<uint32_t>> got = radio_received(rig.ctl, &bad);
  EXPECT_EQ(bad, 0u);
  for (const flow *f : {&f0, &f2}) {
    std::vector<uint32_t> want(f->sent);
    for (uint32_t i = 0; i < f->sent; ++i) want[i] = i;
    EXPECT_EQ(got[f->nli], want) << "NLI " << int(f->nli);
  }
  EXPECT_GT(rig.ctl.stat("spi_faulty"), 0);
  EXPECT_EQ(rig.daemon.stop(), 0);
}

// A stack frame that HDLC-lite encodes to exactly `encoded` bytes: nothing
// in it needs escaping.
rel_bytes frame_of_encoded_size(uint8_t nli, uint32_t seq, size_t encoded) {
  for (uint8_t pad = 0x20;; ++pad) {
    rel_bytes f = {uint8_t(0x80 | nli << 4), 0x03, 0x81, 0x7C, uint8_t(0x20 + seq % 64), 0, 0, 0};
    f.resize(encoded - 4, 0x41);
    f.back() = pad;
    if (rel_hdlc_encode(f).size() == encoded) return f;
  }
}

// On SPI a frame for a stack that stopped reading would sit at the front of
// the radio's receive ring, and with the ring full no exchange could take
// the radio's next frame. Stack 0 writes frames that come back to it and
// reads none; they are sized so that three fill the ring to its last byte
// (682 after the first one's opening flag, then 683 twice). Stack 2 still
// exchanges frames at full rate and loses none.
TEST_F(spi_faults, stopped_stack_never_holds_back_another) {
  rel_spi_rig rig;
  ASSERT_TRUE(rig.start(dir_, {"-e", "0", "-e", "2"},
                        {"-o", binding(dir_, 0), "-o", binding(dir_, 2), "-t", "1:0x800"}));
  rel_stack stopped, running;
  ASSERT_TRUE(stopped.open(tty(dir_, 0)));
  ASSERT_TRUE(running.open(tty(dir_, 2)));
  flow f2;
  f2.nli = 2;
  ASSERT_TRUE(exchange(running, f2, 10, 0));

  // Written directly: the stack's own writer would read while it waits.
  constexpr uint32_t FRAMES = 300;
  for (uint32_t i = 0; i < FRAMES; ++i) {
    const rel_bytes wire = rel_hdlc_encode(frame_of_encoded_size(0, i, 683));
    size_t done = 0;
    while (done < wire.size()) {
      const ssize_t n = write(stopped.fd, wire.data() + done, wire.size() - done);
      if (n > 0) {
        done += size_t(n);
        continue;
      }
      ASSERT_TRUE(n < 0 && errno == EAGAIN);
      pollfd p{stopped.fd, POLLOUT, 0};
      ASSERT_EQ(poll(&p, 1, REL_WAIT_MS), 1);
    }
  }
  ASSERT_TRUE(rig.ctl.status("wait " + std::to_string(FRAMES + 10) + " 30000").rfind("ok", 0) == 0);

  EXPECT_TRUE(exchange(running, f2, 0, 3000));
  EXPECT_EQ(f2.echoed, f2.sent);
  EXPECT_EQ(f2.corrupt + f2.disorder, 0u);
  EXPECT_EQ(rig.daemon.stop(), 0);
  // Its frames waited their bound, then went: the stack was behind.
  EXPECT_EQ(rel_count_of(trace(), "NLI 0 stack on " + tty(dir_, 0) + " had no room for"), 1u);
}

}  // namespace
