// Shared declarations of the geometry processors' compute programs: the source
// geometry bound under the prefix "In", the GPU-allocated output under "Out", and
// helpers over the 432-byte geometry records.
//
// Record words used here: 0 vertex count, 1 surface count, 2 attribute mask, 3 card
// count, 4 first index of the first surface in the shared data buffer, 5 placement
// status (1: attributes and indices live in the shared data buffer), 6 and 7 memory
// in bytes, 12 + 4 x slot the slot's offset in words, 13 + 4 x slot its stride in
// words, 44 + s the triangle count of surface s (64 surfaces).
//
// A source built on the CPU has a buffer per attribute and per surface (offsets 0);
// a GPU-allocated source keeps everything in the shared data buffer at the offsets
// its record gives. Both are read through the same helpers. The record of a
// CPU-built source has no entries for the custom slots 6 and 7 (their attributes
// are found by name): with the mask bit set they hold one word per vertex, and
// "InVTXCustom0" / "InVTXCustom1" are bound to the slot's attribute whatever its
// name (a separated mesh keeps its face labels "VTXTweenIdx" in slot 6).
//
// The output is always GPU-allocated: every "Out" attribute name is bound to the
// shared data buffer, so the processors write all attributes through
// OutVTXCoords with the offsets the allocator put into the output record.
#ifndef GEOMETRY_COMMON_GLSL
#define GEOMETRY_COMMON_GLSL

layout(local_size_x = 64, local_size_y = 1, local_size_z = 1) in;

layout(std430) readonly buffer InGeometryInformationBuffer { uint words[]; } in_record;
layout(std430) buffer OutGeometryInformationBuffer { uint words[]; } out_record;

layout(std430) readonly buffer InVTXCoords { uint data[]; } in_coords;
layout(std430) readonly buffer InVTXNormals { uint data[]; } in_normals;
layout(std430) readonly buffer InVTXUV0 { uint data[]; } in_uv0;
layout(std430) readonly buffer InVTXUV1 { uint data[]; } in_uv1;
layout(std430) readonly buffer InVTXCustom0 { uint data[]; } in_custom0;
layout(std430) readonly buffer InVTXCustom1 { uint data[]; } in_custom1;

// The shared data buffer of the output (every output attribute and index).
layout(std430) buffer OutVTXCoords { uint data[]; } out_data;

const uint kSlotCoords = 0u;
const uint kSlotNormals = 1u;
const uint kSlotAlbedo = 2u;
const uint kSlotUV0 = 3u;
const uint kSlotUV1 = 4u;
const uint kSlotBones = 5u;
const uint kSlotCustom0 = 6u;
const uint kSlotCustom1 = 7u;
const uint kSlotCount = 8u;
const uint kRecordSlotsWord = 12u;
const uint kRecordTrianglesWord = 44u;
const uint kRecordIndexOffsetWord = 4u;
const uint kRecordStatusWord = 5u;
const uint kRecordPlaced = 1u;
const uint kMaxSurfaces = 64u;
// Slots the processors carry from source to output: positions, normals, both UV
// sets and both custom integers. Albedo is left out of every output; bone weights
// are not carried (their buffer is bound only for sources that have it).
const uint kCarriedSlots = (1u << kSlotCoords) | (1u << kSlotNormals) | (1u << kSlotUV0) | (1u << kSlotUV1) |
                           (1u << kSlotCustom0) | (1u << kSlotCustom1);

uint in_vertex_count() { return in_record.words[0]; }
uint in_surface_count() { return min(in_record.words[1], kMaxSurfaces); }
uint in_mask() { return in_record.words[2]; }
uint in_triangles(uint s) { return s < kMaxSurfaces ? in_record.words[kRecordTrianglesWord + s] : 0u; }
uint in_slot_offset(uint slot) { return in_record.words[kRecordSlotsWord + 4u * slot]; }
uint in_slot_stride(uint slot) {
  const uint stride = in_record.words[kRecordSlotsWord + 4u * slot + 1u];
  const bool by_name = (slot == kSlotCustom0 || slot == kSlotCustom1) && stride == 0u &&
                       (in_mask() & (1u << slot)) != 0u && in_record.words[kRecordStatusWord] != kRecordPlaced;
  return by_name ? 1u : stride;
}
bool in_has(uint slot) { return (in_mask() & (1u << slot)) != 0u && in_slot_stride(slot) != 0u; }

