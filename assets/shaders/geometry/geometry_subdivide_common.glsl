// One step of subdivision of a geometry into a GPU-allocated output; included by
// geometry_subdivide.comp (each triangle into 4 by its edge midpoints) and
// geometry_subdivide_dense.comp (SUBDIVIDE_DENSE: each triangle into 9 by the thirds
// of its edges and its centroid).
//
// Output: the source vertices first; then the new edge vertices (1 per edge, 2 with
// SUBDIVIDE_DENSE, the nearer third of the lower-numbered end first), shared by the
// triangles on both sides of an edge through the edge hash map; with
// SUBDIVIDE_DENSE then one centroid per source triangle, in triangle order over all
// surfaces. Every source triangle owns 4 (9) output triangles in its own order.
// The stitched modifier factors are evaluated at a triangle's three corners: a
// triangle whose factors are all 0.5 or less splits none of its edges and keeps
// its shape (its first output triangle is the source triangle, the others
// degenerate) unless its neighbours split all three of its edges. New attributes are
// interpolated (normals made unit length; custom channels from the lower-numbered
// end, the centroid from the first corner).
//
// Edges are keyed by their two ends, the lower-numbered in the high half of a
// 64-bit key, so a source of any vertex count is keyed without collisions. The
// edge map keeps the hash map's header and 8-byte slots (hashmap.glsl), each slot
// holding one 64-bit key (all ones when empty, as the map is cleared).
//
// Entries:
//   MAIN_SUBDIVIDE_GEOMETRY_PREPARE_BUFFERS           per surface: inserts the edges
//       of the triangles it splits and numbers the new ones (output record word 8
//       counts them), writes the surface's triangle count
//   MAIN_SUBDIVIDE_GEOMETRY_PREPARE_BUFFERS_FINALIZE  one group: the vertex count and
//       layout of the record, before the allocator places it
//   MAIN_SUBDIVIDE_GEOMETRY                           per surface: vertices (with
//       surface 0), new edge vertices and the triangles
#ifndef GEOMETRY_SUBDIVIDE_COMMON_GLSL
#define GEOMETRY_SUBDIVIDE_COMMON_GLSL

#extension GL_EXT_shader_explicit_arithmetic_types_int64 : require
#extension GL_EXT_shader_atomic_int64 : require

layout(std140) uniform GeometrySubdivideParamsBuffer {
  uint index_capacity;  // 0xFFFFFFFF in the finalize pass
  uint surface_count;
  uint surface_index;   // 0xFFFFFFFF in the finalize pass
  uint copy_mask;
  uint export_flag;
  uint unused_1;
  uint unused_2;
  uint unused_3;
} subdivide_params;

layout(std430) buffer EdgeHashMapKeysBuffer { uint header[4]; uint64_t slots[]; } edge_keys;
layout(std430) buffer EdgeHashMapValuesBuffer { uint values[]; } edge_values;
#include <shaders/hashmap.glsl>

const uint64_t kEdgeKeyEmpty = 0xFFFFFFFFFFFFFFFFul;

uint edge_capacity() { return min(edge_keys.header[0], uint(edge_keys.slots.length())); }

uint edge_first_slot(uint64_t key) {
  const uint h = hashmap_hash(uint(key) ^ hashmap_hash(uint(key >> 32)));
  const uint mask = edge_keys.header[1];
  return mask != HASHMAP_EMPTY && mask < edge_capacity() ? (h & mask) : (h % max(edge_capacity(), 1u));
}

// Inserts the key (linear probing) and returns its slot, or HASHMAP_NOT_FOUND when
// every slot is taken (counted in header word 3).
uint edge_insert(uint64_t key) {
  const uint capacity = edge_capacity();
  if (key == kEdgeKeyEmpty || capacity == 0u) return HASHMAP_NOT_FOUND;
  uint slot = edge_first_slot(key);
  for (uint probe = 0u; probe < capacity; ++probe) {
    const uint64_t seen = atomicCompSwap(edge_keys.slots[slot], kEdgeKeyEmpty, key);
    if (seen == kEdgeKeyEmpty) {
      atomicAdd(edge_keys.header[2], 1u);
      return slot;
    }
    if (seen == key) return slot;
    slot = (slot + 1u == capacity) ? 0u : slot + 1u;
  }
  atomicAdd(edge_keys.header[3], 1u);
  return HASHMAP_NOT_FOUND;
}

