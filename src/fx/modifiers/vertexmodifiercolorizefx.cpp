/*
 * Describes a vertex modifier that recolours vertices, as tables plus one packing hook. The record
 * table maps five of the parameters to named members, and the layout turns each name into a byte
 * offset. PackExtra fills the two members the record table leaves out, because they hinge on
 * finding a gradient resource by name. The class descriptor joins all this to the GLSL that
 * declares the block and calls the modifier.
 */
#include "fx/modifiers/vertexmodifiercolorizefx.h"

#include <array>

#include "engine/graph/resource.h"
#include "engine/graph/resource_registry.h"

namespace {

using P = ParamType;

const char* const kVertexModifierColorizeMixingModeItems[] = {"Override", "Modulate", "Add", nullptr};

// The order must match the ColorizeParam indexes, which the record table and param() use to pick
// an entry; a row inserted here but not in the enum would shift the parameters after it.
const std::array kVertexModifierColorizeParams{
    NodeParam{.name = "Mixing Mode", .type = P::Enum, .items = kVertexModifierColorizeMixingModeItems},
    NodeParam{.name = "Color", .type = P::Color, .def = {1.0f, 1.0f, 1.0f, 1.0f}, .keyable = true},
    NodeParam{.name = "Alpha", .type = P::Float, .def = {1.0f}, .min = 0.0f, .max = 1.0f, .keyable = true},
    NodeParam{.name = "Color Blend", .type = P::Float, .def = {1.0f}, .min = 0.0f, .max = 1.0f, .keyable = true},
    NodeParam{.name = "Alpha Blend", .type = P::Float, .def = {1.0f}, .min = 0.0f, .max = 1.0f, .keyable = true},
    NodeParam{.name = "Use Gradient", .type = P::Bool},
    NodeParam{.name = "Color Gradient", .type = P::Resource, .resource_type = ResourceType::Gradient},
};

// "use_gradient" and "gradient_row" are packed by the node.
const std::array kVertexModifierColorizeRecord{
    RecordField{.width = 12, .param = ColorizeParam::Color, .member = "color"},
    RecordField{.param = ColorizeParam::Alpha, .member = "alpha"},
    RecordField{.param = ColorizeParam::ColorBlend, .member = "color_blend"},
    RecordField{.param = ColorizeParam::AlphaBlend, .member = "alpha_blend"},
    RecordField{.param = ColorizeParam::MixingMode, .pack = FieldPack::EnumInt, .member = "mixing_mode"},
};

}  // namespace

// The members of VertexModifierColorizeParams, as PackExtra writes them.
constexpr RecordMember kVertexColorizeMembers[] = {
    {"color", 0, 12},       {"alpha", 12, 4},        {"use_gradient", 16, 4}, {"color_blend", 20, 4},
    {"alpha_blend", 24, 4}, {"gradient_row", 28, 4}, {"mixing_mode", 32, 4},
};
// The colour's three floats end at byte 12, so alpha completes the first 16 bytes. The last member
// ends at 32 + 4 = 36, which is kColorizeRecordBytes.
constexpr RecordLayout kVertexColorizeLayout{"VertexModifierColorizeParams", kVertexColorizeMembers};

const SnippetClass& vertexmodifiercolorize_class() {
  static const SnippetClass cls{
      .type_key = vertexmodifiercolorizefx::kTypeKey,
      .class_name = "vertexmodifiercolorizefx",
      .kind = kSnippetKindVertexModifier,
      .params = kVertexModifierColorizeParams,
      .record = kVertexModifierColorizeRecord,
      .record_bytes = kColorizeRecordBytes,
      .layout = kVertexColorizeLayout,
      .call_template = "\n\n{\n\tvertex_modifier_colorize_apply({Name}_params, modifier_factor, vtx_input);\n}\n\n",
      .params_template =
          "\n\n#include <shaders/vertex_modifiers/colorize_modifier.glsl>\n\nlayout (std140, row_major) "
          "uniform {Name}\n{\n\tVertexModifierColorizeParams {Name}_params;\n};\n\n",
      .update = SnippetUpdate::Direct,
  };
  return cls;
}

// The row starts at -1 and changes only if a non-empty name finds a Gradient resource that holds a
// gradient.
void vertexmodifiercolorizefx::PackExtra(const RecordWriter& rec, const Matrix*) {
  int32_t row = -1;
  const Cvar* gradient_name = param(ColorizeParam::ColorGradient);
  if (gradient_name && !gradient_name->text.empty()) {
    const Resource* found = get_by_name_type(gradient_name->text, ResourceType::Gradient);
    if (found && found->type == ResourceType::Gradient) {
      if (const Gradient* gradient = static_cast<const GradientResource*>(found)->gradient) row = gradient->row;
    }
  }
  // A gradient that is missing, of another type or not baked into the texture
  // (row -1) is never sampled: the colour is used instead.
  const Cvar* use = param(ColorizeParam::UseGradient);
  // The condition groups as (row >= 0 && use), so the flag can be set only along with a usable
  // row. With the option on but no gradient named, the record gets flag 0 and row -1.
  record_put_int(rec, "use_gradient", row >= 0 && use ? record_bool(*use) : 0);
  record_put_int(rec, "gradient_row", row);
}
