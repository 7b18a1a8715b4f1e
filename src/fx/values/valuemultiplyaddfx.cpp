/*
 * Multiplies two vector parameters component by component and adds a third, without reading the
 * time.
 */
#include "fx/values/valuemultiplyaddfx.h"

#include "engine/graph/node_class.h"

namespace {

using P = ParamType;

// Row order must match MultiplyAddParam, because Evaluate looks rows up by index.
constexpr auto kValueMultiplyAddParams = value_param_table(std::array{
    NodeParam{.name = "Multiply A", .type = P::Vec3, .keyable = true},
    NodeParam{.name = "Multiply B", .type = P::Vec3, .keyable = true},
    NodeParam{.name = "Add", .type = P::Vec3, .keyable = true},
});

}  // namespace

valuemultiplyaddfx::valuemultiplyaddfx(const std::string& node_name)
    : ValueNode(node_type_of<valuemultiplyaddfx>(), node_name, kValueMultiplyAddParams, MultiplyAddParam::Count,
                kValueLabelFormat) {}

std::array<float, 3> valuemultiplyaddfx::Evaluate(Timestep) {
  const float* a = param(MultiplyAddParam::MultiplyA)->value;
  const float* b = param(MultiplyAddParam::MultiplyB)->value;
  const float* add = param(MultiplyAddParam::Add)->value;
  // For A = (2, 3, 4), B = (10, 10, 0) and Add = (1, 0, 5) this gives (21, 30, 5).
  return {a[0] * b[0] + add[0], a[1] * b[1] + add[1], a[2] * b[2] + add[2]};
}
