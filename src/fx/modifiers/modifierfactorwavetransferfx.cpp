#include "fx/modifiers/modifierfactorwavetransferfx.h"

#include <array>

namespace {

using P = ParamType;

const char* const kWaveTypeItems[] = {"Sine", "Triangle", "Square", nullptr};

const std::array kModifierFactorWaveTransferParams{
    NodeParam{.name = "Wave Type", .type = P::Enum, .keyable = true, .items = kWaveTypeItems},
    NodeParam{.name = "Modulate", .type = P::Bool},
    NodeParam{.name = "Frequency", .type = P::Float, .def = {1.0f}, .min = 0.0f, .max = 10.0f, .keyable = true},
    NodeParam{.name = "Phase Shift", .type = P::Float, .min = 0.0f, .max = 10.0f, .keyable = true},
    NodeParam{.name = "Amplitude", .type = P::Float, .def = {1.0f}, .min = -10.0f, .max = 10.0f, .keyable = true},
    NodeParam{.name = "Base Value", .type = P::Float, .min = 0.0f, .max = 10.0f, .keyable = true},
};

const std::array kModifierFactorWaveTransferRecord{
    RecordField{0, 4, WaveTransferParam::WaveType, FieldPack::EnumInt},
    RecordField{4, 4, WaveTransferParam::Modulate, FieldPack::BoolInt},
    RecordField{8, 4, WaveTransferParam::Frequency, FieldPack::Floats},
    RecordField{12, 4, WaveTransferParam::PhaseShift, FieldPack::Floats},
    RecordField{16, 4, WaveTransferParam::Amplitude, FieldPack::Floats},
    RecordField{20, 4, WaveTransferParam::BaseValue, FieldPack::Floats},
};

}  // namespace

const SnippetClass& modifierfactorwavetransfer_class() {
  static const SnippetClass cls{
      .type_key = modifierfactorwavetransferfx::kTypeKey,
      .class_name = "modifierfactorwavetransferfx",
      .kind = kSnippetKindModifierFactor,
      .params = kModifierFactorWaveTransferParams,
      .record = kModifierFactorWaveTransferRecord,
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
