// The attractor ("ParticleModifierAttractor"): pulls live particles toward its
// position. Packed per pass; the position is the translation of the request's
// matrix, so the scene hierarchy can move it.
#pragma once

#include <string>

#include "fx/particles/particle_snippet_node.h"

namespace AttractorParam {
enum : int32_t { Position = 0, Radius, Velocity };
}

// "ParticleModifierAttractor_Params": position, radius, velocity.
inline constexpr uint32_t kAttractorRecordBytes = 20;

const SnippetClass& particlemodifierattractor_class();

class particlemodifierattractorfx final : public ParticleSnippetNode {
 public:
  static constexpr const char* kTypeKey = "ParticleModifierAttractor";
  explicit particlemodifierattractorfx(const std::string& node_name)
      : ParticleSnippetNode(particlemodifierattractor_class(), node_name) {}
  void PackExtra(const RecordWriter& rec, const Matrix* model) override;
};
