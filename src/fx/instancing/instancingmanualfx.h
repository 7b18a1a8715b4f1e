// The manual instancing node ("InstancingManual"): up to 127 hand-placed instances,
// each a parameter group "Instance {i}" with "Position", "Rotation" (Euler degrees),
// "Scale", "Color" and a "Remove" button, edited in the parameter panel or with the
// viewport gizmo (one per instance). "Instances" says how many groups are in use
// (clamped to 0..127; only those groups are shown) and "Add" appends one. Every
// frame, in the "Geometry" pass, the groups in use are written into the set and the
// modifier chain of "im" runs over them.
//
// Main thread only.
#pragma once

#include <array>
#include <string>

#include "fx/instancing/instancing_generator.h"

inline constexpr int32_t kManualGroupCount = 128;
inline constexpr int32_t kManualInstancesMax = 127;

struct ManualInstanceGroup {
  Cvar position;  // "Position"
  Cvar rotation;  // "Rotation"
  Cvar scale;     // "Scale"
  Cvar color;     // "Color"
  Cvar remove;    // "Remove"
  CvarTreeNode* branch = nullptr;
};

// Rows of the node's parameter table, in declaration order (the groups' branches
// follow them and are not rows).
namespace InstancingManualParam {
enum : int32_t { Instances = 0, Add };
}

class instancingmanualfx final : public InstancingGenerator {
 public:
  static constexpr const char* kTypeKey = "InstancingManual";
  explicit instancingmanualfx(const std::string& node_name);
  ~instancingmanualfx() override;

  // True without naming parameters (the instances have transforms of their own):
  // the node gets the "child" input and "entity" output; every output stays null.
  bool GetTransformCvars(Cvar** position_out, Cvar** rotation_out, Cvar** scale_out) override;
  // The "Position", "Rotation" and "Scale" of group `instance` (false outside 0..127).
  bool GetInstanceTransformCvars(int instance, Cvar** position_out, Cvar** rotation_out, Cvar** scale_out) override;
  void ConfigurationLoaded() override;
  // "Add", a group's "Remove"; "Instances" shows the groups in use.
  void OnCvarChanged(Cvar* cvar) override;
  void Process(RenderPassRequestList* requests, Timestep timestep) override;

  std::array<ManualInstanceGroup, kManualGroupCount> groups;
};

// "Instances" truncated and clamped to 0..127.
int32_t instancing_manual_count(const instancingmanualfx* node);
// Group k is shown exactly when k < n.
void instancing_manual_refresh_groups(instancingmanualfx* node, int32_t n);
void instancing_manual_add(instancingmanualfx* node);
// Removes group i: the groups after it move down one place (their values; tracks stay
// with the group index), the last group is reset, one instance fewer is in use.
void instancing_manual_remove(instancingmanualfx* node, int32_t i);
// Writes the groups in use into the set and publishes them; returns how many.
uint32_t instancing_manual_place(instancingmanualfx* node);
// The generate step (acts in the "Geometry" pass only).
void instancing_manual_generate(instancingmanualfx* node, Camera* camera, const Matrix* model, Renderer::Pass pass);
