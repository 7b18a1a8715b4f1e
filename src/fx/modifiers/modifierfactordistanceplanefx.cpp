/*
 * Places a falloff plane with a gizmo and gives the shader the matrix that takes positions into
 * the plane's frame. Process queues a request carrying the gizmo matrix; its callback runs
 * PackForPass, which draws the gizmo in the geometry pass, expresses the frame relative to the
 * first downstream renderer and packs the record. PackExtra then inverts that frame into the
 * record before the bytes are uploaded. Both inversions share singular_warned, so a node logs at
 * most one repair.
 */
#include "fx/modifiers/modifierfactordistanceplanefx.h"

#include <array>

#include "engine/renderer/ui_requests.h"
#include "fx/modifiers/factor_gizmo.h"
#include "fx/scene/node_transform.h"

namespace {

using P = ParamType;

// The order must match DistancePlaneParam, since the record table, the gizmo bindings and param()
// all use those indexes.
const std::array kModifierFactorDistancePlaneParams{
    NodeParam{.name = "Modifier Function", .type = P::Enum, .def = {1.0f}, .items = kModifierFunctionItems},
    NodeParam{.name = "Influence Scope", .type = P::Enum, .items = kInfluenceScopeItems},
    NodeParam{.name = "Position", .type = P::Vec3, .keyable = true},
    NodeParam{.name = "Rotation", .type = P::Vec3, .keyable = true},
    NodeParam{.name = "Range", .type = P::Float, .def = {1.0f}, .min = 0.0f, .max = 100.0f, .keyable = true},
    NodeParam{.name = "Gizmo Scale", .type = P::Float, .def = {1.0f}, .min = 0.0f, .max = 100.0f},
    NodeParam{.name = "Falloff Curve", .type = P::Curve},
    NodeParam{.name = "Inverse Falloff", .type = P::Bool},
    NodeParam{.name = "Mirror Domain", .type = P::Bool},
    NodeParam{.name = "Repeat Domain", .type = P::Bool},
};

// "frame_inverse" is written by PackExtra.
const std::array kModifierFactorDistancePlaneRecord{
    RecordField{.param = DistancePlaneParam::FalloffCurve, .pack = FieldPack::CurveRow, .member = "falloff_curve"},
    RecordField{.param = DistancePlaneParam::InverseFalloff, .pack = FieldPack::BoolInt, .member = "inverse_falloff"},
    RecordField{.param = DistancePlaneParam::MirrorDomain, .pack = FieldPack::BoolInt, .member = "mirror_domain"},
    RecordField{.param = DistancePlaneParam::RepeatDomain, .pack = FieldPack::BoolInt, .member = "repeat_domain"},
    RecordField{.param = DistancePlaneParam::InfluenceScope, .pack = FieldPack::EnumInt, .member = "influence_scope"},
    RecordField{
        .param = DistancePlaneParam::ModifierFunction, .pack = FieldPack::EnumInt, .member = "modifier_function"},
};

constexpr int32_t kPlaneGizmoMode = 0;  // a wire box over the bounds

}  // namespace

// The members of ModifierFactorDistancePlane_Params, as PackExtra writes them.
constexpr RecordMember kDistancePlaneMembers[] = {
    {"frame_inverse", 0, 64}, {"falloff_curve", 64, 4},   {"inverse_falloff", 68, 4},   {"mirror_domain", 72, 4},
    {"repeat_domain", 76, 4}, {"influence_scope", 80, 4}, {"modifier_function", 84, 4},
};
// The matrix fills bytes 0 to 63 and six 4-byte members follow, ending at 84 + 4 = 88, which is
// kDistancePlaneRecordBytes.
constexpr RecordLayout kDistancePlaneLayout{"ModifierFactorDistancePlane_Params", kDistancePlaneMembers};