// The slot of the key, or HASHMAP_NOT_FOUND.
uint edge_find(uint64_t key) {
  const uint capacity = edge_capacity();
  if (key == kEdgeKeyEmpty || capacity == 0u) return HASHMAP_NOT_FOUND;
  uint slot = edge_first_slot(key);
  for (uint probe = 0u; probe < capacity; ++probe) {
    const uint64_t seen = edge_keys.slots[slot];
    if (seen == key) return slot;
    if (seen == kEdgeKeyEmpty) return HASHMAP_NOT_FOUND;
    slot = (slot + 1u == capacity) ? 0u : slot + 1u;
  }
  return HASHMAP_NOT_FOUND;
}

#ifndef MAIN_SUBDIVIDE_GEOMETRY_PREPARE_BUFFERS_FINALIZE
layout(std430) readonly buffer InIndexBuffer { uint indices[]; } in_indices;
layout(std430) buffer OutIndexBuffer { uint indices[]; } out_indices;
#endif

#include <shaders/geometry/geometry_common.glsl>

#include <shaders/geometry/geometry_chain_context.glsl>

#inline <INLINE_VERTEX_MODIFIERS_PARAMS_BLOCK>

#ifdef SUBDIVIDE_DENSE
const uint kEdgeVertices = 2u;
const uint kTrianglesPerSource = 9u;
#else
const uint kEdgeVertices = 1u;
const uint kTrianglesPerSource = 4u;
#endif
// Scratch words of the output record: new edge vertices numbered so far, and (dense)
// the centroids after them. The finalize pass, built from the plain file, reads
// both, so it serves either variant.
const uint kEdgeCounterWord = 8u;
const uint kCentroidCountWord = 9u;

uint thread_stride() { return gl_NumWorkGroups.x * gl_WorkGroupSize.x; }
uint surfaces() { return min(subdivide_params.surface_count, kMaxSurfaces); }
uint source_vertices() { return in_vertex_count(); }
uint64_t edge_key(uint a, uint b) { return (uint64_t(min(a, b)) << 32) | uint64_t(max(a, b)); }

// The chain's factor at source vertex v (1 without factors).
float subdivide_factor(uint v) {
  modifier_vertex_index = v;
  VertexInput vtx_input;
  vtx_input.pos = vec4(in_position(v), 1.0);
  vtx_input.normal = in_has(kSlotNormals) ? in_vec3(kSlotNormals, v) : vec3(0.0, 1.0, 0.0);
  vtx_input.uv0 = in_has(kSlotUV0) ? vec2(uintBitsToFloat(in_word(kSlotUV0, v, 0u)), uintBitsToFloat(in_word(kSlotUV0, v, 1u)))
                                  : vec2(0.0);
  vtx_input.color = vec4(1.0);
  ModifierFactor modifier_factor = chain_factor_start(vtx_input);
  CoordinateSystemTrasforms cs_transforms = chain_identity_transforms();
#inline <INLINE_VERTEX_MODIFIERS_TRANSFORM_LOCAL_BLOCK>
  return modifier_factor.factor;
}

uint triangles_before(uint surface) {
  uint n = 0u;
  for (uint s = 0u; s < surface && s < kMaxSurfaces; ++s) n += in_triangles(s);
  return n;
}

#ifndef MAIN_SUBDIVIDE_GEOMETRY_PREPARE_BUFFERS_FINALIZE
uvec3 source_triangle(uint first, uint t, uint vertices, out bool valid) {
  valid = false;
  const uint a = first + 3u * t;
  if (a + 3u > uint(in_indices.indices.length())) return uvec3(0u);
  const uvec3 tri = uvec3(in_indices.indices[a], in_indices.indices[a + 1u], in_indices.indices[a + 2u]);
  valid = all(lessThan(tri, uvec3(vertices)));
  return valid ? tri : uvec3(0u);
}
bool splits(uvec3 tri) {
  return subdivide_factor(tri.x) > 0.5 || subdivide_factor(tri.y) > 0.5 || subdivide_factor(tri.z) > 0.5;
}
#endif

#ifdef MAIN_SUBDIVIDE_GEOMETRY_PREPARE_BUFFERS
void insert_edge(uint a, uint b) {
  const uint slot = edge_insert(edge_key(a, b));
  if (slot == HASHMAP_NOT_FOUND || slot >= uint(edge_values.values.length())) return;
  // The first invocation to claim the edge numbers it (values start at 0, so the
  // stored number is offset by 1).
  if (atomicCompSwap(edge_values.values[slot], 0u, 0xFFFFFFFFu) == 0u) {
    const uint n = atomicAdd(out_record.words[kEdgeCounterWord], kEdgeVertices);
    atomicExchange(edge_values.values[slot], n + 1u);
  }
}

