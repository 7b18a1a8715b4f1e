// Factor to color ("InstanceModifierFactorToColor"): gives the instance a colour,
// "Color" faded in by the running factor or, with a gradient, the gradient's
// colour at the factor, mixed into the instance's colour by "Mixing Mode". The
// alpha of "Color" is not edited and never reaches the GPU. Packed in Process,
// with the gradient looked up by name each time.
#pragma once

#include <string>

#include "fx/instancing/instance_modifier_node.h"

namespace FactorToColorParam {
enum : int32_t { Color = 0, MixingMode, UseGradient, ColorGradient };
}

inline constexpr uint32_t kFactorToColorRecordBytes = 24;

const SnippetClass& instancemodifierfactortocolor_class();

class instancemodifierfactortocolorfx final : public InstanceModifierNode {
 public:
  static constexpr const char* kTypeKey = "InstanceModifierFactorToColor";
  explicit instancemodifierfactortocolorfx(const std::string& node_name);
  void PackExtra(const RecordWriter& rec, const Matrix* model) override;
};
