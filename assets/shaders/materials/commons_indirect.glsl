// Indirect-argument builders. Each entry is built on its own (its name defined as
// main) and dispatched as one invocation; it writes one kind of Vulkan indirect
// command into the output range:
//   indexed draw      5 words: index count, instance count, first index, vertex offset, first instance
//   non-indexed draw  4 words: vertex count, instance count, first vertex, first instance
//   dispatch          3 words: groups x, y, z
// Every count read from a buffer is checked against the buffer's length, and a
// command that would land past the end of the output range is not written.
//
// The instance parameters ("...InstanceParamsBuffer") are the std140 InstanceParams
// record {buffer capacity, stride, indices per instance, instance count}; a negative
// instance count counts as 0.
//
// Dispatches of more than 65535 groups (the smallest maximum a device may have) are
// split over y: (ceil(n / k), k, 1) with k = ceil(n / 65535), so the shaders they
// start index their work by gl_WorkGroupID.y * gl_NumWorkGroups.x + gl_WorkGroupID.x
// and test it against their count.
layout(local_size_x = 1, local_size_y = 1, local_size_z = 1) in;

struct IndirectInstanceParams {
  int buffer_capacity;
  int stride;
  int indices_per_instance;
  int instance_count;
};

const uint kMaxGroupsPerDimension = 65535u;
const uint kGeometryTrianglesWord = 44u;  // triangle count of surface 0 in the geometry record
const uint kGeometryIndexOffsetWord = 4u;
const uint kGeometryStatusWord = 5u;
const uint kGeometryPlaced = 1u;
const uint kGeometryMaxSurfaces = 64u;

uint saturating_mul(uint a, uint b) {
  if (a != 0u && b > 0xFFFFFFFFu / a) return 0xFFFFFFFFu;
  return a * b;
}

uint instance_count_of(IndirectInstanceParams p) { return uint(max(p.instance_count, 0)); }

// Groups for `items` work items of `group_size` each, split over y when needed.
uvec3 dispatch_groups(uint items, uint group_size) {
  const uint size = max(group_size, 1u);
  const uint groups = items / size + ((items % size) != 0u ? 1u : 0u);
  if (groups <= kMaxGroupsPerDimension) return uvec3(groups, 1u, 1u);
  const uint rows = groups / kMaxGroupsPerDimension + ((groups % kMaxGroupsPerDimension) != 0u ? 1u : 0u);
  const uint columns = groups / rows + ((groups % rows) != 0u ? 1u : 0u);
  return uvec3(columns, rows, 1u);
}

// ----- indexed draw of one element count taken from a buffer
#ifdef MAIN_BUILD_DRAW_ELEMENTS_INDIRECT_FROM_BUFFER
// command index, source index, indices per source element (3: the source counts
// triangles), instances per instance of the parameters (1)
layout(std140) uniform BuildDrawIndirectFromBufferParamsBuffer {
  uint command_index;
  uint source_index;
  uint indices_per_element;
  uint instance_multiplier;
} build_params;
layout(std430) readonly buffer DrawIndirectSourceBuffer { uint source_words[]; };
layout(std430) writeonly buffer DrawElementsIndirectParamsBuffer { uint command_words[]; };
layout(std140) uniform DrawIndirectInstanceParamsBuffer { IndirectInstanceParams instance_params; };

void MAIN_BUILD_DRAW_ELEMENTS_INDIRECT_FROM_BUFFER() {
  const uint at = saturating_mul(build_params.command_index, 5u);
  if (at == 0xFFFFFFFFu || at + 5u > uint(command_words.length())) return;
  const uint elements =
      build_params.source_index < uint(source_words.length()) ? source_words[build_params.source_index] : 0u;
  command_words[at + 0u] = saturating_mul(elements, build_params.indices_per_element);
  command_words[at + 1u] = saturating_mul(instance_count_of(instance_params), build_params.instance_multiplier);
  command_words[at + 2u] = 0u;
  command_words[at + 3u] = 0u;
  command_words[at + 4u] = 0u;
}
#endif

// ----- indexed draws of every surface of a geometry
#ifdef MAIN_BUILD_DRAW_TRIANGLES_ELEMENTS_INDIRECT_FROM_GEOMETRY
// word 2: the last surface index; one command per surface 0..last
layout(std140) uniform BuildDrawTrianglesIndirectFromGeometryInformationParamsBuffer {
  uint reserved0;
  uint reserved1;
  uint last_surface;
  uint reserved2;
} build_params;
// The geometry's 432-byte record.
layout(std140) uniform DrawIndirectGeometryInformationParamsBuffer { uvec4 geometry_words[27]; };
layout(std430) writeonly buffer DrawElementsIndirectParamsBuffer { uint command_words[]; };
layout(std140) uniform DrawIndirectInstanceParamsBuffer { IndirectInstanceParams instance_params; };
// Per surface, where its index buffer starts in the buffer it lies in (a range of
// a shared buffer starts past 0), in indices: the draw binds that buffer at its
// start.
layout(std140) uniform DrawIndirectSurfaceFirstIndexBuffer { uvec4 surface_first_words[16]; };

uint geometry_word(uint i) { return geometry_words[i >> 2][i & 3u]; }
uint surface_first_index(uint s) { return surface_first_words[s >> 2][s & 3u]; }

