// The colorize vertex modifier ("VertexModifierColorize"): sets the vertex colour
// and alpha from a colour, or from a colour gradient at the running factor, mixed
// with the vertex's colour. No gizmo; packed in Process (direct update).
#pragma once

#include <string>

#include "fx/modifiers/snippet_node.h"

// Declaration indexes of its parameters.
namespace ColorizeParam {
enum : int32_t { MixingMode = 0, Color, Alpha, ColorBlend, AlphaBlend, UseGradient, ColorGradient };
}

// The 36 bytes of "VertexModifierColorizeParams" (allocated as 48).
inline constexpr uint32_t kColorizeRecordBytes = 36;

const SnippetClass& vertexmodifiercolorize_class();

class vertexmodifiercolorizefx final : public SnippetNode {
 public:
  static constexpr const char* kTypeKey = "VertexModifierColorize";
  explicit vertexmodifiercolorizefx(const std::string& node_name)
      : SnippetNode(vertexmodifiercolorize_class(), node_name) {}
  // The gradient's row and the use-gradient flag, which depend on the gradient
  // being registered and baked.
  void PackExtra(const RecordWriter& rec, const Matrix* model) override;
};
