/*
 * Sizes, makes, swaps, binds and releases the storage buffers of a particle system. A stored value
 * first becomes a capacity, the capacity gives a slot count with a lower floor, and allocation
 * multiplies that count by the element size. The set owns its buffers. A history swap only
 * exchanges pointers, so a binding map made before it still has the old roles and must be built
 * again.
 */
#include "engine/renderer/particle_buffers.h"

#include <cmath>

#include "engine/api/grd_buffer.h"
#include "system/log.h"

int32_t particle_capacity_from_value(float value, const std::string& owner) {
  if (!std::isfinite(value) || value <= 0.0f) {
    return 0;
  }
  // The limit is checked in double before the cast, because converting an out-of-range value to
  // int32_t is undefined. 100.9 gives 100, 0.5 gives 0 and 2000000 gives 1048576.
  const double truncated = std::trunc(static_cast<double>(value));
  if (truncated > static_cast<double>(kParticleMaxCapacity)) {
    LOG_WARN("Particles <%s>: %.0f particles asked for; limited to %d", owner.c_str(), truncated,
             kParticleMaxCapacity);
    return kParticleMaxCapacity;
  }
  return static_cast<int32_t>(truncated);
}

uint64_t particle_slot_count(int32_t capacity) {
  const int32_t clamped = capacity < 0 ? 0 : (capacity > kParticleMaxCapacity ? kParticleMaxCapacity : capacity);
  // A capacity of 10 gives 64 slots and one of 100 gives 100.
  return static_cast<uint64_t>(clamped < kParticleMinSlots ? kParticleMinSlots : clamped);
}

void particle_buffers_release(ParticleBufferSet* set) {
  if (!set) return;
  gpu_buffer_release(set->positions);
  gpu_buffer_release(set->prev_positions);
  gpu_buffer_release(set->states);
  set->positions = nullptr;
  set->prev_positions = nullptr;
  set->states = nullptr;
}

bool particle_buffers_allocate(ParticleBufferSet* set, int32_t capacity, bool history, const std::string& owner) {
  if (!set) return false;
  // The old buffers go first, since the pointers to them are overwritten below and the set is
  // their owner.
  particle_buffers_release(set);
  if (capacity > kParticleMaxCapacity) {
    LOG_WARN("Particles <%s>: %d particles asked for; limited to %d", owner.c_str(), capacity, kParticleMaxCapacity);
    capacity = kParticleMaxCapacity;
  }
  set->capacity = capacity < 0 ? 0 : capacity;
  const uint64_t slots = particle_slot_count(set->capacity);
  bool ok = true;
  auto make = [&](const char* name, uint64_t element) -> GpuBuffer* {
    GpuBuffer* buffer = gpu_buffer_create_storage(name, element * slots);
    // A buffer object with id 0 counts as a failure but is still stored in the set, so the next
    // release gets it. The remaining buffers are tried all the same.
    if (!buffer || buffer->id == 0) {
      LOG_ERROR("Particles <%s>: no buffer <%s> of %llu bytes", owner.c_str(), name,
                static_cast<unsigned long long>(element * slots));
      ok = false;
    }
    return buffer;
  };
  set->positions = make(kParticlePositionsName, kParticlePositionBytes);
  if (history) {
    set->prev_positions = make(kParticlePrevPositionsName, kParticlePositionBytes);
  }
  set->states = make(kParticleStatesName, kParticleStateBytes);
  return ok;
}

void particle_buffers_swap_history(ParticleBufferSet* set) {
  if (!set || !set->prev_positions) return;
  GpuBuffer* older = set->prev_positions;
  set->prev_positions = set->positions;
  set->positions = older;
}

namespace {

void bind_whole(BindingMap* map, const char* name, GpuBuffer* buffer) {
  if (!buffer || buffer->id == 0) {
    LOG_ERROR("Particle buffer for <%s> is missing; not bound", name);
    return;
  }
  (*map)[name] = buffer_binding_whole(buffer);
}

}  // namespace

BindingMap particle_buffer_bindings(const ParticleBufferSet* set) {
  BindingMap map;
  if (!set) {
    LOG_ERROR("No particle buffers to bind");
    return map;
  }
  bind_whole(&map, "ParticlePositionsData", set->positions);
  bind_whole(&map, "ParticlePrevPositionsData", set->prev_positions ? set->prev_positions : set->positions);
  bind_whole(&map, "ParticleStatesData", set->states);
  return map;
}

uint32_t particle_lifecycle_groups(int32_t capacity, uint32_t group_size) {
  if (capacity <= 0 || group_size == 0) return 0;
  // Rounds up: a capacity of 100 in groups of 64 gives 163 / 64 = 2. The sum is made in 64 bits so
  // that a large group size cannot wrap it.
  return static_cast<uint32_t>((static_cast<uint64_t>(capacity) + group_size - 1) / group_size);
}
