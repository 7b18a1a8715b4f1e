/*
 * Describes a factor node that passes a colour and a modifier function to its shader. The record
 * table picks both parameters by index, the layout places them in the uniform block, and the
 * shared class object joins them to the shader templates. Its update mode is Request, not Direct.
 */
#include "fx/modifiers/modifierfactorfromcolorfx.h"

#include <array>

namespace {

using P = ParamType;

const std::array kModifierFactorFromColorParams{
    NodeParam{.name = "Modifier Function", .type = P::Enum, .items = kModifierFunctionItems},
    NodeParam{.name = "Color Factor", .type = P::Color, .def = {0.33f, 0.33f, 0.33f, 0.0f}},
};

// The colour states its width of 16 bytes, four floats, so the alpha component is packed along
// with the other three.
const std::array kModifierFactorFromColorRecord{
    RecordField{.width = 16, .param = FromColorParam::ColorFactor, .member = "color_factor"},
    RecordField{.param = FromColorParam::ModifierFunction, .pack = FieldPack::EnumInt, .member = "modifier_function"},
};

}  // namespace

// The members of ModifierFactorFromColor_Params, which the record table names.
constexpr RecordMember kFromColorFactorMembers[] = {{"color_factor", 0, 16}, {"modifier_function", 16, 4}};
// The colour comes first because std140 aligns a four-float vector to 16 bytes; behind the 4-byte
// integer it would start at 16 and leave a gap. In this order the members end at 16 + 4 = 20.
constexpr RecordLayout kFromColorFactorLayout{"ModifierFactorFromColor_Params", kFromColorFactorMembers};

const SnippetClass& modifierfactorfromcolor_class() {
  // A function-local static is built on the first call, and later calls return the same object.
  static const SnippetClass cls{
      .type_key = modifierfactorfromcolorfx::kTypeKey,
      .class_name = "modifierfactorfromcolorfx",
      .kind = kSnippetKindModifierFactor,
      .params = kModifierFactorFromColorParams,
      .record = kModifierFactorFromColorRecord,
      .record_bytes = kFromColorFactorRecordBytes,
      .layout = kFromColorFactorLayout,
      .call_template = "\n\n{\n\tmodifier_factor_from_color({Name}_params, modifier_factor, cs_transforms);\n}\n\n",
      .params_template =
          "\n\n#include <shaders/modifier_factor/from_color_factor_inl.comp>\n\n"
          "layout (std140, row_major) uniform {Name}\n{\n\tModifierFactorFromColor_Params {Name}_params;\n"
          "};\n\n",
      .update = SnippetUpdate::Request,
  };
  return cls;
}
