#include "fx/instancing/instancemodifierrandomizer2fx.h"

#include <array>

namespace {

using P = ParamType;
namespace Idx = Randomizer2Param;

const char* const kInputItems[] = {"Instance ID", "Instance Position XYZ", "Instance Spawn Hash", "None", nullptr};

constexpr NodeParam factor(const char* name) {
  return NodeParam{.name = name, .type = P::Float, .def = {1.0f}, .min = 0.0f, .max = 10.0f, .keyable = true};
}
constexpr NodeParam vec3(const char* name, float d) {
  return NodeParam{.name = name, .type = P::Vec3, .def = {d, d, d}, .keyable = true};
}

const std::array kParams{
    NodeParam{.name = "Randomization Input", .type = P::Enum, .items = kInputItems},
    NodeParam{.name = "Replace Rotation/Scale", .type = P::Bool},
    NodeParam{.name = "Replace Position", .type = P::Bool},
    vec3("Position Base", 0.0f),
    factor("Position Base Factor"),
    vec3("Position Range", 1.0f),
    factor("Position Range Factor"),
    vec3("Rotation Base", 0.0f),
    factor("Rotation Base Factor"),
    vec3("Rotation Range", 0.0f),
    factor("Rotation Range Factor"),
    vec3("Scale Base", 1.0f),
    factor("Scale Base Factor"),
    vec3("Scale Range", 0.0f),
    factor("Scale Range Factor"),
};

// Offsets 48 and 64 (radians) are packed by the node; 4 stays zero.
const std::array kRecord{
    RecordField{0, 4, Idx::ReplaceRotationScale, FieldPack::BoolInt},
    RecordField{8, 4, Idx::ReplacePosition, FieldPack::BoolInt},
    RecordField{12, 4, Idx::RandomizationInput, FieldPack::EnumInt},
    RecordField{16, 12, Idx::PositionBase, FieldPack::Floats},
    RecordField{28, 4, Idx::PositionBaseFactor, FieldPack::Floats},
    RecordField{32, 12, Idx::PositionRange, FieldPack::Floats},
    RecordField{44, 4, Idx::PositionRangeFactor, FieldPack::Floats},
    RecordField{60, 4, Idx::RotationBaseFactor, FieldPack::Floats},
    RecordField{76, 4, Idx::RotationRangeFactor, FieldPack::Floats},
    RecordField{80, 12, Idx::ScaleBase, FieldPack::Floats},
    RecordField{92, 4, Idx::ScaleBaseFactor, FieldPack::Floats},
    RecordField{96, 12, Idx::ScaleRange, FieldPack::Floats},
    RecordField{108, 4, Idx::ScaleRangeFactor, FieldPack::Floats},
};

}  // namespace

const SnippetClass& instancemodifierrandomizer2_class() {
  static const SnippetClass cls{
      .type_key = instancemodifierrandomizer2fx::kTypeKey,
      .class_name = "instancemodifierrandomizer2fx",
      .kind = kSnippetKindInstanceModifier,
      .params = kParams,
      .record = kRecord,
      .record_bytes = kRandomizer2RecordBytes,
      .call_template = "\n\n{\n\tinstance_modifier_randomizer_v2({Name}_params, modifier_factor, instance, id);\n}\n\n",
      .params_template =
          "\n\n#include <shaders/instance_modifiers/randomizer_inl_v2.comp>\n\nlayout (std140, row_major) uniform "
          "{Name}\n{\n\tInstanceModifierRandomizerV2_Params {Name}_params;\n};\n\n",
      .update = SnippetUpdate::Direct,
  };
  return cls;
}

void instancemodifierrandomizer2fx::PackExtra(std::span<uint8_t> bytes, const Matrix*) {
  instance_modifier_put_radians(bytes, 48, param(Idx::RotationBase));
  instance_modifier_put_radians(bytes, 64, param(Idx::RotationRange));
}
