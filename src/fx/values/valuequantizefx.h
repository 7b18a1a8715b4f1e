// "ValueQuantize": per component floorf((Input + Offset) / Step) x Step - Offset,
// flooring toward negative infinity. A component whose step is 0 passes its input
// through (a zero step never divides), so a "Step" of (0, 0, 0) passes "Input".
#pragma once

#include <string>

#include "fx/values/value_node.h"

namespace QuantizeParam {
enum : int32_t { Input = 0, Step, Offset, Count };
}

float value_quantize(float input, float step, float offset);

class valuequantizefx final : public ValueNode {
 public:
  static constexpr const char* kTypeKey = "ValueQuantize";
  explicit valuequantizefx(const std::string& node_name);
  std::array<float, 3> Evaluate(Timestep timestep) override;
};
