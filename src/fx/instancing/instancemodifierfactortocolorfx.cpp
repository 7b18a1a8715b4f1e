/*
 * Describes the factor-to-color node through static tables and adds the two record members that
 * need a lookup. The record table covers the color and the mixing mode, while PackExtra turns the
 * gradient name into a row and writes it together with its flag. The class updates directly, so
 * packing belongs to Process and needs no model matrix.
 */
#include "fx/instancing/instancemodifierfactortocolorfx.h"

#include <array>

#include "engine/graph/resource.h"

namespace {

using P = ParamType;

const char* const kInstanceModifierFactorToColorMixingModeItems[] = {"Override", "Modulate", "Add", nullptr};

// Entry order must match FactorToColorParam, whose values pick parameters by position: Color is 0
// and ColorGradient is 3.
const std::array kInstanceModifierFactorToColorParams{
    NodeParam{.name = "Color", .type = P::Color, .def = {1.0f, 1.0f, 1.0f, 1.0f}, .keyable = true},
    NodeParam{.name = "Mixing Mode", .type = P::Enum, .items = kInstanceModifierFactorToColorMixingModeItems},
    NodeParam{.name = "Use Gradient", .type = P::Bool},
    NodeParam{.name = "Color Gradient", .type = P::Resource, .resource_type = ResourceType::Gradient},
};

// "use_gradient" and "gradient_row" are packed by the node.
const std::array kInstanceModifierFactorToColorRecord{
    RecordField{.width = 12, .param = FactorToColorParam::Color, .member = "color"},
    RecordField{.param = FactorToColorParam::MixingMode, .pack = FieldPack::EnumInt, .member = "mixing_mode"},
};

}  // namespace

// The members of InstanceModifierFactorToColor_Params, as PackExtra writes them.
constexpr RecordMember kFactorToColorMembers[] = {
    {"color", 0, 12},
    {"use_gradient", 12, 4},
    {"gradient_row", 16, 4},
    {"mixing_mode", 20, 4},
};
// The three color floats fill bytes 0 to 11 and use_gradient takes the next four, which std140
// leaves free after a vec3. The last member ends at 20 + 4 = 24, equal to
// kFactorToColorRecordBytes.
constexpr RecordLayout kFactorToColorLayout{"InstanceModifierFactorToColor_Params", kFactorToColorMembers};

const SnippetClass& instancemodifierfactortocolor_class() {
  static const SnippetClass cls{
      .type_key = instancemodifierfactortocolorfx::kTypeKey,
      .class_name = "instancemodifierfactortocolorfx",
      .kind = kSnippetKindInstanceModifier,
      .params = kInstanceModifierFactorToColorParams,
      .record = kInstanceModifierFactorToColorRecord,
      .record_bytes = kFactorToColorRecordBytes,
      .layout = kFactorToColorLayout,
      .call_template = "\n\n{\n\tinstance_modifier_factor_to_color({Name}_params, modifier_factor, instance);\n}\n\n",
      .params_template =
          "\n\n#include <shaders/instance_modifiers/factor_to_color_inl.comp>\n\nlayout (std140, row_major) buffer "
          "{Name}\n{\n\tInstanceModifierFactorToColor_Params {Name}_params;\n};\n\n",
      .update = SnippetUpdate::Direct,
  };
  return cls;
}

instancemodifierfactortocolorfx::instancemodifierfactortocolorfx(const std::string& node_name)
    : InstanceModifierNode(instancemodifierfactortocolor_class(), node_name) {
  // The record takes 12 bytes of the color, three floats, so a fourth component would have no
  // place in it.
  if (Cvar* color = param(FactorToColorParam::Color)) color->has_alpha = false;
}

void instancemodifierfactortocolorfx::PackExtra(const RecordWriter& rec, const Matrix*) {
  const int32_t row = instance_modifier_gradient_row(param(FactorToColorParam::ColorGradient));
  const Cvar* use = param(FactorToColorParam::UseGradient);
  // The flag needs a resolved row as well as the ticked option. With Use Gradient on but an empty
  // gradient name, row is -1 and the flag goes out as 0, so the shader is not told to use a row
  // that does not exist.
  record_put_int(rec, "use_gradient", row >= 0 && use ? record_bool(*use) : 0);
  record_put_int(rec, "gradient_row", row);
}
