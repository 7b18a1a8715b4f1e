/*
 * Places an ellipsoidal falloff with a gizmo and gives the shader the matrix that takes positions
 * into its unit sphere. Process queues a request whose callback runs PackForPass; in the geometry
 * pass that queues the gizmo, chooses between the world frame and a renderer-relative one, then
 * packs and uploads. PackExtra writes the inverted frame during packing. The warning flag is
 * shared between the renderer's inverse and the node's own, so a node reports one repair at most.
 */
#include "fx/modifiers/modifierfactordistanceradialfx.h"

#include <array>

#include "engine/renderer/ui_requests.h"
#include "fx/modifiers/factor_gizmo.h"
#include "fx/scene/node_transform.h"

namespace {

using P = ParamType;

// The order must match DistanceRadialParam, whose values index this table from the record fields
// and the gizmo bindings.
const std::array kModifierFactorDistanceRadialParams{
    NodeParam{.name = "Modifier Function", .type = P::Enum, .def = {1.0f}, .items = kModifierFunctionItems},
    NodeParam{.name = "Influence Scope", .type = P::Enum, .items = kInfluenceScopeItems},
    NodeParam{.name = "Position", .type = P::Vec3, .keyable = true},
    NodeParam{.name = "Rotation", .type = P::Vec3, .keyable = true},
    NodeParam{.name = "Radius", .type = P::Vec3, .def = {1.0f, 1.0f, 1.0f}, .keyable = true},
    NodeParam{.name = "Falloff Curve", .type = P::Curve},
    NodeParam{.name = "Inverse Falloff", .type = P::Bool},
    NodeParam{.name = "Repeat Domain X", .type = P::Bool},
    NodeParam{.name = "Repeat Domain Y", .type = P::Bool},
    NodeParam{.name = "Repeat Domain Z", .type = P::Bool},
};

// "frame_inverse" is written by PackExtra.
const std::array kModifierFactorDistanceRadialRecord{
    RecordField{.param = DistanceRadialParam::FalloffCurve, .pack = FieldPack::CurveRow, .member = "falloff_curve"},
    RecordField{.param = DistanceRadialParam::InverseFalloff, .pack = FieldPack::BoolInt, .member = "inverse_falloff"},
    RecordField{.param = DistanceRadialParam::RepeatDomainX, .pack = FieldPack::BoolInt, .member = "repeat_x"},
    RecordField{.param = DistanceRadialParam::RepeatDomainY, .pack = FieldPack::BoolInt, .member = "repeat_y"},
    RecordField{.param = DistanceRadialParam::RepeatDomainZ, .pack = FieldPack::BoolInt, .member = "repeat_z"},
    RecordField{.param = DistanceRadialParam::InfluenceScope, .pack = FieldPack::EnumInt, .member = "influence_scope"},
    RecordField{
        .param = DistanceRadialParam::ModifierFunction, .pack = FieldPack::EnumInt, .member = "modifier_function"},
};

constexpr int32_t kModifierFactorDistanceRadialSphereGizmoMode = 1;

}  // namespace

// The members of ModifierFactorDistanceRadial_Params, as PackExtra writes them.
constexpr RecordMember kDistanceRadialMembers[] = {
    {"frame_inverse", 0, 64}, {"falloff_curve", 64, 4}, {"inverse_falloff", 68, 4}, {"repeat_x", 72, 4},
    {"repeat_y", 76, 4},      {"repeat_z", 80, 4},      {"influence_scope", 84, 4}, {"modifier_function", 88, 4},
};
// After the 64-byte matrix come seven 4-byte members, so the record ends at 88 + 4 = 92, equal to
// kDistanceRadialRecordBytes.
constexpr RecordLayout kDistanceRadialLayout{"ModifierFactorDistanceRadial_Params", kDistanceRadialMembers};