void MAIN_SUBDIVIDE_GEOMETRY_PREPARE_BUFFERS() {
  const uint j = subdivide_params.surface_index;
  const uint vertices = source_vertices();
  if (j >= surfaces() || vertices == 0u) return;
  const uint triangles = in_triangles(j);
  if (gl_GlobalInvocationID.x == 0u) out_record.words[kRecordTrianglesWord + j] = kTrianglesPerSource * triangles;
#ifdef SUBDIVIDE_DENSE
  if (gl_GlobalInvocationID.x == 0u && j == 0u) out_record.words[kCentroidCountWord] = triangles_before(surfaces());
#endif
  const uint first = in_first_index(j);
  for (uint t = gl_GlobalInvocationID.x; t < triangles; t += thread_stride()) {
    bool valid;
    const uvec3 tri = source_triangle(first, t, vertices, valid);
    if (!valid || !splits(tri)) continue;
    insert_edge(tri.x, tri.y);
    insert_edge(tri.y, tri.z);
    insert_edge(tri.z, tri.x);
  }
}
#endif

#ifdef MAIN_SUBDIVIDE_GEOMETRY_PREPARE_BUFFERS_FINALIZE
void MAIN_SUBDIVIDE_GEOMETRY_PREPARE_BUFFERS_FINALIZE() {
  if (gl_GlobalInvocationID.x != 0u) return;
  const uint source = source_vertices();
  uint triangles = 0u;
  for (uint s = 0u; s < surfaces(); ++s) triangles += in_triangles(s);
  uint vertices = source + out_record.words[kEdgeCounterWord] + out_record.words[kCentroidCountWord];
  if (source == 0u) vertices = 0u;
  uint mask = 0u;
  uint per_vertex = 0u;
  for (uint slot = 0u; slot < kSlotCount; ++slot) {
    uint stride = 0u;
    const bool wanted = slot == kSlotCoords || (subdivide_params.copy_mask & (1u << slot)) != 0u;
    if (wanted && (kCarriedSlots & (1u << slot)) != 0u && in_has(slot)) stride = in_slot_stride(slot);
    if (slot == kSlotCustom0 && subdivide_params.export_flag != 0u && stride == 0u) stride = 1u;
    out_record.words[kRecordSlotsWord + 4u * slot + 1u] = stride;
    if (stride != 0u) mask |= 1u << slot;
    per_vertex += stride;
  }
  uint out_triangles_total = 0u;
  for (uint s = 0u; s < surfaces(); ++s) {
    if (source == 0u) out_record.words[kRecordTrianglesWord + s] = 0u;
    out_triangles_total += out_triangles(s);
  }
  out_record.words[0] = vertices;
  out_record.words[1] = surfaces();
  out_record.words[2] = mask;
  out_record.words[3] = 1u;
  out_record.words[6] = 4u * (vertices * per_vertex + 3u * out_triangles_total);
  out_record.words[7] = out_record.words[6];
}
#endif

#ifdef MAIN_SUBDIVIDE_GEOMETRY
// Output vertex `to` as a + (b - a) f of source vertices a and b (c weighted by g
// too for the centroid).
void put_blend(uint to, uint a, uint b, uint c, float fb, float fc) {
  const float fa = 1.0 - fb - fc;
  for (uint slot = 0u; slot < kSlotCount; ++slot) {
    if (!out_has(slot) || !in_has(slot)) continue;
    const uint words = min(in_slot_stride(slot), out_slot_stride(slot));
    if (slot == kSlotCustom0 || slot == kSlotCustom1) {
      for (uint w = 0u; w < words; ++w) out_put_word(slot, to, w, in_word(slot, a, w));
      continue;
    }
    vec3 value = vec3(0.0);
    for (uint w = 0u; w < min(words, 3u); ++w) {
      value[w] = fa * uintBitsToFloat(in_word(slot, a, w)) + fb * uintBitsToFloat(in_word(slot, b, w)) +
                 fc * uintBitsToFloat(in_word(slot, c, w));
    }
    if (slot == kSlotNormals && dot(value, value) > 0.0) value = normalize(value);
    for (uint w = 0u; w < min(words, 3u); ++w) out_put_word(slot, to, w, floatBitsToUint(value[w]));
  }
}

