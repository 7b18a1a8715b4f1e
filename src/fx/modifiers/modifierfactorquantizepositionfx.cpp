/*
 * Describes a modifier factor node as data: a parameter table, a record table that maps parameters
 * to struct members, a byte layout for those members and two GLSL templates. The accessor joins
 * them into one SnippetClass, which SnippetNode reads to build the node and to pack its buffer on
 * each Process. The enum in the header, the member names, the offsets and the shader's struct have
 * to agree, so a change to one must be carried to the others.
 */
#include "fx/modifiers/modifierfactorquantizepositionfx.h"

#include <array>

namespace {

using P = ParamType;

const std::array kModifierFactorQuantizePositionParams{
    NodeParam{.name = "Step", .type = P::Vec3, .def = {1.0f, 1.0f, 1.0f}, .keyable = true},
    NodeParam{.name = "Offset", .type = P::Vec3, .keyable = true},
    NodeParam{.name = "Quantize X", .type = P::Bool, .def = {1.0f}, .keyable = true},
    NodeParam{.name = "Quantize Y", .type = P::Bool, .def = {1.0f}, .keyable = true},
    NodeParam{.name = "Quantize Z", .type = P::Bool, .def = {1.0f}, .keyable = true},
};

const std::array kModifierFactorQuantizePositionRecord{
    RecordField{.width = 12, .param = QuantizePositionParam::Step, .member = "step"},
    RecordField{.width = 12, .param = QuantizePositionParam::Offset, .member = "offset"},
    RecordField{.param = QuantizePositionParam::QuantizeX, .pack = FieldPack::BoolInt, .member = "quantize_x"},
    RecordField{.param = QuantizePositionParam::QuantizeY, .pack = FieldPack::BoolInt, .member = "quantize_y"},
    RecordField{.param = QuantizePositionParam::QuantizeZ, .pack = FieldPack::BoolInt, .member = "quantize_z"},
};

}  // namespace

// The members of ModifierFactorQuantizePosition_Params, which the record table names.
constexpr RecordMember kQuantizePositionFactorMembers[] = {
    {"step", 0, 12}, {"offset", 16, 12}, {"quantize_x", 28, 4}, {"quantize_y", 32, 4}, {"quantize_z", 36, 4}};
// Under std140 a vec3 is aligned to 16 but takes up 12 bytes, so "offset" starts at 16, not 12,
// while "quantize_x" fits right behind it at 16 + 12 = 28. The last flag ends at 36 + 4 = 40, the
// record size.
constexpr RecordLayout kQuantizePositionFactorLayout{"ModifierFactorQuantizePosition_Params",
                                                     kQuantizePositionFactorMembers};

const SnippetClass& modifierfactorquantizeposition_class() {
  static const SnippetClass cls{
      .type_key = modifierfactorquantizepositionfx::kTypeKey,
      .class_name = "modifierfactorquantizepositionfx",
      .kind = kSnippetKindModifierFactor,
      .params = kModifierFactorQuantizePositionParams,
      .record = kModifierFactorQuantizePositionRecord,
      .record_bytes = kQuantizePositionFactorRecordBytes,
      .layout = kQuantizePositionFactorLayout,
      .call_template =
          "\n\n{\n\tmodifier_factor_quantize_position({Name}_params, modifier_factor, cs_transforms);\n}\n\n",
      .params_template =
          "\n\n#include <shaders/modifier_factor/quantize_position_factor_inl.comp>\n\n"
          "layout (std140, row_major) uniform {Name}\n{\n"
          "\tModifierFactorQuantizePosition_Params {Name}_params;\n};\n\n",
      .update = SnippetUpdate::Direct,
  };
  return cls;
}
