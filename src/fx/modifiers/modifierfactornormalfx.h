// The normal factor ("ModifierFactorNormal"): the value is the cosine between
// the vertex normal and "Direction" (clamped at 0, or mapped from -1..1 onto
// 0..1 with "Wrap Around"), combined with the factor by "Modifier Function".
// Packed in a request callback in every pass, without gizmo.
#pragma once

#include <string>

#include "fx/modifiers/snippet_node.h"

// Declaration indexes of its parameters.
namespace NormalParam {
enum : int32_t { ModifierFunction = 0, InfluenceScope, Direction, WrapAround };
}

inline constexpr uint32_t kNormalFactorRecordBytes = 32;

const SnippetClass& modifierfactornormal_class();

class modifierfactornormalfx final : public SnippetNode {
 public:
  static constexpr const char* kTypeKey = "ModifierFactorNormal";
  explicit modifierfactornormalfx(const std::string& node_name)
      : SnippetNode(modifierfactornormal_class(), node_name) {}
};
