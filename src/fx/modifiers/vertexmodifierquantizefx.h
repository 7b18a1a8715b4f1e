// The quantize vertex modifier ("VertexModifierQuantize"): snaps vertex positions
// to a grid (per axis step and offset), weighted against the running factor.
// No gizmo; packed in Process (direct update).
#pragma once

#include <string>

#include "fx/modifiers/snippet_node.h"

// Declaration indexes of its parameters.
namespace QuantizeParam {
enum : int32_t { Step = 0, Offset, QuantizationFactor, QuantizeX, QuantizeY, QuantizeZ };
}

// The 40 bytes of "VertexModifierQuantizeParams" (allocated as 48).
inline constexpr uint32_t kQuantizeRecordBytes = 40;

const SnippetClass& vertexmodifierquantize_class();

class vertexmodifierquantizefx final : public SnippetNode {
 public:
  static constexpr const char* kTypeKey = "VertexModifierQuantize";
  explicit vertexmodifierquantizefx(const std::string& node_name)
      : SnippetNode(vertexmodifierquantize_class(), node_name) {}
};
