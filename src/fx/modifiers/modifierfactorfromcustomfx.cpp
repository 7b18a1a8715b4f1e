#include "fx/modifiers/modifierfactorfromcustomfx.h"

#include <array>

namespace {

using P = ParamType;

const std::array kModifierFactorFromCustomParams{
    NodeParam{.name = "Modifier Function", .type = P::Enum, .items = kModifierFunctionItems},
};

const std::array kModifierFactorFromCustomRecord{
    RecordField{0, 4, FromCustomParam::ModifierFunction, FieldPack::EnumInt},
    RecordField{4, 4, -1, FieldPack::ConstInt, 0.0f},
};

}  // namespace

const SnippetClass& modifierfactorfromcustom_class() {
  static const SnippetClass cls{
      .type_key = modifierfactorfromcustomfx::kTypeKey,
      .class_name = "modifierfactorfromcustomfx",
      .kind = kSnippetKindModifierFactor,
      .params = kModifierFactorFromCustomParams,
      .record = kModifierFactorFromCustomRecord,
      .record_bytes = kFromCustomFactorRecordBytes,
      .call_template = "\n\n{\n\tmodifier_factor_from_custom({Name}_params, modifier_factor, cs_transforms);\n}\n\n",
      .params_template =
          "\n\n#include <shaders/modifier_factor/from_custom_factor_inl.comp>\n\n"
          "layout (std140, row_major) uniform {Name}\n{\n\tModifierFactorFromCustom_Params {Name}_params;\n"
          "};\n\n",
      .update = SnippetUpdate::Request,
  };
  return cls;
}
