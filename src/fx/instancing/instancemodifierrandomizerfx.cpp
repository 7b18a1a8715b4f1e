#include "fx/instancing/instancemodifierrandomizerfx.h"

#include <array>

#include "engine/graph/resource.h"
#include "fx/scene/node_transform.h"

namespace {

using P = ParamType;
namespace Idx = RandomizerParam;

const char* const kInputItems[] = {"Instance ID", "Instance Position XYZ", "Instance Spawn Hash", nullptr};

const std::array kParams{
    NodeParam{.name = "Position", .type = P::Vec3, .keyable = true},
    NodeParam{.name = "Falloff Radius", .type = P::Vec3, .def = {1.0f, 1.0f, 1.0f}, .keyable = true},
    NodeParam{.name = "Falloff Curve", .type = P::Curve},
    NodeParam{.name = "Randomization Input", .type = P::Enum, .items = kInputItems},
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

// Offsets 16 (half extents), 64 and 80 (radians) and 108 (gradient row) are
// packed by the node; 44 stays zero.
const std::array kRecord{
    RecordField{0, 12, Idx::Position, FieldPack::Floats},
    RecordField{12, 4, Idx::FalloffCurve, FieldPack::CurveRow},
    RecordField{28, 4, Idx::InverseFalloff, FieldPack::BoolInt},
    RecordField{32, 12, Idx::PositionModifierBase, FieldPack::Floats},
    RecordField{48, 12, Idx::PositionModifierRange, FieldPack::Floats},
    RecordField{60, 4, Idx::ReplaceRotationScale, FieldPack::BoolInt},
    RecordField{76, 4, Idx::ReplacePosition, FieldPack::BoolInt},
    RecordField{92, 4, Idx::RandomizationInput, FieldPack::EnumInt},
    RecordField{96, 12, Idx::ScaleModifierBase, FieldPack::Floats},
    RecordField{112, 12, Idx::ScaleModifierRange, FieldPack::Floats},
    RecordField{124, 4, Idx::Randomness, FieldPack::Floats},
};

}  // namespace

const SnippetClass& instancemodifierrandomizer_class() {
  static const SnippetClass cls{
      .type_key = instancemodifierrandomizerfx::kTypeKey,
      .class_name = "instancemodifierrandomizerfx",
      .kind = kSnippetKindInstanceModifier,
      .params = kParams,
      .record = kRecord,
      .record_bytes = kRandomizerRecordBytes,
      .call_template = "\n\n{\n\tinstance_modifier_randomizer({Name}_params, modifier_factor, instance, id);\n}\n\n",
      .params_template =
          "\n\n#include <shaders/instance_modifiers/randomizer_inl.comp>\n\nlayout (std140, row_major) buffer "
          "{Name}\n{\n\tInstanceModifierRandomizer_Params {Name}_params;\n};\n\n",
      .update = SnippetUpdate::Direct,
      .gizmo = {.position = Idx::Position, .scale = Idx::FalloffRadius},
  };
  return cls;
}

void instancemodifierrandomizerfx::PackExtra(std::span<uint8_t> bytes, const Matrix*) {
  if (const Cvar* radius = param(Idx::FalloffRadius)) {
    const float half[3] = {radius->value[0] * 0.5f, radius->value[1] * 0.5f, radius->value[2] * 0.5f};
    record_put_floats(bytes, 16, half, 3);
  }
  instance_modifier_put_radians(bytes, 64, param(Idx::RotationModifierBase));
  instance_modifier_put_radians(bytes, 80, param(Idx::RotationModifierRange));
  record_put_int(bytes, 108, instance_modifier_gradient_row(param(Idx::ColorGradient)));
}

Matrix instancemodifierrandomizerfx::GizmoMatrix() const {
  const Cvar* position = param(Idx::Position);
  const Cvar* radius = param(Idx::FalloffRadius);
  const vec3 p = position ? vec3{position->value[0], position->value[1], position->value[2]} : vec3{0, 0, 0};
  const vec3 s = radius ? vec3{radius->value[0], radius->value[1], radius->value[2]} : vec3{1, 1, 1};
  return transform_matrix(p, {0.0f, 0.0f, 0.0f}, s);
}
