/*
 * Describes a modifier factor node that hands a wave choice, a flag and four floats to a GLSL
 * function through a uniform block. Parameters are found by index and struct members by name, so
 * the tables here work together only while the enum, the names and the offsets match. SnippetNode
 * repacks the block on each Process, which is how keyed changes reach the shader.
 */
#include "fx/modifiers/modifierfactorwavetransferfx.h"

#include <array>

namespace {

using P = ParamType;

// The closing nullptr marks the end, since a plain pointer to the items carries no length.
const char* const kWaveTypeItems[] = {"Sine", "Triangle", "Square", nullptr};

const std::array kModifierFactorWaveTransferParams{
    NodeParam{.name = "Wave Type", .type = P::Enum, .keyable = true, .items = kWaveTypeItems},
    NodeParam{.name = "Modulate", .type = P::Bool},
    NodeParam{.name = "Frequency", .type = P::Float, .def = {1.0f}, .min = 0.0f, .max = 10.0f, .keyable = true},
    NodeParam{.name = "Phase Shift", .type = P::Float, .min = 0.0f, .max = 10.0f, .keyable = true},
    NodeParam{.name = "Amplitude", .type = P::Float, .def = {1.0f}, .min = -10.0f, .max = 10.0f, .keyable = true},
    NodeParam{.name = "Base Value", .type = P::Float, .min = 0.0f, .max = 10.0f, .keyable = true},
};

// Member names follow the shader struct, not the parameter labels: "Phase Shift" goes to "phase"
// and "Base Value" to "base". Each name must also appear in the layout below, which supplies its
// offset.
const std::array kModifierFactorWaveTransferRecord{
    RecordField{.param = WaveTransferParam::WaveType, .pack = FieldPack::EnumInt, .member = "wave_type"},
    RecordField{.param = WaveTransferParam::Modulate, .pack = FieldPack::BoolInt, .member = "modulate"},
    RecordField{.param = WaveTransferParam::Frequency, .member = "frequency"},
    RecordField{.param = WaveTransferParam::PhaseShift, .member = "phase"},
    RecordField{.param = WaveTransferParam::Amplitude, .member = "amplitude"},
    RecordField{.param = WaveTransferParam::BaseValue, .member = "base"},
};

}  // namespace

// The members of ModifierFactorWaveTransfer_Params, which the record table names.
constexpr RecordMember kWaveTransferFactorMembers[] = {{"wave_type", 0, 4}, {"modulate", 4, 4},   {"frequency", 8, 4},
                                                       {"phase", 12, 4},    {"amplitude", 16, 4}, {"base", 20, 4}};
// The integers at 0 and 4 and the floats from 8 to 20 are packed tightly, giving 20 + 4 = 24
// bytes.
constexpr RecordLayout kWaveTransferFactorLayout{"ModifierFactorWaveTransfer_Params", kWaveTransferFactorMembers};

const SnippetClass& modifierfactorwavetransfer_class() {
  static const SnippetClass cls{
      .type_key = modifierfactorwavetransferfx::kTypeKey,
      .class_name = "modifierfactorwavetransferfx",
      .kind = kSnippetKindModifierFactor,
      .params = kModifierFactorWaveTransferParams,
      .record = kModifierFactorWaveTransferRecord,
      .record_bytes = kWaveTransferFactorRecordBytes,
      .layout = kWaveTransferFactorLayout,
      .call_template = "\n\n{\n\tmodifier_factor_wave_transfer({Name}_params, modifier_factor);\n}\n\n",
      .params_template =
          "\n\n#include <shaders/modifier_factor/wave_transfer_factor_inl.comp>\n\n"
          "layout (std140, row_major) uniform {Name}\n{\n\tModifierFactorWaveTransfer_Params {Name}_params;\n"
          "};\n\n",
      .update = SnippetUpdate::Direct,
  };
  return cls;
}
