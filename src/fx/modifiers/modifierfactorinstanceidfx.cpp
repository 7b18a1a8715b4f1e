/*
 * Defines the instance-id factor as data: the parameters, the table that copies four of them into
 * the params block, and the shader text that declares and reads the block. The arithmetic itself
 * runs in the shader, per instance; the CPU side just delivers the settings.
 */
#include "fx/modifiers/modifierfactorinstanceidfx.h"

#include <array>

namespace {

using P = ParamType;

// With Multiplier and Range at their default 1, a whole instance index leaves remainder 0, so the
// value equals Base until one of them is changed. With Multiplier 0.5, Range 2 and Base 1,
// instance 5 gives 2.5 mod 2 = 0.5, plus 1 = 1.5.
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

// "Info" has no entry here, as it is text for the user and the shader has no member for it. It
// stands last in the parameters, so the indexes used here are unaffected by it.
const std::array kModifierFactorInstanceIDRecord{
    RecordField{.param = InstanceIdParam::ModifierFunction, .pack = FieldPack::EnumInt, .member = "modifier_function"},
    RecordField{.param = InstanceIdParam::Multiplier, .member = "multiplier"},
    RecordField{.param = InstanceIdParam::Range, .member = "range"},
    RecordField{.param = InstanceIdParam::Base, .member = "base"},
};

}  // namespace

// The members of ModifierFactorInstanceID_Params, which the record table names.
constexpr RecordMember kInstanceIDFactorMembers[] = {
    {"modifier_function", 0, 4}, {"multiplier", 4, 4}, {"range", 8, 4}, {"base", 12, 4}};
constexpr RecordLayout kInstanceIDFactorLayout{"ModifierFactorInstanceID_Params", kInstanceIDFactorMembers};

const SnippetClass& modifierfactorinstanceid_class() {
  // Built on the first call and shared by the nodes of this type; the returned reference stays
  // valid because the object is a function-local static.
  static const SnippetClass cls{
      .type_key = modifierfactorinstanceidfx::kTypeKey,
      .class_name = "modifierfactorinstanceidfx",
      .kind = kSnippetKindModifierFactor,
      .params = kModifierFactorInstanceIDParams,
      .record = kModifierFactorInstanceIDRecord,
      .record_bytes = kInstanceIDFactorRecordBytes,
      .layout = kInstanceIDFactorLayout,
      .call_template = "\n\n{\n\tmodifier_factor_instance_id({Name}_params, modifier_factor);\n}\n\n",
      .params_template =
          "\n\n#include <shaders/modifier_factor/instance_id_factor_inl.comp>\n\n"
          "layout (std140, row_major) buffer {Name}\n{\n\tModifierFactorInstanceID_Params {Name}_params;\n"
          "};\n\n",
      .update = SnippetUpdate::Request,
  };
  return cls;
}
