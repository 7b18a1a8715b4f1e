// "ParticleAccelerator": runs a particle simulation ahead of real time. In the
// frame's Function pass it steps the container on "particles" N x K times with a
// fixed time step, the first step with a forced reset, and after each group of K
// steps records a forced snapshot into the ribbon renderer on "ribbon renderer",
// so the renderer's history holds a whole trajectory every frame. Meant for a
// container with "External Update" and a renderer with "external update" on.
//
// N = max(segments of the renderer, 1) + "Additional Iterations"; K =
// "Steps Per Snapshot" limited to 1..16. Both come from project files and are
// bounded: segments as the renderer bounds them, extra iterations to at most
// kAcceleratorMaxExtraIterations per frame (one warning per stored value), so a
// frame never schedules unbounded work.
//
// Main thread only.
#pragma once

#include <memory>
#include <string>

#include "engine/graph/component.h"
#include "engine/graph/cvar.h"
#include "engine/graph/node_params.h"
#include "system/timestep.h"

class particlecontainerfx;
class particlerendererribbonfx;

inline constexpr int32_t kParticleAcceleratorTypeIndex = node_type_index("ParticleAccelerator");
inline constexpr int32_t kAcceleratorMaxStepsPerSnapshot = 16;
inline constexpr int32_t kAcceleratorMaxExtraIterations = 64;

// The work of one frame.
struct AcceleratorCounts {
  int32_t snapshots = 0;           // N
  int32_t steps_per_snapshot = 0;  // K
  float step = 0.0f;               // h
};

namespace AcceleratorParam {
enum : int32_t { TimeStep = 0, StepsPerSnapshot, AdditionalIterations };
}

class particleacceleratorfx final : public NodeFrame {
 public:
  static constexpr const char* kTypeKey = "ParticleAccelerator";
  explicit particleacceleratorfx(const std::string& node_name);
  ~particleacceleratorfx() override = default;

  void OnInputConnected(int pin_id) override { OnInputChanged(pin_id); }
  void OnInputDisconnected(int pin_id) override { OnInputChanged(pin_id); }
  void OnInputChanged(int) override {}
  bool SkipFrameUpdate() override { return false; }
  void Process(RenderPassRequestList* requests, Timestep timestep) override;

  // The acceleration of one frame (the Function pass callback). Returns the
  // simulation steps it ran (0 when it had nothing to do).
  int32_t Accelerate(Timestep timestep);

  float warned_iterations = 0.0f;  // the stored value last warned about

  InputPin* particles_input = nullptr;
  InputPin* ribbon_input = nullptr;
};

// K from the stored value: itself between 1 and 16, 1 for 0 (and below 1 in
// magnitude), 16 otherwise (negative values included).
int32_t accelerator_steps_per_snapshot(float value);
// N from the renderer's stored "segments" and the stored extra iterations:
// max(trunc(segments), 1), segments bounded as the renderer bounds them, plus the
// extra iterations truncated, at least 0 and at most kAcceleratorMaxExtraIterations.
// `clamped` is set when the extra iterations had to be lowered.
int32_t accelerator_snapshot_count(float segments, float extra_iterations, bool* clamped);
// The counts of one frame for the node and renderer.
AcceleratorCounts accelerator_counts(particleacceleratorfx* node, const particlerendererribbonfx* renderer);

// The container and renderer the inputs name, or null when either is missing or
// of the wrong kind.
particlecontainerfx* accelerator_container(const particleacceleratorfx* node);
particlerendererribbonfx* accelerator_renderer(const particleacceleratorfx* node);
