// The particle instancing node ("InstancingParticles"): turns the live particles of
// the particle container on "particles" into instances, so that any renderer of
// instances draws meshes where the particles are. Slot i of "Instances" takes
// particle "First Particle" + i x "Skip Particle"; "shaders/instancing/
// particles_instancing.comp" emits one instance per live particle it picks (dead
// ones and indexes past the container's capacity give none), with the modifier
// chains of "spawn_mf" and "im" stitched in. Runs once per frame in the Function
// pass, directly behind the node's own Geometry request (which draws nothing and
// sits after the container and before the renderers of "inst"), and brings the
// container up to date first, so a frame draws the instances of its own particles.
//
// Main thread only.
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "engine/graph/node_record.h"
#include "fx/instancing/instancing_generator.h"

class particlecontainerfx;

inline constexpr const char* kParticlesInstancingShaderPath = "shaders/instancing/particles_instancing.comp";
inline constexpr uint32_t kParticlesInstancingRecordBytes = 20;
// The members of InstancingGeneratorParamsBuffer (kParticlesInstancingShaderPath).
inline constexpr RecordMember kParticlesInstancingMembers[] = {
    {"seed", 0, 4},
    {"first_particle", 4, 4},
    {"skip_particle", 8, 4},
    {"particle_count", 12, 4},
    {"fade_inout_lifetime", 16, 4},
};
inline constexpr RecordLayout kParticlesInstancingLayout{"InstancingGeneratorParamsBuffer",
                                                         kParticlesInstancingMembers};
inline constexpr const char* kNoParticleContainer = "No particle container connected or wrong component type";

// Rows of the parameter table, in declaration order.
namespace InstancingParticlesParam {
enum : int32_t {
  Instances = 0,  // slots
  FirstParticle,
  SkipParticle,  // particle stride between slots
  FadeLifetime,  // "Fade InOut Lifetime": seconds of growth from age 0
  Seed,          // varies the instances' hashes
  Debug,         // "Instances:{0}", display only
};
}  // namespace InstancingParticlesParam

class instancingparticlesfx final : public InstancingGenerator {
 public:
  static constexpr const char* kTypeKey = "InstancingParticles";
  explicit instancingparticlesfx(const std::string& node_name);

  // Any input arms the rebuild (and tells the consumers of "inst").
  void OnInputChanged(int pin_id) override;
  void Process(RenderPassRequestList* requests, Timestep timestep) override;

  InputPin* particles_input = nullptr;  // "particles"
};

// "Instances" truncated: 0 when below 1, at most the instance maximum.
uint32_t instancing_particles_count(const instancingparticlesfx* node);
// The container connected to "particles", or null.
particlecontainerfx* instancing_particles_source(const instancingparticlesfx* node);
// The 20-byte record with the given particle count.
std::array<uint8_t, kParticlesInstancingRecordBytes> instancing_particles_record(const instancingparticlesfx* node,
                                                                                 int32_t particle_count);
// The generate step.
void instancing_particles_generate(instancingparticlesfx* node);
