/*
 * Describes a vertex modifier that shifts vertices, through tables alone: the node class overrides
 * nothing of SnippetNode. Each record entry joins a parameter index to a member name, the layout
 * turns that name into a byte offset, and the descriptor hands both on with the GLSL that reads
 * them.
 */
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

// The order differs from that of the parameters, with the normal displacement first as in the
// layout. Fields are placed by member name, so each name must match one in kDisplaceMembers.
const std::array kVertexModifierDisplaceRecord{
    RecordField{.width = 12, .param = DisplaceParam::NormalDisplacement, .member = "normal_displacement"},
    RecordField{.param = DisplaceParam::NormalDisplacementFactor, .member = "normal_displacement_factor"},
    RecordField{.width = 12, .param = DisplaceParam::Displacement, .member = "displacement"},
    RecordField{.param = DisplaceParam::DisplacementFactor, .member = "displacement_factor"},
    RecordField{.param = DisplaceParam::InfluenceScope, .pack = FieldPack::EnumInt, .member = "influence_scope"},
};

}  // namespace

// The members of VertexModifierDisplaceParams, which the record table names.
constexpr RecordMember kDisplaceMembers[] = {{"normal_displacement", 0, 12},
                                             {"normal_displacement_factor", 12, 4},
                                             {"displacement", 16, 12},
                                             {"displacement_factor", 28, 4},
                                             {"influence_scope", 32, 4}};
// Each vec3 shares its 16 bytes with its factor. The last member ends at 32 + 4 = 36; the record
// is 48 bytes long, and no member covers the final 12.
constexpr RecordLayout kDisplaceLayout{"VertexModifierDisplaceParams", kDisplaceMembers};

// The call also passes cs_transforms, so the shader it is placed in must have that name in scope,
// as well as modifier_factor and vtx_input.
const SnippetClass& vertexmodifierdisplace_class() {
  static const SnippetClass cls{
      .type_key = vertexmodifierdisplacefx::kTypeKey,
      .class_name = "vertexmodifierdisplacefx",
      .kind = kSnippetKindVertexModifier,
      .params = kVertexModifierDisplaceParams,
      .record = kVertexModifierDisplaceRecord,
      .record_bytes = kDisplaceRecordBytes,
      .layout = kDisplaceLayout,
      .call_template =
          "\n\n{\n\tvertex_modifier_displace_apply({Name}_params, modifier_factor, vtx_input, cs_transforms);\n}\n\n",
      .params_template =
          "\n\n#include <shaders/vertex_modifiers/displace_modifier.glsl>\n\nlayout (std140, row_major) "
          "uniform {Name}\n{\n\tVertexModifierDisplaceParams {Name}_params;\n};\n\n",
      .update = SnippetUpdate::Direct,
  };
  return cls;
}
