// The instances emitter ("ParticleEmitterInstances"): new particles start at the
// instances of the set connected to "inst", either the instance of the slot's own
// index or (by default) a random non-degenerate one. Packed in Process, which also
// rebinds the source set (or the shared one-instance set, with no budget, when
// nothing usable is connected); its request is a function that does nothing.
//
// The instance count the snippet uses is clamped to what the transform buffer
// holds, and a count of 0 emits nothing (no remainder by zero).
#pragma once

#include <cstdint>
#include <string>

#include "fx/particles/particle_snippet_node.h"

namespace EmitterInstancesParam {
enum : int32_t {
  EmissionRate = 0,
  Size,
  Lifetime,
  LifetimeRandomness,
  PositionRandomness,
  Color,
  Seed,
  RandomSourceInstance
};
}

inline constexpr uint32_t kInstancesEmitterRecordBytes = 64;

const SnippetClass& particleemitterinstances_class();

// The process-wide seed counter of the instances emitters (1 at start; every
// Process adds it to its seed, then increments it).
uint32_t& instances_emitter_seed_counter();

class particleemitterinstancesfx final : public ParticleSnippetNode {
 public:
  static constexpr const char* kTypeKey = "ParticleEmitterInstances";
  explicit particleemitterinstancesfx(const std::string& node_name);
  void Process(RenderPassRequestList* requests, Timestep timestep) override;
  void PackExtra(const RecordWriter& rec, const Matrix* model) override;

  InputPin* inst_input = nullptr;
  float carry = 0.0f;        // the fraction of a particle owed from earlier frames
  EmissionBudget budget;     // this frame's; pending 0 without a usable source set
  float seed = 0.0f;         // this frame's seed ("seed" + the counter)
  bool source_bound = false; // the connected set (not the default one) is bound
};
