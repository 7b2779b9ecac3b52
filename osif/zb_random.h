// FCS-16 and a non-cryptographic random number generator.
#pragma once

#include <cstdint>

// RFC 1662 FCS-16 (reflected polynomial 0x8408) of len bytes continued from
// fcs, before the final complement. len 0 returns fcs; a null buf is an
// assertion and returns fcs.
uint16_t fcs16_calc(const uint8_t *buf, uint16_t fcs, uint32_t len);

// A 32-bit seed from /dev/urandom, or from rand() when it cannot be opened.
uint32_t prng_seed(void);

// Next value of a 32-bit LFSR (feedback from bits 0, 25, 27, 29, 30, 31),
// seeded lazily with prng_seed:
//   0          -> 0, without seeding or stepping
//   0xFF       -> 8 steps, low 8 bits of the state
//   0xFFFF     -> 16 steps, low 16 bits
//   0xFFFFFFFF -> 32 steps, the whole state
//   other      -> 32 steps, state / (0xFFFFFFFF / max), 0..max
uint32_t prng_next(uint32_t max);

// Replaces the generator state; 0 has the next prng_next seed it afresh.
void prng_set_state(uint32_t state);
