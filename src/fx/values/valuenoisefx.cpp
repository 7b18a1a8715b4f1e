/*
 * Samples the shared noise tables at a position set by the parameters and publishes one number on
 * all three components.
 */
#include "fx/values/valuenoisefx.h"

#include <cmath>

#include "engine/graph/node_class.h"
#include "fx/values/perlin_noise.h"

namespace {

using P = ParamType;

constexpr auto kValueNoiseParams = value_param_table(std::array{
    NodeParam{.name = "Frequency", .type = P::Float, .def = {1.0f}, .min = 0.0f, .max = 100.0f},
    NodeParam{.name = "Scale", .type = P::Float, .def = {1.0f}, .min = 0.0f, .max = 10.0f},
    NodeParam{.name = "Phase", .type = P::Vec3},
    NodeParam{.name = "Base", .type = P::Float, .min = -10.0f, .max = 10.0f},
    NodeParam{.name = "Absolute Value", .type = P::Bool},
});

// Process fills the three numbered fields; literal braces added to this text would need doubling
// for fmt.
constexpr const char* kNoiseLabelFormat = "[V = (Noise() + Base) * Scale] X:{0:7.3} Y:{1:7.3} Z:{2:7.3}";

}  // namespace

valuenoisefx::valuenoisefx(const std::string& node_name)
    : ValueNode(node_type_of<valuenoisefx>(), node_name, kValueNoiseParams, NoiseParam::Count, kNoiseLabelFormat) {}

std::array<float, 3> valuenoisefx::Evaluate(Timestep) {
  const float f = param(NoiseParam::Frequency)->value[0];
  const float* phase = param(NoiseParam::Phase)->value;
  // When all three products are whole numbers the noise is 0, so the result is just Base x Scale.
  const float n = perlin_noise().noise(f * phase[0], f * phase[1], f * phase[2]);
  float v = (n + param(NoiseParam::Base)->value[0]) * param(NoiseParam::Scale)->value[0];
  // Applied last: noise 0.25, base -1 and scale 2 give -1.5, then 1.5.
  if (param(NoiseParam::AbsoluteValue)->value[0] > 0.5f) v = fabsf(v);
  return {v, v, v};
}
