// The from-color factor ("ModifierFactorFromColor"): the value is the vertex
// colour ("VTXAlbedo", alpha 1; white without one) weighted per channel by
// "Color Factor" and summed, combined with the factor by "Modifier Function".
// Packed in a request callback in every pass, without gizmo.
#pragma once

#include <string>

#include "fx/modifiers/snippet_node.h"

// Declaration indexes of its parameters.
namespace FromColorParam {
enum : int32_t { ModifierFunction = 0, ColorFactor };
}

inline constexpr uint32_t kFromColorFactorRecordBytes = 32;

const SnippetClass& modifierfactorfromcolor_class();

class modifierfactorfromcolorfx final : public SnippetNode {
 public:
  static constexpr const char* kTypeKey = "ModifierFactorFromColor";
  explicit modifierfactorfromcolorfx(const std::string& node_name)
      : SnippetNode(modifierfactorfromcolor_class(), node_name) {}
};
