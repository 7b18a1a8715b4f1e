/*
 * Turns the frame time into a ramp and adds a base per component.
 */
#include "fx/values/valuelinearfx.h"

#include <cmath>

#include "engine/graph/node_class.h"

namespace {

using P = ParamType;

// The rows must follow the order of LinearParam, whose values index them.
constexpr auto kValueLinearParams = value_param_table(std::array{
    NodeParam{.name = "base", .type = P::Vec3, .keyable = true},
    NodeParam{.name = "frequency", .type = P::Float, .def = {1.0f}, .min = 0.0f, .max = 100.0f},
    NodeParam{.name = "scale", .type = P::Float, .def = {1.0f}, .min = 0.0f, .max = 10.0f, .keyable = true},
    NodeParam{.name = "wrap ar", .type = P::Float, .min = 0.0f, .max = 100.0f},
});

}  // namespace

valuelinearfx::valuelinearfx(const std::string& node_name)
    : ValueNode(node_type_of<valuelinearfx>(), node_name, kValueLinearParams, LinearParam::Count, kValueLabelFormat) {}

std::array<float, 3> valuelinearfx::Evaluate(Timestep timestep) {
  const float* base = param(LinearParam::Base)->value;
  const float wrap = param(LinearParam::WrapAr)->value[0];
  float v = param(LinearParam::Frequency)->value[0] * timestep.time;
  // Wrapping comes before scaling, so "wrap ar" limits the unscaled ramp. With frequency 2, time
  // 3, wrap 4 and scale 0.5, v goes 6, 2, 1.
  if (wrap > 0.0f) v = fmodf(v, wrap);
  v *= param(LinearParam::Scale)->value[0];
  return {v + base[0], v + base[1], v + base[2]};
}
