/*
 * Runs the text commands of a control client against the emulator's state. emu_command_run splits
 * a line at white space and picks a handler by the first word; the handler checks its arguments
 * before it changes state and appends its answer to cl.out. An answer ends with a line starting
 * with ok or err, after the lines of a listing if there are some. A wait may stay unanswered: it
 * leaves cl.waiting set until a later emu_command_settle_wait finds enough frames or a passed
 * deadline.
 */
#include "emu_commands.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <vector>

#include "emu_frames.h"
#include "emu_hex.h"
#include "emu_spinel.h"

namespace {

constexpr size_t EMU_FRAME_MAX = EMU_SPI_LEN_MAX;  // longest frame a command may queue

using words_t = std::vector<std::string>;

words_t split(const std::string &line) {
  std::istringstream in(line);
  words_t w;
  for (std::string s; in >> s;) w.push_back(s);
  return w;
}

bool parse_u32(const std::string &s, uint32_t max, uint32_t &v) {
  // strtoull would skip leading blanks and accept a sign, turning "-1" into a huge number, so the
  // first character must be a digit.
  if (s.empty() || s[0] < '0' || s[0] > '9') return false;
  char *end = nullptr;
  unsigned long long n = std::strtoull(s.c_str(), &end, 10);
  // A number too big for strtoull comes back as its largest value, which is above every uint32_t
  // max, so overflow is refused here without a look at errno.
  if (*end != '\0' || n > max) return false;
  v = static_cast<uint32_t>(n);
  return true;
}

void reply(emu_ctl_client &cl, const std::string &text) {
  cl.out += text + "\n";
}

std::string header_text(const emu_spi_header &h) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%02X,%u,%u", h.flag, h.accept, h.data);
  return buf;
}

void cmd_send(emu_state &st, emu_ctl_client &cl, const words_t &w) {
  uint32_t nli;
  std::vector<uint8_t> f;
  // The empty check must come before f[0] is touched below.
  if (w.size() != 3 || !parse_u32(w[1], 3, nli) || !emu_hex_parse(w[2], f) || f.empty() ||
      f.size() > EMU_FRAME_MAX)
    return reply(cl, "err usage: send NLI HEX");
  // The NLI argument wins over the NLI bits in HEX; the other bits of the first byte stay as
  // typed.
  f[0] = static_cast<uint8_t>((f[0] & ~EMU_SPINEL_NLI_MASK) | (nli << EMU_SPINEL_NLI_SHIFT));
  emu_radio_send(st.radio, std::move(f));
  reply(cl, "ok");
}

void cmd_raw(emu_state &st, emu_ctl_client &cl, const words_t &w) {
  std::vector<uint8_t> bytes;
  if (w.size() != 2 || !emu_hex_parse(w[1], bytes)) return reply(cl, "err usage: raw HEX");
  if (!st.use_uart) return reply(cl, "err raw bytes need the UART");
  if (!st.uart.host_present) return reply(cl, "err no host on the UART");
  // Goes directly to the UART and not through emu_radio_send, so these bytes are not handled as a
  // radio frame.
  emu_uart_write_raw(st.uart, bytes);
  reply(cl, "ok");
}

void cmd_disconnect(emu_state &st, emu_ctl_client &cl, const words_t &w, uint64_t now_ns) {
  if (w.size() > 2 || (w.size() == 2 && w[1] != "reset"))
    return reply(cl, "err usage: disconnect [reset]");
  if (!st.uart.tcp) return reply(cl, "err disconnect needs the UART on TCP");
  // A second word can only be "reset" by now, so the word count alone serves as the flag.
  if (!emu_uart_disconnect(st.uart, w.size() == 2, now_ns))
    return reply(cl, "err no host on the UART");
  reply(cl, "ok");
}

void cmd_listen(emu_state &st, emu_ctl_client &cl, const words_t &w, uint64_t now_ns) {
  if (w.size() != 2 || (w[1] != "on" && w[1] != "off"))
    return reply(cl, "err usage: listen on|off");
  if (!st.uart.tcp) return reply(cl, "err listen needs the UART on TCP");
  if (!emu_uart_set_listening(st.uart, w[1] == "on", now_ns))
    return reply(cl, std::string("err cannot listen again: ") + std::strerror(errno));
  reply(cl, "ok");
}

