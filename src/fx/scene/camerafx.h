// The camera node ("Camera"): places a Camera in the graph and publishes it on its
// "cmr" output for a scene player. Its own camera controller ("Controller" branch)
// follows that camera and can write a flown placement back into the node.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "engine/graph/cvar.h"
#include "engine/graph/node_params.h"
#include "engine/renderer/fly_camera.h"
#include "engine/renderer/render_pass.h"
#include "fx/scene/scene_records.h"

// The parameters in saved order: "Type" ("Perspective" only), "FOV" (degrees,
// 5..120, keyable), "Near" (0.01..10), "Far" (1..5000), "Position" (keyable),
// "Rotation" (Euler degrees, keyable). The gizmo edits "Position" and
// "Rotation"; no scale.
namespace CameraRow {
enum : int32_t { Type = 0, Fov, Near, Far, Position, Rotation };
}

class camerafx final : public NodeFrame {
 public:
  static constexpr const char* kTypeKey = "Camera";
  explicit camerafx(const std::string& node_name);
  ~camerafx() override;

  void OnInputConnected(int) override {}
  void OnInputDisconnected(int) override {}
  // Applies the lens parameters to the camera and queues the node's request.
  void Process(RenderPassRequestList* requests, Timestep timestep) override;
  // "Position" and "Rotation" reach the camera at once; the rest at the next Process.
  void OnCvarChanged(Cvar* cvar) override;
  void SetSelected(bool flag) override;

  CameraController controller;
  std::unique_ptr<Camera> camera;  // owner: this node
  std::unique_ptr<CameraResource> record;
  InputPin* target_input = nullptr;  // "target obj": look-at target
  OutputPin* output = nullptr;       // "cmr"
};

// The node's model matrix: matrix_from_euler("Rotation") with "Position" as translation.
Matrix camera_node_matrix(const camerafx* node);
// The request's callback: the frustum gizmo, from the "Geometry" pass only.
void camera_node_draw(camerafx* node, Camera* camera, const Matrix* model, Renderer::Pass pass, Timestep timestep);
