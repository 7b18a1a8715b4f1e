// Geometry instancing: instances on the faces of a source's transformed surfaces
// (shaders/geometry_partitioning/raytrace_commons.glsl). Two entries, one per
// build, selected by defining its name as main:
//
// MAIN_RANDOM_FACE_AS_SOURCE: thread i < buffer_capacity picks one face of the
//   surface slots first_surface_id .. first_surface_id + surface_count - 1, uniformly
//   by face (not weighted by area), and a point uniformly distributed on it, both
//   from a hash of i and the seed. The instance hash is i. A thread whose face is
//   smaller than min_face_size emits nothing (no second draw), so the set may hold
//   fewer instances than replicas.
// MAIN_STATIC_FACE_AS_SOURCE: thread i takes face i of the surface slot
//   first_surface_id (the dispatch is sized on the GPU from that slot alone) and
//   places one instance at its centroid; the instance hash is i. Faces past the
//   set's buffer_capacity place nothing.
//
// Both: faces are measured by their area (world units squared) against
// min_face_size; the position is moved surface_distance along the face's geometric
// normal; the instance's z axis is that normal, its x axis the direction of the
// face's first edge (p0 -> p1) made perpendicular to it, y = z x x; the axes are
// scaled by `scale`. The colour is the vertex colours interpolated at the point.
// The starting modifier factor is the colour's alpha when alpha_to_modifier_factor
// is set, else 1; the spawn factors then scale the instance by the factor (a factor
// at or below zero emits nothing), and the instance modifiers run over it before
// it is emitted.
//
// Duplicate elimination (before the modifiers): with position_based, the key holds
// the cell floor(position * inv_position_decimation) (an axis with a zero or
// non-finite inverse is left out of the key); with normal_based, the normal
// rounded to steps of inv_normal_decimation (round(normal * normal_decimation));
// with both, the key holds both, so a duplicate matches in position and normal.
// The key (a 32-bit hash of the cells) goes into the hash map
// "DuplicateEliminationHashMapKeysBuffer" with the thread's own number as its
// second word; only the thread whose number the slot keeps emits, every other
// thread with the same key is a duplicate. Distinct cells whose 32-bit hashes
// collide count as duplicates too; a full map drops nothing.
#version 460

#include <shaders/instancing/instancing_generator_common.glsl>
#include <shaders/geometry_partitioning/raytrace_commons.glsl>

layout(std140) uniform InstancingGeneratorParamsBuffer {
  int seed;
  int first_surface_id;
  int surface_count;
  float surface_distance;
  vec3 scale;
  int alpha_to_modifier_factor;
  vec3 position_decimation;
  int position_based;
  vec3 inv_position_decimation;
  float normal_decimation;
  float inv_normal_decimation;
  int normal_based;
  float min_face_size;
  int reserved0;
} generator;

layout(std430) buffer DuplicateEliminationHashMapKeysBuffer { uint words[]; } duplicate_keys;
#define HASHMAP_WORDS duplicate_keys.words
#include <shaders/hashmap.glsl>

#inline <INLINE_MODIFIERS_PARAMS_BLOCK>

uint geometry_hash(uint v) {
  uint state = v * 747796405u + 2891336453u;
  uint word = ((state >> ((state >> 28u) + 4u)) ^ state) * 277803737u;
  return (word >> 22u) ^ word;
}

// A number in [0, 1) from the state, which moves on.
float geometry_random(inout uint state) {
  state = geometry_hash(state);
  return float(state >> 8u) * (1.0 / 16777216.0);
}

ivec3 geometry_cell(vec3 v) {
  return ivec3(floor(clamp(v, vec3(-1073741824.0), vec3(1073741824.0))));
}

uint geometry_key_of_cell(uint key, ivec3 c) {
  key = hashmap_hash(key ^ uint(c.x));
  key = hashmap_hash(key ^ uint(c.y) * 0x9E3779B9u);
  key = hashmap_hash(key ^ uint(c.z) * 0x85EBCA6Bu);
  return key;
}

