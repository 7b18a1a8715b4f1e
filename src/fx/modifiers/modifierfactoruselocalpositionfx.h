// The use-local-position factor ("ModifierFactorUseLocalPosition"): the links
// after it read the vertex position in object space. No parameters and no
// params buffer; its request does nothing.
#pragma once

#include <string>

#include "fx/modifiers/snippet_node.h"

const SnippetClass& modifierfactoruselocalposition_class();

class modifierfactoruselocalpositionfx final : public SnippetNode {
 public:
  static constexpr const char* kTypeKey = "ModifierFactorUseLocalPosition";
  explicit modifierfactoruselocalpositionfx(const std::string& node_name)
      : SnippetNode(modifierfactoruselocalposition_class(), node_name) {}
};
