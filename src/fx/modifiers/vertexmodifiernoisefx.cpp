#include "fx/modifiers/vertexmodifiernoisefx.h"

#include <array>

namespace {

using P = ParamType;

const char* const kVertexModifierNoiseDisplacementModeItems[] = {"Along Normal", "Radial", nullptr};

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

const std::array kVertexModifierNoiseRecord{
    RecordField{384, 12, NoiseParam::NoisePhase3D, FieldPack::Floats},
    RecordField{396, 4, NoiseParam::NoisePhaseTime, FieldPack::Floats},
    RecordField{400, 12, NoiseParam::NoiseScale, FieldPack::Floats},
    RecordField{412, 4, NoiseParam::FalloffCurve, FieldPack::CurveRow},
    RecordField{416, 12, NoiseParam::Strength, FieldPack::Floats},
    RecordField{428, 4, NoiseParam::InverseFalloff, FieldPack::BoolInt},
    RecordField{432, 12, NoiseParam::Position, FieldPack::Floats},
    // Truncated like an enum (a bool stored as 1 or 0).
    RecordField{444, 4, NoiseParam::RelativeToModifier, FieldPack::EnumInt},
    RecordField{448, 12, NoiseParam::Radius, FieldPack::Floats},
    RecordField{460, 4, NoiseParam::DisplacementMode, FieldPack::EnumInt},
    RecordField{464, 4, NoiseParam::NoiseBase, FieldPack::Floats},
    RecordField{468, 4, NoiseParam::AbsoluteNoiseValue, FieldPack::BoolInt},
    RecordField{472, 4, NoiseParam::InfluenceScope, FieldPack::EnumInt},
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
constexpr RecordLayout kVertexNoiseLayout{"VertexModifierNoiseParams", kVertexNoiseMembers};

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
