/*
 * Supplies the tables and shader templates for a factor that is remapped through a curve.
 * Parameters are picked by CurveTransferParam index, packed under the member names of the record
 * table and placed at the offsets of the layout. The node class adds no Process or packing code,
 * so the direct update in SnippetNode does all the work.
 */
#include "fx/modifiers/modifierfactorcurvetransferfx.h"

#include <array>

namespace {

using P = ParamType;

const std::array kModifierFactorCurveTransferParams{
    NodeParam{.name = "Curve", .type = P::Curve},
    NodeParam{.name = "Input Range Min", .type = P::Float, .min = 0.0f, .max = 1.0f},
    NodeParam{.name = "Input Range Max", .type = P::Float, .def = {1.0f}, .min = 0.0f, .max = 1.0f},
    NodeParam{
        .name = "Output Amplitude", .type = P::Float, .def = {1.0f}, .min = -10.0f, .max = 10.0f, .keyable = true},
    NodeParam{.name = "Output Base Value", .type = P::Float, .min = -10.0f, .max = 10.0f, .keyable = true},
};

// The curve itself is not stored in the record: its field is a single 4-byte row reference, while
// the other four are plain floats.
const std::array kModifierFactorCurveTransferRecord{
    RecordField{.param = CurveTransferParam::Curve, .pack = FieldPack::CurveRow, .member = "curve_row"},
    RecordField{.param = CurveTransferParam::InputRangeMin, .member = "input_min"},
    RecordField{.param = CurveTransferParam::InputRangeMax, .member = "input_max"},
    RecordField{.param = CurveTransferParam::OutputAmplitude, .member = "amplitude"},
    RecordField{.param = CurveTransferParam::OutputBaseValue, .member = "base"},
};

}  // namespace

// The members of ModifierFactorCurveTransfer_Params, which the record table names.
constexpr RecordMember kCurveTransferFactorMembers[] = {
    {"curve_row", 0, 4}, {"input_min", 4, 4}, {"input_max", 8, 4}, {"amplitude", 12, 4}, {"base", 16, 4}};
// Five 4-byte members end at 16 + 4 = 20, matching kCurveTransferFactorRecordBytes.
constexpr RecordLayout kCurveTransferFactorLayout{"ModifierFactorCurveTransfer_Params", kCurveTransferFactorMembers};

// The params template includes the curve code ahead of the factor's own, as GLSL needs names
// declared before use. Both templates spell the record {Name}_params and have to stay in step.
const SnippetClass& modifierfactorcurvetransfer_class() {
  static const SnippetClass cls{
      .type_key = modifierfactorcurvetransferfx::kTypeKey,
      .class_name = "modifierfactorcurvetransferfx",
      .kind = kSnippetKindModifierFactor,
      .params = kModifierFactorCurveTransferParams,
      .record = kModifierFactorCurveTransferRecord,
      .record_bytes = kCurveTransferFactorRecordBytes,
      .layout = kCurveTransferFactorLayout,
      .call_template = "\n\n{\n\tmodifier_factor_curve_transfer({Name}_params, modifier_factor);\n}\n\n",
      .params_template =
          "\n\n#include <shaders/materials/commons_curves.glsl>\n"
          "#include <shaders/modifier_factor/curve_transfer_factor_inl.comp>\n\n"
          "layout (std140, row_major) uniform {Name}\n{\n"
          "\tModifierFactorCurveTransfer_Params {Name}_params;\n};\n\n",
      .update = SnippetUpdate::Direct,
  };
  return cls;
}
