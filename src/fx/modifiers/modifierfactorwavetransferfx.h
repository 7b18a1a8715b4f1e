// The wave-transfer factor ("ModifierFactorWaveTransfer"): the factor becomes a
// periodic wave (sine, triangle or square) of f times "Frequency" plus "Phase
// Shift", times "Amplitude", plus "Base Value". Packed in Process (direct
// update).
#pragma once

#include <string>

#include "fx/modifiers/snippet_node.h"

// Declaration indexes of its parameters.
namespace WaveTransferParam {
enum : int32_t { WaveType = 0, Modulate, Frequency, PhaseShift, Amplitude, BaseValue };
}

inline constexpr uint32_t kWaveTransferFactorRecordBytes = 24;

const SnippetClass& modifierfactorwavetransfer_class();

class modifierfactorwavetransferfx final : public SnippetNode {
 public:
  static constexpr const char* kTypeKey = "ModifierFactorWaveTransfer";
  explicit modifierfactorwavetransferfx(const std::string& node_name)
      : SnippetNode(modifierfactorwavetransfer_class(), node_name) {}
};
