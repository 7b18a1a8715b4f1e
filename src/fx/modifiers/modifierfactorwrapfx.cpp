/*
 * Describes a modifier factor node that passes two floats to a GLSL function, using the same chain
 * of parameter index, member name and byte offset as its record and layout tables spell out.
 */
#include "fx/modifiers/modifierfactorwrapfx.h"

#include <array>

namespace {

using P = ParamType;

const std::array kModifierFactorWrapParams{
    NodeParam{.name = "Min", .type = P::Float, .min = -10.0f, .max = 10.0f, .keyable = true},
    NodeParam{.name = "Max", .type = P::Float, .def = {1.0f}, .min = -10.0f, .max = 10.0f, .keyable = true},
};

// The members are called "minimum" and "maximum", unlike the parameters "Min" and "Max"; the
// layout has to use the same spelling.
const std::array kModifierFactorWrapRecord{
    RecordField{.param = WrapParam::Min, .member = "minimum"},
    RecordField{.param = WrapParam::Max, .member = "maximum"},
};

}  // namespace

// The members of ModifierFactorWrap_Params, which the record table names.
constexpr RecordMember kWrapFactorMembers[] = {{"minimum", 0, 4}, {"maximum", 4, 4}};
constexpr RecordLayout kWrapFactorLayout{"ModifierFactorWrap_Params", kWrapFactorMembers};

const SnippetClass& modifierfactorwrap_class() {
  // The params template declares a storage block (buffer), not a uniform block, so it binds as a
  // storage buffer. std140 still fixes the offsets at 0 and 4.
  static const SnippetClass cls{
      .type_key = modifierfactorwrapfx::kTypeKey,
      .class_name = "modifierfactorwrapfx",
      .kind = kSnippetKindModifierFactor,
      .params = kModifierFactorWrapParams,
      .record = kModifierFactorWrapRecord,
      .record_bytes = kWrapFactorRecordBytes,
      .layout = kWrapFactorLayout,
      .call_template = "\n\n{\n\tmodifier_factor_wrap({Name}_params, modifier_factor);\n}\n\n",
      .params_template =
          "\n\n#include <shaders/modifier_factor/wrap_factor_inl.comp>\n\n"
          "layout (std140, row_major) buffer {Name}\n{\n\tModifierFactorWrap_Params {Name}_params;\n};\n\n",
      .update = SnippetUpdate::Direct,
  };
  return cls;
}
