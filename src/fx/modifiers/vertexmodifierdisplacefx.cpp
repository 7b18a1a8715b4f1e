#include "fx/modifiers/vertexmodifierdisplacefx.h"

#include <array>

namespace {

using P = ParamType;

const std::array kVertexModifierDisplaceParams{
    NodeParam{.name = "Influence Scope", .type = P::Enum, .items = kInfluenceScopeItems},
    NodeParam{.name = "Displacement", .type = P::Vec3},
    NodeParam{.name = "Displacement Factor", .type = P::Float, .def = {1.0f}, .min = 0.0f, .max = 10.0f},
    NodeParam{.name = "Normal Displacement", .type = P::Vec3},
    NodeParam{.name = "Normal Displacement Factor", .type = P::Float, .def = {1.0f}, .min = 0.0f, .max = 10.0f},
};

const std::array kVertexModifierDisplaceRecord{
    RecordField{0, 12, DisplaceParam::NormalDisplacement, FieldPack::Floats},
    RecordField{12, 4, DisplaceParam::NormalDisplacementFactor, FieldPack::Floats},
    RecordField{16, 12, DisplaceParam::Displacement, FieldPack::Floats},
    RecordField{28, 4, DisplaceParam::DisplacementFactor, FieldPack::Floats},
    RecordField{32, 4, DisplaceParam::InfluenceScope, FieldPack::EnumInt},
};

}  // namespace

const SnippetClass& vertexmodifierdisplace_class() {
  static const SnippetClass cls{
      .type_key = vertexmodifierdisplacefx::kTypeKey,
      .class_name = "vertexmodifierdisplacefx",
      .kind = kSnippetKindVertexModifier,
      .params = kVertexModifierDisplaceParams,
      .record = kVertexModifierDisplaceRecord,
      .record_bytes = kDisplaceRecordBytes,
      .call_template =
          "\n\n{\n\tvertex_modifier_displace_apply({Name}_params, modifier_factor, vtx_input, cs_transforms);\n}\n\n",
      .params_template =
          "\n\n#include <shaders/vertex_modifiers/displace_modifier.glsl>\n\nlayout (std140, row_major) "
          "uniform {Name}\n{\n\tVertexModifierDisplaceParams {Name}_params;\n};\n\n",
      .update = SnippetUpdate::Direct,
  };
  return cls;
}
