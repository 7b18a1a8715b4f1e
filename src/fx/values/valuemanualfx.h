// "ValueManual": x, y, z = "value 3" + "value 1"; no time, and no "Values" label.
#pragma once

#include <string>

#include "fx/values/value_node.h"

namespace ManualParam {
enum : int32_t { Value1 = 0, Value3, Count };
}

class valuemanualfx final : public ValueNode {
 public:
  static constexpr const char* kTypeKey = "ValueManual";
  explicit valuemanualfx(const std::string& node_name);
  std::array<float, 3> Evaluate(Timestep timestep) override;
};
