#include "fx/modifiers/modifierfactorwrapfx.h"

#include <array>

namespace {

using P = ParamType;

const std::array kModifierFactorWrapParams{
    NodeParam{.name = "Min", .type = P::Float, .min = -10.0f, .max = 10.0f, .keyable = true},
    NodeParam{.name = "Max", .type = P::Float, .def = {1.0f}, .min = -10.0f, .max = 10.0f, .keyable = true},
};

const std::array kModifierFactorWrapRecord{
    RecordField{0, 4, WrapParam::Min, FieldPack::Floats},
    RecordField{4, 4, WrapParam::Max, FieldPack::Floats},
};

}  // namespace

const SnippetClass& modifierfactorwrap_class() {
  static const SnippetClass cls{
      .type_key = modifierfactorwrapfx::kTypeKey,
      .class_name = "modifierfactorwrapfx",
      .kind = kSnippetKindModifierFactor,
      .params = kModifierFactorWrapParams,
      .record = kModifierFactorWrapRecord,
      .record_bytes = kWrapFactorRecordBytes,
      .call_template = "\n\n{\n\tmodifier_factor_wrap({Name}_params, modifier_factor);\n}\n\n",
      .params_template =
          "\n\n#include <shaders/modifier_factor/wrap_factor_inl.comp>\n\n"
          "layout (std140, row_major) buffer {Name}\n{\n\tModifierFactorWrap_Params {Name}_params;\n};\n\n",
      .update = SnippetUpdate::Direct,
  };
  return cls;
}
