// The instance randomizer ("InstanceModifierRandomizer"): moves, turns and scales
// every instance by random amounts (base plus range times a random number drawn
// from the input "Randomization Input" selects), weighted by where the instance
// lies in a falloff box (centre "Position", size "Falloff Radius", edited with a
// gizmo) through "Falloff Curve", and optionally colours it from a gradient.
// Packed in Process; the curve is baked into a row of the curve texture there,
// every frame, and the record carries that frame's row.
#pragma once

#include <string>

#include "fx/instancing/instance_modifier_node.h"

namespace RandomizerParam {
enum : int32_t {
  Position = 0,
  FalloffRadius,
  FalloffCurve,
  RandomizationInput,
  InverseFalloff,
  ReplaceRotationScale,
  ReplacePosition,
  Randomness,
  PositionModifierBase,
  PositionModifierRange,
  RotationModifierBase,
  RotationModifierRange,
  ScaleModifierBase,
  ScaleModifierRange,
  ColorGradient,
};
}

inline constexpr uint32_t kRandomizerRecordBytes = 128;

const SnippetClass& instancemodifierrandomizer_class();

class instancemodifierrandomizerfx final : public InstanceModifierNode {
 public:
  static constexpr const char* kTypeKey = "InstanceModifierRandomizer";
  explicit instancemodifierrandomizerfx(const std::string& node_name)
      : InstanceModifierNode(instancemodifierrandomizer_class(), node_name) {}
  void PackExtra(const RecordWriter& rec, const Matrix* model) override;
  // The falloff box: scale "Falloff Radius", translation "Position", no rotation.
  Matrix GizmoMatrix() const override;
};
