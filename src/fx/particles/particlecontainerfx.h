// The particle container ("ParticleContainer"): owns the GPU state of one particle
// system (a ParticleBufferSet) and the compute program that steps every slot, into
// which the snippets of the emitters, modifiers and modifier factors connected to
// its "modifier" list are stitched. It publishes itself on "particles".
//
// It never steps on its own: consumers call UpdateForRendering before they read
// the buffers, and the first call after Process steps the particles once; later
// calls in the frame only run a due rebuild. With "External Update" on, Process
// marks the frame as stepped, so only a caller that clears the flag steps it.
//
// A stitched program that does not compile, or that the device cannot run (more
// resources per stage than it allows), is refused: the container keeps its last
// good program, reports the refusal as a status error every step and tries again
// at the next change of its inputs or parameters.
//
// Main thread only.
#pragma once

#include <memory>
#include <string>

#include "engine/graph/component.h"
#include "engine/graph/cvar.h"
#include "engine/graph/node_params.h"
#include "engine/graph/particle_snippets.h"
#include "engine/renderer/particle_buffers.h"

struct Program;
class particlecontainerfx;

inline constexpr const char* kParticleLifecycleShaderPath = "shaders/particles/particle_buffer_lifecycle.comp";
inline constexpr const char* kParticleStatisticsShaderPath = "shaders/particles/particle_buffer_statistics.comp";
inline constexpr int32_t kParticleContainerTypeIndex = node_type_index("ParticleContainer");
inline constexpr int32_t kParticleContainerDefaultCapacity = 30000;

// What a container publishes on "particles" (type 9): the container itself.
struct ParticlesResource : Resource {
  particlecontainerfx* container = nullptr;
  ParticlesResource(std::string record_name, particlecontainerfx* owner)
      : Resource(ResourceType::Particles, std::move(record_name)), container(owner) {}
};

namespace ContainerParam {
enum : int32_t { MaxParticles = 0, MaxLifetime, PositionHistory, ExternalUpdate, ResetOnRewind };
}

class particlecontainerfx final : public NodeFrame {
 public:
  static constexpr const char* kTypeKey = "ParticleContainer";
  explicit particlecontainerfx(const std::string& node_name);
  ~particlecontainerfx() override;

  void OnInputConnected(int pin_id) override { OnInputChanged(pin_id); }
  void OnInputDisconnected(int pin_id) override { OnInputChanged(pin_id); }
  // Initialisation (the graph loader's call): a rebuild at the next update when none is due.
  void RefreshInputs() override { Initialize(); }
  void Initialize();
  void ConfigurationLoaded() override;
  void Process(RenderPassRequestList* requests, Timestep timestep) override;
  void OnCvarChanged(Cvar* cvar) override;
  void OnInputChanged(int pin_id) override;

  // Releases the buffers and makes new zero-filled ones for `count` slots.
  void AllocateBuffers(int32_t count);
  // A due rebuild, then (unless the frame was already stepped) one lifecycle step.
  void UpdateForRendering(bool force_reset);

  int32_t rebuild_countdown = 1;
  bool updated_this_frame = false;
  Timestep timestep;
  Program* program = nullptr;  // owned; null when the shader could not be built
  ParticleBufferSet buffers;
  ParticleChain chain;         // the latest stitching
  // The snippets of the program that runs, by chain number: the latest stitching,
  // or the last good one while a refused stitching waits for the next change.
  std::vector<const ModifierResource*> running_records;
  std::string refusal;         // why the latest stitched program was refused ("" when it runs)
  int32_t steps = 0;           // lifecycle dispatches recorded (for statistics and tests)

  InputPin* modifier_input = nullptr;
  OutputPin* particles_output = nullptr;
  std::unique_ptr<ParticlesResource> record;
};

// The records connected to the container's "modifier" list, in connection order
// (null for a connection whose output no longer exists).
std::vector<const Resource*> particle_container_records(const particlecontainerfx* node);

// The step's snippet bindings: each snippet of the running program under its chain
// number there, if it is still connected (a disconnected one is not looked at).
void particle_container_chain_bindings(const particlecontainerfx* node, BindingMap* map);

// The lifecycle parameter block of a step.
ParticleLifecycleParams particle_container_lifecycle_params(const particlecontainerfx* node, bool force_reset);

// The process-wide statistics program (built by the first container; never dispatched).
Program* particle_statistics_program();
