#version 460
// Deforms a geometry by a vertex-modifier chain and adds a copy of it, chosen per
// triangle by a modifier-factor chain, into a GPU-allocated output:
//   vertices [0, V)       the source vertices through the deform chain
//   vertices [V, 2V)      the source vertices unchanged (only while a copy is made)
//   per surface i         its triangles over the deformed vertices, then the copied
//                         triangles over the copy: those whose three vertices all
//                         get a copy factor above 0.5 (every triangle without a
//                         copy chain). Copied triangles come in the order the GPU
//                         places them.
// The copy mask chooses the source attributes the output carries (positions
// always); with the export flag the deform chain's final factor is stored in
// "VTXCustom0" as float bits.
//
// Entries:
//   MAIN_COPY_DEFORM_GEOMETRY_PREPARE_BUFFERS           per surface: counts its
//       output triangles into the output record
//   MAIN_COPY_DEFORM_GEOMETRY_PREPARE_BUFFERS_FINALIZE  once: the record's layout
//       and the output's storage, reserved through the allocator's info buffer
//   MAIN_COPY_DEFORM_GEOMETRY_RENDER                    per surface: vertices (with
//       surface 0) and the surface's triangles
// VertexCopyFlagBuffer: word i counts the copied triangles of surface i placed by
// the render pass (cleared before every prepare dispatch).

layout(std140) uniform GeometryCopyDeformParamsBuffer {
  uint surface_count;
  uint surface_index;  // 0xFFFFFFFF in the finalize pass
  uint copy_mask;
  uint copy_flag;
  uint export_flag;
  uint unused_1;
  uint unused_2;
  uint unused_3;
} copy_params;

// "TransformParamsBuffer" (the model the chains see), the records and names the
// snippet includes rely on.
#include <shaders/geometry/geometry_chain_context.glsl>

layout(std430) buffer VertexCopyFlagBuffer { uint counters[]; } copy_flags;

#ifndef MAIN_COPY_DEFORM_GEOMETRY_PREPARE_BUFFERS_FINALIZE
layout(std430) readonly buffer InIndexBuffer { uint indices[]; } in_indices;
layout(std430) buffer OutIndexBuffer { uint indices[]; } out_indices;
#endif
#ifndef MAIN_COPY_DEFORM_GEOMETRY_RENDER
layout(std430) buffer GPUOnlyMemoryAllocatorInfoBuffer {
  uint used_words;
  uint placed;
  uint capacity_words;
  uint refused;
} allocator_info;
#endif

#include <shaders/geometry/geometry_common.glsl>

#inline <INLINE_VERTEX_MODIFIERS_PARAMS_BLOCK>
#inline <INLINE_COPY_MODIFIERS_PARAMS_BLOCK>

uint thread_stride() { return gl_NumWorkGroups.x * gl_WorkGroupSize.x; }
uint surfaces() { return min(copy_params.surface_count, kMaxSurfaces); }

VertexInput source_vertex(uint v) {
  VertexInput vtx;
  vtx.pos = vec4(in_position(v), 1.0);
  vtx.normal = in_has(kSlotNormals) ? in_vec3(kSlotNormals, v) : vec3(0.0, 1.0, 0.0);
  vtx.uv0 = in_has(kSlotUV0) ? vec2(uintBitsToFloat(in_word(kSlotUV0, v, 0u)), uintBitsToFloat(in_word(kSlotUV0, v, 1u)))
                             : vec2(0.0);
  vtx.color = vec4(1.0);
  return vtx;
}

CoordinateSystemTrasforms chain_transforms() {
  CoordinateSystemTrasforms cs_transforms;
  cs_transforms.mat_local_to_model = transform_params.model;
  cs_transforms.mat_local_to_instance = mat_identity();
  cs_transforms.mat_local_to_model_inv = inverse(transform_params.model);
  return cs_transforms;
}

// The copy chain's factor at source vertex v (1 without a copy chain).
float copy_factor(uint v) {
  modifier_vertex_index = v;
  VertexInput vtx_input = source_vertex(v);
  ModifierFactor modifier_factor = chain_factor_start(vtx_input);
  CoordinateSystemTrasforms cs_transforms = chain_transforms();
#inline <INLINE_COPY_MODIFIERS_TRANSFORM_LOCAL_BLOCK>
  return modifier_factor.factor;
}