void MAIN_BUILD_DRAW_TRIANGLES_ELEMENTS_INDIRECT_FROM_GEOMETRY() {
  const uint instances = instance_count_of(instance_params);
  const uint surfaces = min(build_params.last_surface, kGeometryMaxSurfaces - 1u) + 1u;
  // Surfaces placed in the shared data buffer index it from their own offset; the
  // others have an index buffer of their own.
  const bool placed = geometry_word(kGeometryStatusWord) == kGeometryPlaced;
  uint first_index = placed ? geometry_word(kGeometryIndexOffsetWord) : 0u;
  for (uint s = 0u; s < surfaces; ++s) {
    const uint at = 5u * s;
    if (at + 5u > uint(command_words.length())) return;
    const uint triangles = geometry_word(kGeometryTrianglesWord + s);
    command_words[at + 0u] = saturating_mul(triangles, 3u);
    command_words[at + 1u] = instances;
    command_words[at + 2u] = first_index + surface_first_index(s);
    command_words[at + 3u] = 0u;
    command_words[at + 4u] = 0u;
    if (placed) first_index += saturating_mul(triangles, 3u);
  }
}
#endif

// ----- non-indexed draw of every vertex of a geometry
#ifdef MAIN_BUILD_DRAW_POINTS_ARRAYS_INDIRECT_FROM_GEOMETRY
layout(std140) uniform BuildDrawPointsIndirectFromGeometryInformationParamsBuffer {
  uint reserved0;
  uint reserved1;
  uint reserved2;
  uint reserved3;
} build_params;
layout(std140) uniform DrawIndirectGeometryInformationParamsBuffer { uvec4 geometry_words[27]; };
layout(std430) writeonly buffer DrawArraysIndirectParamsBuffer { uint command_words[]; };
layout(std140) uniform DrawIndirectInstanceParamsBuffer { IndirectInstanceParams instance_params; };

void MAIN_BUILD_DRAW_POINTS_ARRAYS_INDIRECT_FROM_GEOMETRY() {
  if (4u > uint(command_words.length())) return;
  command_words[0] = geometry_words[0].x;  // vertex count
  command_words[1] = instance_count_of(instance_params);
  command_words[2] = 0u;
  command_words[3] = 0u;
}
#endif

// ----- dispatch over a count taken from a buffer
#ifdef MAIN_BUILD_DISPATCH_INDIRECT_FROM_BUFFER
// command index, source index, items per source element (1), items per group (64)
layout(std140) uniform BuildDispatchIndirectFromBufferParamsBuffer {
  uint command_index;
  uint source_index;
  uint items_per_element;
  uint group_size;
  uvec4 reserved[2];
} build_params;
layout(std430) readonly buffer DispatchIndirectSourceBuffer { uint source_words[]; };
layout(std430) writeonly buffer DispatchIndirectParamsBuffer { uint command_words[]; };
layout(std140) uniform DispatchIndirectInstanceParamsBuffer { IndirectInstanceParams instance_params; };

void MAIN_BUILD_DISPATCH_INDIRECT_FROM_BUFFER() {
  const uint at = saturating_mul(build_params.command_index, 3u);
  if (at == 0xFFFFFFFFu || at + 3u > uint(command_words.length())) return;
  const uint elements =
      build_params.source_index < uint(source_words.length()) ? source_words[build_params.source_index] : 0u;
  const uint items =
      saturating_mul(saturating_mul(elements, build_params.items_per_element), instance_count_of(instance_params));
  const uvec3 groups = dispatch_groups(items, build_params.group_size);
  command_words[at + 0u] = groups.x;
  command_words[at + 1u] = groups.y;
  command_words[at + 2u] = groups.z;
}
#endif

// ----- dispatch over the faces of one transformed surface
#ifdef MAIN_BUILD_DISPATCH_INDIRECT_FROM_TRANSFORMED_GEOMETRY
// command index, surface slot, items per face (1), items per group (64)
layout(std140) uniform BuildDispatchIndirectFromTransformedGeometryParamsBuffer {
  uint command_index;
  uint surface_slot;
  uint items_per_face;
  uint group_size;
} build_params;
// 64-byte elements, one per surface slot; word 1 of each is the index of the
// slot's last face counted over all slots of the frame.
layout(std430) readonly buffer TransformedDataLocationBuffer { uint location_words[]; };
layout(std430) writeonly buffer DispatchIndirectParamsBuffer { uint command_words[]; };
layout(std140) uniform DispatchIndirectInstanceParamsBuffer { IndirectInstanceParams instance_params; };

const uint kLocationWords = 16u;

uint last_face_of(uint slot) { return location_words[slot * kLocationWords + 1u]; }

void MAIN_BUILD_DISPATCH_INDIRECT_FROM_TRANSFORMED_GEOMETRY() {
  const uint at = saturating_mul(build_params.command_index, 3u);
  if (at == 0xFFFFFFFFu || at + 3u > uint(command_words.length())) return;
  const uint slot = build_params.surface_slot;
  uint faces = 0u;
  if (slot < uint(location_words.length()) / kLocationWords) {
    const uint last = last_face_of(slot);
    // Slot 0 starts at face 0; every later slot right after the slot before it. The
    // transformed data already holds every instance.
    const uint first = slot == 0u ? 0u : last_face_of(slot - 1u) + 1u;
    faces = last >= first ? last - first + 1u : 0u;
  }
  const uvec3 groups = dispatch_groups(saturating_mul(faces, build_params.items_per_face), build_params.group_size);
  command_words[at + 0u] = groups.x;
  command_words[at + 1u] = groups.y;
  command_words[at + 2u] = groups.z;
}
#endif
