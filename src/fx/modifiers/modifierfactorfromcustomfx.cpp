/*
 * Defines the from-custom factor as data: one enum parameter, a params block of two integers, and
 * the shader text that declares the block and calls the function reading it. The record table
 * gives a member name but no offset; the place in the block comes from the layout entry of the
 * same name, so the two must agree.
 */
#include "fx/modifiers/modifierfactorfromcustomfx.h"

#include <array>

namespace {

using P = ParamType;

const std::array kModifierFactorFromCustomParams{
    NodeParam{.name = "Modifier Function", .type = P::Enum, .items = kModifierFunctionItems},
};

// "channel" has no parameter behind it: the constant puts integer 0 at offset 4, so the node's
// user cannot pick another channel.
const std::array kModifierFactorFromCustomRecord{
    RecordField{.param = FromCustomParam::ModifierFunction, .pack = FieldPack::EnumInt, .member = "modifier_function"},
    RecordField{.pack = FieldPack::ConstInt, .constant = 0.0f, .member = "channel"},
};

}  // namespace

// The members of ModifierFactorFromCustom_Params, which the record table names.
constexpr RecordMember kFromCustomFactorMembers[] = {{"modifier_function", 0, 4}, {"channel", 4, 4}};
// The members end at byte 8; the record is 16 bytes because std140 rounds a struct's size up to a
// multiple of 16.
constexpr RecordLayout kFromCustomFactorLayout{"ModifierFactorFromCustom_Params", kFromCustomFactorMembers};

const SnippetClass& modifierfactorfromcustom_class() {
  static const SnippetClass cls{
      .type_key = modifierfactorfromcustomfx::kTypeKey,
      .class_name = "modifierfactorfromcustomfx",
      .kind = kSnippetKindModifierFactor,
      .params = kModifierFactorFromCustomParams,
      .record = kModifierFactorFromCustomRecord,
      .record_bytes = kFromCustomFactorRecordBytes,
      .layout = kFromCustomFactorLayout,
      .call_template = "\n\n{\n\tmodifier_factor_from_custom({Name}_params, modifier_factor, cs_transforms);\n}\n\n",
      .params_template =
          "\n\n#include <shaders/modifier_factor/from_custom_factor_inl.comp>\n\n"
          "layout (std140, row_major) uniform {Name}\n{\n\tModifierFactorFromCustom_Params {Name}_params;\n"
          "};\n\n",
      .update = SnippetUpdate::Request,
  };
  return cls;
}