// The first new vertex of edge (a, b), or ~0 when the edge was not split.
uint edge_vertex(uint a, uint b) {
  const uint slot = edge_find(edge_key(a, b));
  if (slot == HASHMAP_NOT_FOUND || slot >= uint(edge_values.values.length())) return 0xFFFFFFFFu;
  const uint n = edge_values.values[slot];
  return (n == 0u || n == 0xFFFFFFFFu) ? 0xFFFFFFFFu : source_vertices() + (n - 1u);
}

void put_triangle(uint at, uint a, uint b, uint c) {
  if (at + 3u > uint(out_indices.indices.length())) return;
  out_indices.indices[at] = a;
  out_indices.indices[at + 1u] = b;
  out_indices.indices[at + 2u] = c;
}

// The new vertex on edge u -> v at the given third (1 or 2) from u, written.
uint third(uint u, uint v, uint k) {
  const uint e = edge_vertex(u, v);
  if (e == 0xFFFFFFFFu) return u;
  const uint lo = min(u, v);
  const uint hi = max(u, v);
  const uint from_lo = u == lo ? k : 3u - k;  // thirds counted from the lower end
  const uint index = e + from_lo - 1u;
  put_blend(index, lo, hi, lo, float(from_lo) / 3.0, 0.0);
  return index;
}

void MAIN_SUBDIVIDE_GEOMETRY() {
  if (!out_placed()) return;
  const uint source = source_vertices();
  const uint j = subdivide_params.surface_index;
  if (j == 0u) {
    for (uint v = gl_GlobalInvocationID.x; v < source; v += thread_stride()) copy_vertex(v, v, 0u);
  }
  if (j >= surfaces()) return;
  const uint triangles = in_triangles(j);
  const uint first = in_first_index(j);
  const uint to = out_first_index(j);
  const uint earlier = triangles_before(j);
  for (uint t = gl_GlobalInvocationID.x; t < triangles; t += thread_stride()) {
    bool valid;
    const uvec3 tri = source_triangle(first, t, source, valid);
    const uint base = to + 3u * kTrianglesPerSource * t;
    for (uint k = 0u; k < kTrianglesPerSource; ++k) put_triangle(base + 3u * k, 0u, 0u, 0u);
    if (!valid) continue;
    const uint a = tri.x, b = tri.y, c = tri.z;
    const uint e_ab = edge_vertex(a, b);
    const uint e_bc = edge_vertex(b, c);
    const uint e_ca = edge_vertex(c, a);
    if (e_ab == 0xFFFFFFFFu || e_bc == 0xFFFFFFFFu || e_ca == 0xFFFFFFFFu) {
      put_triangle(base, a, b, c);  // kept whole
      continue;
    }
#ifdef SUBDIVIDE_DENSE
    const uint ab1 = third(a, b, 1u), ab2 = third(a, b, 2u);
    const uint bc1 = third(b, c, 1u), bc2 = third(b, c, 2u);
    const uint ca1 = third(c, a, 1u), ca2 = third(c, a, 2u);
    const uint m = source + out_record.words[kEdgeCounterWord] + earlier + t;
    put_blend(m, a, b, c, 1.0 / 3.0, 1.0 / 3.0);
    put_triangle(base, a, ab1, ca2);
    put_triangle(base + 3u, ab1, ab2, m);
    put_triangle(base + 6u, ca2, m, ca1);
    put_triangle(base + 9u, ab2, b, bc1);
    put_triangle(base + 12u, m, bc1, bc2);
    put_triangle(base + 15u, ca1, bc2, c);
    put_triangle(base + 18u, ab1, m, ca2);
    put_triangle(base + 21u, ab2, bc1, m);
    put_triangle(base + 24u, m, bc2, ca1);
#else
    const uint ab = e_ab, bc = e_bc, ca = e_ca;
    put_blend(ab, min(a, b), max(a, b), a, 0.5, 0.0);
    put_blend(bc, min(b, c), max(b, c), b, 0.5, 0.0);
    put_blend(ca, min(c, a), max(c, a), c, 0.5, 0.0);
    put_triangle(base, a, ab, ca);
    put_triangle(base + 3u, ab, b, bc);
    put_triangle(base + 6u, ca, bc, c);
    put_triangle(base + 9u, ab, bc, ca);
#endif
  }
}
#endif

#endif
