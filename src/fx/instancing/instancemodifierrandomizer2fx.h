// The second instance randomizer ("InstanceModifierRandomizer2"): as the first
// without falloff region, gizmo or gradient; every base and range carries a
// factor of its own and the random input may be "None" (the bases alone). Packed
// in Process.
#pragma once

#include <string>

#include "fx/instancing/instance_modifier_node.h"

namespace Randomizer2Param {
enum : int32_t {
  RandomizationInput = 0,
  ReplaceRotationScale,
  ReplacePosition,
  PositionBase,
  PositionBaseFactor,
  PositionRange,
  PositionRangeFactor,
  RotationBase,
  RotationBaseFactor,
  RotationRange,
  RotationRangeFactor,
  ScaleBase,
  ScaleBaseFactor,
  ScaleRange,
  ScaleRangeFactor,
};
}

inline constexpr uint32_t kRandomizer2RecordBytes = 112;

const SnippetClass& instancemodifierrandomizer2_class();

class instancemodifierrandomizer2fx final : public InstanceModifierNode {
 public:
  static constexpr const char* kTypeKey = "InstanceModifierRandomizer2";
  explicit instancemodifierrandomizer2fx(const std::string& node_name)
      : InstanceModifierNode(instancemodifierrandomizer2_class(), node_name) {}
  void PackExtra(const RecordWriter& rec, const Matrix* model) override;
};
