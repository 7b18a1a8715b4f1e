/*
 * Defines the multiply-add factor as data: two floats, their places in the params block, and the
 * shader text that applies them to the running factor. There is no "Modifier Function", since the
 * formula itself says how the old factor is used.
 */
#include "fx/modifiers/modifierfactormuladdfx.h"

#include <array>

namespace {

using P = ParamType;

// The default Multiply of 1 keeps the incoming factor's weight. With Multiply 2 and Add -0.25, a
// factor of 0.5 becomes 0.75.
const std::array kModifierFactorMulAddParams{
    NodeParam{.name = "Multiply", .type = P::Float, .def = {1.0f}, .min = -10.0f, .max = 10.0f, .keyable = true},
    NodeParam{.name = "Add", .type = P::Float, .min = -10.0f, .max = 10.0f, .keyable = true},
};

const std::array kModifierFactorMulAddRecord{
    RecordField{.param = MulAddParam::Multiply, .member = "multiply"},
    RecordField{.param = MulAddParam::Add, .member = "add"},
};

}  // namespace

// The members of ModifierFactorMulAdd_Params, which the record table names.
constexpr RecordMember kMulAddFactorMembers[] = {{"multiply", 0, 4}, {"add", 4, 4}};
// Two floats end at byte 8; the record is 16 bytes to meet std140's struct rounding.
constexpr RecordLayout kMulAddFactorLayout{"ModifierFactorMulAdd_Params", kMulAddFactorMembers};

// The call passes no cs_transforms, because the result depends on the incoming factor and the two
// settings alone.
const SnippetClass& modifierfactormuladd_class() {
  static const SnippetClass cls{
      .type_key = modifierfactormuladdfx::kTypeKey,
      .class_name = "modifierfactormuladdfx",
      .kind = kSnippetKindModifierFactor,
      .params = kModifierFactorMulAddParams,
      .record = kModifierFactorMulAddRecord,
      .record_bytes = kMulAddFactorRecordBytes,
      .layout = kMulAddFactorLayout,
      .call_template = "\n\n{\n\tmodifier_factor_mul_add({Name}_params, modifier_factor);\n}\n\n",
      .params_template =
          "\n\n#include <shaders/modifier_factor/mul_add_factor_inl.comp>\n\n"
          "layout (std140, row_major) uniform {Name}\n{\n\tModifierFactorMulAdd_Params {Name}_params;\n};\n\n",
      .update = SnippetUpdate::Direct,
  };
  return cls;
}
