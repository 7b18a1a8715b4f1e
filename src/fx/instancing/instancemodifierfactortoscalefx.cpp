/*
 * Describes the factor-to-scale node entirely through static tables. Both record members come
 * straight from parameters, so the node has no PackExtra of its own and relies on the base class
 * to pack during Process and queue the request.
 */
#include "fx/instancing/instancemodifierfactortoscalefx.h"

#include <array>

namespace {

using P = ParamType;

const char* const kInstanceModifierFactorToScaleMixingModeItems[] = {"Override", "Modulate", "Add", nullptr};

// Entry order must match FactorToScaleParam, because the record table below refers to parameters
// by those values.
const std::array kInstanceModifierFactorToScaleParams{
    NodeParam{.name = "Scale", .type = P::Vec3, .def = {1.0f, 1.0f, 1.0f}, .keyable = true},
    NodeParam{.name = "Mixing Mode", .type = P::Enum, .items = kInstanceModifierFactorToScaleMixingModeItems},
};

const std::array kInstanceModifierFactorToScaleRecord{
    RecordField{.width = 12, .param = FactorToScaleParam::Scale, .member = "scale"},
    RecordField{.param = FactorToScaleParam::MixingMode, .pack = FieldPack::EnumInt, .member = "mixing_mode"},
};

}  // namespace

// The members of InstanceModifierFactorToScale_Params, which the record table names.
constexpr RecordMember kFactorToScaleMembers[] = {{"scale", 0, 12}, {"mixing_mode", 12, 4}};
// The scale ends at byte 12, where mixing_mode follows without a gap, and the record ends at 16,
// equal to kFactorToScaleRecordBytes.
constexpr RecordLayout kFactorToScaleLayout{"InstanceModifierFactorToScale_Params", kFactorToScaleMembers};

// The description is a function-local static, built on the first call and shared by the nodes
// constructed afterwards.
const SnippetClass& instancemodifierfactortoscale_class() {
  static const SnippetClass cls{
      .type_key = instancemodifierfactortoscalefx::kTypeKey,
      .class_name = "instancemodifierfactortoscalefx",
      .kind = kSnippetKindInstanceModifier,
      .params = kInstanceModifierFactorToScaleParams,
      .record = kInstanceModifierFactorToScaleRecord,
      .record_bytes = kFactorToScaleRecordBytes,
      .layout = kFactorToScaleLayout,
      .call_template = "\n\n{\n\tinstance_modifier_factor_to_scale({Name}_params, modifier_factor, instance);\n}\n\n",
      .params_template =
          "\n\n#include <shaders/instance_modifiers/factor_to_scale_inl.comp>\n\nlayout (std140, row_major) buffer "
          "{Name}\n{\n\tInstanceModifierFactorToScale_Params {Name}_params;\n};\n\n",
      .update = SnippetUpdate::Direct,
  };
  return cls;
}
