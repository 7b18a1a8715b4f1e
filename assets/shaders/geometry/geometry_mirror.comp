#version 460
// Mirrors a geometry across a plane into a GPU-allocated output that holds the
// source followed by its reflection: 2 x the vertices, and per surface the source's
// triangles followed by the reflected ones with their winding reversed so that
// they still face outwards.
//
// Two entries, each run once per source surface:
//   MAIN_MIRROR_GEOMETRY_PREPARE_BUFFERS  writes the output record's counts and
//                                         layout (the allocator places it next)
//   MAIN_MIRROR_GEOMETRY                  writes vertices (with surface 0) and the
//                                         surface's triangles
//
// The plane is n . p = d; n need not have unit length.

layout(std140) uniform GeometryMirrorParamsBuffer {
  vec3 plane_normal;
  float plane_offset;
  uint index_capacity;  // CPU-side capacities; 0 for a GPU-allocated output
  uint vertex_capacity;
  uint surface_count;
  uint surface_index;
} mirror_params;

layout(std430) readonly buffer InIndexBuffer { uint indices[]; } in_indices;
layout(std430) buffer OutIndexBuffer { uint indices[]; } out_indices;

#include <shaders/geometry/geometry_common.glsl>

uint thread_stride() { return gl_NumWorkGroups.x * gl_WorkGroupSize.x; }

// The output holds 2 x the vertices; a source too large for that gets nothing.
uint mirrored_vertex_count() {
  const uint v = in_vertex_count();
  return v > 0x7FFFFFFFu ? 0u : v;
}

#ifdef MAIN_MIRROR_GEOMETRY_PREPARE_BUFFERS
void MAIN_MIRROR_GEOMETRY_PREPARE_BUFFERS() {
  if (gl_GlobalInvocationID.x != 0u) return;
  const uint surfaces = min(mirror_params.surface_count, kMaxSurfaces);
  const uint vertices = mirrored_vertex_count();
  uint triangles = 0u;
  for (uint s = 0u; s < surfaces; ++s) triangles += 2u * in_triangles(s);
  out_write_layout(vertices == 0u ? 0u : 2u * vertices, surfaces, 0u, vertices == 0u ? 0u : triangles);
  const uint i = mirror_params.surface_index;
  if (i < surfaces) {
    const uint t = in_triangles(i);
    out_record.words[kRecordTrianglesWord + i] = (vertices == 0u || t > 0x7FFFFFFFu) ? 0u : 2u * t;
  }
}
#endif

#ifdef MAIN_MIRROR_GEOMETRY
vec3 reflect_point(vec3 p, vec3 n, float nn, float d) { return p - (2.0 * (dot(n, p) - d) / nn) * n; }
vec3 reflect_direction(vec3 v, vec3 n, float nn) { return v - (2.0 * dot(n, v) / nn) * n; }

void MAIN_MIRROR_GEOMETRY() {
  if (!out_placed()) return;
  const uint vertices = mirrored_vertex_count();
  const uint i = mirror_params.surface_index;
  const vec3 n = mirror_params.plane_normal;
  const float nn = dot(n, n);
  // A degenerate plane leaves the copy unreflected.
  const bool plane = nn > 0.0;
  if (i == 0u) {
    for (uint v = gl_GlobalInvocationID.x; v < vertices; v += thread_stride()) {
      copy_vertex(v, v, 0u);
      const uint m = v + vertices;
      copy_vertex(v, m, (1u << kSlotCoords) | (1u << kSlotNormals));
      const vec3 p = in_position(v);
      out_put_vec3(kSlotCoords, m, plane ? reflect_point(p, n, nn, mirror_params.plane_offset) : p);
      if (out_has(kSlotNormals) && in_has(kSlotNormals)) {
        const vec3 normal = in_vec3(kSlotNormals, v);
        out_put_vec3(kSlotNormals, m, plane ? reflect_direction(normal, n, nn) : normal);
      }
    }
  }
  if (i >= min(mirror_params.surface_count, kMaxSurfaces)) return;
  const uint triangles = out_triangles(i) / 2u;
  const uint from = in_first_index(i);
  const uint to = out_first_index(i);
  const uint in_length = uint(in_indices.indices.length());
  const uint out_length = uint(out_indices.indices.length());
  for (uint t = gl_GlobalInvocationID.x; t < triangles; t += thread_stride()) {
    const uint a = from + 3u * t;
    if (a + 3u > in_length) break;
    uvec3 tri = uvec3(in_indices.indices[a], in_indices.indices[a + 1u], in_indices.indices[a + 2u]);
    // An index past the source's vertices would read or draw outside the output.
    if (any(greaterThanEqual(tri, uvec3(vertices)))) tri = uvec3(0u);
    const uint b = to + 3u * t;
    const uint c = to + 3u * (triangles + t);
    if (c + 3u > out_length) break;
    out_indices.indices[b] = tri.x;
    out_indices.indices[b + 1u] = tri.y;
    out_indices.indices[b + 2u] = tri.z;
    out_indices.indices[c] = tri.x + vertices;
    out_indices.indices[c + 1u] = tri.z + vertices;
    out_indices.indices[c + 2u] = tri.y + vertices;
  }
}
#endif