void cmd_echo(emu_state &st, emu_ctl_client &cl, const words_t &w) {
  uint32_t nli;
  if (w.size() != 3 || !parse_u32(w[1], 3, nli) || (w[2] != "on" && w[2] != "off"))
    return reply(cl, "err usage: echo NLI on|off");
  st.radio.echo[nli] = w[2] == "on";
  reply(cl, "ok");
}

void cmd_keepalive(emu_state &st, emu_ctl_client &cl, const words_t &w) {
  if (w.size() != 2 || (w[1] != "on" && w[1] != "off"))
    return reply(cl, "err usage: keepalive on|off");
  st.radio.keepalive_answers = w[1] == "on";
  reply(cl, "ok");
}

// COUNT traffic frames queued at once, numbered from 0: they reach the host
// as fast as the link carries them, in one burst.
void cmd_burst(emu_state &st, emu_ctl_client &cl, const words_t &w) {
  uint32_t nli, count, size;
  // The count is capped because the loop below builds every frame before the command returns;
  // traffic takes a full 32-bit count, as it only hands the number to emu_traffic_start. A count
  // of 0 is accepted and queues nothing.
  if (w.size() != 4 || !parse_u32(w[1], 3, nli) || !parse_u32(w[2], 100000, count) ||
      !parse_u32(w[3], EMU_FRAME_MAX, size) || size == 0)
    return reply(cl, "err usage: burst NLI COUNT SIZE");
  for (uint32_t seq = 0; seq < count; ++seq)
    emu_radio_send(st.radio, emu_traffic_frame(static_cast<uint8_t>(nli), seq, size));
  reply(cl, "ok");
}

void cmd_traffic(emu_state &st, emu_ctl_client &cl, const words_t &w, uint64_t now_ns) {
  if (w.size() == 2 && w[1] == "stop") {
    // Zeroes only the frames still to come; those already in the radio's transmit queue are not
    // removed here.
    st.traffic.left = 0;
    return reply(cl, "ok");
  }
  uint32_t nli, count, size, rate;
  if (w.size() != 5 || !parse_u32(w[1], 3, nli) || !parse_u32(w[2], UINT32_MAX, count) ||
      !parse_u32(w[3], EMU_FRAME_MAX, size) || size == 0 || !parse_u32(w[4], 1000000, rate))
    return reply(cl, "err usage: traffic NLI COUNT SIZE RATE | traffic stop");
  emu_traffic_start(st.traffic, static_cast<uint8_t>(nli), count, size, rate, now_ns);
  reply(cl, "ok");
}

bool parse_broken_kind(const std::string &s, emu_broken_kind &kind) {
  // The index is cast to emu_broken_kind, so the names must stay in the order of its enumerators
  // and the loop bound must match their number. "accept" gives index 2.
  static const char *const names[] = {"start", "pattern", "accept", "data", "zero", "idle"};
  for (int i = 0; i < 6; i++) {
    if (s == names[i]) {
      kind = static_cast<emu_broken_kind>(i);
      return true;
    }
  }
  return false;
}

// An errno value by name (those an SPI message request can fail with) or
// number.
bool parse_errno(const std::string &s, int &err) {
  static const struct {
    const char *name;
    int value;
  } names[] = {{"EINTR", EINTR}, {"EAGAIN", EAGAIN}, {"EIO", EIO}, {"ETIMEDOUT", ETIMEDOUT}};
  for (const auto &n : names) {
    if (s == n.name) return (err = n.value, true);
  }
  uint32_t v;
  // Zero is refused because on_spi takes an error of 0 to mean that the request did not fail.
  if (!parse_u32(s, 4095, v) || v == 0) return false;
  err = static_cast<int>(v);
  return true;
}

