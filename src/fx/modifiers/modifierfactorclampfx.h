// The clamp factor ("ModifierFactorClamp"): bounds the factor below and above,
// each side only while enabled. Packed in Process (direct update).
#pragma once

#include <string>

#include "fx/modifiers/snippet_node.h"

// Declaration indexes of its parameters.
namespace ClampParam {
enum : int32_t { LowerBoundEnable = 0, LowerBound, UpperBoundEnable, UpperBound };
}

inline constexpr uint32_t kClampFactorRecordBytes = 16;

const SnippetClass& modifierfactorclamp_class();

class modifierfactorclampfx final : public SnippetNode {
 public:
  static constexpr const char* kTypeKey = "ModifierFactorClamp";
  explicit modifierfactorclampfx(const std::string& node_name) : SnippetNode(modifierfactorclamp_class(), node_name) {}
};
