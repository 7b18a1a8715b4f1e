// "ValueLinear": v = frequency x t, wrapped into [0, "wrap ar") when "wrap ar" > 0,
// times scale; x, y, z = v + base.
#pragma once

#include <string>

#include "fx/values/value_node.h"

namespace LinearParam {
enum : int32_t { Base = 0, Frequency, Scale, WrapAr, Count };
}

class valuelinearfx final : public ValueNode {
 public:
  static constexpr const char* kTypeKey = "ValueLinear";
  explicit valuelinearfx(const std::string& node_name);
  std::array<float, 3> Evaluate(Timestep timestep) override;
};
