// The curve-transfer factor ("ModifierFactorCurveTransfer"): the factor's place
// in the input range selects a point along the curve, and the factor becomes
// the curve there times "Output Amplitude" plus "Output Base Value". Packed in
// Process (direct update), baking the curve into a new row each frame.
#pragma once

#include <string>

#include "fx/modifiers/snippet_node.h"

// Declaration indexes of its parameters.
namespace CurveTransferParam {
enum : int32_t { Curve = 0, InputRangeMin, InputRangeMax, OutputAmplitude, OutputBaseValue };
}

inline constexpr uint32_t kCurveTransferFactorRecordBytes = 20;

const SnippetClass& modifierfactorcurvetransfer_class();

class modifierfactorcurvetransferfx final : public SnippetNode {
 public:
  static constexpr const char* kTypeKey = "ModifierFactorCurveTransfer";
  explicit modifierfactorcurvetransferfx(const std::string& node_name)
      : SnippetNode(modifierfactorcurvetransfer_class(), node_name) {}
};
