// The UV vertex modifier ("VertexModifierUV"): transforms the texture coordinates
// (scaled, then rotated and shifted), or replaces them by a planar or radial
// projection of the position first. Packed in a render-pass request's callback
// (request update); its gizmo shows the UV transform's frame.
#pragma once

#include <string>

#include "fx/modifiers/snippet_node.h"

// Declaration indexes of its parameters.
namespace UvParam {
enum : int32_t { Position = 0, Stage, Shift, Scale, Rotation, OverrideOriginal, OverrideMode };
}

// The 72 bytes of "VertexModifierUVParams" (allocated as 80).
inline constexpr uint32_t kUvRecordBytes = 72;

const SnippetClass& vertexmodifieruv_class();

// U = R' x S: the texture-coordinate transform of the node's parameters, where S
// scales by "Scale" and R' rotates by "Rotation" and shifts by "Shift".
Matrix vertex_modifier_uv_matrix(const Cvar& shift, const Cvar& scale, const Cvar& rotation);

class vertexmodifieruvfx final : public SnippetNode {
 public:
  static constexpr const char* kTypeKey = "VertexModifierUV";
  explicit vertexmodifieruvfx(const std::string& node_name) : SnippetNode(vertexmodifieruv_class(), node_name) {}
  // U at offset 0.
  void PackExtra(const RecordWriter& rec, const Matrix* model) override;
  // The rotation with its first two columns scaled by "Scale" and the third kept
  // (so the matrix stays invertible), "Position" as translation.
  Matrix GizmoMatrix() const override;
  // "Stage" makes the consumers rebuild their chains.
  void OnCvarChanged(Cvar* cvar) override;
};
