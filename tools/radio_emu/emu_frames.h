// The Spinel frames the radio sends of its own accord or in answer.
//
// Boot indication of the MAC-split firmware (NLI 2), EMU_BOOT_LEN bytes:
//
//   offset  bytes  content
//   0       1      header A0 (NLI 2, TID 0)
//   1       1      06 PROP_VAL_IS
//   2       1      72 property 0x72, the MAC-split stream
//   3       2      length of the MAC-split frame, little-endian (EMU_BOOT_LEN - 5)
//   5       1      MAC-split length byte, counted from offset 5 (EMU_BOOT_LEN - 5)
//   6       1      04 packet type MACsplit
//   7       1      C0 flags: first and last packet of a sequence, packet number 0
//   8       1      00
//   9       1      00 msdu
//   10      2      00 00 call type DEV_BOOT
//   L-89    4      random value, little-endian (offset 12 with L = 101)
//   L-77    4      firmware version, little-endian (offset 24)
//   other          00
//
// Power-down report (NLI 0): 80 06 0D 02, the MCU power state reported off.
//
// LAST_STATUS: header, 06 PROP_VAL_IS, 00 property 0, the status (a single
// byte for the statuses below 0x80).
//
// Traffic frame (NLI x, size S): header, 06, 80 7C (property 0x3E00), the
// 32-bit little-endian sequence number, then bytes (seq + i) & 0xFF up to S
// bytes; cut to S bytes when S is smaller than 9.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

inline constexpr size_t EMU_BOOT_LEN = 101;
inline constexpr size_t EMU_BOOT_RANDOM_OFFSET = EMU_BOOT_LEN - 89;
inline constexpr size_t EMU_BOOT_VERSION_OFFSET = EMU_BOOT_LEN - 77;

std::vector<uint8_t> emu_boot_indication(uint32_t version, uint32_t random_value);
std::vector<uint8_t> emu_powerdown_report();
// The answer to a keep-alive request: the request itself, TID included.
std::vector<uint8_t> emu_keepalive_answer(const uint8_t *request, size_t len);
// The answer to any other command on NLI 0 or 2: the same header, command
// PROP_VAL_IS, then every byte of the request after its command (property
// and value echoed).
std::vector<uint8_t> emu_command_answer(const uint8_t *request, size_t len);
// LAST_STATUS with status on nli: header, 06, 00, status.
std::vector<uint8_t> emu_last_status(uint8_t nli, uint8_t tid, uint8_t status);
std::vector<uint8_t> emu_traffic_frame(uint8_t nli, uint32_t seq, size_t size);
