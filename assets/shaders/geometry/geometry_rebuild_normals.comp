#version 460
// Recomputes the vertex normals of a geometry from its triangles into a
// GPU-allocated output that otherwise copies the source.
//
//   MAIN_REBUILD_NORMALS_PREPARE_BUFFERS  once per source surface: writes the output
//       record's counts and layout (normals always present) and adds the area-
//       weighted normal of every triangle of the surface (the cross product of two
//       edges) to its three vertices in AccumulationBuffer
//   MAIN_REBUILD_NORMALS  once per source surface, after the allocator placed the
//       output: surface 0 writes every vertex with its accumulated normal made unit
//       length; each writes its surface's triangles
//
// AccumulationBuffer holds three floats per vertex, cleared before the first
// prepare dispatch. A source with more vertices than it holds gets an empty output
// (the node warns on the CPU side).

layout(std140) uniform GeometryRebuildNormalsParamsBuffer {
  int surface_count;
  int surface_index;
  int unused_1;
  int unused_2;
} normals_params;

layout(std430) readonly buffer InIndexBuffer { uint indices[]; } in_indices;
layout(std430) buffer AccumulationBuffer { uint sums[]; } accumulation;

#include <shaders/geometry/geometry_common.glsl>

uint surface_count() { return uint(clamp(normals_params.surface_count, 0, int(kMaxSurfaces))); }

// Vertices the accumulation can take, or 0 for a source that does not fit.
uint accumulated_vertex_count() {
  const uint v = in_vertex_count();
  return v <= uint(accumulation.sums.length()) / 3u ? v : 0u;
}

#ifdef MAIN_REBUILD_NORMALS_PREPARE_BUFFERS
// Floating-point add without float atomics: retried until no other invocation
// changed the word in between.
void accumulate(uint at, float value) {
  uint seen = accumulation.sums[at];
  for (;;) {
    const uint expected = seen;
    seen = atomicCompSwap(accumulation.sums[at], expected, floatBitsToUint(uintBitsToFloat(expected) + value));
    if (seen == expected) break;
  }
}

void MAIN_REBUILD_NORMALS_PREPARE_BUFFERS() {
  const uint surfaces = surface_count();
  const uint vertices = accumulated_vertex_count();
  const uint i = uint(max(normals_params.surface_index, 0));
  if (i >= surfaces) return;
  const uint triangles = vertices == 0u ? 0u : in_triangles(i);
  if (gl_GlobalInvocationID.x == 0u) {
    uint total = 0u;
    for (uint s = 0u; s < surfaces; ++s) total += vertices == 0u ? 0u : in_triangles(s);
    out_write_layout(vertices, surfaces, 1u << kSlotNormals, total);
    out_record.words[kRecordTrianglesWord + i] = triangles;
  }
  const uint from = in_first_index(i);
  const uint length = uint(in_indices.indices.length());
  for (uint t = gl_GlobalInvocationID.x; t < triangles; t += GPU_THREADS_COUNT) {
    const uint a = from + 3u * t;
    if (a + 3u > length) break;
    const uvec3 tri = uvec3(in_indices.indices[a], in_indices.indices[a + 1u], in_indices.indices[a + 2u]);
    if (any(greaterThanEqual(tri, uvec3(vertices)))) continue;
    const vec3 p0 = in_position(tri.x);
    const vec3 n = cross(in_position(tri.y) - p0, in_position(tri.z) - p0);
    for (uint k = 0u; k < 3u; ++k) {
      const uint at = 3u * tri[k];
      accumulate(at, n.x);
      accumulate(at + 1u, n.y);
      accumulate(at + 2u, n.z);
    }
  }
}
#endif

#ifdef MAIN_REBUILD_NORMALS
void MAIN_REBUILD_NORMALS() {
  if (!out_placed()) return;
  const uint surfaces = surface_count();
  const uint vertices = min(accumulated_vertex_count(), out_vertex_count());
  const uint i = uint(max(normals_params.surface_index, 0));
  if (i == 0u) {
    for (uint v = gl_GlobalInvocationID.x; v < vertices; v += GPU_THREADS_COUNT) {
      copy_vertex(v, v, 1u << kSlotNormals);
      const vec3 sum = vec3(uintBitsToFloat(accumulation.sums[3u * v]), uintBitsToFloat(accumulation.sums[3u * v + 1u]),
                            uintBitsToFloat(accumulation.sums[3u * v + 2u]));
      const float len = length(sum);
      // A vertex no triangle uses keeps the normal it had (or points up).
      vec3 normal = in_has(kSlotNormals) ? in_vec3(kSlotNormals, v) : vec3(0.0, 1.0, 0.0);
      if (len > 0.0) normal = sum / len;
      out_put_vec3(kSlotNormals, v, normal);
    }
  }
  if (i >= surfaces) return;
  const uint triangles = out_triangles(i);
  const uint from = in_first_index(i);
  const uint to = out_first_index(i);
  const uint in_length = uint(in_indices.indices.length());
  const uint out_length = uint(out_data.data.length());
  for (uint t = gl_GlobalInvocationID.x; t < triangles; t += GPU_THREADS_COUNT) {
    const uint a = from + 3u * t;
    const uint b = to + 3u * t;
    if (a + 3u > in_length || b + 3u > out_length) break;
    uvec3 tri = uvec3(in_indices.indices[a], in_indices.indices[a + 1u], in_indices.indices[a + 2u]);
    if (any(greaterThanEqual(tri, uvec3(vertices)))) tri = uvec3(0u);
    out_data.data[b] = tri.x;
    out_data.data[b + 1u] = tri.y;
    out_data.data[b + 2u] = tri.z;
  }
}
#endif
