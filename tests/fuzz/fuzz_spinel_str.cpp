// The decoded frame line fed arbitrary frames of every NLI and both
// directions, the frame in an allocation of its exact length: the line is
// always NUL-terminated within SPINEL_STR_SIZE and nothing is read past the
// frame. Text beyond the terminator is left as the caller's buffer had it.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "link/rcpd_dump.h"

namespace {

void check(bool ok) {
  if (!ok) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size == 0) return 0;
  const uint8_t direction = data[0] & 1;
  const size_t len = size - 1;
  std::unique_ptr<uint8_t[]> frame = std::make_unique<uint8_t[]>(len == 0 ? 1 : len);
  if (len != 0) memcpy(frame.get(), data + 1, len);
  const uint8_t *p = len == 0 ? nullptr : frame.get();

  static char line[SPINEL_STR_SIZE + 1];
  memset(line, 0xA5, sizeof line);
  spinel_frame_to_str(line, direction, p, uint32_t(len));
  check(memchr(line, '\0', SPINEL_STR_SIZE) != nullptr);
  check(uint8_t(line[SPINEL_STR_SIZE]) == 0xA5);
  return 0;
}
