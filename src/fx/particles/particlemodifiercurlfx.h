// Curl ("ParticleModifierCurl"): moves live particles along a divergence-free
// noise field inside its region. Packed per pass from the request's matrix;
// "Fast" picks the cheaper field, which changes the snippet text, so a change of
// it makes the consuming containers recompile.
#pragma once

#include <string>

#include "fx/particles/particle_snippet_node.h"

namespace CurlParam {
enum : int32_t { Position = 0, Radius, Falloff, InverseFalloff, NoiseScale, NoiseSpeed, Strength, Fast };
}

inline constexpr uint32_t kCurlRecordBytes = 60;

const SnippetClass& particlemodifiercurl_class();

class particlemodifiercurlfx final : public ParticleSnippetNode {
 public:
  static constexpr const char* kTypeKey = "ParticleModifierCurl";
  explicit particlemodifiercurlfx(const std::string& node_name)
      : ParticleSnippetNode(particlemodifiercurl_class(), node_name) {}
  const char* CallTemplate() const override;
  void OnCvarChanged(Cvar* cvar) override;
  // The position: the request matrix's translation.
  void PackExtra(const RecordWriter& rec, const Matrix* model) override;
};
