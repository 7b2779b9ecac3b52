/*
 * Builds each frame as a byte vector that the caller owns, from fixed fields or from a copy of the
 * request. The boot indication starts as zeros and only the fields with content are filled in;
 * answers keep the request's header, so the TID still pairs them with it.
 */
#include "emu_frames.h"

#include "emu_spinel.h"

namespace {

void put_le16(std::vector<uint8_t> &f, size_t at, uint32_t v) {
  f[at] = static_cast<uint8_t>(v);
  f[at + 1] = static_cast<uint8_t>(v >> 8);
}

void put_le32(std::vector<uint8_t> &f, size_t at, uint32_t v) {
  // 0x01020304 is stored as 04 03 02 01.
  put_le16(f, at, v & 0xFFFF);
  put_le16(f, at + 2, v >> 16);
}

}  // namespace

std::vector<uint8_t> emu_boot_indication(uint32_t version, uint32_t random_value) {
  std::vector<uint8_t> f(EMU_BOOT_LEN, 0);
  f[0] = emu_spinel_header(2, 0);
  f[1] = EMU_CMD_PROP_VAL_IS;
  f[2] = EMU_PROP_MACSPLIT;
  put_le16(f, 3, EMU_BOOT_LEN - 5);
  f[5] = EMU_BOOT_LEN - 5;
  f[6] = 4;
  f[7] = 0xC0;
  put_le32(f, EMU_BOOT_RANDOM_OFFSET, random_value);
  put_le32(f, EMU_BOOT_VERSION_OFFSET, version);
  return f;
}

std::vector<uint8_t> emu_powerdown_report() {
  return {emu_spinel_header(0, 0), EMU_CMD_PROP_VAL_IS, EMU_PROP_MCU_POWER_STATE,
          EMU_POWER_STATE_OFF};
}

std::vector<uint8_t> emu_keepalive_answer(const uint8_t *request, size_t len) {
  return std::vector<uint8_t>(request, request + len);
}

std::vector<uint8_t> emu_command_answer(const uint8_t *request, size_t len) {
  std::vector<uint8_t> f(request, request + len);
  // A request of 0 or 1 bytes is padded with zeros so that the command byte exists.
  if (f.size() < 2) f.resize(2);
  f[1] = EMU_CMD_PROP_VAL_IS;
  return f;
}

std::vector<uint8_t> emu_last_status(uint8_t nli, uint8_t tid, uint8_t status) {
  return {emu_spinel_header(nli, tid), EMU_CMD_PROP_VAL_IS, EMU_PROP_LAST_STATUS, status};
}

std::vector<uint8_t> emu_traffic_frame(uint8_t nli, uint32_t seq, size_t size) {
  std::vector<uint8_t> f = {emu_spinel_header(nli, 0), EMU_CMD_PROP_VAL_IS};
  emu_spinel_pack(EMU_PROP_TRAFFIC, f);
  for (int i = 0; i < 4; i++) f.push_back(static_cast<uint8_t>(seq >> (8 * i)));
  // With seq 5 and size 12 the fill starts at i = 8 and adds 0D 0E 0F 10.
  for (size_t i = f.size(); i < size; i++) f.push_back(static_cast<uint8_t>(seq + i));
  // Shortens only when size is below what the fixed fields take, which may cut into the sequence
  // number.
  f.resize(size);
  return f;
}
