/*
 * Feeds the frustum-cull factor from a render request: Process queues a callback, which hands
 * camera, matrix and pass to PackForPass, and that queues the gizmo, packs the record and uploads
 * it. The record table is empty, so the three matrices all come from PackExtra. The camera reaches
 * PackExtra through the packing_camera member, since its parameters have no room for one.
 */
#include "fx/modifiers/modifierfactorfrustumcullfx.h"

#include <array>

#include "engine/renderer/ui_requests.h"
#include "engine/scene/camera.h"
#include "fx/modifiers/factor_gizmo.h"

namespace {

using P = ParamType;

// "Instance Radius" is kept with the node but packed nowhere.
const std::array kModifierFactorFrustumCullParams{
    NodeParam{.name = "Position", .type = P::Vec3, .keyable = true},
    NodeParam{.name = "Rotation", .type = P::Vec3, .keyable = true},
    NodeParam{.name = "Instance Radius", .type = P::Float, .min = 0.0f, .max = 100.0f},
};

constexpr int32_t kModifierFactorFrustumCullSphereGizmoMode = 1;

}  // namespace

// The members of ModifierFactorFrustumCull_Params, as PackExtra writes them.
constexpr RecordMember kFrustumCullMembers[] = {
    {"frame_inverse", 0, 64},
    {"view", 64, 64},
    {"projection", 128, 64},
};
constexpr RecordLayout kFrustumCullLayout{"ModifierFactorFrustumCull_Params", kFrustumCullMembers};

const SnippetClass& modifierfactorfrustumcull_class() {
  static const SnippetClass cls{
      .type_key = modifierfactorfrustumcullfx::kTypeKey,
      .class_name = "modifierfactorfrustumcullfx",
      .kind = kSnippetKindModifierFactor,
      .params = kModifierFactorFrustumCullParams,
      .record = {},
      .record_bytes = kFrustumCullRecordBytes,
      .layout = kFrustumCullLayout,
      .call_template = "\n\n{\n\tmodifier_factor_frustum_cull({Name}_params, modifier_factor, cs_transforms);\n}\n\n",
      .params_template =
          "\n\n#include <shaders/modifier_factor/frustum_cull_factor_inl.comp>\n\nlayout (std140, "
          "row_major) uniform {Name}\n{\n\tModifierFactorFrustumCull_Params {Name}_params;\n};\n\n",
      .update = SnippetUpdate::Request,
      .gizmo = {.position = FrustumCullParam::Position, .rotation = FrustumCullParam::Rotation},
  };
  return cls;
}

// The callback captures this, so the node has to outlive the queued request. A null model is
// replaced by identity, because PackForPass takes a reference.
void modifierfactorfrustumcullfx::Process(RenderPassRequestList* requests, Timestep) {
  factor_queue_request(this, requests, GizmoMatrix(),
                       [this](Camera* camera, const Matrix* model, Renderer::Pass pass, Timestep) {
                         Matrix m;
                         matrix_identity(m);
                         PackForPass(camera, model ? *model : m, pass);
                       });
}

void modifierfactorfrustumcullfx::PackForPass(Camera* camera, const Matrix& model, Renderer::Pass pass) {
  if (pass != Renderer::Geometry) return;
  const float bounds[6] = {0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f};
  // Pushed before the camera check, so the gizmo is still queued in a "Geometry" pass that has no
  // camera.
  uiPushActiveTransformationForComponentForSubcomponent(this, -1, nullptr, GizmoMatrix(), model, bounds,
                                                        kModifierFactorFrustumCullSphereGizmoMode);
  // Without a camera there is no frustum to test against: the params keep the
  // last packing, as in a frame without a "Geometry" pass.
  if (!camera) return;
  const Matrix frame = factor_world_or_renderer_frame(*this, model, &singular_warned);
  // Set just around snippet_pack. Clearing it afterwards keeps a later pack from following a
  // pointer to a camera of an earlier pass; PackExtra then skips view and projection.
  packing_camera = camera;
  factor_upload(this, snippet_pack(this, &frame));
  packing_camera = nullptr;
}

// Here model is the frame PackForPass computed, not the raw request matrix. Without it
// "frame_inverse" is left unwritten. The singular_warned flag is the one PackForPass also passes
// on, so both steps share a single warning state.
void modifierfactorfrustumcullfx::PackExtra(const RecordWriter& rec, const Matrix* model) {
  if (model) record_put_matrix(rec, "frame_inverse", factor_frame_inverse(*model, record.name, &singular_warned));
  if (packing_camera) {
    record_put_matrix(rec, "view", packing_camera->view);
    record_put_matrix(rec, "projection", packing_camera->projection);
  }
}
