/*
 * Produces a periodic wave from the frame time, scales it and adds a base per component.
 */
#include "fx/values/valuewavefx.h"

#include <cmath>

#include "engine/graph/node_class.h"
#include "engine/graph/node_record.h"

namespace {

using P = ParamType;

// The position of a name is the type number value_wave switches on, so the two must change
// together; the null ends the list.
const char* const kWaveItems[] = {"Sine", "Triangle", "Sawtooth", nullptr};

const auto kValueWaveParams = value_param_table(std::array{
    NodeParam{.name = "frequency", .type = P::Float, .def = {1.0f}, .min = 0.0f, .max = 100.0f},
    NodeParam{.name = "scale", .type = P::Float, .def = {1.0f}, .min = 0.0f, .max = 10.0f},
    NodeParam{.name = "base", .type = P::Vec3},
    NodeParam{.name = "type", .type = P::Enum, .items = kWaveItems},
});

}  // namespace

float value_wave(int32_t type, float p) {
  switch (type) {
    case 1: {
      // Rises from 0 to 1 and falls back over a period of 2: p = 0.5 and p = 1.5 both give 0.5.
      const float b = fmodf(p, 2.0f);
      return b > 1.0f ? 1.0f - (b - 1.0f) : b;
    }
    case 2:
      // Period 1: p = 2.25 gives 0.25.
      return fmodf(p, 1.0f);
    default:
      // Type 0 and unknown types land here. The phase is in radians, so frequency 1 repeats every
      // 2 pi time units.
      return sinf(p);
  }
}

valuewavefx::valuewavefx(const std::string& node_name)
    : ValueNode(node_type_of<valuewavefx>(), node_name, kValueWaveParams, WaveParam::Count, kValueLabelFormat) {}

std::array<float, 3> valuewavefx::Evaluate(Timestep timestep) {
  const float p = param(WaveParam::Frequency)->value[0] * timestep.time;
  const float v = value_wave(record_enum(*param(WaveParam::Type)), p) * param(WaveParam::Scale)->value[0];
  const float* base = param(WaveParam::Base)->value;
  return {v + base[0], v + base[1], v + base[2]};
}
