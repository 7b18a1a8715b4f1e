// The displace vertex modifier ("VertexModifierDisplace"): adds a constant offset
// and an offset along the vertex normal, both weighted by the running factor.
// No gizmo; packed in Process (direct update).
#pragma once

#include <string>

#include "fx/modifiers/snippet_node.h"

// Declaration indexes of its parameters.
namespace DisplaceParam {
enum : int32_t { InfluenceScope = 0, Displacement, DisplacementFactor, NormalDisplacement, NormalDisplacementFactor };
}

// The 48-byte "VertexModifierDisplaceParams".
inline constexpr uint32_t kDisplaceRecordBytes = 48;

const SnippetClass& vertexmodifierdisplace_class();

class vertexmodifierdisplacefx final : public SnippetNode {
 public:
  static constexpr const char* kTypeKey = "VertexModifierDisplace";
  explicit vertexmodifierdisplacefx(const std::string& node_name)
      : SnippetNode(vertexmodifierdisplace_class(), node_name) {}
};
