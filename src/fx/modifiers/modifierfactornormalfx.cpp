#include "fx/modifiers/modifierfactornormalfx.h"

#include <array>

namespace {

using P = ParamType;
namespace Idx = NormalParam;

const std::array kParams{
    NodeParam{.name = "Modifier Function", .type = P::Enum, .items = kModifierFunctionItems},
    NodeParam{.name = "Influence Scope", .type = P::Enum, .items = kInfluenceScopeItems},
    NodeParam{.name = "Direction", .type = P::Vec3, .def = {0.0f, 1.0f, 0.0f}, .keyable = true},
    NodeParam{.name = "Wrap Around", .type = P::Bool},
};

const std::array kRecord{
    RecordField{0, 12, Idx::Direction, FieldPack::Floats},
    RecordField{12, 4, Idx::WrapAround, FieldPack::BoolInt},
    RecordField{16, 4, Idx::ModifierFunction, FieldPack::EnumInt},
    RecordField{20, 4, Idx::InfluenceScope, FieldPack::EnumInt},
};

}  // namespace

const SnippetClass& modifierfactornormal_class() {
  static const SnippetClass cls{
      .type_key = modifierfactornormalfx::kTypeKey,
      .class_name = "modifierfactornormalfx",
      .kind = kSnippetKindModifierFactor,
      .params = kParams,
      .record = kRecord,
      .record_bytes = kNormalFactorRecordBytes,
      .call_template = "\n\n{\n\tmodifier_factor_normal({Name}_params, modifier_factor, cs_transforms);\n}\n\n",
      .params_template =
          "\n\n#include <shaders/modifier_factor/normal_factor_inl.comp>\n\n"
          "layout (std140, row_major) uniform {Name}\n{\n\tModifierFactorNormal_Params {Name}_params;\n};\n\n",
      .update = SnippetUpdate::Request,
  };
  return cls;
}
