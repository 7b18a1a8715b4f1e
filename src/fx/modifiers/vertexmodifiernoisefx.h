// The noise vertex modifier ("VertexModifierNoise"): displaces the vertices of a
// gizmo-placed region by three-dimensional noise, along the normal or radially,
// weighted by a falloff curve and the running factor. Packed in a render-pass
// request (request update).
#pragma once

#include <string>

#include "fx/modifiers/snippet_node.h"

// Declaration indexes of its parameters.
namespace NoiseParam {
enum : int32_t {
  InfluenceScope = 0,
  Position,
  Rotation,
  Radius,
  DisplacementMode,
  FalloffCurve,
  InverseFalloff,
  RelativeToModifier,
  Strength,
  NoiseScale,
  NoiseBase,
  NoisePhase3D,
  NoisePhaseTime,
  AbsoluteNoiseValue,
};
}

// The 480-byte "VertexModifierNoiseParams".
inline constexpr uint32_t kNoiseRecordBytes = 480;

const SnippetClass& vertexmodifiernoise_class();

class vertexmodifiernoisefx final : public SnippetNode {
 public:
  static constexpr const char* kTypeKey = "VertexModifierNoise";
  explicit vertexmodifiernoisefx(const std::string& node_name) : SnippetNode(vertexmodifiernoise_class(), node_name) {}
};
