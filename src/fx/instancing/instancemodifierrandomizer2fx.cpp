#include "fx/instancing/instancemodifierrandomizer2fx.h"

#include <array>

namespace {

using P = ParamType;

const char* const kInstanceModifierRandomizer2InputItems[] = {"Instance ID", "Instance Position XYZ",
                                                              "Instance Spawn Hash", "None", nullptr};

constexpr NodeParam randomizer2_factor_param(const char* name) {
  return NodeParam{.name = name, .type = P::Float, .def = {1.0f}, .min = 0.0f, .max = 10.0f, .keyable = true};
}
constexpr NodeParam randomizer2_vec3_param(const char* name, float d) {
  return NodeParam{.name = name, .type = P::Vec3, .def = {d, d, d}, .keyable = true};
}

const std::array kInstanceModifierRandomizer2Params{
    NodeParam{.name = "Randomization Input", .type = P::Enum, .items = kInstanceModifierRandomizer2InputItems},
    NodeParam{.name = "Replace Rotation/Scale", .type = P::Bool},
    NodeParam{.name = "Replace Position", .type = P::Bool},
    randomizer2_vec3_param("Position Base", 0.0f),
    randomizer2_factor_param("Position Base Factor"),
    randomizer2_vec3_param("Position Range", 1.0f),
    randomizer2_factor_param("Position Range Factor"),
    randomizer2_vec3_param("Rotation Base", 0.0f),
    randomizer2_factor_param("Rotation Base Factor"),
    randomizer2_vec3_param("Rotation Range", 0.0f),
    randomizer2_factor_param("Rotation Range Factor"),
    randomizer2_vec3_param("Scale Base", 1.0f),
    randomizer2_factor_param("Scale Base Factor"),
    randomizer2_vec3_param("Scale Range", 0.0f),
    randomizer2_factor_param("Scale Range Factor"),
};

// Offsets 48 and 64 (radians) are packed by the node; 4 stays zero.
const std::array kInstanceModifierRandomizer2Record{
    RecordField{0, 4, Randomizer2Param::ReplaceRotationScale, FieldPack::BoolInt},
    RecordField{8, 4, Randomizer2Param::ReplacePosition, FieldPack::BoolInt},
    RecordField{12, 4, Randomizer2Param::RandomizationInput, FieldPack::EnumInt},
    RecordField{16, 12, Randomizer2Param::PositionBase, FieldPack::Floats},
    RecordField{28, 4, Randomizer2Param::PositionBaseFactor, FieldPack::Floats},
    RecordField{32, 12, Randomizer2Param::PositionRange, FieldPack::Floats},
    RecordField{44, 4, Randomizer2Param::PositionRangeFactor, FieldPack::Floats},
    RecordField{60, 4, Randomizer2Param::RotationBaseFactor, FieldPack::Floats},
    RecordField{76, 4, Randomizer2Param::RotationRangeFactor, FieldPack::Floats},
    RecordField{80, 12, Randomizer2Param::ScaleBase, FieldPack::Floats},
    RecordField{92, 4, Randomizer2Param::ScaleBaseFactor, FieldPack::Floats},
    RecordField{96, 12, Randomizer2Param::ScaleRange, FieldPack::Floats},
    RecordField{108, 4, Randomizer2Param::ScaleRangeFactor, FieldPack::Floats},
};

}  // namespace

// The members of InstanceModifierRandomizerV2_Params, as PackExtra writes them.
constexpr RecordMember kRandomizer2Members[] = {
    {"replace_rotation_scale", 0, 4}, {"reserved0", 4, 4},
    {"replace_position", 8, 4},       {"randomization_input", 12, 4},
    {"position_base", 16, 12},        {"position_base_factor", 28, 4},
    {"position_range", 32, 12},       {"position_range_factor", 44, 4},
    {"rotation_base", 48, 12},        {"rotation_base_factor", 60, 4},
    {"rotation_range", 64, 12},       {"rotation_range_factor", 76, 4},
    {"scale_base", 80, 12},           {"scale_base_factor", 92, 4},
    {"scale_range", 96, 12},          {"scale_range_factor", 108, 4},
};
constexpr RecordLayout kRandomizer2Layout{"InstanceModifierRandomizerV2_Params", kRandomizer2Members};

const SnippetClass& instancemodifierrandomizer2_class() {
  static const SnippetClass cls{
      .type_key = instancemodifierrandomizer2fx::kTypeKey,
      .class_name = "instancemodifierrandomizer2fx",
      .kind = kSnippetKindInstanceModifier,
      .params = kInstanceModifierRandomizer2Params,
      .record = kInstanceModifierRandomizer2Record,
      .record_bytes = kRandomizer2RecordBytes,
      .layout = kRandomizer2Layout,
      .call_template =
          "\n\n{\n\tinstance_modifier_randomizer_v2({Name}_params, modifier_factor, instance, "
          "uint(modifier_instance_index));\n}\n\n",
      .params_template =
          "\n\n#include <shaders/instance_modifiers/randomizer_inl_v2.comp>\n\nlayout (std140, row_major) uniform "
          "{Name}\n{\n\tInstanceModifierRandomizerV2_Params {Name}_params;\n};\n\n",
      .update = SnippetUpdate::Direct,
  };
  return cls;
}

void instancemodifierrandomizer2fx::PackExtra(const RecordWriter& rec, const Matrix*) {
  instance_modifier_put_radians(rec, "rotation_base", param(Randomizer2Param::RotationBase));
  instance_modifier_put_radians(rec, "rotation_range", param(Randomizer2Param::RotationRange));
}
