// The wrap factor ("ModifierFactorWrap"): folds the factor periodically into
// ["Min", "Max"). Packed in Process (direct update); its block is a buffer.
#pragma once

#include <string>

#include "fx/modifiers/snippet_node.h"

// Declaration indexes of its parameters.
namespace WrapParam {
enum : int32_t { Min = 0, Max };
}

inline constexpr uint32_t kWrapFactorRecordBytes = 8;

const SnippetClass& modifierfactorwrap_class();

class modifierfactorwrapfx final : public SnippetNode {
 public:
  static constexpr const char* kTypeKey = "ModifierFactorWrap";
  explicit modifierfactorwrapfx(const std::string& node_name) : SnippetNode(modifierfactorwrap_class(), node_name) {}
};
