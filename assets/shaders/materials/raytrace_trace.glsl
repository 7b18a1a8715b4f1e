// Ray casting through the partition's face grid (partition_grid.glsl) for the
// raytracer's passes, and the G-buffer reconstruction they start from.
//
// A ray is clipped to the scene box and walked cell by cell (3D DDA over the
// 64 x 64 x 128 face grid); every face a cell lists is tested (Moller-Trumbore),
// and the nearest hit is returned once the walk has passed its distance. A block of
// 4 x 4 x 4 cells that lists no face (its texel of "s_grid_marker" mip 2, which the
// partition's count pass marks for every counted cell, is 0) is crossed in one
// step: the walk goes on in the cell where the ray leaves the block. Hits are
// stored as the ray direction (rgb) and the face index as a float (alpha); a miss
// has all alpha bits set (a NaN), so readers test rt_is_hit.
#ifndef RAYTRACE_TRACE_GLSL
#define RAYTRACE_TRACE_GLSL

#include <shaders/geometry_partitioning/partition_grid.glsl>
#include <shaders/geometry_partitioning/raytrace_commons.glsl>

layout(std140, row_major) uniform RTSetupBuffer {
  mat4 projection;
  mat4 camera_world;
  vec3 camera_position;
  int one;
  vec4 plane;        // image-plane width and height at distance 1, and their halves
  vec4 depth_range;  // near, far, 2 near far, far - near
  vec2 offset;       // projection row 0 and row 1 of column 2
  vec2 size;         // render size
  float primary_range;
  float secondary_range;
  float roughness_clamp;
  float envmap_intensity;
  uint light_count;
  float start_distance;
  int ray_kind;  // 33 reflection, 32 transparency, -1 base
  int reflection;
  int gradient_row;
} rt_setup;

layout(std430) readonly buffer FacesLinkedListTailsBuffer { uvec4 rt_cells[]; };
// The partition's cell markers; mip 2 holds one texel per 4 x 4 x 4 cells.
uniform usampler3D s_grid_marker;
layout(std430) readonly buffer FacesLinkedListBuffer { uint rt_list[]; };

#define RT_RAY_TRANSPARENCY 32
#define RT_MAX_CELLS 320

float rt_no_hit() { return uintBitsToFloat(0xFFFFFFFFu); }
bool rt_is_hit(float a) { return !isnan(a) && !isinf(a) && a >= 0.0; }

vec3 rt_unpack_normal(uint word) {
  vec2 e = unpackSnorm2x16(word);
  vec3 n = vec3(e, 1.0 - abs(e.x) - abs(e.y));
  if (n.z < 0.0) {
    n.xy = (1.0 - abs(n.yx)) * vec2(n.x >= 0.0 ? 1.0 : -1.0, n.y >= 0.0 ? 1.0 : -1.0);
  }
  return normalize(n);
}

// World position of a pixel (row 0 at the top) of the G-buffer at stored depth
// (z_ndc), with the aspect of the render size.
vec3 rt_pixel_world(ivec2 pixel, float depth) {
  vec2 ndc = vec2((float(pixel.x) + 0.5) / rt_setup.size.x * 2.0 - 1.0, 1.0 - (float(pixel.y) + 0.5) / rt_setup.size.y * 2.0);
  float n = rt_setup.depth_range.x;
  float f = rt_setup.depth_range.y;
  float z = 2.0 * n * f / max((f + n) - depth * (f - n), 1e-20);
  float half_height = rt_setup.plane.w;
  float half_width = half_height * rt_setup.size.x / max(rt_setup.size.y, 1.0);
  vec3 view = vec3(ndc.x * half_width * z, ndc.y * half_height * z, z);
  return (rt_setup.camera_world * vec4(view, 1.0)).xyz;
}

// The secondary ray of a G-buffer point: reflected about the normal, or straight
// on for transparency.
void rt_secondary_ray(vec3 position, vec3 normal, int kind, out vec3 origin, out vec3 direction) {
  vec3 incoming = normalize(position - rt_setup.camera_position);
  direction = kind == RT_RAY_TRANSPARENCY ? incoming : normalize(reflect(incoming, normal));
  float scale = max(length(position - rt_setup.camera_position), 1.0);
  // Off the surface by a small fraction of the view distance, so the ray does not
  // find the face it starts on.
  vec3 away = kind == RT_RAY_TRANSPARENCY ? direction : normal * sign(dot(normal, direction) + 1e-6);
  origin = position + away * scale * 1e-4 * (1.0 + rt_setup.start_distance);
}

bool rt_triangle_hit(vec3 o, vec3 d, TransformedTriangle tri, out float t, out vec2 bary) {
  t = 0.0;
  bary = vec2(0.0);
  vec3 e1 = tri.p[1] - tri.p[0];
  vec3 e2 = tri.p[2] - tri.p[0];
  vec3 pv = cross(d, e2);
  float det = dot(e1, pv);
  if (abs(det) < 1e-14) return false;
  float inv = 1.0 / det;
  vec3 tv = o - tri.p[0];
  // A little slack on the edges: a ray through the edge two faces share must not
  // slip between them by rounding.
  const float slack = 1e-5;
  float u = dot(tv, pv) * inv;
  if (u < -slack || u > 1.0 + slack) return false;
  vec3 qv = cross(tv, e1);
  float v = dot(d, qv) * inv;
  if (v < -slack || u + v > 1.0 + slack) return false;
  t = dot(e2, qv) * inv;
  bary = vec2(u, v);
  return true;
}

