// FCS-16 and the LFSR random number generator.
#include "osif/zb_random.h"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <ctime>

#include "trace/zb_trace.h"

static constexpr char HTRACE_MODULE[] = "zb_random";

namespace {

constexpr uint16_t FCS16_POLY = 0x8408;  // x^16 + x^12 + x^5 + 1, reflected

constexpr uint16_t fcs16_byte_step(uint16_t v) {
  for (int i = 0; i < 8; i++) v = (v & 1) ? static_cast<uint16_t>((v >> 1) ^ FCS16_POLY) : v >> 1;
  return v;
}

constexpr std::array<uint16_t, 256> make_fcs16_table() {
  std::array<uint16_t, 256> t{};
  for (uint16_t i = 0; i < 256; i++) t[i] = fcs16_byte_step(i);
  return t;
}

// fcs16_table[i]: the eight shift steps applied to i in the low byte.
constexpr std::array<uint16_t, 256> fcs16_table = make_fcs16_table();
static_assert(fcs16_table[1] == 0x1189);
static_assert(fcs16_table[255] == 0x0F78);

// Generator state; 0 means not seeded (0 is also a fixed point).
uint32_t g_prng_state;

// Seed source: the descriptor of /dev/urandom, opened on the first seed and
// kept, or -1 when that open failed (never retried). last_seed is 0 until
// the first seed.
struct prng_source {
  bool tried;
  int fd;
  uint32_t last_seed;
};
prng_source g_prng_source;

uint32_t lfsr_step(uint32_t s) {
  uint32_t fb = (s ^ (s >> 25) ^ (s >> 27) ^ (s >> 29) ^ (s >> 30) ^ (s >> 31)) & 1;
  return (s >> 1) | (fb << 31);
}

uint32_t lfsr_steps(uint32_t s, int n) {
  for (int i = 0; i < n; i++) s = lfsr_step(s);
  return s;
}

// Reads 4 bytes; bytes left unread after a failure stay 0xFF.
uint32_t read_urandom(int fd) {
  uint32_t seed = 0xFFFFFFFF;
  auto *p = reinterpret_cast<uint8_t *>(&seed);
  size_t got = 0;
  while (got < sizeof(seed)) {
    ssize_t n = read(fd, p + got, sizeof(seed) - got);
    if (n > 0) {
      got += static_cast<size_t>(n);
    } else if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
      continue;
    } else {
      HTRACE_WARN("urandom read failed, ret: %d errno: %d", static_cast<int>(n), errno);
      break;
    }
  }
  return seed;
}

}  // namespace

uint16_t fcs16_calc(const uint8_t *buf, uint16_t fcs, uint32_t len) {
  if (!HTRACE_ASSERT(buf != nullptr)) return fcs;
  for (uint32_t i = 0; i < len; i++) fcs = (fcs >> 8) ^ fcs16_table[(fcs ^ buf[i]) & 0xFF];
  return fcs;
}

uint32_t prng_seed(void) {
  if (!g_prng_source.tried) {
    g_prng_source.tried = true;
    g_prng_source.fd = open("/dev/urandom", O_RDONLY | O_CLOEXEC);
    if (g_prng_source.fd < 0) HTRACE_WARN("failed to open /dev/urandom, errno: %d", errno);
  }
  uint32_t seed;
  if (g_prng_source.fd >= 0) {
    seed = read_urandom(g_prng_source.fd);
  } else {
    if (g_prng_source.last_seed == 0) srand(static_cast<unsigned>(time(nullptr)));
    seed = static_cast<uint32_t>(rand());
  }
  g_prng_source.last_seed = seed;
  return seed;
}

uint32_t prng_next(uint32_t max) {
  if (max == 0) return 0;
  uint32_t s = g_prng_state != 0 ? g_prng_state : prng_seed();
  int steps = (max == 0xFF) ? 8 : (max == 0xFFFF) ? 16 : 32;
  s = lfsr_steps(s, steps);
  g_prng_state = s;
  if (max == 0xFF || max == 0xFFFF || max == 0xFFFFFFFF) return s & max;
  uint32_t r = s / (0xFFFFFFFF / max);
  HTRACE_ASSERT(r <= max);
  return r;
}

void prng_set_state(uint32_t state) {
  g_prng_state = state;
}