// Whether this thread keeps its instance: always with both options off; else only
// the first thread to store the key.
bool geometry_unique(vec3 position, vec3 normal, uint thread) {
  const bool by_position = generator.position_based != 0;
  const bool by_normal = generator.normal_based != 0;
  if (!by_position && !by_normal) return true;
  uint key = 0x2545F491u;
  if (by_position) {
    const vec3 inv = generator.inv_position_decimation;
    const bvec3 usable = bvec3(!isinf(inv.x) && !isnan(inv.x) && inv.x != 0.0,
                               !isinf(inv.y) && !isnan(inv.y) && inv.y != 0.0,
                               !isinf(inv.z) && !isnan(inv.z) && inv.z != 0.0);
    const vec3 q = mix(vec3(0.0), position * inv, usable);
    key = geometry_key_of_cell(key, geometry_cell(q));
  }
  if (by_normal) {
    float d = generator.normal_decimation;
    d = (isinf(d) || isnan(d)) ? 1.0 : d;
    key = geometry_key_of_cell(key ^ 0x68E31DA4u, geometry_cell(normal * d + 0.5));
  }
  key = key == HASHMAP_EMPTY ? 0u : key;
  const uint slot = hashmap_insert(key, thread);
  if (slot == HASHMAP_NOT_FOUND) return true;
  return hashmap_second(slot) == thread;
}

// Places the instance of `face` at barycentric `uv`, tagged `hash`.
void geometry_place(uint face, vec2 uv, uint hash) {
  const TransformedTriangle t = transformed_triangle(face);
  if (!t.valid) return;
  if (transformed_triangle_area(t) < generator.min_face_size) return;
  const vec3 n = transformed_triangle_normal(t);
  const vec3 position = transformed_triangle_point(t, uv) + n * generator.surface_distance;
  if (!geometry_unique(position, n, hash)) return;

  const vec3 edge = t.p[1] - t.p[0];
  vec3 x = edge - n * dot(edge, n);
  const vec3 other = abs(n.x) < 0.9 ? vec3(1.0, 0.0, 0.0) : vec3(0.0, 1.0, 0.0);
  x = length(x) > 1e-12 ? normalize(x) : normalize(cross(other, n));
  const vec3 y = cross(n, x);
  const vec3 s = generator.scale;
  const mat3 axes = mat3(x * s.x, y * s.y, n * s.z);
  const vec4 color = transformed_triangle_color(t, uv);
  InstanceData instance = generator_instance(axes, position, color, hash);

  ModifierFactor modifier_factor;
  modifier_factor.position = position;
  modifier_factor.factor = generator.alpha_to_modifier_factor != 0 ? color.a : 1.0;
  VertexInput vtx_input;
  vtx_input.pos = vec4(position, 1.0);
  vtx_input.normal = n;
  vtx_input.uv0 = t.uv[0] * (1.0 - uv.x - uv.y) + t.uv[1] * uv.x + t.uv[2] * uv.y;
  // The instance's number for the snippets that seed or address per instance: its
  // hash (the slot it lands in is only known when it is emitted).
  modifier_instance_index = int(hash);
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

#ifdef MAIN_RANDOM_FACE_AS_SOURCE
void MAIN_RANDOM_FACE_AS_SOURCE() {
  const uint i = generator_thread_index();
  if (i >= uint(max(instance_params.buffer_capacity, 0))) return;
  const uvec2 faces = transformed_surfaces_faces(generator.first_surface_id, generator.surface_count);
  if (faces.y == 0u) return;
  uint state = geometry_hash(i ^ geometry_hash(uint(generator.seed) + 0x9E3779B9u));
  const uint pick = min(uint(geometry_random(state) * float(faces.y)), faces.y - 1u);
  const float r0 = geometry_random(state);
  const float r1 = geometry_random(state);
  geometry_place(faces.x + pick, transformed_triangle_sample(vec2(r0, r1)), i);
}
#endif

#ifdef MAIN_STATIC_FACE_AS_SOURCE
void MAIN_STATIC_FACE_AS_SOURCE() {
  const uint i = generator_thread_index();
  if (generator.first_surface_id < 0) return;
  const uvec2 faces = transformed_surface_faces(uint(generator.first_surface_id));
  if (i >= faces.y) return;
  geometry_place(faces.x + i, vec2(1.0 / 3.0), i);
}
#endif
