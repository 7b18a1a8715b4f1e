#include "fx/scene/scenegroupfx.h"

#include "engine/renderer/ui_requests.h"
#include "fx/scene/node_transform.h"

namespace {

constexpr int32_t kSceneGroupGizmoSphere = 1;

// The parameters in saved order; the gizmo edits all three.
namespace GroupRow {
enum : int32_t { Scale = 0, Rotation, Position };
}
const NodeParam kSceneGroupParams[] = {
    {.name = "scale", .type = ParamType::Vec3, .def = {1.0f, 1.0f, 1.0f}, .keyable = true},
    {.name = "rotation", .type = ParamType::Vec3, .keyable = true},
    {.name = "position", .type = ParamType::Vec3, .keyable = true},
};

}  // namespace

scenegroupfx::scenegroupfx(const std::string& node_name) : NodeFrame(node_type_index(kTypeKey), node_name) {
  declare(kSceneGroupParams, {.position = GroupRow::Position, .rotation = GroupRow::Rotation, .scale = GroupRow::Scale},
          {&scale, &rotation, &position});
}

void scenegroupfx::Process(RenderPassRequestList* requests, Timestep) {
  RenderPassRequest request;
  render_pass_request_init(
      &request,
      [this](Camera*, const Matrix* model, Renderer::Pass pass, Timestep) {
        if (pass != Renderer::Geometry) return;
        const float bounds[6] = {0, 0, 0, 0, 0, 0};
        uiPushActiveTransformationForComponentForSubcomponent(this, -1, nullptr, scene_group_matrix(this), *model,
                                                              bounds, kSceneGroupGizmoSphere);
      },
      this, scene_group_matrix(this));
  render_pass_request_add(requests, request);
}

Matrix scene_group_matrix(const scenegroupfx* node) {
  return node_transform_matrix(node->position, node->rotation, &node->scale);
}
