/*
 * Supplies the data for a modifier factor node whose six scalars reach a GLSL function in one
 * uniform block. The record table picks each parameter by index and its destination by member
 * name, and the layout turns that name into a byte offset. SnippetNode does the packing and the
 * upload; nothing here holds state of a single node.
 */
#include "fx/modifiers/modifierfactorrangeremapfx.h"

#include <array>

namespace {

using P = ParamType;

// Treatment of a factor outside the input range, per side.
const char* const kOutOfBoundsItems[] = {"Clamp", "Wrap", "Keep", "Set To Zero", "Set To One", nullptr};

// RangeRemapParam holds the positions in this array, so inserting or moving an entry means
// changing the enum as well; otherwise a record field would pack another parameter's value.
const std::array kModifierFactorRangeRemapParams{
    NodeParam{.name = "Input Min", .type = P::Float, .min = 0.0f, .max = 1.0f, .keyable = true},
    NodeParam{.name = "Input Max", .type = P::Float, .def = {1.0f}, .min = 0.0f, .max = 1.0f, .keyable = true},
    NodeParam{.name = "Output Min", .type = P::Float, .min = 0.0f, .max = 1.0f, .keyable = true},
    NodeParam{.name = "Output Max", .type = P::Float, .def = {1.0f}, .min = 0.0f, .max = 1.0f, .keyable = true},
    NodeParam{.name = "Min Out Of Bounds", .type = P::Enum, .items = kOutOfBoundsItems},
    NodeParam{.name = "Max Out Of Bounds", .type = P::Enum, .items = kOutOfBoundsItems},
};

const std::array kModifierFactorRangeRemapRecord{
    RecordField{.param = RangeRemapParam::InputMin, .member = "input_min"},
    RecordField{.param = RangeRemapParam::InputMax, .member = "input_max"},
    RecordField{.param = RangeRemapParam::OutputMin, .member = "output_min"},
    RecordField{.param = RangeRemapParam::OutputMax, .member = "output_max"},
    RecordField{.param = RangeRemapParam::MinOutOfBounds, .pack = FieldPack::EnumInt, .member = "min_out_of_bounds"},
    RecordField{.param = RangeRemapParam::MaxOutOfBounds, .pack = FieldPack::EnumInt, .member = "max_out_of_bounds"},
};

}  // namespace

// The members of ModifierFactorRangeRemap_Params, which the record table names.
constexpr RecordMember kRangeRemapFactorMembers[] = {{"input_min", 0, 4},          {"input_max", 4, 4},
                                                     {"output_min", 8, 4},         {"output_max", 12, 4},
                                                     {"min_out_of_bounds", 16, 4}, {"max_out_of_bounds", 20, 4}};
// Six 4-byte scalars need no padding under std140: the last starts at 20 and ends at 24, which is
// the record size. The buffer is rounded up to a multiple of 16, so it holds 32 bytes.
constexpr RecordLayout kRangeRemapFactorLayout{"ModifierFactorRangeRemap_Params", kRangeRemapFactorMembers};

const SnippetClass& modifierfactorrangeremap_class() {
  // Nodes keep a reference to this object, not a copy, so it is static and outlives them.
  static const SnippetClass cls{
      .type_key = modifierfactorrangeremapfx::kTypeKey,
      .class_name = "modifierfactorrangeremapfx",
      .kind = kSnippetKindModifierFactor,
      .params = kModifierFactorRangeRemapParams,
      .record = kModifierFactorRangeRemapRecord,
      .record_bytes = kRangeRemapFactorRecordBytes,
      .layout = kRangeRemapFactorLayout,
      .call_template = "\n\n{\n\tmodifier_factor_range_remap({Name}_params, modifier_factor);\n}\n\n",
      .params_template =
          "\n\n#include <shaders/modifier_factor/rangeremap_factor_inl.comp>\n\n"
          "layout (std140, row_major) uniform {Name}\n{\n\tModifierFactorRangeRemap_Params {Name}_params;\n"
          "};\n\n",
      .update = SnippetUpdate::Direct,
  };
  return cls;
}
