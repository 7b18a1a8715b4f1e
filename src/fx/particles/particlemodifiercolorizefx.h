// Colorize ("ParticleModifierColorize"): blends particle colours toward a colour,
// optionally shaded by a gradient of the project's resources (read by its row
// from the gradient texture, bound to every program as "s_Gradients"). No gizmo;
// packed in Process without a request.
#pragma once

#include <string>

#include "fx/particles/particle_snippet_node.h"

namespace ColorizeParam {
enum : int32_t { OperationMode = 0, BlendMode, Randomness, BlendFromPrevious, Color, ColorGradient };
}

inline constexpr uint32_t kColorizeRecordBytes = 36;

const SnippetClass& particlemodifiercolorize_class();

class particlemodifiercolorizefx final : public ParticleSnippetNode {
 public:
  static constexpr const char* kTypeKey = "ParticleModifierColorize";
  explicit particlemodifiercolorizefx(const std::string& node_name)
      : ParticleSnippetNode(particlemodifiercolorize_class(), node_name) {}
  // The gradient's row, or -1 when the name is empty, unknown or not a gradient.
  void PackExtra(const RecordWriter& rec, const Matrix* model) override;
};
