// The quantize-position factor ("ModifierFactorQuantizePosition"): snaps the
// chain's position to a grid ("Step" per axis, shifted by "Offset") on the
// chosen axes, for the links after it. Packed in Process (direct update).
#pragma once

#include <string>

#include "fx/modifiers/snippet_node.h"

// Declaration indexes of its parameters.
namespace QuantizePositionParam {
enum : int32_t { Step = 0, Offset, QuantizeX, QuantizeY, QuantizeZ };
}

inline constexpr uint32_t kQuantizePositionFactorRecordBytes = 40;

const SnippetClass& modifierfactorquantizeposition_class();

class modifierfactorquantizepositionfx final : public SnippetNode {
 public:
  static constexpr const char* kTypeKey = "ModifierFactorQuantizePosition";
  explicit modifierfactorquantizepositionfx(const std::string& node_name)
      : SnippetNode(modifierfactorquantizeposition_class(), node_name) {}
};
