// The GPU state of one particle system: a fixed number of particle slots in three
// storage buffers (positions, optional previous positions, states), the lifecycle
// parameter block its step binds, and the sizing rules of both.
//
// Slot counts: the buffers always hold at least kParticleMinSlots elements; the
// requested capacity is what the step and the renderers iterate over. Capacities
// come from project files, so they are clamped to [0, kParticleMaxCapacity] before
// any size is computed (in 64 bits).
//
// Releasing goes through gpu_buffer_release: the Vulkan buffers live until their
// frame slot comes round again, so a pass recorded earlier in the frame that still
// binds a replaced buffer stays valid.
//
// Main thread only.
#pragma once

#include <cstdint>
#include <string>

#include "engine/api/binding.h"

struct GpuBuffer;

inline constexpr int32_t kParticleMinSlots = 64;
inline constexpr int32_t kParticleMaxCapacity = 1048576;
inline constexpr uint32_t kParticlePositionBytes = 12;  // three floats
inline constexpr uint32_t kParticleStateBytes = 16;

inline constexpr const char* kParticlePositionsName = "ParticlePositions";
inline constexpr const char* kParticlePrevPositionsName = "ParticlePositionsPrev";
inline constexpr const char* kParticleStatesName = "ParticleStates";

struct ParticleBufferSet {
  int32_t capacity = 0;                  // requested slots (not raised to the floor)
  GpuBuffer* positions = nullptr;        // owned
  GpuBuffer* prev_positions = nullptr;   // owned, only with position history
  GpuBuffer* states = nullptr;           // owned
};

// A capacity from a stored parameter value: truncated toward zero, at least 0, at
// most kParticleMaxCapacity (a warning naming `owner` when it had to be lowered);
// values that are not finite give 0.
int32_t particle_capacity_from_value(float value, const std::string& owner);

// Slots the buffers hold for a capacity: max(capacity, kParticleMinSlots).
uint64_t particle_slot_count(int32_t capacity);

// Releases the set's buffers (null ones included) and makes new zero-filled ones
// for `capacity` (clamped as above) slots; the previous positions only with
// `history`. Every particle is lost. False (logged with `owner`) when a buffer
// could not be made; the set then holds what could be made.
bool particle_buffers_allocate(ParticleBufferSet* set, int32_t capacity, bool history, const std::string& owner);
// Releases every buffer and zeroes the set.
void particle_buffers_release(ParticleBufferSet* set);

// Swaps the positions and previous positions (nothing without history).
void particle_buffers_swap_history(ParticleBufferSet* set);

// "ParticlePositionsData", "ParticlePrevPositionsData" (the positions buffer when
// the set has no history) and "ParticleStatesData".
BindingMap particle_buffer_bindings(const ParticleBufferSet* set);

// The 16-byte "ParticleLifecycleParamsBuffer" (the lifecycle shader's
// `lifecycle_params`). The last word carries the capacity, so the shader can leave
// the slots of a partial last group alone.
struct ParticleLifecycleParams {
  float time_step = 0.0f;
  float max_lifetime = 0.0f;
  int32_t reset = 0;
  int32_t capacity = 0;
};
static_assert(sizeof(ParticleLifecycleParams) == 16);

// Work groups of one lifecycle step: every slot below the capacity is covered, so
// the last group may be partial (0 for a capacity of 0 or a group size of 0).
uint32_t particle_lifecycle_groups(int32_t capacity, uint32_t group_size);