const SnippetClass& modifierfactordistanceplane_class() {
  static const SnippetClass cls{
      .type_key = modifierfactordistanceplanefx::kTypeKey,
      .class_name = "modifierfactordistanceplanefx",
      .kind = kSnippetKindModifierFactor,
      .params = kModifierFactorDistancePlaneParams,
      .record = kModifierFactorDistancePlaneRecord,
      .record_bytes = kDistancePlaneRecordBytes,
      .layout = kDistancePlaneLayout,
      .call_template = "\n\n{\n\tmodifier_factor_distance_plane({Name}_params, modifier_factor, cs_transforms);\n}\n\n",
      .params_template =
          "\n\n#include <shaders/materials/commons_curves.glsl>\n#include "
          "<shaders/modifier_factor/distance_plane_factor_inl.comp>\n\nlayout (std140, row_major) "
          "uniform {Name}\n{\n\tModifierFactorDistancePlane_Params {Name}_params;\n};\n\n",
      .update = SnippetUpdate::Request,
      .gizmo = {.position = DistancePlaneParam::Position,
                .rotation = DistancePlaneParam::Rotation,
                .scale = DistancePlaneParam::Range},
  };
  return cls;
}

modifierfactordistanceplanefx::modifierfactordistanceplanefx(const std::string& node_name)
    : SnippetNode(modifierfactordistanceplane_class(), node_name) {
  // "Range" is handed to the gizmo as its scale: all three components count.
  Cvar* range = param(DistancePlaneParam::Range);
  range->value[1] = 1.0f;
  range->value[2] = 1.0f;
}

Matrix modifierfactordistanceplanefx::GizmoMatrix() const {
  const Cvar& p = *param(DistancePlaneParam::Position);
  const Cvar& r = *param(DistancePlaneParam::Rotation);
  // The first component scales all three axes, so the frame stays uniform whatever the other two
  // hold. With Range 2, Position (0, 0, 5) and no rotation, a point at z = 9 lies at (9 - 5) / 2 =
  // 2 in the frame.
  const float s = param(DistancePlaneParam::Range)->value[0];
  return transform_matrix({p.value[0], p.value[1], p.value[2]}, {r.value[0], r.value[1], r.value[2]}, {s, s, s});
}

void modifierfactordistanceplanefx::Process(RenderPassRequestList* requests, Timestep) {
  // The callback captures this as a raw pointer, so the node must outlive the queued request.
  factor_queue_request(this, requests, GizmoMatrix(),
                       [this](Camera*, const Matrix* model, Renderer::Pass pass, Timestep) {
                         Matrix m;
                         matrix_identity(m);
                         // Without a model the identity is used, not GizmoMatrix(), so the frame
                         // is then an unplaced unit frame.
                         PackForPass(model ? *model : m, pass);
                       });
}

void modifierfactordistanceplanefx::PackForPass(const Matrix& model, Renderer::Pass pass) {
  const std::vector<Matrix> renderers = factor_downstream_renderers(*this);
  Matrix world = model;  // M': attached to the first renderer unless parented
  // Take a model at x = 5 and a renderer at x = 2, neither rotated nor scaled. Unparented, world
  // is at 7 and the frame below comes back to 5; parented, world stays at 5 and the frame becomes
  // 3. Renderers after the first have no effect.
  if (!renderers.empty() && !factor_node_parented(*this)) matrix_multiply(model, world, renderers[0]);
  // The callback packs in each pass it is called for; this test keeps the gizmo from being queued
  // again in the others.
  if (pass == Renderer::Geometry) {
    const float s = param(DistancePlaneParam::GizmoScale)->value[0];
    // Bounds are in frame units, which Range scales: Gizmo Scale 3 with Range 2 gives a square 12
    // units across and 2 deep, before any renderer scale.
    const float bounds[6] = {-s, -s, 0.0f, s, s, 1.0f};
    uiPushActiveTransformationForComponentForSubcomponent(this, -1, nullptr, GizmoMatrix(), world, bounds,
                                                          kPlaneGizmoMode);
  }
  Matrix frame = model;  // Y: the frame relative to that renderer
  if (!renderers.empty()) {
    const Matrix renderer_inverse = factor_frame_inverse(renderers[0], record.name, &singular_warned);
    matrix_multiply(world, frame, renderer_inverse);
  }
  // The frame goes in uninverted, because PackExtra takes the inverse; inverting it here as well
  // would undo that.
  factor_upload(this, snippet_pack(this, &frame));
}

void modifierfactordistanceplanefx::PackExtra(const RecordWriter& rec, const Matrix* model) {
  // A null model leaves frame_inverse unwritten. Otherwise a Range of 0 is met here: the zero
  // columns are lengthened before inversion, so the shader gets large but finite values.
  if (model) record_put_matrix(rec, "frame_inverse", factor_frame_inverse(*model, record.name, &singular_warned));
}