// The fault words after "inject"; false on bad usage.
bool set_fault(emu_spi_faults &f, const words_t &w) {
  uint32_t a, n;
  // Relies on cmd_inject having checked that there are at least two words.
  const std::string &kind = w[1];
  if (kind == "clear" && w.size() == 2) {
    // Replacing the whole struct drops the parameters along with the counts. The other branches
    // set only their own fields, so faults of different kinds can be armed together.
    f = emu_spi_faults{};
    return true;
  }
  // The count is the last word in both forms, and it is parsed before the kind is looked at.
  // "inject busy 3" sets busy_left to 3; "inject late 4 2" sets late_bytes to 4 and late_left to
  // 2.
  if (w.size() == 3 && parse_u32(w[2], UINT32_MAX, n)) {
    if (kind == "busy") return (f.busy_left = n, true);
    if (kind == "reset") return (f.reset_left = n, true);
    if (kind == "long") return (f.long_left = n, true);
    return false;
  }
  if (w.size() != 4 || !parse_u32(w[3], UINT32_MAX, n)) return false;
  if (kind == "late" && parse_u32(w[2], 4096, a)) {
    f.late_bytes = a;
    f.late_left = n;
    return true;
  }
  if (kind == "accept" && parse_u32(w[2], 0xFFFF, a)) {
    f.accept_len = static_cast<uint16_t>(a);
    f.accept_left = n;
    return true;
  }
  // parse_errno writes to fail_errno only when it succeeds, and the count is already known to be
  // good, so a bad word leaves an earlier fault as it was.
  if (kind == "fail" && parse_errno(w[2], f.fail_errno)) {
    f.fail_left = n;
    return true;
  }
  if (kind == "broken" && parse_broken_kind(w[2], f.broken_kind)) {
    f.broken_left = n;
    return true;
  }
  return false;
}

void cmd_inject(emu_state &st, emu_ctl_client &cl, const words_t &w) {
  if (w.size() < 2 || !set_fault(st.slave.faults, w))
    return reply(cl,
                 "err usage: inject late K N | busy N | broken KIND N | accept L N | reset N | "
                 "long N | fail ERRNO N | clear");
  reply(cl, "ok");
}

void cmd_received(const emu_state &st, emu_ctl_client &cl) {
  char buf[96];
  for (const emu_rx_record &rec : st.radio.log) {
    // Takes the NLI from the first byte, so a logged frame must hold at least one byte.
    std::snprintf(buf, sizeof buf,
                  "frame seq=%llu nli=%u len=%zu data=", static_cast<unsigned long long>(rec.seq),
                  emu_spinel_nli(rec.frame[0]), rec.frame.size());
    // The hex text is added outside buf because a frame can be far longer than its 96 bytes.
    std::string line = buf + emu_hex_format(rec.frame.data(), rec.frame.size());
    if (rec.spi) line += " spi=" + header_text(rec.host_header);
    reply(cl, line);
  }
  // Counts the lines just listed, so a client can check that it read them all. The log is kept
  // until a clear.
  reply(cl, "ok " + std::to_string(st.radio.log.size()));
}

void cmd_exchanges(const emu_state &st, emu_ctl_client &cl) {
  char buf[160];
  for (const emu_spi_exchange &e : st.slave.exchanges) {
    // The strings returned by header_text live until the end of this whole statement, which keeps
    // the c_str() pointers valid during the call.
    std::snprintf(buf, sizeof buf,
                  "xfer len=%u speed=%u delay=%u mode=0x%X host=%s reply=%s at=%u%s", e.len,
                  e.wire.speed_hz, e.wire.delay_us, e.wire.mode, header_text(e.host).c_str(),
                  header_text(e.reply).c_str(), e.reply_at, e.deaf ? " deaf" : "");
    reply(cl, buf);
  }
  reply(cl, "ok " + std::to_string(st.slave.exchanges.size()));
}

void cmd_wait(const emu_state &st, emu_ctl_client &cl, const words_t &w, uint64_t now_ns) {
  uint32_t count, timeout_ms;
  if (w.size() != 3 || !parse_u32(w[1], UINT32_MAX, count) ||
      !parse_u32(w[2], 3600 * 1000, timeout_ms))
    return reply(cl, "err usage: wait COUNT TIMEOUT_MS");
  cl.waiting = true;
  // Compared directly with emu_radio_received, with no starting point taken here: if that already
  // gives 5, "wait 3 1000" answers "ok 5" at once.
  cl.wait_count = count;
  // Widened before multiplying, as 32 bits of nanoseconds would overflow after about 4.29 seconds;
  // the longest wait, 3600000 ms, is 3.6e12 ns.
  cl.wait_deadline_ns = now_ns + static_cast<uint64_t>(timeout_ms) * 1000000;
  // Settling at once answers a count that is already met, or a timeout of 0, without another pass;
  // otherwise the client has no answer yet.
  emu_command_settle_wait(st, cl, now_ns);
}

