// Trace-bounces instancing: one thread per source instance (read under the "Source"
// prefix). Its path starts at the source's position moved by `transform` and heads
// along the source's local z axis; it walks the partition's grid of face markers
// ("s_grid_marker", over the scene box of "BBoxBuffer") cell by cell and bounces off
// every marked cell it enters (the direction mirrored on the face it crossed), its
// starting cell excepted. Each bounce b of source s becomes instance s * bounces + b,
// placed where the path entered the marked cell, its z axis along the path after
// the bounce, of unit size, with the source's colour, hash s * bounces + b. A path
// that leaves the grid ends; its remaining slots hold empty instances (zero
// transform). Every thread counts its bounces slots into instance_count.
#version 460

#include <shaders/deferred/voxel_volume.glsl>
#include <shaders/instancing/instancing_generator_common.glsl>

layout(std140, row_major) uniform InstancingTraceBouncesParamsBuffer {
  mat4 transform;
  int source_count;
} generator;

layout(std430) readonly buffer SourceInstanceTransformBuffer { vec4 rows[]; } source_transforms;
layout(std430) readonly buffer SourceInstanceColorBuffer { uint words[]; } source_colors;

uniform usampler3D s_grid_marker;

bool marked(ivec3 cell) { return texelFetch(s_grid_marker, cell, 0).r != 0u; }

void write_slot(uint slot, InstanceData d) {
  instance_transforms.rows[3u * slot] = d.m0;
  instance_transforms.rows[3u * slot + 1u] = d.m1;
  instance_transforms.rows[3u * slot + 2u] = d.m2;
  instance_colors.words[2u * slot] = packHalf2x16(d.color.xy);
  instance_colors.words[2u * slot + 1u] = packHalf2x16(d.color.zw);
  instance_hashes.hashes[slot] = d.hash;
  instance_cards.cards[slot] = 0u;
}

// A frame whose z axis is `z`.
mat3 frame_along(vec3 z) {
  const vec3 up = abs(z.y) > 0.999 ? vec3(1.0, 0.0, 0.0) : vec3(0.0, 1.0, 0.0);
  const vec3 x = normalize(cross(up, z));
  return mat3(x, cross(z, x), z);
}

void main() {
  const uint s = generator_thread_index();
  if (s >= uint(max(generator.source_count, 1))) return;
  const uint capacity = min(uint(max(instance_params.buffer_capacity, 0)), uint(instance_transforms.rows.length()) / 3u);
  const uint bounces = capacity / uint(max(generator.source_count, 1));
  if (bounces == 0u) return;

  // The source (the one-instance default set has a stride of 0: its rows are still 0..2).
  vec4 m0 = vec4(1, 0, 0, 0), m1 = vec4(0, 1, 0, 0), m2 = vec4(0, 0, 1, 0);
  if (3u * s + 2u < uint(source_transforms.rows.length())) {
    m0 = source_transforms.rows[3u * s];
    m1 = source_transforms.rows[3u * s + 1u];
    m2 = source_transforms.rows[3u * s + 2u];
  }
  vec4 colour = vec4(1.0);
  if (2u * s + 1u < uint(source_colors.words.length())) {
    colour = vec4(unpackHalf2x16(source_colors.words[2u * s]), unpackHalf2x16(source_colors.words[2u * s + 1u]));
  }
  vec3 origin = (generator.transform * vec4(m0.w, m1.w, m2.w, 1.0)).xyz;
  vec3 direction = vec3(m0.z, m1.z, m2.z);
  direction = dot(direction, direction) > 1e-12 ? normalize(direction) : vec3(0.0, 0.0, 1.0);

  const ivec3 dims = textureSize(s_grid_marker, 0);
  const vec3 lo = voxel_box_min();
  const vec3 cell_size = voxel_box_extent() / vec3(dims);
  bool alive = voxel_box_valid();
  float enter = 0.0, leave = 0.0;
  if (alive && !voxel_box_clip(origin, direction, 1e30, enter, leave)) alive = false;
  // In grid units.
  vec3 g = (origin + direction * enter - lo) / cell_size;
  ivec3 cell = clamp(ivec3(floor(g)), ivec3(0), dims - 1);

  const uint first = s * bounces;
  uint b = 0u;
  const int max_steps = 2 * (dims.x + dims.y + dims.z) * int(bounces);
  for (int k = 0; alive && b < bounces && k < max_steps; ++k) {
    const vec3 d = direction / cell_size;
    const ivec3 step = ivec3(sign(d));
    vec3 t_next = vec3(1e30);
    vec3 t_delta = vec3(1e30);
    for (int a = 0; a < 3; ++a) {
      if (d[a] > 0.0) t_next[a] = (float(cell[a] + 1) - g[a]) / d[a];
      if (d[a] < 0.0) t_next[a] = (float(cell[a]) - g[a]) / d[a];
      if (d[a] != 0.0) t_delta[a] = abs(1.0 / d[a]);
    }
    // Walk to the next marked cell (or out of the grid).
    bool hit = false;
    int axis = 0;
    float t = 0.0;
    for (int n = 0; n < dims.x + dims.y + dims.z + 3 && !hit; ++n) {
      axis = t_next.x <= t_next.y && t_next.x <= t_next.z ? 0 : (t_next.y <= t_next.z ? 1 : 2);
      t = t_next[axis];
      cell[axis] += step[axis];
      t_next[axis] += t_delta[axis];
      if (any(lessThan(cell, ivec3(0))) || any(greaterThanEqual(cell, dims))) break;
      hit = marked(cell);
    }
    if (!hit) {
      alive = false;
      break;
    }
    g += d * t;
    g[axis] = float(step[axis] > 0 ? cell[axis] : cell[axis] + 1);  // exactly on the crossed face
    cell[axis] -= step[axis];                                         // back in the cell it came from
    direction[axis] = -direction[axis];
    const vec3 world = lo + g * cell_size;
    write_slot(first + b, generator_instance(frame_along(direction), world, colour, first + b));
    ++b;
  }
  for (; b < bounces; ++b) write_slot(first + b, generator_instance(mat3(0.0), vec3(0.0), vec4(0.0), first + b));
  atomicAdd(instance_params.instance_count, int(bounces));
}
