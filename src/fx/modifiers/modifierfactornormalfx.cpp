/*
 * Defines the normal factor as data: four parameters, the table that places them in the params
 * block, and the shader text that declares and reads it. The block's order differs from the order
 * shown to the user, so the table links the two by parameter index and member name.
 */
#include "fx/modifiers/modifierfactornormalfx.h"

#include <array>

namespace {

using P = ParamType;

const std::array kModifierFactorNormalParams{
    NodeParam{.name = "Modifier Function", .type = P::Enum, .items = kModifierFunctionItems},
    NodeParam{.name = "Influence Scope", .type = P::Enum, .items = kInfluenceScopeItems},
    NodeParam{.name = "Direction", .type = P::Vec3, .def = {0.0f, 1.0f, 0.0f}, .keyable = true},
    NodeParam{.name = "Wrap Around", .type = P::Bool},
};

// Direction comes first and takes 12 bytes, so "wrap_around" fits into the rest of its 16-byte
// slot. The bool is packed as a 4-byte integer, the size a bool or int has in std140.
const std::array kModifierFactorNormalRecord{
    RecordField{.width = 12, .param = NormalParam::Direction, .member = "direction"},
    RecordField{.param = NormalParam::WrapAround, .pack = FieldPack::BoolInt, .member = "wrap_around"},
    RecordField{.param = NormalParam::ModifierFunction, .pack = FieldPack::EnumInt, .member = "modifier_function"},
    RecordField{.param = NormalParam::InfluenceScope, .pack = FieldPack::EnumInt, .member = "influence_scope"},
};

}  // namespace

// The members of ModifierFactorNormal_Params, which the record table names.
constexpr RecordMember kNormalFactorMembers[] = {
    {"direction", 0, 12}, {"wrap_around", 12, 4}, {"modifier_function", 16, 4}, {"influence_scope", 20, 4}};
// The members end at byte 24, which std140 rounds up to the record's 32.
constexpr RecordLayout kNormalFactorLayout{"ModifierFactorNormal_Params", kNormalFactorMembers};

const SnippetClass& modifierfactornormal_class() {
  static const SnippetClass cls{
      .type_key = modifierfactornormalfx::kTypeKey,
      .class_name = "modifierfactornormalfx",
      .kind = kSnippetKindModifierFactor,
      .params = kModifierFactorNormalParams,
      .record = kModifierFactorNormalRecord,
      .record_bytes = kNormalFactorRecordBytes,
      .layout = kNormalFactorLayout,
      .call_template = "\n\n{\n\tmodifier_factor_normal({Name}_params, modifier_factor, cs_transforms);\n}\n\n",
      .params_template =
          "\n\n#include <shaders/modifier_factor/normal_factor_inl.comp>\n\n"
          "layout (std140, row_major) uniform {Name}\n{\n\tModifierFactorNormal_Params {Name}_params;\n};\n\n",
      .update = SnippetUpdate::Request,
  };
  return cls;
}
