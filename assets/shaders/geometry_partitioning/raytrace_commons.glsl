// Reading the partition's transformed geometry (raytrace_buffers.glsl): surface
// ranges, decoded vertices and whole triangles. Every lookup is checked against
// the bound buffers' lengths, so a stale or foreign slot id reads as empty rather
// than out of bounds.
#ifndef RAYTRACE_COMMONS_GLSL
#define RAYTRACE_COMMONS_GLSL

#include <shaders/geometry_partitioning/raytrace_buffers.glsl>

uint transformed_slot_capacity() { return uint(transformed_locations.length()); }
uint transformed_face_capacity() {
  return min(uint(transformed_faces.length()), uint(transformed_indices.length()) / 3u);
}

// First face of `slot` and how many it has (0 for a slot past the table).
uvec2 transformed_surface_faces(uint slot) {
  if (slot >= transformed_slot_capacity()) return uvec2(0u);
  const uint first = slot == 0u ? 0u : transformed_locations[slot - 1u].last_face + 1u;
  const uint last = transformed_locations[slot].last_face;
  // An empty slot 0 stores last = 0xFFFFFFFF, which wraps to a count of 0.
  uint count = last + 1u - first;
  if (last + 1u < first) count = 0u;
  const uint capacity = transformed_face_capacity();
  if (first >= capacity) return uvec2(first, 0u);
  return uvec2(first, min(count, capacity - first));
}

// The faces of the slots first_slot .. first_slot + slot_count - 1, which follow
// one another: their first face and the count over all of them.
uvec2 transformed_surfaces_faces(int first_slot, int slot_count) {
  if (first_slot < 0 || slot_count <= 0) return uvec2(0u);
  const uvec2 a = transformed_surface_faces(uint(first_slot));
  const uvec2 b = transformed_surface_faces(uint(first_slot + slot_count - 1));
  const uint end = max(b.x + b.y, a.x + a.y);
  return uvec2(a.x, end - a.x);
}

vec3 transformed_normal_decode(uint packed) {
  const vec2 e = unpackSnorm2x16(packed);
  vec3 n = vec3(e, 1.0 - abs(e.x) - abs(e.y));
  if (n.z < 0.0) n.xy = (1.0 - abs(n.yx)) * vec2(n.x >= 0.0 ? 1.0 : -1.0, n.y >= 0.0 ? 1.0 : -1.0);
  const float len = length(n);
  return len > 0.0 ? n / len : vec3(0.0, 0.0, 1.0);
}

uint transformed_normal_encode(vec3 n) {
  n /= max(abs(n.x) + abs(n.y) + abs(n.z), 1e-20);
  vec2 e = n.z >= 0.0 ? n.xy : (1.0 - abs(n.yx)) * vec2(n.x >= 0.0 ? 1.0 : -1.0, n.y >= 0.0 ? 1.0 : -1.0);
  return packSnorm2x16(e);
}

struct TransformedTriangle {
  vec3 p[3];
  vec3 n[3];
  vec2 uv[3];
  vec4 color[3];
  uint slot;
  bool valid;  // false when the face or one of its vertices is past the buffers
};

TransformedTriangle transformed_triangle(uint face) {
  TransformedTriangle t;
  t.valid = face < transformed_face_capacity();
  t.slot = t.valid ? transformed_faces[face] : 0u;
  const uint vertex_capacity = uint(transformed_vertices.length());
  for (int k = 0; k < 3; ++k) {
    const uint v = t.valid ? transformed_indices[3u * face + uint(k)] : 0u;
    const bool ok = t.valid && v < vertex_capacity;
    t.valid = ok;
    const uint at = ok ? v : 0u;
    t.p[k] = ok ? transformed_vertices[at].position : vec3(0.0);
    t.n[k] = ok ? transformed_normal_decode(transformed_vertices[at].normal_oct) : vec3(0.0, 0.0, 1.0);
    t.uv[k] = ok ? transformed_vertices[at].uv0 : vec2(0.0);
    t.color[k] = ok ? unpackUnorm4x8(transformed_vertices[at].color) : vec4(0.0);
  }
  return t;
}

float transformed_triangle_area(TransformedTriangle t) {
  return 0.5 * length(cross(t.p[1] - t.p[0], t.p[2] - t.p[0]));
}

// The geometric normal (from the winding), or the mean vertex normal for a
// degenerate triangle.
vec3 transformed_triangle_normal(TransformedTriangle t) {
  const vec3 c = cross(t.p[1] - t.p[0], t.p[2] - t.p[0]);
  const float len = length(c);
  if (len > 1e-12) return c / len;
  const vec3 m = t.n[0] + t.n[1] + t.n[2];
  return length(m) > 0.0 ? normalize(m) : vec3(0.0, 0.0, 1.0);
}

// Barycentric interpolation at (1 - u - v, u, v).
vec3 transformed_triangle_point(TransformedTriangle t, vec2 uv) {
  return t.p[0] * (1.0 - uv.x - uv.y) + t.p[1] * uv.x + t.p[2] * uv.y;
}
vec3 transformed_triangle_shading_normal(TransformedTriangle t, vec2 uv) {
  const vec3 n = t.n[0] * (1.0 - uv.x - uv.y) + t.n[1] * uv.x + t.n[2] * uv.y;
  return length(n) > 0.0 ? normalize(n) : transformed_triangle_normal(t);
}
vec4 transformed_triangle_color(TransformedTriangle t, vec2 uv) {
  return t.color[0] * (1.0 - uv.x - uv.y) + t.color[1] * uv.x + t.color[2] * uv.y;
}

// A uniformly distributed point on a triangle from two numbers in [0, 1).
vec2 transformed_triangle_sample(vec2 r) {
  return r.x + r.y > 1.0 ? vec2(1.0 - r.x, 1.0 - r.y) : r;
}

#endif
