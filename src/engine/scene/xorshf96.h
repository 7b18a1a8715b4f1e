// The process-wide xorshf96 random generator shared by the triangle cloud and the
// built-in noise textures. Main thread only.
#pragma once

#include <cstdint>

struct Xorshf96State {
  uint32_t x, y, z;
};

// The seed every user of the shared state starts from when it wants a
// reproducible sequence.
inline constexpr Xorshf96State kXorshf96Seed{0x06BF7FF0u, 0xF178AEB0u, 0x1C59D5D5u};

// The shared state (starts at kXorshf96Seed).
Xorshf96State& xorshf96_state();

// Sets the shared state.
void xorshf96_seed(const Xorshf96State& state);

// One draw: x ^= x << 16; x ^= x >> 5; x ^= x << 1; then (x, y, z) := (y, z, x ^ y ^ z);
// returns the new z.
uint32_t xorshf96_next(Xorshf96State& state);
// The same on the shared state.
uint32_t xorshf96_next();
