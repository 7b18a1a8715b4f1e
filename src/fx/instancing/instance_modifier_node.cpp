/*
 * Queues a render-pass request on each Process and gets the node's parameters into its buffer,
 * either at once or later from the request's callback, as the class's update mode decides. For
 * nodes with a gizmo, both steps ask GizmoMatrix again instead of sharing a stored matrix. The
 * free helpers at the end serve the PackExtra overrides of derived nodes.
 */
#include "fx/instancing/instance_modifier_node.h"

#include "engine/graph/resource.h"
#include "engine/graph/resource_registry.h"
#include "engine/renderer/ui_requests.h"

InstanceModifierNode::InstanceModifierNode(const SnippetClass& node_class, const std::string& node_name,
                                           const std::array<float, 6>& box)
    : SnippetNode(node_class, node_name), gizmo_box(box) {}

Matrix InstanceModifierNode::RequestMatrix() const {
  if (has_gizmo()) return GizmoMatrix();
  Matrix identity;
  matrix_identity(identity);
  return identity;
}

void InstanceModifierNode::Process(RenderPassRequestList* requests, Timestep) {
  if (cls.update == SnippetUpdate::Direct) {
    snippet_pack_and_upload(this, nullptr);
  } else {
    // The record keeps what the last callback wrote until the request runs.
    record.params_buffer = params_buffer;
    record.call_template = cls.call_template;
    record.params_template = cls.params_template;
  }
  RenderPassRequest request;
  // The lambda holds a bare pointer to this node, so the node must stay alive until the queued
  // request has run or been dropped.
  render_pass_request_init(
      &request,
      [this](Camera*, const Matrix* model, Renderer::Pass pass, Timestep) {
        instance_modifier_callback(this, model, pass);
      },
      this, RequestMatrix());
  render_pass_request_add(requests, request);
}

void instance_modifier_callback(InstanceModifierNode* node, const Matrix* model, Renderer::Pass pass) {
  Matrix identity;
  matrix_identity(identity);
  const Matrix m = model ? *model : identity;
  if (node->cls.update == SnippetUpdate::Request) snippet_pack_and_upload(node, &m);
  // Packing comes before this return because request-update classes upload in passes other than
  // Geometry too.
  if (pass != Renderer::Geometry || !node->has_gizmo()) return;
  float bounds[6];
  for (int k = 0; k < 6; ++k) bounds[k] = node->gizmo_box[static_cast<std::size_t>(k)];
  uiPushActiveTransformationForComponentForSubcomponent(node, -1, nullptr, node->GizmoMatrix(), m, bounds,
                                                         node->cls.gizmo.mode);
}

int32_t instance_modifier_gradient_row(const Cvar* name) {
  if (!name || name->text.empty()) return -1;
  const Resource* found = get_by_name_type(name->text, ResourceType::Gradient);
  // The type is checked before the static_cast below, which does no check of its own.
  if (!found || found->type != ResourceType::Gradient) return -1;
  const Gradient* gradient = static_cast<const GradientResource*>(found)->gradient;
  return gradient ? gradient->row : -1;
}

void instance_modifier_put_radians(const RecordWriter& rec, std::string_view member, const Cvar* degrees) {
  // A missing parameter leaves the member unwritten. For a present one, 90 degrees becomes about
  // 282.74 and then about 1.5708.
  if (!degrees) return;
  float radians[3];
  for (int k = 0; k < 3; ++k) {
    const float scaled = degrees->value[k] * 3.1415927f;
    radians[k] = scaled / 180.0f;
  }
  record_put_floats(rec, member, radians, 3);
}
