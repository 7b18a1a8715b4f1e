#include "fx/modifiers/modifierfactorwavetransferfx.h"

#include <array>

namespace {

using P = ParamType;
namespace Idx = WaveTransferParam;

const char* const kWaveTypeItems[] = {"Sine", "Triangle", "Square", nullptr};

const std::array kParams{
    NodeParam{.name = "Wave Type", .type = P::Enum, .keyable = true, .items = kWaveTypeItems},
    NodeParam{.name = "Modulate", .type = P::Bool},
    NodeParam{.name = "Frequency", .type = P::Float, .def = {1.0f}, .min = 0.0f, .max = 10.0f, .keyable = true},
    NodeParam{.name = "Phase Shift", .type = P::Float, .min = 0.0f, .max = 10.0f, .keyable = true},
    NodeParam{.name = "Amplitude", .type = P::Float, .def = {1.0f}, .min = -10.0f, .max = 10.0f, .keyable = true},
    NodeParam{.name = "Base Value", .type = P::Float, .min = 0.0f, .max = 10.0f, .keyable = true},
};

const std::array kRecord{
    RecordField{0, 4, Idx::WaveType, FieldPack::EnumInt},  RecordField{4, 4, Idx::Modulate, FieldPack::BoolInt},
    RecordField{8, 4, Idx::Frequency, FieldPack::Floats},  RecordField{12, 4, Idx::PhaseShift, FieldPack::Floats},
    RecordField{16, 4, Idx::Amplitude, FieldPack::Floats}, RecordField{20, 4, Idx::BaseValue, FieldPack::Floats},
};

}  // namespace

const SnippetClass& modifierfactorwavetransfer_class() {
  static const SnippetClass cls{
      .type_key = modifierfactorwavetransferfx::kTypeKey,
      .class_name = "modifierfactorwavetransferfx",
      .kind = kSnippetKindModifierFactor,
      .params = kParams,
      .record = kRecord,
      .record_bytes = kWaveTransferFactorRecordBytes,
      .call_template = "\n\n{\n\tmodifier_factor_wave_transfer({Name}_params, modifier_factor);\n}\n\n",
      .params_template =
          "\n\n#include <shaders/modifier_factor/wave_transfer_factor_inl.comp>\n\n"
          "layout (std140, row_major) uniform {Name}\n{\n\tModifierFactorWaveTransfer_Params {Name}_params;\n"
          "};\n\n",
      .update = SnippetUpdate::Direct,
  };
  return cls;
}
