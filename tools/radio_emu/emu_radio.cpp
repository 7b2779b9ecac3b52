/*
 * Takes host frames one at a time through emu_radio_receive: each is logged, printed if asked, and
 * answered by its NLI, its command and the radio's mode. Answers go through emu_radio_send to the
 * back of tx_queue, and the link takes them from the front. A boot empties that queue and starts
 * it again with the boot indication.
 */
#include "emu_radio.h"

#include <cstdio>
#include <cstring>

#include "emu_frames.h"
#include "emu_hex.h"
#include "emu_spinel.h"

namespace {

void record(emu_radio &r, const uint8_t *frame, size_t len, const emu_spi_header *host_header) {
  // The number is taken before the limit check, so a frame that finds the log full still uses one
  // up: with log_limit 2, a third frame leaves seq 0 and 1 logged, rx_frames 3 and log_dropped 1.
  uint64_t seq = r.stats.rx_frames++;
  if (r.log.size() >= r.log_limit) {
    r.stats.log_dropped++;
    return;
  }
  emu_rx_record rec;
  rec.seq = seq;
  rec.frame.assign(frame, frame + len);
  if (host_header) {
    rec.spi = true;
    rec.host_header = *host_header;
  }
  r.log.push_back(std::move(rec));
}

void print_frame(const char *dir, const uint8_t *frame, size_t len) {
  std::printf("%s nli=%u len=%zu %s\n", dir, emu_spinel_nli(frame[0]), len,
              emu_hex_format(frame, len).c_str());
  std::fflush(stdout);
}

uint8_t tid_of(const uint8_t *frame) {
  return frame[0] & EMU_SPINEL_TID_MASK;
}

void answer_keepalive(emu_radio &r, const uint8_t *frame, size_t len) {
  if (!r.keepalive_answers) return;
  r.stats.keepalives++;
  if (r.mode == emu_radio_mode::native) return emu_radio_send(r, emu_keepalive_answer(frame, len));
  emu_radio_send(r,
                 emu_last_status(EMU_NLI_BROADCAST, tid_of(frame), EMU_STATUS_INVALID_INTERFACE));
}

// A multi-PAN radio: the broadcast interface takes no commands, RESET
// restarts the host's interface, unknown commands are refused.
void answer_multipan(emu_radio &r, const uint8_t *frame, size_t len) {
  const uint8_t nli = emu_spinel_nli(frame[0]);
  // A frame of one byte has no command; 0xFF stands in, so frame[1] is not read and NLI 0 to 2
  // refuse the frame as an invalid command.
  const uint8_t cmd = len > 1 ? frame[1] : 0xFF;
  r.stats.answers++;
  if (nli == EMU_NLI_BROADCAST) {
    emu_radio_send(r,
                   emu_last_status(EMU_NLI_BROADCAST, tid_of(frame), EMU_STATUS_INVALID_INTERFACE));
  } else if (cmd == EMU_CMD_RESET) {
    emu_radio_send(r, emu_last_status(EMU_NLI_BROADCAST, 0, EMU_STATUS_RESET_POWER_ON));
  } else if (cmd <= EMU_CMD_PROP_VAL_REMOVE) {
    emu_radio_send(r, emu_command_answer(frame, len));
  } else {
    emu_radio_send(r,
                   emu_last_status(EMU_NLI_BROADCAST, tid_of(frame), EMU_STATUS_INVALID_COMMAND));
  }
}

// A RESET restarts the host's interface, which says so on the same NLI;
// any other frame gets the command answer.
void answer_native(emu_radio &r, const uint8_t *frame, size_t len) {
  r.stats.answers++;
  if (len > 1 && frame[1] == EMU_CMD_RESET) {
    emu_radio_send(r, emu_last_status(emu_spinel_nli(frame[0]), 0, EMU_STATUS_RESET_SOFTWARE));
  } else {
    emu_radio_send(r, emu_command_answer(frame, len));
  }
}

void flush_queue(emu_radio &r) {
  r.stats.flushed += r.tx_queue.size();
  r.tx_queue.clear();
}

void answer(emu_radio &r, const uint8_t *frame, size_t len) {
  uint8_t nli = emu_spinel_nli(frame[0]);
  // Runs before the answer is chosen, so the RESET's own echo or answer is queued afterwards and
  // survives the flush.
  if (r.flush_on_reset && len > 1 && frame[1] == EMU_CMD_RESET) flush_queue(r);
  // nli is two bits wide, 0 to 3, so it stays inside echo. Outside multipan mode, NLI 1 and other
  // frames on NLI 3 match no branch and get nothing.
  if (r.echo[nli]) {
    r.stats.echoes++;
    emu_radio_send(r, std::vector<uint8_t>(frame, frame + len));
  } else if (nli == 3 && emu_spinel_is_keepalive(frame, len)) {
    answer_keepalive(r, frame, len);
  } else if (r.mode == emu_radio_mode::multipan) {
    answer_multipan(r, frame, len);
  } else if (nli == 0 || nli == 2) {
    answer_native(r, frame, len);
  }
}

}  // namespace

void emu_radio_boot(emu_radio &r) {
  r.tx_queue.clear();
  // boots is read before it is raised: by default the first boot reports 0x5EED0000, the second
  // 0x5EED0001.
  uint32_t random_value = r.random_base + static_cast<uint32_t>(r.stats.boots++);
  emu_radio_send(r, emu_boot_indication(r.version, random_value));
  if (r.mode == emu_radio_mode::multipan) {
    emu_radio_send(r, emu_last_status(EMU_NLI_BROADCAST, 0, EMU_STATUS_RESET_POWER_ON));
  }
}

bool emu_radio_mode_parse(const char *text, emu_radio_mode &mode) {
  static const struct {
    const char *name;
    emu_radio_mode mode;
  } modes[] = {{"native", emu_radio_mode::native},
               {"standard", emu_radio_mode::standard},
               {"multipan", emu_radio_mode::multipan}};
  for (const auto &m : modes) {
    if (std::strcmp(text, m.name) == 0) {
      mode = m.mode;
      return true;
    }
  }
  return false;
}

void emu_radio_send(emu_radio &r, std::vector<uint8_t> frame) {
  r.stats.tx_frames++;
  // print_frame reads the first byte, so an empty frame is queued without being printed.
  if (r.print && !frame.empty()) print_frame("tx", frame.data(), frame.size());
  r.tx_queue.push_back(std::move(frame));
}

void emu_radio_clear_log(emu_radio &r) {
  r.log.clear();
  // Sequence numbers keep running across a clear; only the base moves.
  r.log_base = r.stats.rx_frames;
}

void emu_radio_receive(emu_radio &r, const uint8_t *frame, size_t len,
                       const emu_spi_header *host_header) {
  // The NLI is read from frame[0] below, so an empty frame is dropped here, uncounted.
  if (len == 0) return;
  record(r, frame, len, host_header);
  if (r.print) print_frame("rx", frame, len);
  answer(r, frame, len);
}
