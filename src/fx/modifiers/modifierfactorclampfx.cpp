/*
 * Describes a factor node purely through tables, with no per-frame code of its own. The parameter
 * table declares what the user edits, the record table maps those parameters to named shader
 * members, and the layout gives each member its byte offset. The class object ties them to the
 * shader templates and is built once, on the first call.
 */
#include "fx/modifiers/modifierfactorclampfx.h"

#include <array>

namespace {

using P = ParamType;

// RecordField refers to these entries by ClampParam index, so the order here and in that enum must
// change together.
const std::array kModifierFactorClampParams{
    NodeParam{.name = "Lower Bound Enable", .type = P::Bool, .def = {1.0f}},
    NodeParam{.name = "Lower Bound", .type = P::Float, .min = -10.0f, .max = 10.0f, .keyable = true},
    NodeParam{.name = "Upper Bound Enable", .type = P::Bool, .def = {1.0f}},
    NodeParam{.name = "Upper Bound", .type = P::Float, .def = {1.0f}, .min = -10.0f, .max = 10.0f, .keyable = true},
};

const std::array kModifierFactorClampRecord{
    RecordField{.param = ClampParam::LowerBound, .member = "lower_bound"},
    RecordField{.param = ClampParam::UpperBound, .member = "upper_bound"},
    RecordField{.param = ClampParam::LowerBoundEnable, .pack = FieldPack::BoolInt, .member = "lower_bound_enabled"},
    RecordField{.param = ClampParam::UpperBoundEnable, .pack = FieldPack::BoolInt, .member = "upper_bound_enabled"},
};

}  // namespace

// The members of ModifierFactorClamp_Params, which the record table names.
constexpr RecordMember kClampFactorMembers[] = {
    {"lower_bound", 0, 4}, {"upper_bound", 4, 4}, {"lower_bound_enabled", 8, 4}, {"upper_bound_enabled", 12, 4}};
// Four 4-byte members end at 12 + 4 = 16, which is kClampFactorRecordBytes; a new member has to
// raise that constant as well.
constexpr RecordLayout kClampFactorLayout{"ModifierFactorClamp_Params", kClampFactorMembers};

const SnippetClass& modifierfactorclamp_class() {
  static const SnippetClass cls{
      .type_key = modifierfactorclampfx::kTypeKey,
      .class_name = "modifierfactorclampfx",
      .kind = kSnippetKindModifierFactor,
      .params = kModifierFactorClampParams,
      .record = kModifierFactorClampRecord,
      .record_bytes = kClampFactorRecordBytes,
      .layout = kClampFactorLayout,
      .call_template = "\n\n{\n\tmodifier_factor_clamp({Name}_params, modifier_factor);\n}\n\n",
      .params_template =
          "\n\n#include <shaders/modifier_factor/clamp_factor_inl.comp>\n\n"
          "layout (std140, row_major) uniform {Name}\n{\n\tModifierFactorClamp_Params {Name}_params;\n};\n\n",
      .update = SnippetUpdate::Direct,
  };
  return cls;
}
