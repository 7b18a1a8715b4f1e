// The path instancing node ("InstancingPath"): a trail of instances along the
// animation of its own "Position", "Rotation" and "Scale" parameters. Every frame, in
// the "Geometry" pass, it samples their keyframe tracks at "Replicas" evenly spaced
// times ("Time Base" + i "Time Step", seconds) and places one instance per sample,
// its local z axis turned along the path where the path moves; then the modifier
// chain of its "im" input runs over them.
//
// Main thread only.
#pragma once

#include <string>

#include "fx/instancing/instancing_generator.h"

// Rows of the parameter table, in declaration order.
namespace InstancingPathParam {
enum : int32_t {
  Position = 0,  // the path
  Rotation,      // per-sample Euler degrees; z also rolls the path orientation
  Scale,
  Replicas,  // samples
  TimeBase,  // seconds of the first sample
  TimeStep,  // seconds between samples
};
}  // namespace InstancingPathParam

class instancingpathfx final : public InstancingGenerator {
 public:
  static constexpr const char* kTypeKey = "InstancingPath";
  explicit instancingpathfx(const std::string& node_name);

  void Process(RenderPassRequestList* requests, Timestep timestep) override;
};

// Samples the tracks and publishes the instances; returns how many were written
// (samples at negative times are dropped).
uint32_t instancing_path_place(instancingpathfx* node);
// The generate step (acts in the "Geometry" pass only).
void instancing_path_generate(instancingpathfx* node, Camera* camera, const Matrix* model, Renderer::Pass pass);
