/*
 * Plays the radio's side of an SPI exchange in two steps. emu_spi_prepare builds the reply from
 * the queue and the active faults and leaves what it found in s.cur and the cur_ fields;
 * emu_spi_complete then reads the host's bytes and settles both directions from those fields. The
 * front of tx_queue must not change between the two calls, because the second pops the frame the
 * first copied. An exchange the radio sits out goes to emu_spi_deaf instead of both.
 */
#include "emu_spi.h"

#include <algorithm>
#include <cstring>

#include "emu_spinel.h"

namespace {

constexpr size_t EMU_SPI_TAIL = 16;        // bytes the host clocks beyond header and body
constexpr uint16_t EMU_SPI_MIN_BODY = 48;  // the host's smallest body
constexpr size_t EMU_SPI_NOOP_AT = 21;     // where the host looks for a no-op reply
constexpr uint8_t EMU_SPI_NOOP[] = {0x80, EMU_CMD_PROP_VAL_IS, 0x83, 0x7A};

// fail_left is left out: a failed request never becomes an exchange, so it shapes no reply.
bool any_fault(const emu_spi_faults &f) {
  return f.late_left || f.busy_left || f.broken_left || f.accept_left || f.reset_left ||
         f.long_left;
}

void count_down(uint32_t &left) {
  if (left > 0) left--;
}

void count_down_all(emu_spi_faults &f) {
  count_down(f.late_left);
  count_down(f.busy_left);
  count_down(f.broken_left);
  count_down(f.accept_left);
  count_down(f.reset_left);
  count_down(f.long_left);
}

size_t host_body(size_t len) {
  return len > EMU_SPI_HEADER_LEN + EMU_SPI_TAIL ? len - EMU_SPI_HEADER_LEN - EMU_SPI_TAIL : 0;
}

// The data length a "long" fault announces, 0 when no such length exists.
uint16_t long_data_len(size_t len) {
  // The length must exceed the host's body yet stay a legal one. 69 bytes clocked means a body of
  // 48 and announces 65; from 2069 bytes on the body is 2048 and no legal length is larger. len -
  // 4 cannot wrap, since emu_spi_prepare has already made sure that a header fits.
  if (host_body(len) >= EMU_SPI_LEN_MAX) return 0;
  return static_cast<uint16_t>(std::min<size_t>(len - 4, EMU_SPI_LEN_MAX));
}

emu_spi_header normal_header(const emu_spi_slave &s, const emu_radio &r, size_t len) {
  const emu_spi_faults &f = s.faults;
  emu_spi_header h;
  h.flag = EMU_SPI_FLAG_PATTERN;
  if (s.reset_pending || f.reset_left) h.flag |= EMU_SPI_FLAG_RESET;
  h.accept = f.accept_left ? f.accept_len : s.accept;
  // The full size is announced even if the frame does not fit this exchange, since the host sizes
  // its exchanges by the last announced length.
  if (!r.tx_queue.empty()) h.data = static_cast<uint16_t>(r.tx_queue.front().size());
  if (f.long_left && long_data_len(len) != 0) h.data = long_data_len(len);
  return h;
}

emu_spi_header broken_header(emu_spi_header h, emu_broken_kind kind) {
  switch (kind) {
    case EMU_BROKEN_START:
      // An accept length of 2 puts a second 02 right after the flag.
      return {EMU_SPI_FLAG_PATTERN, EMU_SPI_FLAG_PATTERN, 0};
    case EMU_BROKEN_PATTERN:
      h.flag = (h.flag & ~EMU_SPI_PATTERN_MASK) | 0x01;
      if (h.accept == 0 && h.data == 0) h.accept = EMU_SPI_LEN_MAX;
      return h;
    case EMU_BROKEN_ACCEPT:
      h.accept = EMU_SPI_LEN_MAX + 1;
      return h;
    default:
      h.data = EMU_SPI_LEN_MAX + 1;
      return h;
  }
}

emu_spi_header reply_header(const emu_spi_slave &s, const emu_radio &r, size_t len) {
  // A broken fault wins over busy. The busy header carries no reset bit, so a pending reset waits
  // for a later reply.
  if (s.faults.busy_left && !s.faults.broken_left) return {EMU_SPI_FLAG_PATTERN, 0, 0};
  emu_spi_header h = normal_header(s, r, len);
  if (s.faults.broken_left) h = broken_header(h, s.faults.broken_kind);
  return h;
}

// Whether the payload of h is the queued frame (and not a fault's pretence).
bool sends_queued_frame(const emu_spi_slave &s, const emu_radio &r, const emu_spi_header &h) {
  // The size comparison rules out a "long" length: a 10-byte frame announced as 65 sends no
  // payload. EMU_BROKEN_DATA is excluded by name because its 2049 could equal a real frame's size.
  return !r.tx_queue.empty() && h.data == r.tx_queue.front().size() && !s.faults.busy_left &&
         !(s.faults.broken_left && s.faults.broken_kind == EMU_BROKEN_DATA);
}

// The host leaves a no-op at its fixed offset untaken in a longer exchange.
bool host_skips_noop(const std::vector<uint8_t> &miso, uint16_t host_accept) {
  // The offset counts from the start of the exchange, not from the reply header, so it meets the
  // frame's first byte when the reply is 16 bytes late (16 + 5 = 21).
  return host_accept > EMU_SPI_MIN_BODY && miso.size() >= EMU_SPI_NOOP_AT + sizeof EMU_SPI_NOOP &&
         std::memcmp(miso.data() + EMU_SPI_NOOP_AT, EMU_SPI_NOOP, sizeof EMU_SPI_NOOP) == 0;
}

void take_host_frame(emu_spi_slave &s, emu_radio &r, const uint8_t *mosi, size_t len,
                     bool reply_valid) {
  const emu_spi_header &host = s.cur.host;
  if (host.data == 0) return;
  // The last test keeps the read inside mosi when the host announces more than it clocked.
  if (!reply_valid || host.data > s.cur.reply.accept || EMU_SPI_HEADER_LEN + host.data > len) {
    s.stats.host_refused++;
    return;
  }
  s.stats.host_frames++;
  emu_radio_receive(r, mosi + EMU_SPI_HEADER_LEN, host.data, &host);
}

void give_radio_frame(emu_spi_slave &s, emu_radio &r, const std::vector<uint8_t> &miso) {
  const emu_spi_header &host = s.cur.host;
  uint16_t data = s.cur.reply.data;
  // In each of these cases the frame stays at the front of the queue and is offered again.
  if (!s.cur_has_frame || host.accept < data || host_skips_noop(miso, host.accept)) return;
  s.stats.frames_sent++;
  r.tx_queue.pop_front();
}

void log_exchange(emu_spi_slave &s) {
  if (s.exchange_limit == 0) return;
  if (s.exchanges.size() >= s.exchange_limit) s.exchanges.pop_front();
  s.exchanges.push_back(s.cur);
}

emu_spi_header host_header(const uint8_t *mosi, size_t len) {
  return len >= EMU_SPI_HEADER_LEN ? emu_spi_header_read(mosi) : emu_spi_header{};
}

}  // namespace

