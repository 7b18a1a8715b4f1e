/*
 * Replays a whole particle trajectory inside one frame by driving a container and a ribbon
 * renderer by hand. Process only queues a function; when that runs, Accelerate looks up both
 * partners, derives the bounded counts from the stored parameters, and alternates groups of
 * container steps with one snapshot each. It shares the container's timestep and its
 * updated_this_frame flag, which have to be set before each step.
 */
#include "fx/particles/particleacceleratorfx.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

#include "engine/api/gpu_profiler.h"
#include "engine/renderer/render_pass.h"
#include "fx/particles/particlecontainerfx.h"
#include "fx/particles/particlerendererribbonfx.h"
#include "fx/particles/ribbon_history.h"
#include "system/label_name.h"
#include "system/log.h"

namespace {

// A stored int parameter truncated toward zero (0 when not finite), in a range
// wide enough for every comparison made with it.
double truncated(float value) {
  // NaN would slip through the comparisons and clamps that follow, so it becomes 0 here, as do
  // infinities. Otherwise 3.9 gives 3 and -0.5 gives 0.
  if (!std::isfinite(value)) return 0.0;
  return std::trunc(static_cast<double>(value));
}

// Only the first connection counts; the callers still have to check the record's type.
Resource* first_record(const InputPin* pin) {
  if (!pin || pin->connections.empty()) return nullptr;
  return output_data_by_pin_id(pin->connections.front());
}

// The parameters in saved order.
const NodeParam kParticleAcceleratorParams[] = {
    {.name = "Time Step", .type = ParamType::Float, .def = {0.1f}, .min = 0.0f, .max = 1.0f},
    {.name = "Steps Per Snapshot", .type = ParamType::Int, .def = {1.0f}},
    {.name = "Additional Iterations", .type = ParamType::Int},
};

}  // namespace

particleacceleratorfx::particleacceleratorfx(const std::string& node_name)
    : NodeFrame(node_type_index(kTypeKey), node_name) {
  declare(kParticleAcceleratorParams);

  particles_input = component_add_input(this, "particles", {ResourceType::Particles}, 0);
  ribbon_input = component_add_input(this, "ribbon renderer", {ResourceType::Entity}, 0);
}

void particleacceleratorfx::Process(RenderPassRequestList* requests, Timestep) {
  if (!requests) return;
  // The callback uses the timestep handed to it when it runs, not the one Process received.
  requests->functions.push_back(
      FunctionPassRequest{[this](Camera*, Timestep timestep) { Accelerate(timestep); }, this, {}});
}

int32_t particleacceleratorfx::Accelerate(Timestep timestep) {
  // The frame's delta serves only as a gate: a paused frame keeps the ribbon's history as it is.
  // The steps themselves advance by counts.step.
  if (timestep.delta == 0.0f) return 0;
  particlecontainerfx* container = accelerator_container(this);
  particlerendererribbonfx* renderer = accelerator_renderer(this);
  if (!container || !renderer) return 0;

  ProfileScope scope(fmt::format("ParticleAccelerator:{0}", label_name(name)), true);
  const AcceleratorCounts counts = accelerator_counts(this, renderer);
  int32_t steps = 0;
  for (int32_t i = 0; i < counts.snapshots; ++i) {
    for (int32_t j = 0; j < counts.steps_per_snapshot; ++j) {
      // Numbers the steps across all groups. With 3 snapshots of 2 steps and a step of 0.1, the
      // index runs from 0 to 5 and the times from t to t + 0.5.
      const float index = static_cast<float>(i * counts.steps_per_snapshot + j);
      container->timestep = Timestep{timestep.time + index * counts.step, counts.step, timestep.backwards};
      // UpdateForRendering returns early while this flag is set and sets it again itself, so
      // without clearing it here no step after the first would run. The last step leaves it set,
      // which keeps a later call in the same frame from advancing the particles again.
      container->updated_this_frame = false;
      container->UpdateForRendering(i == 0 && j == 0);
      ++steps;
    }
    // The snapshot carries the time of the group's last step: index 1, 3 and 5 in the example
    // above.
    const float last = static_cast<float>(i * counts.steps_per_snapshot + counts.steps_per_snapshot - 1);
    renderer->TakeSnapshot(Timestep{timestep.time + last * counts.step, counts.step, timestep.backwards}, true);
  }
  return steps;
}

// Stored 0.7 gives 1, 3.9 gives 3, and both 40 and -2 give 16.
int32_t accelerator_steps_per_snapshot(float value) {
  const double k = truncated(value);
  if (k == 0.0) return 1;
  if (k >= 1.0 && k <= kAcceleratorMaxStepsPerSnapshot) return static_cast<int32_t>(k);
  return kAcceleratorMaxStepsPerSnapshot;
}

// Both values are bounded as doubles, before the cast, so a huge stored number cannot overflow.
// With 4 segments, 100 extra iterations are lowered to 64, giving 68 and setting `clamped`; -5
// extra counts as 0 and does not set it.
int32_t accelerator_snapshot_count(float segments, float extra_iterations, bool* clamped) {
  const double s = std::clamp(truncated(segments), 1.0, static_cast<double>(kRibbonMaxSegments));
  const double wanted = std::max(truncated(extra_iterations), 0.0);
  const double extra = std::min(wanted, static_cast<double>(kAcceleratorMaxExtraIterations));
  if (clamped) *clamped = extra < wanted;
  return static_cast<int32_t>(s + extra);
}

AcceleratorCounts accelerator_counts(particleacceleratorfx* node, const particlerendererribbonfx* renderer) {
  AcceleratorCounts counts;
  bool clamped = false;
  const float extra = node->param(AcceleratorParam::AdditionalIterations)->value[0];
  counts.snapshots =
      accelerator_snapshot_count(renderer->param(RibbonRendererParam::Segments)->value[0], extra, &clamped);
  // Remembering the value keeps the warning from repeating every frame; a different excessive
  // value warns again.
  if (clamped && extra != node->warned_iterations) {
    node->warned_iterations = extra;
    LOG_WARN("Particle accelerator <%s>: %g additional iterations lowered to %d per frame", node->name.c_str(),
             static_cast<double>(extra), kAcceleratorMaxExtraIterations);
  }
  counts.steps_per_snapshot = accelerator_steps_per_snapshot(node->param(AcceleratorParam::StepsPerSnapshot)->value[0]);
  const float h = node->param(AcceleratorParam::TimeStep)->value[0];
  counts.step = std::isfinite(h) ? h : 0.0f;
  return counts;
}

particlecontainerfx* accelerator_container(const particleacceleratorfx* node) {
  Resource* record = first_record(node->particles_input);
  if (!record || record->type != ResourceType::Particles) return nullptr;
  auto* particles = dynamic_cast<ParticlesResource*>(record);
  return particles ? particles->container : nullptr;
}

particlerendererribbonfx* accelerator_renderer(const particleacceleratorfx* node) {
  Resource* record = first_record(node->ribbon_input);
  if (!record || record->type != ResourceType::Entity) return nullptr;
  auto* entity = dynamic_cast<EntityResource*>(record);
  // The type index is compared first because an entity output can belong to any kind of component.
  if (!entity || !entity->component || entity->component->type_index != kParticleRendererRibbonTypeIndex) {
    return nullptr;
  }
  return dynamic_cast<particlerendererribbonfx*>(entity->component);
}
