// The from-custom factor ("ModifierFactorFromCustom"): the value is the
// vertex's custom integer ("VTXCustom0", the channel the second field selects;
// always 0 here), combined with the factor by "Modifier Function". Packed in a
// request callback in every pass, without gizmo.
#pragma once

#include <string>

#include "fx/modifiers/snippet_node.h"

// Declaration indexes of its parameters.
namespace FromCustomParam {
enum : int32_t { ModifierFunction = 0 };
}

inline constexpr uint32_t kFromCustomFactorRecordBytes = 16;

const SnippetClass& modifierfactorfromcustom_class();

class modifierfactorfromcustomfx final : public SnippetNode {
 public:
  static constexpr const char* kTypeKey = "ModifierFactorFromCustom";
  explicit modifierfactorfromcustomfx(const std::string& node_name)
      : SnippetNode(modifierfactorfromcustom_class(), node_name) {}
};
