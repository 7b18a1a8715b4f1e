/*
 * Describes the first randomizer, which adds a falloff region, a gizmo and a color gradient to
 * random position, rotation and scale. The record table copies the plain members, and PackExtra
 * adds those that need halving, a change of unit or a gradient lookup. GizmoMatrix builds the
 * region's transform from the same position and radius parameters, so the edited box and the
 * packed region have a common source. Packing happens in Process, while the gizmo waits for the
 * Geometry pass.
 */
#include "fx/instancing/instancemodifierrandomizerfx.h"

#include <array>

#include "engine/graph/resource.h"
#include "fx/scene/node_transform.h"

namespace {

using P = ParamType;

// Names stand in the order of the values they select. Unlike the second randomizer's list, this
// one offers no "None".
const char* const kInstanceModifierRandomizerInputItems[] = {"Instance ID", "Instance Position XYZ",
                                                             "Instance Spawn Hash", nullptr};

// Entry order must match RandomizerParam. Only Position and Falloff Radius are marked keyable; the
// modifier bases and ranges and Randomness are not.
const std::array kInstanceModifierRandomizerParams{
    NodeParam{.name = "Position", .type = P::Vec3, .keyable = true},
    NodeParam{.name = "Falloff Radius", .type = P::Vec3, .def = {1.0f, 1.0f, 1.0f}, .keyable = true},
    NodeParam{.name = "Falloff Curve", .type = P::Curve},
    NodeParam{.name = "Randomization Input", .type = P::Enum, .items = kInstanceModifierRandomizerInputItems},
    NodeParam{.name = "Inverse Falloff", .type = P::Bool},
    NodeParam{.name = "Replace Rotation/Scale", .type = P::Bool},
    NodeParam{.name = "Replace Position", .type = P::Bool},
    NodeParam{.name = "Randomness", .type = P::Float, .def = {1.0f}, .min = 0.0f, .max = 100.0f},
    NodeParam{.name = "Position Modifier Base", .type = P::Vec3},
    NodeParam{.name = "Position Modifier Range", .type = P::Vec3, .def = {1.0f, 1.0f, 1.0f}},
    NodeParam{.name = "Rotation Modifier Base", .type = P::Vec3},
    NodeParam{.name = "Rotation Modifier Range", .type = P::Vec3, .def = {1.0f, 1.0f, 1.0f}},
    NodeParam{.name = "Scale Modifier Base", .type = P::Vec3, .def = {1.0f, 1.0f, 1.0f}},
    NodeParam{.name = "Scale Modifier Range", .type = P::Vec3, .def = {1.0f, 1.0f, 1.0f}},
    NodeParam{.name = "Color Gradient", .type = P::Resource, .resource_type = ResourceType::Gradient},
};

// "falloff_half_extents", "rotation_base" and "rotation_range" (radians) and
// "gradient_row" are packed by the node; "reserved0" stays zero.
const std::array kInstanceModifierRandomizerRecord{
    RecordField{.width = 12, .param = RandomizerParam::Position, .member = "position"},
    RecordField{.param = RandomizerParam::FalloffCurve, .pack = FieldPack::CurveRow, .member = "falloff_curve_row"},
    RecordField{.param = RandomizerParam::InverseFalloff, .pack = FieldPack::BoolInt, .member = "inverse_falloff"},
    RecordField{.width = 12, .param = RandomizerParam::PositionModifierBase, .member = "position_base"},
    RecordField{.width = 12, .param = RandomizerParam::PositionModifierRange, .member = "position_range"},
    RecordField{
        .param = RandomizerParam::ReplaceRotationScale, .pack = FieldPack::BoolInt, .member = "replace_rotation_scale"},
    RecordField{.param = RandomizerParam::ReplacePosition, .pack = FieldPack::BoolInt, .member = "replace_position"},
    RecordField{
        .param = RandomizerParam::RandomizationInput, .pack = FieldPack::EnumInt, .member = "randomization_input"},
    RecordField{.width = 12, .param = RandomizerParam::ScaleModifierBase, .member = "scale_base"},
    RecordField{.width = 12, .param = RandomizerParam::ScaleModifierRange, .member = "scale_range"},
    RecordField{.param = RandomizerParam::Randomness, .member = "randomness"},
};

}  // namespace

