/*
 * Ties the emulated radio to the pins and SPI bus that the devemu peer shows the program. The peer
 * calls back into on_line, which turns level changes into in_reset and selected, and into on_spi,
 * which reads both to decide whether the radio answers. Interrupt changes go out through set_int,
 * so int_level mirrors the last level sent to the peer. Radio, slave and line names must be set
 * before emu_board_open, which hands the board's address to the callbacks, so the board must not
 * move until emu_board_close.
 */
#include "emu_board.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "tools/devemu/devemu_peer.h"

namespace {

bool name_matches(const std::string &name, const char *path) {
  if (name.find('/') != std::string::npos) return name == path;
  const char *last = std::strrchr(path, '/');
  return name == (last ? last + 1 : path);
}

bool is_line(const emu_line_name &line, const char *chip, uint32_t offset) {
  return !line.chip.empty() && line.offset == offset && name_matches(line.chip, chip);
}

void set_int(emu_board &b, int level) {
  // int_level starts at 1, the peer's own idle level, so skipping an equal level loses nothing.
  if (b.int_line.chip.empty() || b.int_level == level) return;
  b.int_level = level;
  devemu_peer_set_input(b.peer, b.int_line.chip.c_str(), b.int_line.offset, level);
}

void reset_line_level(emu_board &b, int level) {
  // Only transitions count: levels 1, 0, 0, 1 from the start give one pulse and one boot.
  if (level == 0 && !b.in_reset) {
    b.in_reset = true;
    set_int(b, 1);
  } else if (level == 1 && b.in_reset) {
    // Cleared before the reboot, since emu_board_update_int keeps the interrupt high while
    // in_reset is set.
    b.in_reset = false;
    b.reset_pulses++;
    emu_board_reboot(b);
  }
}

void on_line(void *ctx, const devemu_line_change *change) {
  emu_board &b = *static_cast<emu_board *>(ctx);
  if (change->what == DEVEMU_LINE_RELEASED) return;  // the line keeps its last level
  if (is_line(b.reset_line, change->chip, change->offset)) reset_line_level(b, change->level);
  if (is_line(b.cs_line, change->chip, change->offset)) b.selected = change->level == 0;
}

// The longest record delay: the chip-select delay of the host's message.
uint32_t longest_delay(const devemu_xfer *x) {
  uint32_t d = 0;
  for (uint32_t i = 0; i < x->nrecs; i++) {
    if (x->recs[i].asked.delay_usecs > d) d = x->recs[i].asked.delay_usecs;
  }
  return d;
}

uint32_t data_speed(const devemu_xfer *x) {
  // A leading record of length 0, which carries only a delay, is passed over: with lengths 0 and 8
  // the second record's speed counts.
  for (uint32_t i = 0; i < x->nrecs; i++)
    if (x->recs[i].asked.len > 0) return x->recs[i].speed_hz;
  return x->max_speed_hz;
}

emu_spi_wire wire_of(const devemu_xfer *x) {
  emu_spi_wire w;
  w.speed_hz = data_speed(x);
  w.delay_us = longest_delay(x);
  w.mode = x->mode;
  return w;
}

int on_spi(void *ctx, devemu_xfer *x) {
  emu_board &b = *static_cast<emu_board *>(ctx);
  if (!b.spi) return 0;
  // A failed request never reaches the bus.
  if (int err = emu_spi_fail_next(*b.slave)) return err;
  bool listening = !b.in_reset && (b.cs_line.chip.empty() || b.selected);
  if (!listening) {
    emu_spi_deaf(*b.slave, x->tx, x->len, wire_of(x));
    return 0;
  }
  // Without this, a line still at 0 would make the later set_int(b, 0) return early and the host
  // would get no new edge.
  set_int(b, 1);
  std::vector<uint8_t> miso;
  // The reply is built without x->tx, because a full-duplex slave clocks out while the host's
  // bytes are still arriving.
  emu_spi_prepare(*b.slave, *b.radio, x->len, wire_of(x), miso);
  std::memcpy(x->rx, miso.data(), x->len);
  emu_spi_complete(*b.slave, *b.radio, x->tx, x->len, miso);
  emu_board_update_int(b);
  return 0;
}

}  // namespace

bool emu_line_parse(const char *text, emu_line_name &line) {
  // Splitting at the last colon lets a chip path contain colons itself.
  const char *colon = std::strrchr(text, ':');
  if (!colon || colon == text || colon[1] == '\0') return false;
  char *end = nullptr;
  unsigned long offset = std::strtoul(colon + 1, &end, 10);
  if (*end != '\0' || offset >= DEVEMU_LINES_MAX) return false;
  line.chip.assign(text, colon);
  line.offset = static_cast<uint32_t>(offset);
  return true;
}

int emu_board_open(emu_board &b, const char *sock_path) {
  devemu_peer_ops ops = {};
  ops.spi = on_spi;
  ops.line = on_line;
  ops.ctx = &b;
  b.peer = devemu_peer_create(sock_path, &ops);
  if (!b.peer) {
    std::fprintf(stderr, "radio_emu: cannot listen at %s: %s\n", sock_path, std::strerror(errno));
    return -1;
  }
  emu_board_update_int(b);
  return 0;
}

void emu_board_close(emu_board &b) {
  if (!b.peer) return;
  devemu_peer_destroy(b.peer);
  b.peer = nullptr;
}

void emu_board_serve(emu_board &b, int timeout_ms) {
  if (b.peer) devemu_peer_serve(b.peer, timeout_ms);
}

void emu_board_update_int(emu_board &b) {
  if (!b.peer) return;
  bool wants = b.spi && !b.in_reset && emu_spi_wants_service(*b.slave, *b.radio);
  set_int(b, wants ? 0 : 1);
}

void emu_board_reboot(emu_board &b) {
  emu_radio_boot(*b.radio);
  if (b.spi) b.slave->reset_pending = true;
  emu_board_update_int(b);
}
