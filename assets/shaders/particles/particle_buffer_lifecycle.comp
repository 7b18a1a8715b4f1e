#version 460
// One step of a particle container: every slot below the capacity is aged (and
// killed past the container's maximum lifetime), handed to the stitched emitter
// and modifier snippets, moved by its velocity and written back.
//
// A reset (forced by the caller, or time running backwards with "Reset On Rewind")
// kills every slot before the snippets run, so emitters may fill it again in the
// same step. With position history the container swaps its buffers before the
// step that moves time on (time step above 0): the last positions are then read
// through "ParticlePrevPositionsData" and the new ones written over the older
// positions in "ParticlePositionsData". A paused step (time step 0) has no swap, so
// the last positions are still in "ParticlePositionsData". Without history both
// names are the same buffer.
//
// A particle dies when its age passes its own lifetime (see prt_set_lifetime),
// which is at most the container's maximum.
//
// The snippets see `p` (the slot's particle), `id` (the slot index),
// `modifier_factor` (position and factor, starting at the particle and 1),
// `lifecycle_params` and `globals`; at file scope `prt_lifecycle` (the same
// parameters) and the modifier-factor snippets' coordinate-system types and
// helpers, for snippets that run factor chains of their own.
//
// Modifier-factor snippets, written for the material vertex stage, see the slot
// as that stage's vertex: `vtx_input` (file scope, so factor chains nested in an
// emitter's function see it too) holds the particle's position, as a normal the
// direction of its velocity ((0, 1, 0) for a particle at rest) and UV (0, 0);
// `modifier_instance_index` is the slot index; `cs_transforms` is the identity
// (particles live in world space); colour and custom attributes read as a
// geometry without them (white, 0). The stitched texts are compiled with
// SHADER_TYPE_VERTEX defined so that snippets with per-stage forms take the vertex
// one.
//
// Dispatched with one invocation per slot in groups of 64, rounded up; a large
// dispatch is split over y, so the group index is y * groups in x + x.

layout(local_size_x = 64, local_size_y = 1, local_size_z = 1) in;

#include <shaders/particles/particle_common.glsl>
#include <shaders/vertex_modifiers/vertex_modifier_common.glsl>

layout(std430) buffer ParticlePositionsData { float prt_positions[]; };
layout(std430) readonly buffer ParticlePrevPositionsData { float prt_prev_positions[]; };
layout(std430) buffer ParticleStatesData { uvec4 prt_states[]; };

layout(std140) uniform GlobalVariablesBuffer {
  float time;
  float frame_time;
  float delta;
  int frame;
} globals;

// A struct, so that snippets can take the parameters as a function argument (a
// block instance cannot be passed); main copies it into `lifecycle_params`.
struct ParticleLifecycleParams {
  float time_step;
  float max_lifetime;
  int reset;
  int capacity;
};
layout(std140) uniform ParticleLifecycleParamsBuffer {
  ParticleLifecycleParams prt_lifecycle;
};

struct ModifierFactor {
  vec3 position;
  float factor;
};

struct VertexInput {
  vec4 pos;
  vec3 normal;
  vec2 uv0;
};

#include <shaders/vertex_modifiers/factor_chain_context.glsl>

// The slot being stepped, as the factor snippets read it; set in main before the
// stitched calls run.
VertexInput vtx_input;

// The normal a slot shows the factor snippets: its direction of travel.
vec3 prt_factor_normal(vec3 velocity) {
  const float speed = length(velocity);
  return speed > 1e-12 ? velocity / speed : vec3(0.0, 1.0, 0.0);
}

#define SHADER_TYPE_VERTEX
#inline <INLINE_PARTICLE_MODIFIERS_PARAMS_BLOCK>
#undef SHADER_TYPE_VERTEX

vec3 prt_read_prev(uint i) {
  return vec3(prt_prev_positions[3u * i], prt_prev_positions[3u * i + 1u], prt_prev_positions[3u * i + 2u]);
}
vec3 prt_read_positions(uint i) {
  return vec3(prt_positions[3u * i], prt_positions[3u * i + 1u], prt_positions[3u * i + 2u]);
}

void main() {
  const ParticleLifecycleParams lifecycle_params = prt_lifecycle;
  const uint group = gl_WorkGroupID.y * gl_NumWorkGroups.x + gl_WorkGroupID.x;
  const uint id = group * gl_WorkGroupSize.x + gl_LocalInvocationID.x;
  if (lifecycle_params.capacity <= 0 || id >= uint(lifecycle_params.capacity) || 3u * id + 2u >= uint(prt_positions.length()) ||
      id >= uint(prt_states.length())) {
    return;
  }
  const bool swapped = lifecycle_params.time_step > 0.0;
  const vec3 in_prev = prt_read_prev(id);
  const vec3 in_positions = prt_read_positions(id);
  Particle p = prt_unpack(swapped ? in_prev : in_positions, swapped ? in_positions : in_prev, prt_states[id]);
  if (lifecycle_params.reset != 0) {
    prt_kill(p);
  }
  if (prt_is_alive(p.state)) {
    p.age += lifecycle_params.time_step;
    if (p.age > prt_lifetime(p, lifecycle_params.max_lifetime)) {
      prt_kill(p);
    }
  }

  ModifierFactor modifier_factor;
  modifier_factor.position = p.pos;
  modifier_factor.factor = 1.0;
  modifier_instance_index = int(id);
  vtx_input.pos = vec4(p.pos, 1.0);
  vtx_input.normal = prt_factor_normal(p.velocity);
  vtx_input.uv0 = vec2(0.0);
  CoordinateSystemTrasforms cs_transforms;
  cs_transforms.mat_local_to_model = mat_identity();
  cs_transforms.mat_local_to_instance = mat_identity();
  cs_transforms.mat_local_to_model_inv = mat_identity();

#define SHADER_TYPE_VERTEX
#inline <INLINE_PARTICLE_MODIFIERS_TRANSFORM_BLOCK>
#undef SHADER_TYPE_VERTEX

  if (prt_is_alive(p.state)) {
    p.pos += p.velocity * lifecycle_params.time_step;
  }
  prt_positions[3u * id] = p.pos.x;
  prt_positions[3u * id + 1u] = p.pos.y;
  prt_positions[3u * id + 2u] = p.pos.z;
  prt_states[id] = prt_pack_state(p);
}
