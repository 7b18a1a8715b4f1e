// The use-world-position factor ("ModifierFactorUseWorldPosition"): the links
// after it read the vertex position in world space (through the instance
// transform, then the model). No parameters and no params buffer; its request
// does nothing.
#pragma once

#include <string>

#include "fx/modifiers/snippet_node.h"

const SnippetClass& modifierfactoruseworldposition_class();

class modifierfactoruseworldpositionfx final : public SnippetNode {
 public:
  static constexpr const char* kTypeKey = "ModifierFactorUseWorldPosition";
  explicit modifierfactoruseworldpositionfx(const std::string& node_name)
      : SnippetNode(modifierfactoruseworldposition_class(), node_name) {}
};
