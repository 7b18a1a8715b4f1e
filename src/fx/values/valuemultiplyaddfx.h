// "ValueMultiplyAdd": x = "Multiply A".x x "Multiply B".x + "Add".x, likewise y and z.
#pragma once

#include <string>

#include "fx/values/value_node.h"

namespace MultiplyAddParam {
enum : int32_t { MultiplyA = 0, MultiplyB, Add, Count };
}

class valuemultiplyaddfx final : public ValueNode {
 public:
  static constexpr const char* kTypeKey = "ValueMultiplyAdd";
  explicit valuemultiplyaddfx(const std::string& node_name);
  std::array<float, 3> Evaluate(Timestep timestep) override;
};
