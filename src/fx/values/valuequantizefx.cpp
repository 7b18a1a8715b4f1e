/*
 * Snaps each component of a vector to its own grid of steps, shifted by an offset.
 */
#include "fx/values/valuequantizefx.h"

#include <cmath>

#include "engine/graph/node_class.h"

namespace {

using P = ParamType;

constexpr auto kValueQuantizeParams = value_param_table(std::array{
    NodeParam{.name = "Input", .type = P::Vec3},
    NodeParam{.name = "Step", .type = P::Vec3, .def = {1.0f, 1.0f, 1.0f}, .keyable = true},
    NodeParam{.name = "Offset", .type = P::Vec3, .keyable = true},
});

}  // namespace

float value_quantize(float input, float step, float offset) {
  // The offset is ignored too in this case.
  if (step == 0.0f) return input;
  // Input 2.7, step 0.5 and offset 0.1 give floor(5.6) = 5, then 2.5 - 0.1 = 2.4. A negative step
  // rounds up instead: 2.5 with step -1 and no offset gives 3.
  return floorf((input + offset) / step) * step - offset;
}

valuequantizefx::valuequantizefx(const std::string& node_name)
    : ValueNode(node_type_of<valuequantizefx>(), node_name, kValueQuantizeParams, QuantizeParam::Count,
                kValueLabelFormat) {}

std::array<float, 3> valuequantizefx::Evaluate(Timestep) {
  const float* in = param(QuantizeParam::Input)->value;
  const float* step = param(QuantizeParam::Step)->value;
  const float* offset = param(QuantizeParam::Offset)->value;
  return {value_quantize(in[0], step[0], offset[0]), value_quantize(in[1], step[1], offset[1]),
          value_quantize(in[2], step[2], offset[2])};
}
