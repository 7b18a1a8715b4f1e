/*
 * Supplies the colorize shader with its modes, colour and blend amounts, plus the row of an
 * optional gradient. The packing table copies the plain parameters, and PackExtra then resolves
 * the gradient by name and writes gradient_row. No matrix is involved, so PackExtra ignores that
 * argument and the class uses the Direct update.
 */
#include "fx/particles/particlemodifiercolorizefx.h"

#include <array>

#include "engine/graph/resource_registry.h"

namespace {

using P = ParamType;

// The list position is the enum's value, so "Noise Based" is 1. Reordering the names would change
// the meaning of saved values and of what the shader receives.
const char* const kParticleModifierColorizeOperationItems[] = {"Instance Based", "Noise Based", "Noise Based On Spawn",
                                                               "All", nullptr};
const char* const kBlendItems[] = {"Factor As Blend From Current", "Factor As Blend From Black",
                                   "Factor As Blend From White", "All", nullptr};

// Keep this in the order of ColorizeParam, whose values serve as indexes into it.
const std::array kParticleModifierColorizeParams{
    NodeParam{.name = "Operation Mode", .type = P::Enum, .items = kParticleModifierColorizeOperationItems},
    NodeParam{.name = "Blend Mode", .type = P::Enum, .items = kBlendItems},
    NodeParam{.name = "Randomness", .type = P::Float, .def = {0.1f}, .min = 0.0f, .max = 1.0f},
    NodeParam{.name = "Blend From Previous", .type = P::Float, .def = {1.0f}, .min = 0.0f, .max = 1.0f},
    NodeParam{.name = "Color", .type = P::Color, .def = {1.0f, 1.0f, 1.0f, 1.0f}},
    NodeParam{.name = "Color Gradient", .type = P::Resource, .resource_type = ResourceType::Gradient},
};

// gradient_row has no entry, because the parameter holds a name that must first be looked up.
const std::array kParticleModifierColorizeRecord{
    RecordField{.width = 16, .param = ColorizeParam::Color, .member = "color"},
    RecordField{.param = ColorizeParam::OperationMode, .pack = FieldPack::EnumInt, .member = "operation_mode"},
    RecordField{.param = ColorizeParam::BlendMode, .pack = FieldPack::EnumInt, .member = "blend_mode"},
    RecordField{.param = ColorizeParam::Randomness, .member = "randomness"},
    RecordField{.param = ColorizeParam::BlendFromPrevious, .member = "blend_from_previous"},
};

// The lookup is made afresh on each call, so no gradient pointer is kept that a removed or renamed
// resource could leave stale.
const Gradient* named_gradient(const Cvar* name) {
  if (!name || name->text.empty()) return nullptr;
  // dynamic_cast turns both a failed lookup and a record of another class into null, so one test
  // covers both.
  auto* record = dynamic_cast<GradientResource*>(get_by_name_type(name->text, ResourceType::Gradient));
  return record ? record->gradient : nullptr;
}

}  // namespace

// The members of ParticleModifierColorize_Params, as PackExtra writes them.
constexpr RecordMember kParticleColorizeMembers[] = {
    {"color", 0, 16},        {"operation_mode", 16, 4}, {"blend_mode", 20, 4},
    {"gradient_row", 24, 4}, {"randomness", 28, 4},     {"blend_from_previous", 32, 4},
};
// color at offset 0 meets the 16-byte alignment std140 asks of a vec4; five 4-byte members follow,
// up to byte 36.
constexpr RecordLayout kParticleColorizeLayout{"ParticleModifierColorize_Params", kParticleColorizeMembers};

const SnippetClass& particlemodifiercolorize_class() {
  static const SnippetClass cls{
      .type_key = particlemodifiercolorizefx::kTypeKey,
      .class_name = "particlemodifiercolorizefx",
      .kind = kSnippetKindParticle,
      .params = kParticleModifierColorizeParams,
      .record = kParticleModifierColorizeRecord,
      .record_bytes = kColorizeRecordBytes,
      .layout = kParticleColorizeLayout,
      .call_template =
          "\n\n{\n\tif (prt_is_alive(p.state))\n\t{\n\t\tparticle_modifier_colorize({Name}_params, "
          "modifier_factor,  p, id);\n\t}\n}\n\n",
      .params_template =
          "\n\n#include <shaders/particles/modifiers/colorize_inl.comp>\n\nlayout (std140, row_major) "
          "uniform {Name}\n{\n\tParticleModifierColorize_Params {Name}_params;\n};\n\n",
      .update = SnippetUpdate::Direct,
  };
  return cls;
}

void particlemodifiercolorizefx::PackExtra(const RecordWriter& rec, const Matrix*) {
  const Gradient* gradient = named_gradient(param(ColorizeParam::ColorGradient));
  // A gradient resource that holds no gradient also ends up as -1.
  record_put_int(rec, "gradient_row", gradient ? gradient->row : -1);
}