void emu_spi_prepare(emu_spi_slave &s, const emu_radio &r, size_t len, const emu_spi_wire &wire,
                     std::vector<uint8_t> &miso) {
  const emu_spi_faults &f = s.faults;
  miso.assign(len, 0xFF);
  s.cur = emu_spi_exchange{};
  s.cur.len = static_cast<uint32_t>(len);
  s.cur.wire = wire;
  s.cur_fault = any_fault(f);
  s.cur_has_header = false;
  s.cur_has_frame = false;
  s.cur_verdict = EMU_SPI_NO_FRAME;
  if (f.broken_left && f.broken_kind == EMU_BROKEN_ZERO) std::fill(miso.begin(), miso.end(), 0);
  if (f.broken_left && (f.broken_kind == EMU_BROKEN_ZERO || f.broken_kind == EMU_BROKEN_IDLE))
    return;
  size_t at = f.late_left ? f.late_bytes : s.late;
  // With no room for a header the line stays at 0xFF and the verdict at EMU_SPI_NO_FRAME, so
  // nothing moves.
  if (at + EMU_SPI_HEADER_LEN > len) return;
  emu_spi_header h = reply_header(s, r, len);
  emu_spi_header_write(miso.data() + at, h);
  s.cur.reply = h;
  s.cur.reply_at = static_cast<uint32_t>(at);
  s.cur_has_header = true;
  s.cur_verdict = emu_spi_judge(miso.data() + at);
  if (!sends_queued_frame(s, r, h)) return;
  const std::vector<uint8_t> &frame = r.tx_queue.front();
  // In 69 bytes with no delay the room is 64: an 80-byte frame has its first 64 bytes sent,
  // cur_has_frame stays false and the frame is kept.
  size_t room = len - at - EMU_SPI_HEADER_LEN;
  std::copy_n(frame.begin(), std::min(room, frame.size()), miso.begin() + at + EMU_SPI_HEADER_LEN);
  s.cur_has_frame = frame.size() <= room;
}

void emu_spi_complete(emu_spi_slave &s, emu_radio &r, const uint8_t *mosi, size_t len,
                      const std::vector<uint8_t> &miso) {
  s.cur.host = host_header(mosi, len);
  bool host_restarted = (s.cur.host.flag & EMU_SPI_FLAG_RESET) != 0;
  s.stats.exchanges++;
  if (host_restarted) s.stats.host_resets++;
  if (s.cur_fault) s.stats.faulty_replies++;
  // The host searches every byte it clocked: a reply whose header was
  // driven within the exchange is found, however late.
  bool valid = s.cur_has_header && s.cur_verdict == EMU_SPI_VALID;
  // The radio's frame left on the wire while the host's came in: it is off
  // the queue before the host's frame is answered (a RESET may empty it).
  if (valid) {
    give_radio_frame(s, r, miso);
    // Cleared only here, so the reset bit is repeated until a valid reply has carried it.
    s.reset_pending = false;
  }
  take_host_frame(s, r, mosi, len, valid);
  count_down_all(s.faults);
  log_exchange(s);
}

void emu_spi_deaf(emu_spi_slave &s, const uint8_t *mosi, size_t len, const emu_spi_wire &wire) {
  s.cur = emu_spi_exchange{};
  s.cur.len = static_cast<uint32_t>(len);
  s.cur.wire = wire;
  s.cur.host = host_header(mosi, len);
  // Faults, the queue and reset_pending are left alone, so they apply unchanged to the next
  // exchange the radio answers.
  s.cur.deaf = true;
  s.stats.exchanges++;
  s.stats.deaf++;
  if (s.cur.host.data > 0) s.stats.host_refused++;
  log_exchange(s);
}

int emu_spi_fail_next(emu_spi_slave &s) {
  emu_spi_faults &f = s.faults;
  if (f.fail_left == 0) return 0;
  f.fail_left--;
  s.stats.failed++;
  return f.fail_errno;
}

bool emu_spi_wants_service(const emu_spi_slave &s, const emu_radio &r) {
  return s.reset_pending || !r.tx_queue.empty();
}
