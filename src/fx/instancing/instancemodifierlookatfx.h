// Look at ("InstanceModifierLookAt"): turns one axis of every instance ("Axis")
// towards the point "Position", or away from it ("Look Away"). The point is
// edited with a gizmo (a unit box); the record is packed in the request's
// callback, so it holds what the last executed request wrote.
#pragma once

#include <string>

#include "fx/instancing/instance_modifier_node.h"

namespace LookAtParam {
enum : int32_t { Axis = 0, Position, LookAway };
}

inline constexpr uint32_t kLookAtRecordBytes = 20;

const SnippetClass& instancemodifierlookat_class();

class instancemodifierlookatfx final : public InstanceModifierNode {
 public:
  static constexpr const char* kTypeKey = "InstanceModifierLookAt";
  explicit instancemodifierlookatfx(const std::string& node_name)
      : InstanceModifierNode(instancemodifierlookat_class(), node_name, {-0.5f, -0.5f, -0.5f, 0.5f, 0.5f, 0.5f}) {}
};
