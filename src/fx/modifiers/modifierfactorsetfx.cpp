/*
 * Describes a modifier factor node with a single float, which the call template assigns straight
 * to the factor without a shader function.
 */
#include "fx/modifiers/modifierfactorsetfx.h"

#include <array>

namespace {

using P = ParamType;

const std::array kModifierFactorSetParams{
    NodeParam{.name = "Value", .type = P::Float, .def = {1.0f}, .min = 0.0f, .max = 1.0f, .keyable = true},
};

const std::array kModifierFactorSetRecord{
    RecordField{.param = SetParam::Value, .member = "value"},
};

}  // namespace

// The members of ModifierFactorSet_Params, which the record table names.
constexpr RecordMember kSetFactorMembers[] = {{"value", 0, 4}};
constexpr RecordLayout kSetFactorLayout{"ModifierFactorSet_Params", kSetFactorMembers};

const SnippetClass& modifierfactorset_class() {
  // Two nodes of this class in one shader bring in the params template twice. The guard keeps the
  // struct from being defined again, while the uniform block stays outside it because each node
  // needs its own, told apart by {Name}.
  static const SnippetClass cls{
      .type_key = modifierfactorsetfx::kTypeKey,
      .class_name = "modifierfactorsetfx",
      .kind = kSnippetKindModifierFactor,
      .params = kModifierFactorSetParams,
      .record = kModifierFactorSetRecord,
      .record_bytes = kSetFactorRecordBytes,
      .layout = kSetFactorLayout,
      .call_template = "\n\n{\n\tmodifier_factor.factor = {Name}_params.value;\n}\n\n",
      .params_template =
          "\n\n#ifndef MODIFIER_FACTOR_SET_H\n#define MODIFIER_FACTOR_SET_H\n\n"
          "struct ModifierFactorSet_Params\n{\n\tfloat value;\n};\n\n#endif\n\n"
          "layout (std140, row_major) uniform {Name}\n{\n\tModifierFactorSet_Params {Name}_params;\n};\n\n",
      .update = SnippetUpdate::Direct,
  };
  return cls;
}
