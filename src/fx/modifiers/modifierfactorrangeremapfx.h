// The range-remap factor ("ModifierFactorRangeRemap"): maps the input range
// linearly onto the output range; factors outside the input range are treated
// by the out-of-bounds item of their side. Packed in Process (direct update).
#pragma once

#include <string>

#include "fx/modifiers/snippet_node.h"

// Declaration indexes of its parameters.
namespace RangeRemapParam {
enum : int32_t { InputMin = 0, InputMax, OutputMin, OutputMax, MinOutOfBounds, MaxOutOfBounds };
}

inline constexpr uint32_t kRangeRemapFactorRecordBytes = 24;

const SnippetClass& modifierfactorrangeremap_class();

class modifierfactorrangeremapfx final : public SnippetNode {
 public:
  static constexpr const char* kTypeKey = "ModifierFactorRangeRemap";
  explicit modifierfactorrangeremapfx(const std::string& node_name)
      : SnippetNode(modifierfactorrangeremap_class(), node_name) {}
};
