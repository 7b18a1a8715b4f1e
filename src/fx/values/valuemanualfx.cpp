/*
 * Publishes a vector parameter shifted by one scalar parameter.
 */
#include "fx/values/valuemanualfx.h"

#include "engine/graph/node_class.h"

namespace {

using P = ParamType;

// The false argument leaves out the "Values" row, which goes with the null label format in the
// constructor.
constexpr auto kValueManualParams = value_param_table<2, false>(std::array{
    NodeParam{.name = "value 1", .type = P::Float, .min = 0.0f, .max = 1000.0f, .keyable = true},
    NodeParam{.name = "value 3", .type = P::Vec3, .keyable = true},
});

}  // namespace

valuemanualfx::valuemanualfx(const std::string& node_name)
    : ValueNode(node_type_of<valuemanualfx>(), node_name, kValueManualParams, ManualParam::Count, nullptr) {}

std::array<float, 3> valuemanualfx::Evaluate(Timestep) {
  const float one = param(ManualParam::Value1)->value[0];
  const float* three = param(ManualParam::Value3)->value;
  // With "value 1" = 2 and "value 3" = (1, 0, 5) the result is (3, 2, 7).
  return {three[0] + one, three[1] + one, three[2] + one};
}
