// The texture-displace vertex modifier ("VertexModifierTextureDisplace"): samples
// a texture projected onto the vertices of a gizmo-placed region (planar or
// radial mapping) and displaces them along the normal or radially by the sampled
// value, weighted by a falloff curve. Every update it registers its texture as a
// draw of the frame's per-draw material table and hands that draw's index to its
// shader, which reaches the texture through the table. Packed in a render-pass
// request (request update).
#pragma once

#include <string>

#include "fx/modifiers/snippet_node.h"

// Declaration indexes of its parameters.
namespace TextureDisplaceParam {
enum : int32_t {
  Position = 0,
  Rotation,
  Scale,
  Radius,
  DisplacementMode,
  TextureClampMode,
  UvMappingPlane,
  FalloffCurve,
  InverseFalloff,
  Strength,
  NoiseBase,
  AbsoluteValue,
  RadialMapping,
  SmoothDisplacement,
  Texture,
};
}

// The 496-byte "VertexModifierTextureDisplaceParams".
inline constexpr uint32_t kTextureDisplaceRecordBytes = 496;

const SnippetClass& vertexmodifiertexturedisplace_class();

class vertexmodifiertexturedisplacefx final : public SnippetNode {
 public:
  static constexpr const char* kTypeKey = "VertexModifierTextureDisplace";
  explicit vertexmodifiertexturedisplacefx(const std::string& node_name)
      : SnippetNode(vertexmodifiertexturedisplace_class(), node_name) {}
  // The request of every region node, then this frame's draw for the texture.
  void Process(RenderPassRequestList* requests, Timestep timestep) override;
  void PackExtra(const RecordWriter& rec, const Matrix* model) override;

  // The draw index registered in the last update (0: none), and the orientation
  // flag of the last texture found (kept while no texture is found).
  int32_t texture_draw_index = 0;
  int32_t texture_orientation = 0;
};
