// Hexadecimal text for frames on the control interface.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// Upper-case digits, two per byte, no separators.
std::string emu_hex_format(const uint8_t *data, size_t len);
// Reads pairs of digits (either case); fails on an odd count or a non-digit.
bool emu_hex_parse(const std::string &text, std::vector<uint8_t> &out);