bool copied(uvec3 tri) { return copy_factor(tri.x) > 0.5 && copy_factor(tri.y) > 0.5 && copy_factor(tri.z) > 0.5; }

#ifndef MAIN_COPY_DEFORM_GEOMETRY_PREPARE_BUFFERS_FINALIZE
uvec3 source_triangle(uint first, uint t, uint vertices, out bool valid) {
  valid = false;
  const uint a = first + 3u * t;
  if (a + 3u > uint(in_indices.indices.length())) return uvec3(0u);
  const uvec3 tri = uvec3(in_indices.indices[a], in_indices.indices[a + 1u], in_indices.indices[a + 2u]);
  valid = all(lessThan(tri, uvec3(vertices)));
  return valid ? tri : uvec3(0u);
}
#endif

// Vertices a source may have: the copy doubles them.
uint source_vertices() { return in_vertex_count() <= 0x7FFFFFFFu ? in_vertex_count() : 0u; }

#ifdef MAIN_COPY_DEFORM_GEOMETRY_PREPARE_BUFFERS
void MAIN_COPY_DEFORM_GEOMETRY_PREPARE_BUFFERS() {
  const uint i = copy_params.surface_index;
  const uint vertices = source_vertices();
  if (i >= surfaces() || vertices == 0u) return;
  const uint triangles = in_triangles(i);
  const uint first = in_first_index(i);
  uint count = 0u;
  for (uint t = gl_GlobalInvocationID.x; t < triangles; t += thread_stride()) {
    bool valid;
    const uvec3 tri = source_triangle(first, t, vertices, valid);
    count += 1u;
    if (copy_params.copy_flag != 0u && valid && copied(tri)) count += 1u;
  }
  if (count != 0u) atomicAdd(out_record.words[kRecordTrianglesWord + i], count);
}
#endif

#ifdef MAIN_COPY_DEFORM_GEOMETRY_PREPARE_BUFFERS_FINALIZE
const uint kAlignWords = 16u;
uint align_words(uint n) { return (n + (kAlignWords - 1u)) & ~(kAlignWords - 1u); }

void MAIN_COPY_DEFORM_GEOMETRY_PREPARE_BUFFERS_FINALIZE() {
  if (gl_GlobalInvocationID.x != 0u) return;
  const uint source = source_vertices();
  const uint vertices = copy_params.copy_flag != 0u ? 2u * source : source;
  uint mask = 0u;
  uint total = 0u;
  uint per_vertex = 0u;
  uint slot_words[8];
  for (uint slot = 0u; slot < kSlotCount; ++slot) {
    uint stride = 0u;
    const bool wanted = slot == kSlotCoords || ((copy_params.copy_mask & (1u << slot)) != 0u);
    if (wanted && (kCarriedSlots & (1u << slot)) != 0u && in_has(slot)) stride = in_slot_stride(slot);
    if (slot == kSlotCustom0 && copy_params.export_flag != 0u) stride = 1u;
    out_record.words[kRecordSlotsWord + 4u * slot + 1u] = stride;
    if (stride != 0u) mask |= 1u << slot;
    per_vertex += stride;
    slot_words[slot] = align_words(vertices * stride);
    total += slot_words[slot];
  }
  uint triangles = 0u;
  for (uint s = 0u; s < surfaces(); ++s) triangles += out_triangles(s);
  total += align_words(3u * triangles);
  out_record.words[0] = vertices;
  out_record.words[1] = surfaces();
  out_record.words[2] = mask;
  out_record.words[3] = 1u;
  out_record.words[6] = 4u * (vertices * per_vertex + 3u * triangles);
  out_record.words[7] = out_record.words[6];

  const uint capacity = allocator_info.capacity_words;
  uint base = atomicAdd(allocator_info.used_words, 0u);
  for (;;) {
    if (source == 0u || base > capacity || total > capacity - base) {
      atomicAdd(allocator_info.refused, 1u);
      out_record.words[kRecordStatusWord] = 2u;
      out_record.words[0] = 0u;
      for (uint s = 0u; s < kMaxSurfaces; ++s) out_record.words[kRecordTrianglesWord + s] = 0u;
      return;
    }
    const uint seen = atomicCompSwap(allocator_info.used_words, base, base + total);
    if (seen == base) break;
    base = seen;
  }
  atomicAdd(allocator_info.placed, 1u);
  uint offset = base;
  for (uint slot = 0u; slot < kSlotCount; ++slot) {
    if (slot_words[slot] != 0u) {
      out_record.words[kRecordSlotsWord + 4u * slot] = offset;
      offset += slot_words[slot];
    }
  }
  out_record.words[kRecordIndexOffsetWord] = offset;
  out_record.words[kRecordStatusWord] = kRecordPlaced;
}
#endif