void cmd_stats(const emu_state &st, emu_ctl_client &cl) {
  const emu_radio_stats &r = st.radio.stats;
  const emu_spi_stats &s = st.slave.stats;
  const emu_hdlc_decoder &d = st.uart.decoder;
  std::ostringstream o;
  // All values go on one line as name=value pairs, so the answer is two lines long whatever the
  // values are. The bool in_reset prints as 0 or 1.
  o << "rx_frames=" << r.rx_frames << " tx_frames=" << r.tx_frames
    << " tx_queued=" << st.radio.tx_queue.size() << " keepalives=" << r.keepalives
    << " answers=" << r.answers << " echoes=" << r.echoes << " boots=" << r.boots
    << " flushed=" << r.flushed << " log_dropped=" << r.log_dropped
    << " traffic_queued=" << st.traffic.queued << " traffic_left=" << st.traffic.left
    << " hdlc_bad_fcs=" << d.bad_fcs << " hdlc_too_short=" << d.too_short
    << " hdlc_too_long=" << d.too_long << " uart_host=" << st.uart.host_present
    << " uart_opens=" << st.uart.opens << " spi_exchanges=" << s.exchanges
    << " spi_host_resets=" << s.host_resets << " spi_host_frames=" << s.host_frames
    << " spi_host_refused=" << s.host_refused << " spi_frames_sent=" << s.frames_sent
    << " spi_faulty=" << s.faulty_replies << " spi_deaf=" << s.deaf << " spi_failed=" << s.failed
    << " int_level=" << st.board.int_level << " in_reset=" << st.board.in_reset
    << " reset_pulses=" << st.board.reset_pulses;
  reply(cl, o.str());
  reply(cl, "ok");
}

void cmd_clear(emu_state &st, emu_ctl_client &cl) {
  emu_radio_clear_log(st.radio);
  // Empties the exchange list only; the slave's counters in stats and its armed faults are not
  // touched here.
  st.slave.exchanges.clear();
  reply(cl, "ok");
}

}  // namespace

void emu_command_run(emu_state &st, emu_ctl_client &cl, const std::string &line, uint64_t now_ns) {
  words_t w = split(line);
  // A blank line gets no answer at all, not even an err.
  if (w.empty()) return;
  const std::string &c = w[0];
  if (c == "send") return cmd_send(st, cl, w);
  if (c == "raw") return cmd_raw(st, cl, w);
  if (c == "disconnect") return cmd_disconnect(st, cl, w, now_ns);
  if (c == "listen") return cmd_listen(st, cl, w, now_ns);
  if (c == "echo") return cmd_echo(st, cl, w);
  if (c == "keepalive") return cmd_keepalive(st, cl, w);
  if (c == "traffic") return cmd_traffic(st, cl, w, now_ns);
  if (c == "burst") return cmd_burst(st, cl, w);
  if (c == "inject") return cmd_inject(st, cl, w);
  // Commands without arguments match only when they stand alone. With extra words they fall
  // through to the end, so "stats now" answers "err unknown command: stats" and not a usage line.
  if (c == "received" && w.size() == 1) return cmd_received(st, cl);
  if (c == "exchanges" && w.size() == 1) return cmd_exchanges(st, cl);
  if (c == "clear" && w.size() == 1) return cmd_clear(st, cl);
  if (c == "wait") return cmd_wait(st, cl, w, now_ns);
  if (c == "stats" && w.size() == 1) return cmd_stats(st, cl);
  if (c == "powerdown" && w.size() == 1) {
    emu_radio_send(st.radio, emu_powerdown_report());
    return reply(cl, "ok");
  }
  if (c == "reboot" && w.size() == 1) {
    // Boots without going through the reset line: reset_pulses does not count it, and if the host
    // holds reset low the radio stays silent until the release.
    emu_board_reboot(st.board);
    return reply(cl, "ok");
  }
  if (c == "quit" && w.size() == 1) {
    // Only sets the flag; the ok is still waiting in cl.out when this returns.
    st.quit = true;
    return reply(cl, "ok");
  }
  reply(cl, "err unknown command: " + c);
}

// Call this only while cl.waiting is set: the flag is not checked here, so an idle client would
// get a stray answer. It adds nothing while frames are short and time remains.
void emu_command_settle_wait(const emu_state &st, emu_ctl_client &cl, uint64_t now_ns) {
  uint64_t got = emu_radio_received(st.radio);
  // Tested before the deadline, so a count reached by the time of a late call still answers ok and
  // not a timeout.
  if (got >= cl.wait_count) {
    cl.waiting = false;
    reply(cl, "ok " + std::to_string(got));
  } else if (now_ns >= cl.wait_deadline_ns) {
    cl.waiting = false;
    reply(cl, "err timeout " + std::to_string(got));
  }
}
