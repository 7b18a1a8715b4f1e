// Noise kill ("ParticleModifierNoiseKill"): kills live particles where a noise of
// their position, weighted by its region, passes a threshold. Packed in Process;
// its request only places the gizmo.
#pragma once

#include <string>

#include "fx/particles/particle_snippet_node.h"

namespace NoiseKillParam {
enum : int32_t { Position = 0, Radius, Falloff, InverseFalloff, NoiseScale, NoiseKillRange };
}

inline constexpr uint32_t kNoiseKillRecordBytes = 48;

const SnippetClass& particlemodifiernoisekill_class();

class particlemodifiernoisekillfx final : public ParticleSnippetNode {
 public:
  static constexpr const char* kTypeKey = "ParticleModifierNoiseKill";
  explicit particlemodifiernoisekillfx(const std::string& node_name)
      : ParticleSnippetNode(particlemodifiernoisekill_class(), node_name, ParticleDirectRequest::GizmoOnly) {}
};
