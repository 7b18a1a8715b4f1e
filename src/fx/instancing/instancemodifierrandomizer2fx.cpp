/*
 * Describes the second randomizer, in which position, rotation and scale each have a base and a
 * range, and each of those six vectors has its own factor. The record table covers the members
 * that can be copied or converted field by field. PackExtra supplies the two rotation vectors,
 * which are edited in degrees but stored in radians. The class updates directly and names no
 * gizmo, so packing happens in Process and the request carries the identity matrix.
 */
#include "fx/instancing/instancemodifierrandomizer2fx.h"

#include <array>

namespace {

using P = ParamType;

// Names stand in the order of the values they select, so inserting one before the end shifts the
// meaning of the choices after it; the null entry closes the list.
const char* const kInstanceModifierRandomizer2InputItems[] = {"Instance ID", "Instance Position XYZ",
                                                              "Instance Spawn Hash", "None", nullptr};

// Shared by the six factors, so they keep the same 0 to 10 limits and a default of 1, which leaves
// the vector it multiplies unchanged.
constexpr NodeParam randomizer2_factor_param(const char* name) {
  return NodeParam{.name = name, .type = P::Float, .def = {1.0f}, .min = 0.0f, .max = 10.0f, .keyable = true};
}
// One number fills all three components: 1.0f gives a default of (1, 1, 1). No limits are set, so
// negative offsets and angles can be entered.
constexpr NodeParam randomizer2_vec3_param(const char* name, float d) {
  return NodeParam{.name = name, .type = P::Vec3, .def = {d, d, d}, .keyable = true};
}

// Entry order must match Randomizer2Param, from RandomizationInput at 0 to ScaleRangeFactor at 14.
// The defaults give a position range of 1 around a base of 0, while the rotation and scale ranges
// are 0 and the scale base is 1, so a new node varies position alone.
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

// "rotation_base" and "rotation_range" (radians) are packed by the node;
// "reserved0" stays zero.
const std::array kInstanceModifierRandomizer2Record{
    RecordField{.param = Randomizer2Param::ReplaceRotationScale,
                .pack = FieldPack::BoolInt,
                .member = "replace_rotation_scale"},
    RecordField{.param = Randomizer2Param::ReplacePosition, .pack = FieldPack::BoolInt, .member = "replace_position"},
    RecordField{
        .param = Randomizer2Param::RandomizationInput, .pack = FieldPack::EnumInt, .member = "randomization_input"},
    RecordField{.width = 12, .param = Randomizer2Param::PositionBase, .member = "position_base"},
    RecordField{.param = Randomizer2Param::PositionBaseFactor, .member = "position_base_factor"},
    RecordField{.width = 12, .param = Randomizer2Param::PositionRange, .member = "position_range"},
    RecordField{.param = Randomizer2Param::PositionRangeFactor, .member = "position_range_factor"},
    RecordField{.param = Randomizer2Param::RotationBaseFactor, .member = "rotation_base_factor"},
    RecordField{.param = Randomizer2Param::RotationRangeFactor, .member = "rotation_range_factor"},
    RecordField{.width = 12, .param = Randomizer2Param::ScaleBase, .member = "scale_base"},
    RecordField{.param = Randomizer2Param::ScaleBaseFactor, .member = "scale_base_factor"},
    RecordField{.width = 12, .param = Randomizer2Param::ScaleRange, .member = "scale_range"},
    RecordField{.param = Randomizer2Param::ScaleRangeFactor, .member = "scale_range_factor"},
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
// Four integers fill the first 16 bytes, then each vector shares a 16-byte slot with its factor:
// position_base covers 16 to 27 and position_base_factor 28 to 31. That keeps the vectors on the
// 16-byte boundaries std140 asks for. The last factor ends at 108 + 4 = 112, equal to
// kRandomizer2RecordBytes.
constexpr RecordLayout kRandomizer2Layout{"InstanceModifierRandomizerV2_Params", kRandomizer2Members};

// Both templates take the node's name through {Name}, and the argument in the call must keep
// matching the block member declared in the params template.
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

// Only the rotation vectors need this step, because the record table has no degree conversion for
// them; their factors are copied unconverted. A rotation base of 180 is stored as about 3.1416,
// and a factor of 2 stays 2. The model matrix is unused.
void instancemodifierrandomizer2fx::PackExtra(const RecordWriter& rec, const Matrix*) {
  instance_modifier_put_radians(rec, "rotation_base", param(Randomizer2Param::RotationBase));
  instance_modifier_put_radians(rec, "rotation_range", param(Randomizer2Param::RotationRange));
}
