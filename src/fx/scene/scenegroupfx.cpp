#include "fx/scene/scenegroupfx.h"

#include "engine/renderer/ui_requests.h"
#include "fx/scene/node_transform.h"

namespace {

constexpr int32_t kSceneGroupTypeIndex = 80;
constexpr int32_t kGizmoSphere = 1;

}  // namespace

scenegroupfx::scenegroupfx(const std::string& node_name) : EngineComponent(kSceneGroupTypeIndex, node_name) {
  CvarTreeNode* previous = CvarTreeCurrent();
  tree = std::make_unique<CvarTreeNode>(node_name);
  CvarTreeSetCurrent(tree.get());
  const float one[3] = {1.0f, 1.0f, 1.0f};
  const float zero[3] = {0.0f, 0.0f, 0.0f};
  CvarTreeRegisterVec3(&scale, "scale", one);
  CvarTreeRegisterVec3(&rotation, "rotation", zero);
  CvarTreeRegisterVec3(&position, "position", zero);
  scale.keyable = true;
  rotation.keyable = true;
  position.keyable = true;
  tree->owner = this;
  CvarTreeSetCurrent(previous);
}

bool scenegroupfx::GetTransformCvars(Cvar** position_out, Cvar** rotation_out, Cvar** scale_out) {
  *position_out = &position;
  *rotation_out = &rotation;
  *scale_out = &scale;
  return true;
}

void scenegroupfx::Process(RenderPassRequestList* requests, Timestep) {
  RenderPassRequest request;
  render_pass_request_init(
      &request,
      [this](Camera*, const Matrix* model, Renderer::Pass pass, Timestep) {
        if (pass != Renderer::Geometry) return;
        const float bounds[6] = {0, 0, 0, 0, 0, 0};
        uiPushActiveTransformationForComponentForSubcomponent(this, -1, nullptr, scene_group_matrix(this), *model,
                                                              bounds, kGizmoSphere);
      },
      this, scene_group_matrix(this));
  render_pass_request_add(requests, request);
}

Matrix scene_group_matrix(const scenegroupfx* node) {
  return node_transform_matrix(node->position, node->rotation, &node->scale);
}

EngineComponent* scenegroup_factory(const std::string& name) { return new scenegroupfx(name); }