const SnippetClass& modifierfactordistanceradial_class() {
  static const SnippetClass cls{
      .type_key = modifierfactordistanceradialfx::kTypeKey,
      .class_name = "modifierfactordistanceradialfx",
      .kind = kSnippetKindModifierFactor,
      .params = kModifierFactorDistanceRadialParams,
      .record = kModifierFactorDistanceRadialRecord,
      .record_bytes = kDistanceRadialRecordBytes,
      .layout = kDistanceRadialLayout,
      .call_template =
          "\n\n{\n\tmodifier_factor_distance_radial({Name}_params, modifier_factor, cs_transforms);\n}\n\n",
      .params_template =
          "\n\n#include <shaders/materials/commons_curves.glsl>\n#include "
          "<shaders/modifier_factor/distance_radial_factor_inl.comp>\n\nlayout (std140, row_major) "
          "uniform {Name}\n{\n\tModifierFactorDistanceRadial_Params {Name}_params;\n};\n\n",
      .update = SnippetUpdate::Request,
      .gizmo = {.position = DistanceRadialParam::Position,
                .rotation = DistanceRadialParam::Rotation,
                .scale = DistanceRadialParam::Radius},
  };
  return cls;
}

Matrix modifierfactordistanceradialfx::GizmoMatrix() const {
  const Cvar& p = *param(DistanceRadialParam::Position);
  const Cvar& r = *param(DistanceRadialParam::Rotation);
  // Each axis has its own radius, so the unit sphere becomes an ellipsoid. With Radius (2, 1, 1)
  // at the origin and no rotation, the point (2, 0, 0) maps to (1, 0, 0) in the frame, exactly on
  // the surface.
  const Cvar& s = *param(DistanceRadialParam::Radius);
  return transform_matrix({p.value[0], p.value[1], p.value[2]}, {r.value[0], r.value[1], r.value[2]},
                          {s.value[0], s.value[1], s.value[2]});
}

void modifierfactordistanceradialfx::Process(RenderPassRequestList* requests, Timestep) {
  // The lambda keeps a raw this, so the node has to stay alive until the request has run.
  factor_queue_request(this, requests, GizmoMatrix(),
                       [this](Camera*, const Matrix* model, Renderer::Pass pass, Timestep) {
                         Matrix m;
                         matrix_identity(m);
                         // A missing model is replaced by the identity, which gives a unit sphere
                         // at the origin.
                         PackForPass(model ? *model : m, pass);
                       });
}

void modifierfactordistanceradialfx::PackForPass(const Matrix& model, Renderer::Pass pass) {
  // Other passes neither queue the gizmo nor repack; they use what the last geometry call
  // uploaded.
  if (pass != Renderer::Geometry) return;
  // A cube from -1 to 1 encloses the unit sphere; the radii come from the gizmo matrix, so they
  // must not be applied here too.
  const float bounds[6] = {-1.0f, -1.0f, -1.0f, 1.0f, 1.0f, 1.0f};
  uiPushActiveTransformationForComponentForSubcomponent(this, -1, nullptr, GizmoMatrix(), model, bounds,
                                                        kModifierFactorDistanceRadialSphereGizmoMode);
  // The gizmo above gets the unchanged model, while the record may get a renderer-relative frame.
  // Keeping the two apart leaves the gizmo in place when the node feeds an instancing consumer.
  const Matrix frame = factor_world_or_renderer_frame(*this, model, &singular_warned);
  factor_upload(this, snippet_pack(this, &frame));
}

void modifierfactordistanceradialfx::PackExtra(const RecordWriter& rec, const Matrix* model) {
  // For a renderer-relative frame, inverse(V) x M, this inverse equals inverse(M) x V: it takes an
  // object-space position to world space and then into the sphere's frame. A zero radius on one
  // axis has its column replaced first, and a null model writes nothing.
  if (model) record_put_matrix(rec, "frame_inverse", factor_frame_inverse(*model, record.name, &singular_warned));
}
