#include "fx/modifiers/modifierfactorrangeremapfx.h"

#include <array>

namespace {

using P = ParamType;

// Treatment of a factor outside the input range, per side.
const char* const kOutOfBoundsItems[] = {"Clamp", "Wrap", "Keep", "Set To Zero", "Set To One", nullptr};

const std::array kModifierFactorRangeRemapParams{
    NodeParam{.name = "Input Min", .type = P::Float, .min = 0.0f, .max = 1.0f, .keyable = true},
    NodeParam{.name = "Input Max", .type = P::Float, .def = {1.0f}, .min = 0.0f, .max = 1.0f, .keyable = true},
    NodeParam{.name = "Output Min", .type = P::Float, .min = 0.0f, .max = 1.0f, .keyable = true},
    NodeParam{.name = "Output Max", .type = P::Float, .def = {1.0f}, .min = 0.0f, .max = 1.0f, .keyable = true},
    NodeParam{.name = "Min Out Of Bounds", .type = P::Enum, .items = kOutOfBoundsItems},
    NodeParam{.name = "Max Out Of Bounds", .type = P::Enum, .items = kOutOfBoundsItems},
};

const std::array kModifierFactorRangeRemapRecord{
    RecordField{0, 4, RangeRemapParam::InputMin, FieldPack::Floats},
    RecordField{4, 4, RangeRemapParam::InputMax, FieldPack::Floats},
    RecordField{8, 4, RangeRemapParam::OutputMin, FieldPack::Floats},
    RecordField{12, 4, RangeRemapParam::OutputMax, FieldPack::Floats},
    RecordField{16, 4, RangeRemapParam::MinOutOfBounds, FieldPack::EnumInt},
    RecordField{20, 4, RangeRemapParam::MaxOutOfBounds, FieldPack::EnumInt},
};

}  // namespace

const SnippetClass& modifierfactorrangeremap_class() {
  static const SnippetClass cls{
      .type_key = modifierfactorrangeremapfx::kTypeKey,
      .class_name = "modifierfactorrangeremapfx",
      .kind = kSnippetKindModifierFactor,
      .params = kModifierFactorRangeRemapParams,
      .record = kModifierFactorRangeRemapRecord,
      .record_bytes = kRangeRemapFactorRecordBytes,
      .call_template = "\n\n{\n\tmodifier_factor_range_remap({Name}_params, modifier_factor);\n}\n\n",
      .params_template =
          "\n\n#include <shaders/modifier_factor/rangeremap_factor_inl.comp>\n\n"
          "layout (std140, row_major) uniform {Name}\n{\n\tModifierFactorRangeRemap_Params {Name}_params;\n"
          "};\n\n",
      .update = SnippetUpdate::Direct,
  };
  return cls;
}
