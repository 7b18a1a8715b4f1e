// IEEE 754 binary16 conversions used by the lookup-texture bakes, the cube-map
// conversion and the generator tools.
//
// float_to_half rounds half-way cases away from zero (not to even), flushes
// magnitudes below 2^-25 to a signed zero and turns everything from 65520 up
// into infinity; NaN becomes 0x7E00 with the float's sign. Header-only so the
// generator tools can use exactly the same rounding without linking the engine.
#pragma once

#include <cstdint>
#include <cstring>

inline uint16_t float_to_half(float value) {
  uint32_t bits = 0;
  std::memcpy(&bits, &value, sizeof(bits));
  const uint32_t sign = (bits >> 16) & 0x8000u;
  const uint32_t exponent = (bits >> 23) & 0xFFu;
  const uint32_t mantissa = bits & 0x7FFFFFu;
  if (exponent == 255) {
    return static_cast<uint16_t>(sign | (mantissa != 0 ? 0x7E00u : 0x7C00u));
  }
  if (exponent > 142) {
    return static_cast<uint16_t>(sign | 0x7C00u);
  }
  if (exponent >= 113) {
    uint32_t magnitude = ((exponent - 112) << 10) | (mantissa >> 13);
    if (mantissa & 0x1000u) {
      magnitude += 1;  // may carry into the exponent, up to infinity
    }
    return static_cast<uint16_t>(sign | magnitude);
  }
  if (exponent >= 102) {
    const uint32_t full = mantissa | 0x800000u;
    const uint32_t shift = 126 - exponent;
    uint32_t magnitude = (full >> shift) & 0x3FFu;
    if ((full >> (shift - 1)) & 1u) {
      magnitude += 1;  // may reach the smallest normal half
    }
    return static_cast<uint16_t>(sign | magnitude);
  }
  return static_cast<uint16_t>(sign);
}

// The float a half stands for (exact: every half is a float).
inline float half_to_float(uint16_t half) {
  const uint32_t sign = static_cast<uint32_t>(half & 0x8000u) << 16;
  const uint32_t exponent = (half >> 10) & 0x1Fu;
  uint32_t mantissa = half & 0x3FFu;
  uint32_t bits = 0;
  if (exponent == 0) {
    if (mantissa == 0) {
      bits = sign;
    } else {
      // Subnormal: normalise into a float exponent.
      int32_t e = -1;
      do {
        ++e;
        mantissa <<= 1;
      } while ((mantissa & 0x400u) == 0);
      bits = sign | (static_cast<uint32_t>(112 - e) << 23) | ((mantissa & 0x3FFu) << 13);
    }
  } else if (exponent == 31) {
    bits = sign | 0x7F800000u | (mantissa << 13);
  } else {
    bits = sign | ((exponent + 112) << 23) | (mantissa << 13);
  }
  float value = 0.0f;
  std::memcpy(&value, &bits, sizeof(value));
  return value;
}
