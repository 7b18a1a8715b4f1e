// "ValueWave": p = frequency x t (radians for the sine, no factor 2 pi);
// "Sine" sinf(p), "Triangle" period 2 with its peak 1 at p = 1 mod 2, "Sawtooth"
// period 1; times scale; x, y, z = v + base. "type" is the stored value truncated;
// a value that names no item gives the sine.
#pragma once

#include <string>

#include "fx/values/value_node.h"

namespace WaveParam {
enum : int32_t { Frequency = 0, Scale, Base, Type, Count };
}

// The unscaled wave of a type (0 sine, 1 triangle, 2 sawtooth) at p.
float value_wave(int32_t type, float p);

class valuewavefx final : public ValueNode {
 public:
  static constexpr const char* kTypeKey = "ValueWave";
  explicit valuewavefx(const std::string& node_name);
  std::array<float, 3> Evaluate(Timestep timestep) override;
};
