// Kill ("ParticleModifierKill"): kills live particles whose age is in a window
// and whose running factor is near a base value. No gizmo; packed in Process,
// with a request that does nothing.
#pragma once

#include <string>

#include "fx/particles/particle_snippet_node.h"

namespace KillParam {
enum : int32_t { FactorBase = 0, FactorRange, MinLifetime, MaxLifetime };
}

inline constexpr uint32_t kKillRecordBytes = 16;

const SnippetClass& particlemodifierkill_class();

class particlemodifierkillfx final : public ParticleSnippetNode {
 public:
  static constexpr const char* kTypeKey = "ParticleModifierKill";
  explicit particlemodifierkillfx(const std::string& node_name)
      : ParticleSnippetNode(particlemodifierkill_class(), node_name, ParticleDirectRequest::Empty) {}
};
