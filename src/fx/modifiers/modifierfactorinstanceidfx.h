// The instance-id factor ("ModifierFactorInstanceID"): the value is
// ((instance index x "Multiplier") mod "Range") + "Base", combined with the
// factor by "Modifier Function". Packed in a request callback in every pass,
// without gizmo; its block is a buffer.
#pragma once

#include <string>

#include "fx/modifiers/snippet_node.h"

// Declaration indexes of its parameters.
namespace InstanceIdParam {
enum : int32_t { ModifierFunction = 0, Multiplier, Range, Base, Info };
}

inline constexpr uint32_t kInstanceIDFactorRecordBytes = 16;

const SnippetClass& modifierfactorinstanceid_class();

class modifierfactorinstanceidfx final : public SnippetNode {
 public:
  static constexpr const char* kTypeKey = "ModifierFactorInstanceID";
  explicit modifierfactorinstanceidfx(const std::string& node_name)
      : SnippetNode(modifierfactorinstanceid_class(), node_name) {}
};
