/*
 * Builds the one SnippetClass shared by the nodes of this type; its shader call takes no
 * {Name}_params argument and rewrites modifier_factor in place, so no record, record size or
 * layout is set.
 */
#include "fx/modifiers/modifierfactorabsolutefx.h"

#include <array>

namespace {

using P = ParamType;

const std::array kModifierFactorAbsoluteParams{
    NodeParam{.name = "Value", .type = P::Float, .def = {1.0f}, .min = 0.0f, .max = 1.0f, .keyable = true},
};

}  // namespace

const SnippetClass& modifierfactorabsolute_class() {
  static const SnippetClass cls{
      .type_key = modifierfactorabsolutefx::kTypeKey,
      .class_name = "modifierfactorabsolutefx",
      .kind = kSnippetKindModifierFactor,
      .params = kModifierFactorAbsoluteParams,
      .call_template = "\n\n{\n\tmodifier_factor.factor = abs(modifier_factor.factor);\n}\n\n",
      .params_template = "\n\n",
      .update = SnippetUpdate::Direct,
  };
  return cls;
}
