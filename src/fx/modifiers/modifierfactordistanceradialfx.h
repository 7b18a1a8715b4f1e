// The distance-radial factor ("ModifierFactorDistanceRadial"): the factor
// follows the distance of the chain's position from the centre of a gizmo
// frame whose per-axis scale ("Radius") counts as one unit, through a falloff
// curve. Positions are world positions, or the renderer's object space when
// the node feeds an instancing node through exactly one renderer. Packed in the
// request's "Geometry" call only, where the gizmo (a unit sphere) is queued.
#pragma once

#include <string>

#include "fx/modifiers/snippet_node.h"

namespace DistanceRadialParam {
enum : int32_t {
  ModifierFunction = 0,
  InfluenceScope,
  Position,
  Rotation,
  Radius,
  FalloffCurve,
  InverseFalloff,
  RepeatDomainX,
  RepeatDomainY,
  RepeatDomainZ
};
}

inline constexpr uint32_t kDistanceRadialRecordBytes = 92;

const SnippetClass& modifierfactordistanceradial_class();

class modifierfactordistanceradialfx final : public SnippetNode {
 public:
  static constexpr const char* kTypeKey = "ModifierFactorDistanceRadial";
  explicit modifierfactordistanceradialfx(const std::string& node_name)
      : SnippetNode(modifierfactordistanceradial_class(), node_name) {}
  void Process(RenderPassRequestList* requests, Timestep timestep) override;
  // The params matrix: the inverse of the frame (kept finite).
  void PackExtra(const RecordWriter& rec, const Matrix* model) override;
  // T(Position) x R(Rotation) x S(Radius).
  Matrix GizmoMatrix() const override;
  void PackForPass(const Matrix& model, Renderer::Pass pass);

  bool singular_warned = false;
};
