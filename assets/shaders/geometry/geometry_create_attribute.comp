#version 460
// Publishes a geometry with vertex attributes added: one work group per source
// surface, the first of which writes the output record, reserves the output's
// storage in the shared data buffer itself (the allocator's info buffer is bound)
// and writes the vertices; each writes its surface's triangles.
//
// Attributes of the output:
//   - positions, always copied;
//   - the source's other attributes (albedo excepted) when "copy" is set;
//   - each requested attribute of the create mask. A requested attribute the source
//     has is copied when "copy" is set and made anew otherwise. Made anew: normals
//     area weighted from the triangles of every surface, albedo white, UV0 and UV1
//     from the direction of the vertex from the origin (longitude, latitude in
//     [0, 1]), custom channels 0.
//
// GeometryCreateAttributeParamsBuffer: create mask, copy flag, the surface this
// dispatch handles, the number of surfaces.

layout(std140) uniform GeometryCreateAttributeParamsBuffer {
  uint create_mask;
  uint copy_present;
  uint surface_index;
  uint surface_count;
} create_params;

layout(std430) buffer GPUOnlyMemoryAllocatorInfoBuffer {
  uint used_words;
  uint placed;
  uint capacity_words;
  uint refused;
} allocator_info;

layout(std430) readonly buffer InIndexBuffer { uint indices[]; } in_indices;

#include <shaders/geometry/geometry_common.glsl>

const uint kAlignWords = 16u;
const uint kCreatable = kCarriedSlots | (1u << kSlotAlbedo);

uint default_stride(uint slot) {
  if (slot == kSlotUV0 || slot == kSlotUV1) return 2u;
  if (slot == kSlotCustom0 || slot == kSlotCustom1) return 1u;
  return 3u;
}
uint align_words(uint n) { return (n + (kAlignWords - 1u)) & ~(kAlignWords - 1u); }
uint surfaces() { return min(create_params.surface_count, kMaxSurfaces); }
uint vertex_total() { return in_vertex_count() <= 0x0FFFFFFFu ? in_vertex_count() : 0u; }

// Slots copied from the source and slots made anew.
uint copied_mask() {
  uint mask = 1u << kSlotCoords;
  if (create_params.copy_present != 0u) mask |= kCarriedSlots;
  for (uint slot = 0u; slot < kSlotCount; ++slot) {
    if (!in_has(slot)) mask &= ~(1u << slot);
  }
  return mask;
}
uint created_mask() { return create_params.create_mask & kCreatable & ~copied_mask() & ~(1u << kSlotCoords); }

