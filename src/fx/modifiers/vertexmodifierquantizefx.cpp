#include "fx/modifiers/vertexmodifierquantizefx.h"

#include <array>

namespace {

using P = ParamType;

const std::array kVertexModifierQuantizeParams{
    NodeParam{.name = "Step", .type = P::Vec3, .def = {1.0f, 1.0f, 1.0f}, .keyable = true},
    NodeParam{.name = "Offset", .type = P::Vec3, .keyable = true},
    NodeParam{.name = "Quantization Modifier Factor", .type = P::Float, .def = {1.0f}, .min = 0.0f, .max = 1.0f},
    NodeParam{.name = "Quantize X", .type = P::Bool, .def = {1.0f}, .keyable = true},
    NodeParam{.name = "Quantize Y", .type = P::Bool, .def = {1.0f}, .keyable = true},
    NodeParam{.name = "Quantize Z", .type = P::Bool, .def = {1.0f}, .keyable = true},
};

const std::array kVertexModifierQuantizeRecord{
    RecordField{0, 12, QuantizeParam::Step, FieldPack::Floats},
    RecordField{12, 4, QuantizeParam::QuantizationFactor, FieldPack::Floats},
    RecordField{16, 12, QuantizeParam::Offset, FieldPack::Floats},
    RecordField{28, 4, QuantizeParam::QuantizeX, FieldPack::BoolInt},
    RecordField{32, 4, QuantizeParam::QuantizeY, FieldPack::BoolInt},
    RecordField{36, 4, QuantizeParam::QuantizeZ, FieldPack::BoolInt},
};

}  // namespace

const SnippetClass& vertexmodifierquantize_class() {
  static const SnippetClass cls{
      .type_key = vertexmodifierquantizefx::kTypeKey,
      .class_name = "vertexmodifierquantizefx",
      .kind = kSnippetKindVertexModifier,
      .params = kVertexModifierQuantizeParams,
      .record = kVertexModifierQuantizeRecord,
      .record_bytes = kQuantizeRecordBytes,
      .call_template =
          "\n\n{\n\tvertex_modifier_quantize_apply({Name}_params, modifier_factor, vtx_input, cs_transforms);\n}\n\n",
      .params_template =
          "\n\n#include <shaders/vertex_modifiers/quantize_modifier.glsl>\n\nlayout (std140, row_major) "
          "uniform {Name}\n{\n\tVertexModifierQuantizeParams {Name}_params;\n};\n\n",
      .update = SnippetUpdate::Direct,
  };
  return cls;
}
