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

const std::array kModifierFactorNormalRecord{
    RecordField{0, 12, NormalParam::Direction, FieldPack::Floats},
    RecordField{12, 4, NormalParam::WrapAround, FieldPack::BoolInt},
    RecordField{16, 4, NormalParam::ModifierFunction, FieldPack::EnumInt},
    RecordField{20, 4, NormalParam::InfluenceScope, FieldPack::EnumInt},
};

}  // namespace

const SnippetClass& modifierfactornormal_class() {
  static const SnippetClass cls{
      .type_key = modifierfactornormalfx::kTypeKey,
      .class_name = "modifierfactornormalfx",
      .kind = kSnippetKindModifierFactor,
      .params = kModifierFactorNormalParams,
      .record = kModifierFactorNormalRecord,
      .record_bytes = kNormalFactorRecordBytes,
      .call_template = "\n\n{\n\tmodifier_factor_normal({Name}_params, modifier_factor, cs_transforms);\n}\n\n",
      .params_template =
          "\n\n#include <shaders/modifier_factor/normal_factor_inl.comp>\n\n"
          "layout (std140, row_major) uniform {Name}\n{\n\tModifierFactorNormal_Params {Name}_params;\n};\n\n",
      .update = SnippetUpdate::Request,
  };
  return cls;
}
