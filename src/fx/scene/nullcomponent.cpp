/*
 * Keeps a transform in two forms: a matrix computed from the parameters on every use, and a copy
 * in an owned Object refreshed by OnCvarChanged. Process queues a request whose callback only
 * pushes the gizmo.
 */
#include "fx/scene/nullcomponent.h"

#include <iterator>

#include "engine/graph/graph_manager.h"
#include "engine/renderer/ui_requests.h"
#include "fx/scene/node_transform.h"

namespace {

constexpr int32_t kNullGizmoBox = 0;

// The parameters in saved order (NullRow).
const NodeParam kNullParams[] = {
    {.name = "position", .type = ParamType::Vec3, .keyable = true},
    {.name = "rotation", .type = ParamType::Vec3, .keyable = true},
    {.name = "scale", .type = ParamType::Vec3, .def = {1.0f, 1.0f, 1.0f}, .keyable = true},
};
// Breaks the build when a row is added to the table or the enum alone, since param() is indexed by
// row.
static_assert(std::size(kNullParams) == NullRow::Scale + 1);

vec3 null_cvar_vec3(const Cvar& c) { return {c.value[0], c.value[1], c.value[2]}; }

}  // namespace

nullcomponent::nullcomponent(const std::string& node_name) : NodeFrame(node_type_index(kTypeKey), node_name) {
  declare(kNullParams, {.position = NullRow::Position, .rotation = NullRow::Rotation, .scale = NullRow::Scale});
  object.reset(object_create_empty());
}

void nullcomponent::Process(RenderPassRequestList* requests, Timestep) {
  RenderPassRequest request;
  // The callback captures the node, which must outlive the request, and computes the matrix afresh
  // whenever it runs.
  render_pass_request_init(
      &request,
      [this](Camera* camera, const Matrix* model, Renderer::Pass pass, Timestep) {
        if (pass != Renderer::Geometry) return;
        const float bounds[6] = {0, 0, 0, 0, 0, 0};
        uiPushActiveTransformationForComponentForSubcomponent(this, -1, camera, null_matrix(this), *model, bounds,
                                                              kNullGizmoBox);
      },
      this, null_matrix(this));
  render_pass_request_add(requests, request);
}

void nullcomponent::OnCvarChanged(Cvar*) {
  object->position = null_cvar_vec3(*param(NullRow::Position));
  object->rotation = null_cvar_vec3(*param(NullRow::Rotation));
  object->scale = null_cvar_vec3(*param(NullRow::Scale));
  // Told last, so a consumer reading the object sees the new transform. The constructor itself
  // adds no pins, hence the check before front().
  if (!outputs.empty()) {
    notify_output_consumers(outputs.front()->id);
  }
}

// The flag is held twice, on the node and on its object, and both must change together.
void nullcomponent::SetSelected(bool flag) {
  selected = flag;
  object->selected = flag ? 1 : 0;
}

Matrix null_matrix(const nullcomponent* node) {
  return node_transform_matrix(*node->param(NullRow::Position), *node->param(NullRow::Rotation),
                               node->param(NullRow::Scale));
}
