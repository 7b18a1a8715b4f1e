// The velocity modifier ("ParticleModifierVelocity"): moves every slot by a
// constant velocity x time step x the running factor. Its struct and call are its
// own templates (no include). Packed per pass; the position written is the
// parameter's own value.
#pragma once

#include <string>

#include "fx/particles/particle_snippet_node.h"

namespace VelocityParam {
enum : int32_t { Position = 0, Radius, Falloff, InverseFalloff, Velocity };
}

inline constexpr uint32_t kVelocityRecordBytes = 48;

const SnippetClass& particlemodifiervelocity_class();

class particlemodifiervelocityfx final : public ParticleSnippetNode {
 public:
  static constexpr const char* kTypeKey = "ParticleModifierVelocity";
  explicit particlemodifiervelocityfx(const std::string& node_name)
      : ParticleSnippetNode(particlemodifiervelocity_class(), node_name) {}
  // The step's delta ("time_step").
  void PackExtra(const RecordWriter& rec, const Matrix*) override { record_put_float(rec, "time_step", step_delta); }
};
