#include "fx/modifiers/modifierfactorquantizepositionfx.h"

#include <array>

namespace {

using P = ParamType;

const std::array kModifierFactorQuantizePositionParams{
    NodeParam{.name = "Step", .type = P::Vec3, .def = {1.0f, 1.0f, 1.0f}, .keyable = true},
    NodeParam{.name = "Offset", .type = P::Vec3, .keyable = true},
    NodeParam{.name = "Quantize X", .type = P::Bool, .def = {1.0f}, .keyable = true},
    NodeParam{.name = "Quantize Y", .type = P::Bool, .def = {1.0f}, .keyable = true},
    NodeParam{.name = "Quantize Z", .type = P::Bool, .def = {1.0f}, .keyable = true},
};

const std::array kModifierFactorQuantizePositionRecord{
    RecordField{0, 12, QuantizePositionParam::Step, FieldPack::Floats},
    RecordField{16, 12, QuantizePositionParam::Offset, FieldPack::Floats},
    RecordField{28, 4, QuantizePositionParam::QuantizeX, FieldPack::BoolInt},
    RecordField{32, 4, QuantizePositionParam::QuantizeY, FieldPack::BoolInt},
    RecordField{36, 4, QuantizePositionParam::QuantizeZ, FieldPack::BoolInt},
};

}  // namespace

const SnippetClass& modifierfactorquantizeposition_class() {
  static const SnippetClass cls{
      .type_key = modifierfactorquantizepositionfx::kTypeKey,
      .class_name = "modifierfactorquantizepositionfx",
      .kind = kSnippetKindModifierFactor,
      .params = kModifierFactorQuantizePositionParams,
      .record = kModifierFactorQuantizePositionRecord,
      .record_bytes = kQuantizePositionFactorRecordBytes,
      .call_template =
          "\n\n{\n\tmodifier_factor_quantize_position({Name}_params, modifier_factor, cs_transforms);\n}\n\n",
      .params_template =
          "\n\n#include <shaders/modifier_factor/quantize_position_factor_inl.comp>\n\n"
          "layout (std140, row_major) uniform {Name}\n{\n"
          "\tModifierFactorQuantizePosition_Params {Name}_params;\n};\n\n",
      .update = SnippetUpdate::Direct,
  };
  return cls;
}