struct RtHit {
  bool hit;
  uint face;
  float t;
  vec2 bary;
};

// The distance along the ray at which it crosses the far side of cell `c` on
// each axis (from the cell index, so a walk that crosses a whole block arrives at
// the same values as one that steps cell by cell).
vec3 rt_cell_exit(ivec3 c, ivec3 step_dir, vec3 lo, vec3 cell_size, vec3 o, vec3 inv) {
  vec3 far_side = vec3(c) + vec3(greaterThan(step_dir, ivec3(0)));
  return (lo + far_side * cell_size - o) * inv;
}

// Whether the block markers can be read: mip 2 of the face grid's size.
bool rt_blocks_readable() {
  return textureQueryLevels(s_grid_marker) > 2 && textureSize(s_grid_marker, 2) == kPartitionFaceGrid / 4;
}

RtHit rt_trace(vec3 o, vec3 d, float t_max) {
  RtHit h;
  h.hit = false;
  h.face = 0u;
  h.t = t_max;
  h.bary = vec2(0.0);
  vec3 lo = partition_bbox.bbox_min.xyz;
  vec3 hi = partition_bbox.bbox_max.xyz;
  if (any(greaterThan(lo, hi))) return h;
  vec3 safe = vec3(abs(d.x) < 1e-12 ? 1e-12 : d.x, abs(d.y) < 1e-12 ? 1e-12 : d.y, abs(d.z) < 1e-12 ? 1e-12 : d.z);
  vec3 inv = 1.0 / safe;
  vec3 t0 = (lo - o) * inv;
  vec3 t1 = (hi - o) * inv;
  vec3 tn = min(t0, t1);
  vec3 tf = max(t0, t1);
  float enter = max(max(tn.x, tn.y), max(tn.z, 0.0));
  float leave = min(min(tf.x, tf.y), min(tf.z, t_max));
  if (enter > leave) return h;

  vec3 cell_size = partition_box_extent() / vec3(kPartitionFaceGrid);
  ivec3 c = partition_face_cell(o + d * enter);
  ivec3 step_dir = ivec3(safe.x > 0.0 ? 1 : -1, safe.y > 0.0 ? 1 : -1, safe.z > 0.0 ? 1 : -1);
  vec3 t_next = rt_cell_exit(c, step_dir, lo, cell_size, o, inv);
  const bool blocks = rt_blocks_readable();
  uint list_length = uint(rt_list.length());
  uint cell_count = uint(rt_cells.length());
  for (int i = 0; i < RT_MAX_CELLS; ++i) {
    ivec3 block = c >> 2;
    if (blocks && texelFetch(s_grid_marker, block, 2).r == 0u) {
      // An empty block: on to the cell where the ray leaves it. The axis it leaves
      // by steps into the next block; on the others the ray stays in the block.
      ivec3 last_cell = block * 4 + ivec3(greaterThan(step_dir, ivec3(0))) * 3;
      vec3 block_exit = rt_cell_exit(last_cell, step_dir, lo, cell_size, o, inv);
      float block_end = min(min(block_exit.x, block_exit.y), block_exit.z);
      if (h.hit && h.t <= block_end * 1.0001 + 1e-6) return h;
      if (block_end > leave) break;
      vec3 at = (o + d * block_end - lo) / cell_size;
      ivec3 inside = clamp(ivec3(floor(at)), block * 4, block * 4 + 3);
      if (block_exit.x <= block_exit.y && block_exit.x <= block_exit.z) {
        inside.x = last_cell.x + step_dir.x;
      } else if (block_exit.y <= block_exit.z) {
        inside.y = last_cell.y + step_dir.y;
      } else {
        inside.z = last_cell.z + step_dir.z;
      }
      c = inside;
      t_next = rt_cell_exit(c, step_dir, lo, cell_size, o, inv);
      if (any(lessThan(c, ivec3(0))) || any(greaterThanEqual(c, kPartitionFaceGrid))) break;
      continue;
    }
    float cell_end = min(min(t_next.x, t_next.y), t_next.z);
    uint index = partition_face_cell_index(c);
    if (index < cell_count) {
      uvec4 run = rt_cells[index];
      uint n = min(min(run.y, run.z), kPartitionCellReadLimit);
      for (uint k = 0u; k < n; ++k) {
        uint at = run.x + k;
        if (at >= list_length) break;
        uint face = rt_list[at];
        TransformedTriangle tri = transformed_triangle(face);
        if (!tri.valid) continue;
        float t;
        vec2 b;
        if (rt_triangle_hit(o, d, tri, t, b) && t > 0.0 && t < h.t) {
          h.hit = true;
          h.t = t;
          h.face = face;
          h.bary = b;
        }
      }
    }
    if (h.hit && h.t <= cell_end * 1.0001 + 1e-6) return h;
    if (cell_end > leave) break;
    if (t_next.x <= t_next.y && t_next.x <= t_next.z) {
      c.x += step_dir.x;
    } else if (t_next.y <= t_next.z) {
      c.y += step_dir.y;
    } else {
      c.z += step_dir.z;
    }
    t_next = rt_cell_exit(c, step_dir, lo, cell_size, o, inv);
    if (any(lessThan(c, ivec3(0))) || any(greaterThanEqual(c, kPartitionFaceGrid))) break;
  }
  return h;
}

#endif
