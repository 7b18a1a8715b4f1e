/*
 * Describes a modifier that displaces vertices by noise inside a placed region, through tables
 * alone: the node class overrides nothing of SnippetNode. Parameters reach the shader by two
 * routes, as fields of the record table and through the matrices of the transform block. Rotation
 * has no field of its own and is named only in the descriptor's gizmo setting, while Position and
 * Radius are named both there and in the record.
 */
#include "fx/modifiers/vertexmodifiernoisefx.h"

#include <array>

namespace {

using P = ParamType;

// The list ends with nullptr because a plain pointer table carries no length. The record packs the
// choice as an int, so the order of the names has to agree with the values the shader tests.
const char* const kVertexModifierNoiseDisplacementModeItems[] = {"Along Normal", "Radial", nullptr};

// The order must match NoiseParam, since the record table and the gizmo setting refer to entries
// by index. A Bool takes its default as a float too: Relative to Modifier starts switched on
// through 1.0f.
const std::array kVertexModifierNoiseParams{
    NodeParam{.name = "Influence Scope", .type = P::Enum, .items = kInfluenceScopeItems},
    NodeParam{.name = "Position", .type = P::Vec3, .keyable = true},
    NodeParam{.name = "Rotation", .type = P::Vec3, .keyable = true},
    NodeParam{.name = "Radius", .type = P::Vec3, .def = {1.0f, 1.0f, 1.0f}, .keyable = true},
    NodeParam{.name = "Displacement Mode", .type = P::Enum, .items = kVertexModifierNoiseDisplacementModeItems},
    NodeParam{.name = "Falloff Curve", .type = P::Curve},
    NodeParam{.name = "Inverse Falloff", .type = P::Bool},
    NodeParam{.name = "Relative to Modifier", .type = P::Bool, .def = {1.0f}},
    NodeParam{.name = "Strength", .type = P::Vec3, .def = {1.0f, 1.0f, 1.0f}, .keyable = true},
    NodeParam{.name = "Noise Scale", .type = P::Vec3, .def = {1.0f, 1.0f, 1.0f}, .keyable = true},
    NodeParam{.name = "Noise Base", .type = P::Float, .def = {0.5f}, .min = 0.0f, .max = 2.0f},
    NodeParam{.name = "Noise Phase 3D", .type = P::Vec3},
    NodeParam{.name = "Noise Phase Time", .type = P::Float, .min = -100.0f, .max = 100.0f, .keyable = true},
    NodeParam{.name = "Absolute Noise Value", .type = P::Bool},
};

// The falloff curve is not packed as points: CurveRow goes through the baker that
// snippet_record_pack supplies, which puts the curve in the curve texture, and the record holds
// only a 4-byte row. That baking ties the packing of this node to the main thread.
const std::array kVertexModifierNoiseRecord{
    RecordField{.width = 12, .param = NoiseParam::NoisePhase3D, .member = "noise_phase"},
    RecordField{.param = NoiseParam::NoisePhaseTime, .member = "noise_phase_time"},
    RecordField{.width = 12, .param = NoiseParam::NoiseScale, .member = "noise_scale"},
    RecordField{.param = NoiseParam::FalloffCurve, .pack = FieldPack::CurveRow, .member = "falloff_curve"},
    RecordField{.width = 12, .param = NoiseParam::Strength, .member = "strength"},
    RecordField{.param = NoiseParam::InverseFalloff, .pack = FieldPack::BoolInt, .member = "inverse_falloff"},
    RecordField{.width = 12, .param = NoiseParam::Position, .member = "position"},
    // Truncated like an enum (a bool stored as 1 or 0).
    RecordField{.param = NoiseParam::RelativeToModifier, .pack = FieldPack::EnumInt, .member = "relative_to_modifier"},
    RecordField{.width = 12, .param = NoiseParam::Radius, .member = "radius"},
    RecordField{.param = NoiseParam::DisplacementMode, .pack = FieldPack::EnumInt, .member = "displacement_mode"},
    RecordField{.param = NoiseParam::NoiseBase, .member = "noise_base"},
    RecordField{.param = NoiseParam::AbsoluteNoiseValue, .pack = FieldPack::BoolInt, .member = "absolute_noise_value"},
    RecordField{.param = NoiseParam::InfluenceScope, .pack = FieldPack::EnumInt, .member = "influence_scope"},
};

}  // namespace

// The members of VertexModifierNoiseParams, as PackExtra writes them.
constexpr RecordMember kVertexNoiseMembers[] = {
    {"transforms.model_inverse", 0, 64},
    {"transforms.model", 64, 64},
    {"transforms.gizmo", 128, 64},
    {"transforms.gizmo_inverse", 192, 64},
    {"transforms.region", 256, 64},
    {"transforms.region_inverse", 320, 64},
    {"noise_phase", 384, 12},
    {"noise_phase_time", 396, 4},
    {"noise_scale", 400, 12},
    {"falloff_curve", 412, 4},
    {"strength", 416, 12},
    {"inverse_falloff", 428, 4},
    {"position", 432, 12},
    {"relative_to_modifier", 444, 4},
    {"radius", 448, 12},
    {"displacement_mode", 460, 4},
    {"noise_base", 464, 4},
    {"absolute_noise_value", 468, 4},
    {"influence_scope", 472, 4},
};
// The node's own members start at 384, which is kTransformBlockBytes. Scalars fill the gap behind
// each vec3: noise_phase covers 384 to 396 and noise_phase_time 396 to 400. The last member ends
// at 476; the record size of 480 is already a multiple of 16, so the allocation adds nothing.
constexpr RecordLayout kVertexNoiseLayout{"VertexModifierNoiseParams", kVertexNoiseMembers};

// The {Name} in both templates must be replaced by the same text, or the call would refer to a
// params block that is not declared. Setting transform_block relies on the layout opening with the
// six "transforms" members.
const SnippetClass& vertexmodifiernoise_class() {
  static const SnippetClass cls{
      .type_key = vertexmodifiernoisefx::kTypeKey,
      .class_name = "vertexmodifiernoisefx",
      .kind = kSnippetKindVertexModifier,
      .params = kVertexModifierNoiseParams,
      .record = kVertexModifierNoiseRecord,
      .record_bytes = kNoiseRecordBytes,
      .layout = kVertexNoiseLayout,
      .call_template =
          "\n\n{\n\tvertex_modifier_noise_apply({Name}_params, modifier_factor, vtx_input, cs_transforms);\n}\n\n",
      .params_template =
          "\n\n#include <shaders/vertex_modifiers/noise_modifier.glsl>\n\nlayout (std140, row_major) "
          "uniform {Name}\n{\n\tVertexModifierNoiseParams {Name}_params;\n};\n\n",
      .update = SnippetUpdate::Request,
      .transform_block = true,
      .gizmo = {.position = NoiseParam::Position, .rotation = NoiseParam::Rotation, .radius = NoiseParam::Radius},
  };
  return cls;
}
