// Factor to flipbook ("InstanceModifierFactorToFlipbook"): picks the instance's
// flipbook card from the running factor times "Scale" over "Flipbook Cards"
// cards. Packed in Process; the card count is raised to at least one.
#pragma once

#include <string>

#include "fx/instancing/instance_modifier_node.h"

namespace FactorToFlipbookParam {
enum : int32_t { Scale = 0, FlipbookCards };
}

inline constexpr uint32_t kFactorToFlipbookRecordBytes = 8;

const SnippetClass& instancemodifierfactortoflipbook_class();

class instancemodifierfactortoflipbookfx final : public InstanceModifierNode {
 public:
  static constexpr const char* kTypeKey = "InstanceModifierFactorToFlipbook";
  explicit instancemodifierfactortoflipbookfx(const std::string& node_name)
      : InstanceModifierNode(instancemodifierfactortoflipbook_class(), node_name) {}
  void PackExtra(const RecordWriter& rec, const Matrix* model) override;
};
