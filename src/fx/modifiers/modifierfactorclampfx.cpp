#include "fx/modifiers/modifierfactorclampfx.h"

#include <array>

namespace {

using P = ParamType;

const std::array kModifierFactorClampParams{
    NodeParam{.name = "Lower Bound Enable", .type = P::Bool, .def = {1.0f}},
    NodeParam{.name = "Lower Bound", .type = P::Float, .min = -10.0f, .max = 10.0f, .keyable = true},
    NodeParam{.name = "Upper Bound Enable", .type = P::Bool, .def = {1.0f}},
    NodeParam{.name = "Upper Bound", .type = P::Float, .def = {1.0f}, .min = -10.0f, .max = 10.0f, .keyable = true},
};

const std::array kModifierFactorClampRecord{
    RecordField{0, 4, ClampParam::LowerBound, FieldPack::Floats},
    RecordField{4, 4, ClampParam::UpperBound, FieldPack::Floats},
    RecordField{8, 4, ClampParam::LowerBoundEnable, FieldPack::BoolInt},
    RecordField{12, 4, ClampParam::UpperBoundEnable, FieldPack::BoolInt},
};

}  // namespace

const SnippetClass& modifierfactorclamp_class() {
  static const SnippetClass cls{
      .type_key = modifierfactorclampfx::kTypeKey,
      .class_name = "modifierfactorclampfx",
      .kind = kSnippetKindModifierFactor,
      .params = kModifierFactorClampParams,
      .record = kModifierFactorClampRecord,
      .record_bytes = kClampFactorRecordBytes,
      .call_template = "\n\n{\n\tmodifier_factor_clamp({Name}_params, modifier_factor);\n}\n\n",
      .params_template =
          "\n\n#include <shaders/modifier_factor/clamp_factor_inl.comp>\n\n"
          "layout (std140, row_major) uniform {Name}\n{\n\tModifierFactorClamp_Params {Name}_params;\n};\n\n",
      .update = SnippetUpdate::Direct,
  };
  return cls;
}
