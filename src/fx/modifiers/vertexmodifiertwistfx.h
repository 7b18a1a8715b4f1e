// The twist vertex modifier ("VertexModifierTwist"): rotates the vertices of a
// gizmo-placed region about an axis by an angle that grows along the axis,
// weighted by a falloff curve. Packed in a render-pass request (request update).
#pragma once

#include <string>

#include "fx/modifiers/snippet_node.h"

// Declaration indexes of its parameters.
namespace TwistParam {
enum : int32_t { Position = 0, Rotation, Radius, BlendMode, FalloffCurve, InverseFalloff, TwistAxis, Angle };
}

// "VertexModifierTwistParams" as its struct lays it out (436 bytes used).
inline constexpr uint32_t kTwistRecordBytes = 436;

const SnippetClass& vertexmodifiertwist_class();

// The twist angle as the record holds it: degrees over 180 in single precision,
// times pi in double precision, back to single.
float twist_angle_radians(float degrees);

class vertexmodifiertwistfx final : public SnippetNode {
 public:
  static constexpr const char* kTypeKey = "VertexModifierTwist";
  explicit vertexmodifiertwistfx(const std::string& node_name) : SnippetNode(vertexmodifiertwist_class(), node_name) {}
  void PackExtra(const RecordWriter& rec, const Matrix* model) override;
  // The region turns with "Rotation" although the gizmo edits no rotation.
  Matrix GizmoMatrix() const override;
};
