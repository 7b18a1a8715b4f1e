// The hash factor ("ModifierFactorHash"): the value is "Base" plus "Range" times
// a pseudo-random number in [0, 1) hashed from the instance index scaled by
// "Multiplier", combined with the factor by "Modifier Function". Packed in a
// request callback in every pass, without gizmo; its block is a buffer.
#pragma once

#include <string>

#include "fx/modifiers/snippet_node.h"

// Declaration indexes of its parameters.
namespace HashParam {
enum : int32_t { ModifierFunction = 0, Multiplier, Range, Base };
}

inline constexpr uint32_t kHashFactorRecordBytes = 16;

const SnippetClass& modifierfactorhash_class();

class modifierfactorhashfx final : public SnippetNode {
 public:
  static constexpr const char* kTypeKey = "ModifierFactorHash";
  explicit modifierfactorhashfx(const std::string& node_name) : SnippetNode(modifierfactorhash_class(), node_name) {}
};
