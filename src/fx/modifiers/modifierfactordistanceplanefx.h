// The distance-plane factor ("ModifierFactorDistancePlane"): the factor follows
// the signed distance of the chain's position from a plane placed with the
// gizmo (the XY plane of its frame, "Range" units counting as one), through a
// falloff curve. The position is taken in the first downstream renderer's
// object space, unless the node is parented. Packed in a request callback in
// every pass; the gizmo (a square one unit deep) is queued in "Geometry".
#pragma once

#include <string>

#include "fx/modifiers/snippet_node.h"

namespace DistancePlaneParam {
enum : int32_t {
  ModifierFunction = 0,
  InfluenceScope,
  Position,
  Rotation,
  Range,
  GizmoScale,
  FalloffCurve,
  InverseFalloff,
  MirrorDomain,
  RepeatDomain
};
}

inline constexpr uint32_t kDistancePlaneRecordBytes = 88;

const SnippetClass& modifierfactordistanceplane_class();

class modifierfactordistanceplanefx final : public SnippetNode {
 public:
  static constexpr const char* kTypeKey = "ModifierFactorDistancePlane";
  explicit modifierfactordistanceplanefx(const std::string& node_name);
  void Process(RenderPassRequestList* requests, Timestep timestep) override;
  // The params matrix: the inverse of the request's frame (kept finite).
  void PackExtra(const RecordWriter& rec, const Matrix* model) override;
  // T(Position) x R(Rotation) x S(Range, Range, Range).
  Matrix GizmoMatrix() const override;
  // One call of the request: gizmo in "Geometry", params in every pass.
  void PackForPass(const Matrix& model, Renderer::Pass pass);

  bool singular_warned = false;
};
