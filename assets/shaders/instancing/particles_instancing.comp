// Particle instancing: slot i takes particle first_particle + i * skip_particle of
// the container; an index outside 0 .. particle_count - 1, or a dead particle, gives
// no instance. A live particle becomes an unturned instance at its position, grown
// over its first fade_inout_lifetime seconds (size age / fade, at most 1; full size
// without fading), with the particle's colour and the hash of its index and the
// seed. The spawn factors then scale it by modifier_factor.factor (at or below zero:
// nothing) and the instance modifiers run over it before it is emitted.
#version 460

#include <shaders/instancing/instancing_generator_common.glsl>
#include <shaders/particles/particle_common.glsl>

layout(std140) uniform InstancingGeneratorParamsBuffer {
  int seed;
  int first_particle;
  int skip_particle;
  int particle_count;
  float fade_inout_lifetime;
} generator;

layout(std430) readonly buffer ParticlePositionsData { float prt_positions[]; };
layout(std430) readonly buffer ParticleStatesData { uvec4 prt_states[]; };

#inline <INLINE_MODIFIERS_PARAMS_BLOCK>

uint particle_hash(uint v) {
  uint state = v * 747796405u + 2891336453u;
  uint word = ((state >> ((state >> 28u) + 4u)) ^ state) * 277803737u;
  return (word >> 22u) ^ word;
}

void main() {
  const uint i = generator_thread_index();
  // The source index the stitched instance modifiers see as `id` (the randomizers
  // seed from it), stable from frame to frame whichever slot the instance takes.
  const uint id = i;
  if (i >= uint(max(instance_params.buffer_capacity, 0))) return;
  const int index = generator.first_particle + int(i) * generator.skip_particle;
  if (index < 0 || index >= generator.particle_count) return;
  const uint p = uint(index);
  if (p >= uint(prt_states.length()) || 3u * p + 2u >= uint(prt_positions.length())) return;
  const vec3 pos = vec3(prt_positions[3u * p], prt_positions[3u * p + 1u], prt_positions[3u * p + 2u]);
  const Particle particle = prt_unpack(pos, pos, prt_states[p]);
  if (!prt_is_alive(particle.state)) return;

  const float fade = generator.fade_inout_lifetime;
  const float size = fade > 0.0 ? clamp(particle.age / fade, 0.0, 1.0) : 1.0;
  InstanceData instance =
      generator_instance(mat3(size), pos, particle.color, particle_hash(p ^ (uint(generator.seed) * 2654435761u)));

  ModifierFactor modifier_factor;
  modifier_factor.position = pos;
  modifier_factor.factor = 1.0;
  VertexInput vtx_input;
  vtx_input.pos = vec4(pos, 1.0);
  vtx_input.normal = vec3(0.0, 1.0, 0.0);
  vtx_input.uv0 = vec2(0.0);
  modifier_instance_index = index;  // the particle's slot in its container
  CoordinateSystemTrasforms cs_transforms;
  cs_transforms.mat_local_to_model = mat_identity();
  cs_transforms.mat_local_to_instance = instance_matrix(instance);
  cs_transforms.mat_local_to_model_inv = mat_identity();

#inline <INLINE_MODIFIERS_PRE_SPAWN_TRANSFORM_BLOCK>

  if (!(modifier_factor.factor > 0.0)) return;
  instance.m0.xyz *= modifier_factor.factor;
  instance.m1.xyz *= modifier_factor.factor;
  instance.m2.xyz *= modifier_factor.factor;

#inline <INLINE_MODIFIERS_POST_SPAWN_TRANSFORM_BLOCK>

  generator_emit(instance);
}
