// The scene group node ("SceneGroup"): a transform that the components linked to
// its "child" input inherit through the scene hierarchy. The glTF scene builder
// makes one per imported scene. It draws nothing; in the "Geometry" pass it shows
// a sphere gizmo.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "engine/graph/cvar.h"
#include "engine/graph/node_params.h"
#include "engine/renderer/render_pass.h"

// The parameters in saved order ("scale", "rotation" in Euler degrees,
// "position"; all keyable); the gizmo edits all three.
namespace SceneGroupRow {
enum : int32_t { Scale = 0, Rotation, Position };
}

class scenegroupfx final : public NodeFrame {
 public:
  static constexpr const char* kTypeKey = "SceneGroup";
  explicit scenegroupfx(const std::string& node_name);
  ~scenegroupfx() override = default;

  void OnInputConnected(int) override {}
  void OnInputDisconnected(int) override {}
  // Queues one request carrying the model matrix into the scene hierarchy.
  void Process(RenderPassRequestList* requests, Timestep timestep) override;
};

// Translation x rotation x scale of the group's parameters.
Matrix scene_group_matrix(const scenegroupfx* node);
