/*
 * Queues one request per Process call that carries the group's matrix, built from its three
 * parameters. The request's callback draws nothing and only pushes the gizmo's transformation.
 */
#include "fx/scene/scenegroupfx.h"

#include <iterator>

#include "engine/renderer/ui_requests.h"
#include "fx/scene/node_transform.h"

namespace {

constexpr int32_t kSceneGroupGizmoSphere = 1;

// The parameters in saved order (SceneGroupRow).
const NodeParam kSceneGroupParams[] = {
    {.name = "scale", .type = ParamType::Vec3, .def = {1.0f, 1.0f, 1.0f}, .keyable = true},
    {.name = "rotation", .type = ParamType::Vec3, .keyable = true},
    {.name = "position", .type = ParamType::Vec3, .keyable = true},
};
// Ties the table to the row enum: Position is 2, so three entries are required. It checks the
// count, not the order.
static_assert(std::size(kSceneGroupParams) == SceneGroupRow::Position + 1);

}  // namespace

scenegroupfx::scenegroupfx(const std::string& node_name) : NodeFrame(node_type_index(kTypeKey), node_name) {
  declare(kSceneGroupParams,
          {.position = SceneGroupRow::Position, .rotation = SceneGroupRow::Rotation, .scale = SceneGroupRow::Scale});
}

void scenegroupfx::Process(RenderPassRequestList* requests, Timestep) {
  RenderPassRequest request;
  // The callback captures the node by pointer, so the node must outlive the request.
  render_pass_request_init(
      &request,
      [this](Camera*, const Matrix* model, Renderer::Pass pass, Timestep) {
        if (pass != Renderer::Geometry) return;
        const float bounds[6] = {0, 0, 0, 0, 0, 0};
        // The group's matrix is computed afresh when the callback runs, while the request keeps
        // the one taken in Process.
        uiPushActiveTransformationForComponentForSubcomponent(this, -1, nullptr, scene_group_matrix(this), *model,
                                                              bounds, kSceneGroupGizmoSphere);
      },
      this, scene_group_matrix(this));
  render_pass_request_add(requests, request);
}

Matrix scene_group_matrix(const scenegroupfx* node) {
  return node_transform_matrix(*node->param(SceneGroupRow::Position), *node->param(SceneGroupRow::Rotation),
                               node->param(SceneGroupRow::Scale));
}
