// The set factor ("ModifierFactorSet"): the factor becomes "Value". The params
// struct is declared in the params template itself, under a guard. Packed in
// Process (direct update).
#pragma once

#include <string>

#include "fx/modifiers/snippet_node.h"

// Declaration indexes of its parameters.
namespace SetParam {
enum : int32_t { Value = 0 };
}

inline constexpr uint32_t kSetFactorRecordBytes = 4;

const SnippetClass& modifierfactorset_class();

class modifierfactorsetfx final : public SnippetNode {
 public:
  static constexpr const char* kTypeKey = "ModifierFactorSet";
  explicit modifierfactorsetfx(const std::string& node_name) : SnippetNode(modifierfactorset_class(), node_name) {}
};