// The record's counts and layout, then the storage: one block per slot, then the
// triangles of every surface, as the allocator lays them out. Refused (status 2,
// counts 0) when the data buffer has no room.
void write_record_and_allocate() {
  const uint copied = copied_mask();
  const uint created = created_mask();
  const uint vertices = vertex_total();
  uint mask = 0u;
  uint slot_words[8];
  uint total = 0u;
  uint per_vertex = 0u;
  for (uint slot = 0u; slot < kSlotCount; ++slot) {
    uint stride = 0u;
    if ((copied & (1u << slot)) != 0u) stride = in_slot_stride(slot);
    if ((created & (1u << slot)) != 0u) stride = default_stride(slot);
    out_record.words[kRecordSlotsWord + 4u * slot + 1u] = stride;
    if (stride != 0u) mask |= 1u << slot;
    per_vertex += stride;
    slot_words[slot] = align_words(vertices * stride);
    total += slot_words[slot];
  }
  uint triangles = 0u;
  for (uint s = 0u; s < surfaces(); ++s) {
    const uint t = vertices == 0u ? 0u : in_triangles(s);
    out_record.words[kRecordTrianglesWord + s] = t;
    triangles += t;
  }
  out_record.words[0] = vertices;
  out_record.words[1] = surfaces();
  out_record.words[2] = mask;
  out_record.words[3] = 1u;
  out_record.words[6] = 4u * (vertices * per_vertex + 3u * triangles);
  out_record.words[7] = out_record.words[6];
  total += align_words(3u * triangles);

  const uint capacity = allocator_info.capacity_words;
  uint base = atomicAdd(allocator_info.used_words, 0u);
  for (;;) {
    if (base > capacity || total > capacity - base) {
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

void accumulate(uint at, float value) {
  if (at >= uint(out_data.data.length())) return;
  uint seen = out_data.data[at];
  for (;;) {
    const uint expected = seen;
    seen = atomicCompSwap(out_data.data[at], expected, floatBitsToUint(uintBitsToFloat(expected) + value));
    if (seen == expected) break;
  }
}

vec2 direction_uv(vec3 p) {
  const float len = length(p);
  if (len <= 0.0) return vec2(0.5);
  const vec3 d = p / len;
  return vec2(atan(d.z, d.x) * (0.5 / 3.14159265) + 0.5, asin(clamp(d.y, -1.0, 1.0)) / 3.14159265 + 0.5);
}

void write_vertex(uint v, uint created) {
  copy_vertex(v, v, created);
  const vec3 p = in_position(v);
  if ((created & (1u << kSlotNormals)) != 0u) out_put_vec3(kSlotNormals, v, vec3(0.0));
  if ((created & (1u << kSlotAlbedo)) != 0u) out_put_vec3(kSlotAlbedo, v, vec3(1.0));
  for (uint slot = kSlotUV0; slot <= kSlotUV1; ++slot) {
    if ((created & (1u << slot)) == 0u) continue;
    const vec2 uv = direction_uv(p);
    out_put_word(slot, v, 0u, floatBitsToUint(uv.x));
    out_put_word(slot, v, 1u, floatBitsToUint(uv.y));
  }
  if ((created & (1u << kSlotCustom0)) != 0u) out_put_word(kSlotCustom0, v, 0u, 0u);
  if ((created & (1u << kSlotCustom1)) != 0u) out_put_word(kSlotCustom1, v, 0u, 0u);
}

#ifdef MAIN_CREATE_ATTRIBUTE_GEOMETRY_PREPARE_BUFFERS_FINALIZE
void MAIN_CREATE_ATTRIBUTE_GEOMETRY_PREPARE_BUFFERS_FINALIZE() {
  const uint lane = gl_LocalInvocationID.x;
  const uint lanes = gl_WorkGroupSize.x;
  const uint i = create_params.surface_index;
  const uint created = created_mask();
  const bool normals = (created & (1u << kSlotNormals)) != 0u;
  if (i == 0u && lane == 0u) write_record_and_allocate();
  memoryBarrierBuffer();
  barrier();
  if (!out_placed() || i >= surfaces()) return;
  const uint vertices = out_vertex_count();
  if (i == 0u) {
    for (uint v = lane; v < vertices; v += lanes) write_vertex(v, created);
    memoryBarrierBuffer();
    barrier();
  }
  const uint triangles = out_triangles(i);
  const uint from = in_first_index(i);
  const uint to = out_first_index(i);
  const uint in_length = uint(in_indices.indices.length());
  const uint out_length = uint(out_data.data.length());
  for (uint t = lane; t < triangles; t += lanes) {
    const uint a = from + 3u * t;
    const uint b = to + 3u * t;
    if (a + 3u > in_length || b + 3u > out_length) break;
    uvec3 tri = uvec3(in_indices.indices[a], in_indices.indices[a + 1u], in_indices.indices[a + 2u]);
    if (any(greaterThanEqual(tri, uvec3(vertices)))) tri = uvec3(0u);
    out_data.data[b] = tri.x;
    out_data.data[b + 1u] = tri.y;
    out_data.data[b + 2u] = tri.z;
    if (normals) {
      const vec3 p0 = in_position(tri.x);
      const vec3 n = cross(in_position(tri.y) - p0, in_position(tri.z) - p0);
      for (uint k = 0u; k < 3u; ++k) {
        const uint at = out_slot_offset(kSlotNormals) + tri[k] * out_slot_stride(kSlotNormals);
        accumulate(at, n.x);
        accumulate(at + 1u, n.y);
        accumulate(at + 2u, n.z);
      }
    }
  }
  // The last surface makes the accumulated normals unit length.
  if (normals && i + 1u == surfaces()) {
    memoryBarrierBuffer();
    barrier();
    for (uint v = lane; v < vertices; v += lanes) {
      const uint at = out_slot_offset(kSlotNormals) + v * out_slot_stride(kSlotNormals);
      if (at + 3u > out_length) break;
      const vec3 sum = vec3(uintBitsToFloat(out_data.data[at]), uintBitsToFloat(out_data.data[at + 1u]),
                            uintBitsToFloat(out_data.data[at + 2u]));
      const float len = length(sum);
      out_put_vec3(kSlotNormals, v, len > 0.0 ? sum / len : vec3(0.0, 1.0, 0.0));
    }
  }
}
#endif
