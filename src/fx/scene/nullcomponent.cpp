#include "fx/scene/nullcomponent.h"

#include "engine/graph/graph_manager.h"
#include "engine/renderer/ui_requests.h"
#include "fx/scene/node_transform.h"

namespace {

constexpr int32_t kNullTypeIndex = 9;
constexpr int32_t kGizmoBox = 0;

vec3 cvar_vec3(const Cvar& c) { return {c.value[0], c.value[1], c.value[2]}; }

}  // namespace

nullcomponent::nullcomponent(const std::string& node_name) : EngineComponent(kNullTypeIndex, node_name) {
  CvarTreeNode* previous = CvarTreeCurrent();
  tree = std::make_unique<CvarTreeNode>(node_name);
  CvarTreeSetCurrent(tree.get());
  const float one[3] = {1.0f, 1.0f, 1.0f};
  const float zero[3] = {0.0f, 0.0f, 0.0f};
  CvarTreeRegisterVec3(&position, "position", zero);
  CvarTreeRegisterVec3(&rotation, "rotation", zero);
  CvarTreeRegisterVec3(&scale, "scale", one);
  position.keyable = true;
  rotation.keyable = true;
  scale.keyable = true;
  tree->owner = this;
  CvarTreeSetCurrent(previous);
  object.reset(object_create_empty());
}

bool nullcomponent::GetTransformCvars(Cvar** position_out, Cvar** rotation_out, Cvar** scale_out) {
  *position_out = &position;
  *rotation_out = &rotation;
  *scale_out = &scale;
  return true;
}

void nullcomponent::Process(RenderPassRequestList* requests, Timestep) {
  RenderPassRequest request;
  render_pass_request_init(
      &request,
      [this](Camera* camera, const Matrix* model, Renderer::Pass pass, Timestep) {
        if (pass != Renderer::Geometry) return;
        const float bounds[6] = {0, 0, 0, 0, 0, 0};
        uiPushActiveTransformationForComponentForSubcomponent(this, -1, camera, null_matrix(this), *model, bounds,
                                                              kGizmoBox);
      },
      this, null_matrix(this));
  render_pass_request_add(requests, request);
}

void nullcomponent::OnCvarChanged(Cvar*) {
  object->position = cvar_vec3(position);
  object->rotation = cvar_vec3(rotation);
  object->scale = cvar_vec3(scale);
  if (!outputs.empty()) {
    notify_output_consumers(outputs.front()->id);
  }
}

void nullcomponent::SetSelected(bool flag) {
  selected = flag;
  object->selected = flag ? 1 : 0;
}

Matrix null_matrix(const nullcomponent* node) { return node_transform_matrix(node->position, node->rotation, &node->scale); }

EngineComponent* null_node_create(const std::string& name) { return new nullcomponent(name); }
