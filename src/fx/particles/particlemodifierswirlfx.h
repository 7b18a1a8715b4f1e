// The swirl ("ParticleModifierSwirl"): turns live particles about an axis through
// its position, weighted by a falloff curve over its region. Packed per pass from
// the request's matrix (position and radius); the falloff curve is baked into a
// curve-texture row at every pack.
#pragma once

#include <string>

#include "fx/particles/particle_snippet_node.h"

namespace SwirlParam {
enum : int32_t {
  Position = 0,
  Radius,
  FalloffCurve,
  InverseFalloff,
  Scale,
  Angle,
  AngleRandomness,
  Velocity,
  VelocityRandomness
};
}

inline constexpr uint32_t kSwirlRecordBytes = 80;

const SnippetClass& particlemodifierswirl_class();

class particlemodifierswirlfx final : public ParticleSnippetNode {
 public:
  static constexpr const char* kTypeKey = "ParticleModifierSwirl";
  explicit particlemodifierswirlfx(const std::string& node_name)
      : ParticleSnippetNode(particlemodifierswirl_class(), node_name) {}
  // Position (the matrix's translation), angular velocity in radians, the step's
  // delta and the axis (the rotation of "Angle" applied to +z).
  void PackExtra(const RecordWriter& rec, const Matrix* model) override;
};
