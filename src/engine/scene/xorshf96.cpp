/*
 * Steps a three-word random state by shifts and xors, either the caller's own or one kept for the
 * process.
 */
#include "engine/scene/xorshf96.h"

namespace {
Xorshf96State g_state = kXorshf96Seed;
}  // namespace

Xorshf96State& xorshf96_state() { return g_state; }

void xorshf96_seed(const Xorshf96State& state) { g_state = state; }

uint32_t xorshf96_next(Xorshf96State& s) {
  s.x ^= s.x << 16;
  s.x ^= s.x >> 5;
  s.x ^= s.x << 1;
  // Kept aside because s.x is overwritten next.
  const uint32_t t = s.x;
  s.x = s.y;
  s.y = s.z;
  s.z = t ^ s.x ^ s.y;
  return s.z;
}

uint32_t xorshf96_next() { return xorshf96_next(g_state); }
