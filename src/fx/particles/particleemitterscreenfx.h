// The screen emitter ("ParticleEmitterScreen"): the primitive emitter's record and
// include without a region: new particles start in the unit cube around the
// origin. No gizmo; packed per pass with the identity matrix.
#pragma once

#include <string>

#include "fx/particles/particle_snippet_node.h"

namespace EmitterScreenParam {
enum : int32_t { EmissionRate = 0, Size, Lifetime, LifetimeRandomness, Color, Seed };
}

const SnippetClass& particleemitterscreen_class();

class particleemitterscreenfx final : public ParticleEmitterNode {
 public:
  static constexpr const char* kTypeKey = "ParticleEmitterScreen";
  explicit particleemitterscreenfx(const std::string& node_name)
      : ParticleEmitterNode(particleemitterscreen_class(), node_name, EmitterScreenParam::EmissionRate,
                            EmitterScreenParam::Size) {}
};
