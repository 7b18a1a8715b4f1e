// The absolute factor ("ModifierFactorAbsolute"): the factor becomes its
// absolute value. "Value" is kept with the node but read by nothing; no params
// buffer.
#pragma once

#include <string>

#include "fx/modifiers/snippet_node.h"

const SnippetClass& modifierfactorabsolute_class();

class modifierfactorabsolutefx final : public SnippetNode {
 public:
  static constexpr const char* kTypeKey = "ModifierFactorAbsolute";
  explicit modifierfactorabsolutefx(const std::string& node_name)
      : SnippetNode(modifierfactorabsolute_class(), node_name) {}
};