// Word w of the source's attribute `slot` at vertex v (0 past the data).
uint in_word(uint slot, uint v, uint w) {
  const uint at = in_slot_offset(slot) + v * in_slot_stride(slot) + w;
  if (slot == kSlotCoords) return at < uint(in_coords.data.length()) ? in_coords.data[at] : 0u;
  if (slot == kSlotNormals) return at < uint(in_normals.data.length()) ? in_normals.data[at] : 0u;
  if (slot == kSlotUV0) return at < uint(in_uv0.data.length()) ? in_uv0.data[at] : 0u;
  if (slot == kSlotUV1) return at < uint(in_uv1.data.length()) ? in_uv1.data[at] : 0u;
  if (slot == kSlotCustom0) return at < uint(in_custom0.data.length()) ? in_custom0.data[at] : 0u;
  if (slot == kSlotCustom1) return at < uint(in_custom1.data.length()) ? in_custom1.data[at] : 0u;
  return 0u;
}
vec3 in_vec3(uint slot, uint v) {
  return vec3(uintBitsToFloat(in_word(slot, v, 0u)), uintBitsToFloat(in_word(slot, v, 1u)),
              uintBitsToFloat(in_word(slot, v, 2u)));
}
vec3 in_position(uint v) { return in_vec3(kSlotCoords, v); }

// Index of the source surface's first index in the buffer bound for it.
uint in_first_index(uint surface) {
  if (in_record.words[kRecordStatusWord] != kRecordPlaced) return 0u;
  uint first = in_record.words[kRecordIndexOffsetWord];
  for (uint s = 0u; s < surface && s < kMaxSurfaces; ++s) first += 3u * in_triangles(s);
  return first;
}

uint out_slot_offset(uint slot) { return out_record.words[kRecordSlotsWord + 4u * slot]; }
uint out_slot_stride(uint slot) { return out_record.words[kRecordSlotsWord + 4u * slot + 1u]; }
uint out_vertex_count() { return out_record.words[0]; }
uint out_triangles(uint s) { return s < kMaxSurfaces ? out_record.words[kRecordTrianglesWord + s] : 0u; }
// Whether the allocator placed the output this frame (a refused output has no
// storage and must not be written).
bool out_placed() { return out_record.words[kRecordStatusWord] == kRecordPlaced; }
bool out_has(uint slot) { return (out_record.words[2] & (1u << slot)) != 0u && out_slot_stride(slot) != 0u; }

void out_put_word(uint slot, uint v, uint w, uint value) {
  const uint at = out_slot_offset(slot) + v * out_slot_stride(slot) + w;
  if (at < uint(out_data.data.length())) out_data.data[at] = value;
}
void out_put_vec3(uint slot, uint v, vec3 value) {
  out_put_word(slot, v, 0u, floatBitsToUint(value.x));
  out_put_word(slot, v, 1u, floatBitsToUint(value.y));
  out_put_word(slot, v, 2u, floatBitsToUint(value.z));
}
// Copies every carried attribute of source vertex `from` to output vertex `to`,
// except the slots in `skip_mask`.
void copy_vertex(uint from, uint to, uint skip_mask) {
  for (uint slot = 0u; slot < kSlotCount; ++slot) {
    if ((skip_mask & (1u << slot)) != 0u || !out_has(slot) || !in_has(slot)) continue;
    const uint words = min(in_slot_stride(slot), out_slot_stride(slot));
    for (uint w = 0u; w < words; ++w) out_put_word(slot, to, w, in_word(slot, from, w));
  }
}

// Index of the output surface's first index in the shared data buffer.
uint out_first_index(uint surface) {
  uint first = out_record.words[kRecordIndexOffsetWord];
  for (uint s = 0u; s < surface && s < kMaxSurfaces; ++s) first += 3u * out_triangles(s);
  return first;
}

// Writes the output record's layout: `vertices` vertices, `surfaces` surfaces, the
// carried slots of the source plus `extra_mask` (with stride 3 where the source has
// none), card count 1 and the memory words. Triangle counts are written by the
// caller, per surface. Called by one invocation.
void out_write_layout(uint vertices, uint surfaces, uint extra_mask, uint triangles_total) {
  uint mask = 0u;
  uint words_per_vertex = 0u;
  for (uint slot = 0u; slot < kSlotCount; ++slot) {
    uint stride = 0u;
    if ((kCarriedSlots & (1u << slot)) != 0u && in_has(slot)) stride = in_slot_stride(slot);
    if ((extra_mask & (1u << slot)) != 0u && stride == 0u) stride = 3u;
    out_record.words[kRecordSlotsWord + 4u * slot + 1u] = stride;
    if (stride != 0u) mask |= 1u << slot;
    words_per_vertex += stride;
  }
  out_record.words[0] = vertices;
  out_record.words[1] = surfaces;
  out_record.words[2] = mask;
  out_record.words[3] = 1u;
  const uint bytes = 4u * (vertices * words_per_vertex + 3u * triangles_total);
  out_record.words[6] = bytes;
  out_record.words[7] = bytes;
}

#endif