#ifdef MAIN_COPY_DEFORM_GEOMETRY_RENDER
void deform_vertex(uint v) {
  modifier_vertex_index = v;
  VertexInput vtx_input = source_vertex(v);
  ModifierFactor modifier_factor = chain_factor_start(vtx_input);
  CoordinateSystemTrasforms cs_transforms = chain_transforms();
#inline <INLINE_VERTEX_MODIFIERS_TRANSFORM_LOCAL_BLOCK>
  uint skip = (1u << kSlotCoords) | (1u << kSlotNormals) | (1u << kSlotUV0);
  if (copy_params.export_flag != 0u) skip |= 1u << kSlotCustom0;
  copy_vertex(v, v, skip);
  out_put_vec3(kSlotCoords, v, vtx_input.pos.xyz);
  if (out_has(kSlotNormals)) out_put_vec3(kSlotNormals, v, vtx_input.normal);
  if (out_has(kSlotUV0)) {
    out_put_word(kSlotUV0, v, 0u, floatBitsToUint(vtx_input.uv0.x));
    out_put_word(kSlotUV0, v, 1u, floatBitsToUint(vtx_input.uv0.y));
  }
  if (copy_params.export_flag != 0u && out_has(kSlotCustom0)) {
    out_put_word(kSlotCustom0, v, 0u, floatBitsToUint(modifier_factor.factor));
  }
}

void MAIN_COPY_DEFORM_GEOMETRY_RENDER() {
  if (!out_placed()) return;
  const uint source = source_vertices();
  const bool with_copy = out_vertex_count() == 2u * source;
  const uint i = copy_params.surface_index;
  if (i == 0u) {
    for (uint v = gl_GlobalInvocationID.x; v < source; v += thread_stride()) {
      deform_vertex(v);
      if (with_copy) copy_vertex(v, source + v, 0u);
    }
  }
  if (i >= surfaces() || i >= uint(copy_flags.counters.length())) return;
  const uint triangles = min(in_triangles(i), out_triangles(i));
  const uint copies = out_triangles(i) - triangles;
  const uint first = in_first_index(i);
  const uint to = out_first_index(i);
  const uint out_length = uint(out_indices.indices.length());
  for (uint t = gl_GlobalInvocationID.x; t < triangles; t += thread_stride()) {
    bool valid;
    const uvec3 tri = source_triangle(first, t, source, valid);
    const uint b = to + 3u * t;
    if (b + 3u > out_length) break;
    out_indices.indices[b] = tri.x;
    out_indices.indices[b + 1u] = tri.y;
    out_indices.indices[b + 2u] = tri.z;
    if (copies == 0u || !valid || !copied(tri)) continue;
    const uint slot = atomicAdd(copy_flags.counters[i], 1u);
    if (slot >= copies) continue;
    const uint c = to + 3u * (triangles + slot);
    if (c + 3u > out_length) continue;
    // Counted while the copy chain or the switch asked for a copy; drawn only with the
    // switch on (otherwise a degenerate triangle fills the reserved place).
    const uvec3 copy = (copy_params.copy_flag != 0u && with_copy) ? tri + uvec3(source) : uvec3(0u);
    out_indices.indices[c] = copy.x;
    out_indices.indices[c + 1u] = copy.y;
    out_indices.indices[c + 2u] = copy.z;
  }
}
#endif
