// Factor to scale ("InstanceModifierFactorToScale"): scales the instance by
// "Scale" times the running factor, mixed into the instance's own scale by
// "Mixing Mode" (override, modulate, add). Packed in Process.
#pragma once

#include <string>

#include "fx/instancing/instance_modifier_node.h"

namespace FactorToScaleParam {
enum : int32_t { Scale = 0, MixingMode };
}

inline constexpr uint32_t kFactorToScaleRecordBytes = 16;

const SnippetClass& instancemodifierfactortoscale_class();

class instancemodifierfactortoscalefx final : public InstanceModifierNode {
 public:
  static constexpr const char* kTypeKey = "InstanceModifierFactorToScale";
  explicit instancemodifierfactortoscalefx(const std::string& node_name)
      : InstanceModifierNode(instancemodifierfactortoscale_class(), node_name) {}
};
