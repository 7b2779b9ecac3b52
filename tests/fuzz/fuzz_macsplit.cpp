/* MAC-split frame dump: random frames, directions and output sizes.
 *
 * Input: 2 bytes of output size (little-endian, taken modulo 2052, minus 4,
 * so sizes from -4 to 2047), 1 byte of direction, then the frame. The frame
 * goes into an allocation of exactly the documented readable minimum, and
 * the output into one with a guard area after the given size: nothing may
 * be read past the first, and buf[size - 1] and the guard never change. */
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "kiv_trace/kiv_trace.h"

namespace {

constexpr size_t GUARD = 16;
constexpr char CANARY = '\x5a';
constexpr int32_t SIZE_SPAN = 2052;
constexpr int32_t SIZE_MIN = -4;

}  // namespace

/* The library's host function lives in the daemon's modules, which come
 * before the library on the link line: naming it here, from a symbol the
 * linker must keep, makes it take the function from there. */
extern uint32_t (*const fuzz_macsplit_host_file_size)(const char *);
uint32_t (*const fuzz_macsplit_host_file_size)(const char *) = zb_osif_get_file_size;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t len) {
  if (len < 3) return 0;
  int32_t size = (data[0] | data[1] << 8) % SIZE_SPAN + SIZE_MIN;
  uint8_t direction = data[2];
  data += 3;
  len -= 3;

  auto frame = std::make_unique<uint8_t[]>(KIV_MACSPLIT_MIN_FRAME_BUF);
  memset(frame.get(), 0, KIV_MACSPLIT_MIN_FRAME_BUF);
  memcpy(frame.get(), data, len < KIV_MACSPLIT_MIN_FRAME_BUF ? len : KIV_MACSPLIT_MIN_FRAME_BUF);

  size_t room = size > 0 ? size_t(size) : 0;
  auto out = std::make_unique<char[]>(room + GUARD);
  memset(out.get(), CANARY, room + GUARD);
  kiv_fill_macsplit_buf(out.get(), size, direction, frame.get());

  /* The last byte of the output and everything after it stay untouched. */
  size_t kept_from = room > 0 ? room - 1 : 0;
  for (size_t i = kept_from; i < room + GUARD; i++) {
    if (out[i] != CANARY) abort();
  }
  /* With room for text the line ends with a NUL before the last byte. */
  if (room >= 2 && memchr(out.get(), '\0', room - 1) == nullptr) abort();
  return 0;
}
