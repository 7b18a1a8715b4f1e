// The from-position factor ("ModifierFactorFromPosition"): the value is the x
// coordinate of the chain's position taken through T(Position) x R(Rotation) x
// S(Scale) (rotation picks the direction of the gradient, scale its slope),
// combined with the factor by "Modifier Function". Packed in a request
// callback in every pass, without gizmo.
#pragma once

#include <string>

#include "fx/modifiers/snippet_node.h"

// Declaration indexes of its parameters.
namespace FromPositionParam {
enum : int32_t { ModifierFunction = 0, Position, Rotation, Scale };
}

inline constexpr uint32_t kFromPositionFactorRecordBytes = 80;

const SnippetClass& modifierfactorfromposition_class();

class modifierfactorfrompositionfx final : public SnippetNode {
 public:
  static constexpr const char* kTypeKey = "ModifierFactorFromPosition";
  explicit modifierfactorfrompositionfx(const std::string& node_name)
      : SnippetNode(modifierfactorfromposition_class(), node_name) {}
  // T(Position) x R(Rotation) x S(Scale) at offset 0, not inverted.
  void PackExtra(const RecordWriter& rec, const Matrix* model) override;
};
