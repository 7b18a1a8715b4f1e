// The multiply-add factor ("ModifierFactorMulAdd"): the factor becomes f times
// "Multiply" plus "Add". Packed in Process (direct update).
#pragma once

#include <string>

#include "fx/modifiers/snippet_node.h"

// Declaration indexes of its parameters.
namespace MulAddParam {
enum : int32_t { Multiply = 0, Add };
}

inline constexpr uint32_t kMulAddFactorRecordBytes = 16;

const SnippetClass& modifierfactormuladd_class();

class modifierfactormuladdfx final : public SnippetNode {
 public:
  static constexpr const char* kTypeKey = "ModifierFactorMulAdd";
  explicit modifierfactormuladdfx(const std::string& node_name)
      : SnippetNode(modifierfactormuladd_class(), node_name) {}
};
