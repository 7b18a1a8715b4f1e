/*
 * Describes a vertex modifier that quantizes vertices by a step and an offset, with a switch for
 * each axis. It consists of tables: parameters, the record fields that pick them by index, and the
 * layout that places those fields by name. The class descriptor binds them to the GLSL block and
 * to the call that reads it.
 */
#include "fx/modifiers/vertexmodifierquantizefx.h"

#include <array>

namespace {

using P = ParamType;

// The order must match the QuantizeParam indexes. With the defaults the factor is 1 and all three
// axes are switched on.
const std::array kVertexModifierQuantizeParams{
    NodeParam{.name = "Step", .type = P::Vec3, .def = {1.0f, 1.0f, 1.0f}, .keyable = true},
    NodeParam{.name = "Offset", .type = P::Vec3, .keyable = true},
    NodeParam{.name = "Quantization Modifier Factor", .type = P::Float, .def = {1.0f}, .min = 0.0f, .max = 1.0f},
    NodeParam{.name = "Quantize X", .type = P::Bool, .def = {1.0f}, .keyable = true},
    NodeParam{.name = "Quantize Y", .type = P::Bool, .def = {1.0f}, .keyable = true},
    NodeParam{.name = "Quantize Z", .type = P::Bool, .def = {1.0f}, .keyable = true},
};

// The factor is listed right after the step, although Offset comes between them in the parameter
// table, because it fills the fourth float behind that vec3.
const std::array kVertexModifierQuantizeRecord{
    RecordField{.width = 12, .param = QuantizeParam::Step, .member = "step"},
    RecordField{.param = QuantizeParam::QuantizationFactor, .member = "quantization_factor"},
    RecordField{.width = 12, .param = QuantizeParam::Offset, .member = "offset"},
    RecordField{.param = QuantizeParam::QuantizeX, .pack = FieldPack::BoolInt, .member = "quantize_x"},
    RecordField{.param = QuantizeParam::QuantizeY, .pack = FieldPack::BoolInt, .member = "quantize_y"},
    RecordField{.param = QuantizeParam::QuantizeZ, .pack = FieldPack::BoolInt, .member = "quantize_z"},
};

}  // namespace

// The members of VertexModifierQuantizeParams, which the record table names.
constexpr RecordMember kQuantizeMembers[] = {{"step", 0, 12},       {"quantization_factor", 12, 4},
                                             {"offset", 16, 12},    {"quantize_x", 28, 4},
                                             {"quantize_y", 32, 4}, {"quantize_z", 36, 4}};
// quantize_x takes the 4 bytes behind offset, at 16 + 12 = 28, and the other two switches open the
// next 16 bytes. The last member ends at 36 + 4 = 40, so kQuantizeRecordBytes must not be less.
constexpr RecordLayout kQuantizeLayout{"VertexModifierQuantizeParams", kQuantizeMembers};

// The descriptor is a function-local static, built on the first call; later calls return the same
// object.
const SnippetClass& vertexmodifierquantize_class() {
  static const SnippetClass cls{
      .type_key = vertexmodifierquantizefx::kTypeKey,
      .class_name = "vertexmodifierquantizefx",
      .kind = kSnippetKindVertexModifier,
      .params = kVertexModifierQuantizeParams,
      .record = kVertexModifierQuantizeRecord,
      .record_bytes = kQuantizeRecordBytes,
      .layout = kQuantizeLayout,
      .call_template =
          "\n\n{\n\tvertex_modifier_quantize_apply({Name}_params, modifier_factor, vtx_input, cs_transforms);\n}\n\n",
      .params_template =
          "\n\n#include <shaders/vertex_modifiers/quantize_modifier.glsl>\n\nlayout (std140, row_major) "
          "uniform {Name}\n{\n\tVertexModifierQuantizeParams {Name}_params;\n};\n\n",
      .update = SnippetUpdate::Direct,
  };
  return cls;
}
