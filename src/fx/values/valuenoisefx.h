// "ValueNoise": v = (noise("Frequency" x "Phase") + "Base") x "Scale", made
// absolute when "Absolute Value" is on; x = y = z = v. The frame time is not read:
// the value changes only when the parameters do (a keyed or driven "Phase").
#pragma once

#include <string>

#include "fx/values/value_node.h"

namespace NoiseParam {
enum : int32_t { Frequency = 0, Scale, Phase, Base, AbsoluteValue, Count };
}

class valuenoisefx final : public ValueNode {
 public:
  static constexpr const char* kTypeKey = "ValueNoise";
  explicit valuenoisefx(const std::string& node_name);
  std::array<float, 3> Evaluate(Timestep timestep) override;
};
