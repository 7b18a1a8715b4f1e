// The replicator node ("Replicator"): lays out copies on the CPU in a centred 3-D
// grid, a radial fan or a circle, places them again only after a parameter changed,
// and every frame starts the set again from the placed instances and runs the
// modifier chain of its "im" input over them (so the chain's changes never pile up
// across frames). Its work runs in a function request without dependencies.
//
// The placed instances are uploaded once per placement and kept in GPU copies of
// their own; a frame after the chain changed the set restores it from those copies
// on the GPU, so large sets cost no per-frame upload.
//
// Main thread only.
#pragma once

#include <string>

#include "fx/instancing/instancing_generator.h"

// Rows of the parameter table, in declaration order.
namespace ReplicatorParam {
enum : int32_t {
  Type = 0,          // 0 grid, 1 radial, 2 circular
  InstancePosition,  // grid spacing per axis; circular offset
  InstanceScale,     // scale (grid, circular); scale step (radial)
  InstanceRotation,  // rotation step in degrees (grid, radial); orientation (circular)
  Replicas,          // counts per axis (grid); x is the count (radial, circular)
  ExteriorOnly,      // grid: only the outer layer
  Radius,            // circle radius
};
}  // namespace ReplicatorParam

class replicatorfx final : public InstancingGenerator {
 public:
  static constexpr const char* kTypeKey = "Replicator";
  explicit replicatorfx(const std::string& node_name);
  ~replicatorfx() override;

  void Process(RenderPassRequestList* requests, Timestep timestep) override;
  // Any parameter: place again at the next step.
  void OnCvarChanged(Cvar* cvar) override {
    regenerate = 1;
    InstancingGenerator::OnCvarChanged(cvar);
  }

  int32_t regenerate = 1;
  // GPU copies of the placed transforms, colours and hashes (storage, no shadow).
  GpuBuffer* placed_transforms = nullptr;
  GpuBuffer* placed_colors = nullptr;
  GpuBuffer* placed_hash = nullptr;
  // The set's buffers hold the placed instances unchanged (no chain changed them).
  bool set_pristine = false;
};

// Places the instances for the current parameters into the set's shadows and
// publishes them (resize, record). Returns how many were written; nothing is
// placed for a type outside 0..2.
uint32_t replicator_place(replicatorfx* node);
// The generate step.
void replicator_generate(replicatorfx* node);
