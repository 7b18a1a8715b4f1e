// Ribbon instancing: thread t walks ribbon first_ribbon + t * skip_ribbons of the
// ribbon renderer's history and places one instance on every skip_segments-th
// sample of it, newest first: p = max(1, segment_count / skip_segments) samples
// (ages 0, skip_segments, 2 * skip_segments, ...). A ribbon outside the history,
// of a particle that is dead, or a sample older than the particle's current life
// (the ribbon state's count) gives no instance. An instance sits on its sample,
// turned so that its z axis points along the trail towards the newer samples (its
// x axis level, its y axis as near up as the trail allows; unturned where the
// trail does not move), white, with the hash ribbon * segment_count + age. The
// spawn factors then scale it by modifier_factor.factor (at or below zero: nothing)
// and the instance modifiers run over it before it is emitted.
#version 460

#include <shaders/instancing/instancing_generator_common.glsl>

layout(std140) uniform InstancingGeneratorParamsBuffer {
  int first_ribbon;
  int skip_ribbons;
  int skip_segments;
  int ribbon_count;
  int current_segment;
  int segment_count;
} generator;

// The renderer's history (ring of segments x capacity positions, newest sample in
// current_slot) and its per-ribbon state (x: samples of the current life, y bit 0:
// alive at the last snapshot).
layout(std430) readonly buffer RibbonPositionsData { float ribbon_positions[]; };
layout(std430) readonly buffer RibbonStatesData { uvec2 ribbon_states[]; };

// Lives in the frame's constant ring: a uniform block.
layout(std140) uniform RibbonRenderParamsBuffer {
  int segments;
  int container_offset;
  int current_slot;
  int capacity;
  float thickness;
  int light_count;
  int draw_index;
  float phase;
  int strips;
  int container_capacity;
  int reserved0;
  int reserved1;
} ribbon;

#inline <INLINE_MODIFIERS_PARAMS_BLOCK>

// The sample `age` snapshots before the newest of ribbon r; false past the buffer.
bool ribbon_sample(uint r, int age, out vec3 p) {
  const int segments = max(generator.segment_count, 1);
  const int slot = ((generator.current_segment - age) % segments + segments) % segments;
  const uint at = uint(slot) * uint(max(ribbon.capacity, 0)) + uint(max(ribbon.container_offset, 0)) + r;
  if (3u * at + 2u >= uint(ribbon_positions.length())) {
    p = vec3(0.0);
    return false;
  }
  p = vec3(ribbon_positions[3u * at], ribbon_positions[3u * at + 1u], ribbon_positions[3u * at + 2u]);
  return true;
}

// The turn whose z axis is `along` (unit), x level where it can be.
mat3 trail_basis(vec3 along) {
  vec3 x = cross(vec3(0.0, 1.0, 0.0), along);
  if (dot(x, x) < 1e-10) x = cross(along, vec3(0.0, 0.0, 1.0));
  x = normalize(x);
  return mat3(x, cross(along, x), along);
}

void main() {
  const uint t = generator_thread_index();
  // The source index the stitched instance modifiers see as `id` (the randomizers
  // seed from it), stable from frame to frame whichever slot the instance takes.
  const uint id = t;
  const int segments = generator.segment_count;
  if (segments <= 0) return;
  const int skip = max(generator.skip_segments, 1);
  const int per_thread = max(segments / skip, 1);
  const int index = generator.first_ribbon + int(t) * generator.skip_ribbons;
  const int ribbons = min(generator.ribbon_count, max(ribbon.container_capacity, 0));
  if (index < 0 || index >= ribbons) return;
  const uint r = uint(index);
  const uint state_at = uint(max(ribbon.container_offset, 0)) + r;
  if (state_at >= uint(ribbon_states.length())) return;
  const uvec2 state = ribbon_states[state_at];
  const int held = int(min(state.x, uint(segments)));
  if (held <= 0 || (state.y & 1u) == 0u) return;

  for (int k = 0; k < per_thread; ++k) {
    const int age = k * skip;
    if (age >= held) break;
    vec3 pos, newer, older;
    if (!ribbon_sample(r, age, pos)) break;
    ribbon_sample(r, max(age - 1, 0), newer);
    ribbon_sample(r, min(age + 1, held - 1), older);
    const vec3 along = newer - older;
    const mat3 turn = dot(along, along) > 1e-12 ? trail_basis(normalize(along)) : mat3(1.0);
    InstanceData instance = generator_instance(turn, pos, vec4(1.0), r * uint(segments) + uint(age));

    ModifierFactor modifier_factor;
    modifier_factor.position = pos;
    modifier_factor.factor = 1.0;
    VertexInput vtx_input;
    vtx_input.pos = vec4(pos, 1.0);
    vtx_input.normal = vec3(0.0, 1.0, 0.0);
    vtx_input.uv0 = vec2(float(r), float(age));
    modifier_instance_index = int(instance.hash);  // the segment's number, as its hash
    CoordinateSystemTrasforms cs_transforms;
    cs_transforms.mat_local_to_model = mat_identity();
    cs_transforms.mat_local_to_instance = instance_matrix(instance);
    cs_transforms.mat_local_to_model_inv = mat_identity();

#inline <INLINE_MODIFIERS_PRE_SPAWN_TRANSFORM_BLOCK>

    if (modifier_factor.factor > 0.0) {
      instance.m0.xyz *= modifier_factor.factor;
      instance.m1.xyz *= modifier_factor.factor;
      instance.m2.xyz *= modifier_factor.factor;

#inline <INLINE_MODIFIERS_POST_SPAWN_TRANSFORM_BLOCK>

      generator_emit(instance);
    }
  }
}
