// Three-dimensional gradient noise on the CPU with fixed tables: 256 unit
// gradients and a permutation of 0..255, both drawn from the 32-bit Mersenne
// Twister seeded with 2016. The draws are written on the engine's raw outputs (the
// standard library's distributions differ between implementations), so every run
// on every machine builds the same tables and gives the same values.
//
// One octave, zero at every integer lattice point; cells repeat every 256 units on
// each axis and negative cells continue the lattice (cell -1 hashes as 255).
#pragma once

#include <array>
#include <cstdint>
#include <random>

class PerlinNoise {
 public:
  PerlinNoise();
  virtual ~PerlinNoise() = default;

  float noise(float x, float y, float z) const;

  std::array<std::array<float, 3>, 256> gradients{};  // x, y, z
  std::array<int32_t, 512> permutation{};
};

// A uniform number in [0, 1) from two consecutive outputs r0, r1 of the engine:
// (r0 + r1 x 2^32) / 2^64 in double precision.
double perlin_uniform(std::mt19937& engine);

// The process-wide tables, made on first use (safe against concurrent first use).
const PerlinNoise& perlin_noise();
