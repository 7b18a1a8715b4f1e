/*
 * Turns each frame's Process call of a particle emitter or modifier into a packed record and,
 * where wanted, a render request. Nodes with request update leave the packing to the request's
 * callback, which receives the model matrix; the others pack at once with no matrix. An emitter
 * settles its particle budget before either path starts, so the packs of a frame write the same
 * numbers, and the leftover fraction stays in the node for the next frame.
 */
#include "fx/particles/particle_snippet_node.h"

#include <cmath>

#include "engine/graph/graph_manager.h"
#include "engine/renderer/ui_requests.h"
#include "fx/scene/node_transform.h"

namespace {

// The most particles one step may claim (the container's capacity bound).
constexpr double kMaxPendingPerStep = 1048576.0;

}  // namespace

// Passes on a change of the first input alone, so consumers of this output hear of edits further
// up the chain; other pins are ignored.
void ParticleSnippetNode::OnInputChanged(int pin_id) {
  const InputPin* first = inputs.empty() ? nullptr : inputs.front();
  if (first && first->id == pin_id && output) notify_output_consumers(output->id);
}

Matrix ParticleSnippetNode::GizmoMatrix() const {
  // Used where the class has no position or rotation parameter; the scale is passed on as it is.
  static const Cvar zero;
  const Cvar* position = param(cls.gizmo.position);
  const Cvar* rotation = param(cls.gizmo.rotation);
  return node_transform_matrix(position ? *position : zero, rotation ? *rotation : zero, param(cls.gizmo.scale));
}

int32_t ParticleSnippetNode::GizmoBounds(float bounds[6]) const {
  for (int i = 0; i < 6; ++i) bounds[i] = 0.0f;
  return 1;
}

void ParticleSnippetNode::Process(RenderPassRequestList* requests, Timestep timestep) {
  step_delta = timestep.delta;
  const bool has_gizmo = cls.gizmo.position >= 0 || cls.gizmo.rotation >= 0;
  if (cls.update == SnippetUpdate::Request) {
    // Without a request list no callback can run, so nothing is packed here, whereas a direct
    // update packs before it looks at the list.
    if (!requests) return;
    RenderPassRequest request;
    render_pass_request_init(
        &request,
        [this](Camera*, const Matrix* model, Renderer::Pass pass, Timestep) {
          particle_snippet_callback(this, model, pass);
        },
        this, GizmoMatrix());
    render_pass_request_add(requests, request);
    return;
  }
  snippet_pack_and_upload(this, nullptr);
  if (!requests || direct_request == ParticleDirectRequest::None) return;
  RenderPassRequest request;
  Matrix transform;
  matrix_identity(transform);
  // GizmoOnly on a class with neither position nor rotation takes the else branch: a request is
  // still queued, with an identity matrix and an empty callback.
  if (direct_request == ParticleDirectRequest::GizmoOnly && has_gizmo) {
    transform = GizmoMatrix();
    render_pass_request_init(
        &request,
        [this](Camera*, const Matrix* model, Renderer::Pass pass, Timestep) {
          if (pass != Renderer::Geometry) return;
          float bounds[6];
          const int32_t mode = GizmoBounds(bounds);
          Matrix identity;
          matrix_identity(identity);
          uiPushActiveTransformationForComponentForSubcomponent(this, -1, nullptr, GizmoMatrix(),
                                                                model ? *model : identity, bounds, mode);
        },
        this, transform);
  } else {
    render_pass_request_init(&request, [](Camera*, const Matrix*, Renderer::Pass, Timestep) {}, this, transform);
  }
  render_pass_request_add(requests, request);
}

Matrix position_scale_matrix(const Cvar& position, const Cvar& radius) {
  Matrix m;
  matrix_identity(m);
  // In rows of four, axis * 5 gives the diagonal (0, 5, 10) and axis * 4 + 3 the last column (3,
  // 7, 11), which holds the translation.
  for (int axis = 0; axis < 3; ++axis) {
    m.m[axis * 5] = radius.value[axis];
    m.m[axis * 4 + 3] = position.value[axis];
  }
  return m;
}

void particle_snippet_callback(ParticleSnippetNode* node, const Matrix* model, Renderer::Pass pass) {
  Matrix m;
  matrix_identity(m);
  if (model) m = *model;
  // Packing precedes the pass test, so passes other than Geometry also refresh the record from
  // their own matrix.
  snippet_pack_and_upload(node, &m);
  const SnippetGizmo& g = node->cls.gizmo;
  if (pass != Renderer::Geometry || (g.position < 0 && g.rotation < 0)) return;
  float bounds[6];
  const int32_t mode = node->GizmoBounds(bounds);
  uiPushActiveTransformationForComponentForSubcomponent(node, -1, nullptr, node->GizmoMatrix(), m, bounds, mode);
}

EmissionBudget emission_budget_step(float* carry, float rate, float delta) {
  EmissionBudget out;
  float kept = carry && std::isfinite(*carry) ? *carry : 0.0f;
  if (kept < 0.0f || kept >= 1.0f) kept = 0.0f;
  if (!(delta > 0.0f) || !(rate > 0.0f) || !std::isfinite(delta) || !std::isfinite(rate)) {
    if (carry) *carry = kept;
    return out;
  }
  // Example: rate 10, delta 0.25 and a carry of 0.75 give a count of 2.5 and a total of 3.25, so 3
  // particles are pending and 0.25 is carried.
  out.count = delta * rate;
  const double total = static_cast<double>(out.count) + static_cast<double>(kept);
  // Tested before the cast because a huge or infinite product does not fit an int32; the excess is
  // dropped, not carried over.
  if (total >= kMaxPendingPerStep) {
    out.pending = static_cast<int32_t>(kMaxPendingPerStep);
    kept = 0.0f;
  } else {
    const double whole = std::floor(total);
    out.pending = static_cast<int32_t>(whole);
    kept = static_cast<float>(total - whole);
    // A double just below 1 can round up to 1.0f, which would leave the carry's range.
    if (kept >= 1.0f) kept = 0.0f;
  }
  if (carry) *carry = kept;
  return out;
}

void emitter_pack_shared(const RecordWriter& rec, const Matrix* model, const Cvar* size, const EmissionBudget& budget) {
  Matrix m;
  matrix_identity(m);
  if (model) m = *model;
  record_put_matrix(rec, "model", m);
  if (size) {
    const float half[3] = {size->value[0] * 0.5f, size->value[1] * 0.5f, size->value[2] * 0.5f};
    record_put_floats(rec, "half_size", half, 3);
  }
  record_put_float(rec, "emission_count", budget.count);
  record_put_int(rec, "pending", budget.pending);
}

void ParticleEmitterNode::Process(RenderPassRequestList* requests, Timestep timestep) {
  const Cvar* rate = param(rate_param);
  // Has to come before the base Process, which packs at once under direct update. Backward
  // playback passes a delta of 0, so nothing is emitted and the carry survives.
  budget = emission_budget_step(&carry, rate ? rate->value[0] : 0.0f, timestep.backwards ? 0.0f : timestep.delta);
  ParticleSnippetNode::Process(requests, timestep);
}

void ParticleEmitterNode::PackExtra(const RecordWriter& rec, const Matrix* model) {
  emitter_pack_shared(rec, model, param(size_param), budget);
}
