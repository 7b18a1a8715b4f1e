#include "fx/particles/particlemodifiercolorizefx.h"

#include <array>

#include "engine/graph/resource_registry.h"

namespace {

using P = ParamType;
namespace C = ColorizeParam;

const char* const kOperationItems[] = {"Instance Based", "Noise Based", "Noise Based On Spawn", "All", nullptr};
const char* const kBlendItems[] = {"Factor As Blend From Current", "Factor As Blend From Black",
                                   "Factor As Blend From White", "All", nullptr};

const std::array kParams{
    NodeParam{.name = "Operation Mode", .type = P::Enum, .items = kOperationItems},
    NodeParam{.name = "Blend Mode", .type = P::Enum, .items = kBlendItems},
    NodeParam{.name = "Randomness", .type = P::Float, .def = {0.1f}, .min = 0.0f, .max = 1.0f},
    NodeParam{.name = "Blend From Previous", .type = P::Float, .def = {1.0f}, .min = 0.0f, .max = 1.0f},
    NodeParam{.name = "Color", .type = P::Color, .def = {1.0f, 1.0f, 1.0f, 1.0f}},
    NodeParam{.name = "Color Gradient", .type = P::Resource, .resource_type = ResourceType::Gradient},
};

const std::array kRecord{
    RecordField{0, 16, C::Color, FieldPack::Floats},
    RecordField{16, 4, C::OperationMode, FieldPack::EnumInt},
    RecordField{20, 4, C::BlendMode, FieldPack::EnumInt},
    RecordField{28, 4, C::Randomness, FieldPack::Floats},
    RecordField{32, 4, C::BlendFromPrevious, FieldPack::Floats},
};

const Gradient* named_gradient(const Cvar* name) {
  if (!name || name->text.empty()) return nullptr;
  auto* record = dynamic_cast<GradientResource*>(get_by_name_type(name->text, ResourceType::Gradient));
  return record ? record->gradient : nullptr;
}

}  // namespace

const SnippetClass& particlemodifiercolorize_class() {
  static const SnippetClass cls{
      .type_key = particlemodifiercolorizefx::kTypeKey,
      .class_name = "particlemodifiercolorizefx",
      .kind = kSnippetKindParticle,
      .params = kParams,
      .record = kRecord,
      .record_bytes = kColorizeRecordBytes,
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

void particlemodifiercolorizefx::PackExtra(std::span<uint8_t> bytes, const Matrix*) {
  const Gradient* gradient = named_gradient(param(C::ColorGradient));
  record_put_int(bytes, 24, gradient ? gradient->row : -1);
}
