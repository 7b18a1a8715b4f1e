#include "fx/modifiers/modifierfactorinstanceidfx.h"

#include <array>

namespace {

using P = ParamType;

const std::array kModifierFactorInstanceIDParams{
    NodeParam{.name = "Modifier Function", .type = P::Enum, .items = kModifierFunctionItems},
    NodeParam{.name = "Multiplier", .type = P::Float, .def = {1.0f}, .min = 0.0f, .max = 10.0f, .keyable = true},
    NodeParam{.name = "Range", .type = P::Float, .def = {1.0f}, .min = -10.0f, .max = 10.0f, .keyable = true},
    NodeParam{.name = "Base", .type = P::Float, .min = -10.0f, .max = 10.0f, .keyable = true},
    // Only shows the formula: never saved.
    NodeParam{.name = "Info",
              .type = P::Text,
              .text = "Formula: v = ((instance_id * multiplier) %% range) + base",
              .display_only = true},
};

const std::array kModifierFactorInstanceIDRecord{
    RecordField{0, 4, InstanceIdParam::ModifierFunction, FieldPack::EnumInt},
    RecordField{4, 4, InstanceIdParam::Multiplier, FieldPack::Floats},
    RecordField{8, 4, InstanceIdParam::Range, FieldPack::Floats},
    RecordField{12, 4, InstanceIdParam::Base, FieldPack::Floats},
};

}  // namespace

const SnippetClass& modifierfactorinstanceid_class() {
  static const SnippetClass cls{
      .type_key = modifierfactorinstanceidfx::kTypeKey,
      .class_name = "modifierfactorinstanceidfx",
      .kind = kSnippetKindModifierFactor,
      .params = kModifierFactorInstanceIDParams,
      .record = kModifierFactorInstanceIDRecord,
      .record_bytes = kInstanceIDFactorRecordBytes,
      .call_template = "\n\n{\n\tmodifier_factor_instance_id({Name}_params, modifier_factor);\n}\n\n",
      .params_template =
          "\n\n#include <shaders/modifier_factor/instance_id_factor_inl.comp>\n\n"
          "layout (std140, row_major) buffer {Name}\n{\n\tModifierFactorInstanceID_Params {Name}_params;\n"
          "};\n\n",
      .update = SnippetUpdate::Request,
  };
  return cls;
}