// The members of InstanceModifierRandomizer_Params, as PackExtra writes them.
constexpr RecordMember kRandomizerMembers[] = {
    {"position", 0, 12},         {"falloff_curve_row", 12, 4},      {"falloff_half_extents", 16, 12},
    {"inverse_falloff", 28, 4},  {"position_base", 32, 12},         {"reserved0", 44, 4},
    {"position_range", 48, 12},  {"replace_rotation_scale", 60, 4}, {"rotation_base", 64, 12},
    {"replace_position", 76, 4}, {"rotation_range", 80, 12},        {"randomization_input", 92, 4},
    {"scale_base", 96, 12},      {"gradient_row", 108, 4},          {"scale_range", 112, 12},
    {"randomness", 124, 4},
};
// Each vector starts on a 16-byte boundary, as std140 requires, and a four-byte member uses the
// space behind it: position covers 0 to 11 and falloff_curve_row 12 to 15. After position_base no
// parameter takes that place, so reserved0 holds bytes 44 to 47 and keeps position_range at 48.
// The last member ends at 124 + 4 = 128.
constexpr RecordLayout kRandomizerLayout{"InstanceModifierRandomizer_Params", kRandomizerMembers};

// The gizmo edits position and scale, with the falloff radius as the scale. has_gizmo tests only
// the position and rotation indices, so the position entry is what makes the base class queue this
// gizmo.
const SnippetClass& instancemodifierrandomizer_class() {
  static const SnippetClass cls{
      .type_key = instancemodifierrandomizerfx::kTypeKey,
      .class_name = "instancemodifierrandomizerfx",
      .kind = kSnippetKindInstanceModifier,
      .params = kInstanceModifierRandomizerParams,
      .record = kInstanceModifierRandomizerRecord,
      .record_bytes = kRandomizerRecordBytes,
      .layout = kRandomizerLayout,
      .call_template =
          "\n\n{\n\tinstance_modifier_randomizer({Name}_params, modifier_factor, instance, "
          "uint(modifier_instance_index));\n}\n\n",
      .params_template =
          "\n\n#include <shaders/instance_modifiers/randomizer_inl.comp>\n\nlayout (std140, row_major) buffer "
          "{Name}\n{\n\tInstanceModifierRandomizer_Params {Name}_params;\n};\n\n",
      .update = SnippetUpdate::Direct,
      .gizmo = {.position = RandomizerParam::Position, .scale = RandomizerParam::FalloffRadius},
  };
  return cls;
}

// These four members are absent from the record table, so a member renamed in the layout must be
// renamed here as well. The model matrix is unused, which fits a class that packs before a pass
// supplies one.
void instancemodifierrandomizerfx::PackExtra(const RecordWriter& rec, const Matrix*) {
  if (const Cvar* radius = param(RandomizerParam::FalloffRadius)) {
    // The parameter is treated as the full size of the region and the record holds half of it: a
    // radius of (4, 2, 6) is written as (2, 1, 3).
    const float half[3] = {radius->value[0] * 0.5f, radius->value[1] * 0.5f, radius->value[2] * 0.5f};
    record_put_floats(rec, "falloff_half_extents", half, 3);
  }
  instance_modifier_put_radians(rec, "rotation_base", param(RandomizerParam::RotationModifierBase));
  instance_modifier_put_radians(rec, "rotation_range", param(RandomizerParam::RotationModifierRange));
  // The record has no separate gradient flag, so a row of -1 is the only sign that no gradient was
  // found, and it is written in that case too.
  record_put_int(rec, "gradient_row", instance_modifier_gradient_row(param(RandomizerParam::ColorGradient)));
}

// Called when the request is queued and again when the gizmo is queued, so it reads the parameters
// afresh and keeps no state.
Matrix instancemodifierrandomizerfx::GizmoMatrix() const {
  const Cvar* position = param(RandomizerParam::Position);
  const Cvar* radius = param(RandomizerParam::FalloffRadius);
  const vec3 p = position ? vec3{position->value[0], position->value[1], position->value[2]} : vec3{0, 0, 0};
  // A missing radius falls back to 1 and not 0, since a zero scale would flatten the matrix and
  // make it impossible to invert.
  const vec3 s = radius ? vec3{radius->value[0], radius->value[1], radius->value[2]} : vec3{1, 1, 1};
  // The node has no rotation for its region, hence the zero angles. The scale is the full radius,
  // not the half used in PackExtra: a unit cube centered on the origin and scaled by 4 reaches 2
  // to each side, which equals the packed half extent.
  return transform_matrix(p, {0.0f, 0.0f, 0.0f}, s);
}
