// The partition's compute passes, one entry point per program (the program's define
// renames its entry to main):
//   mainInitializeRTStructures          (PASS_1) resets the face-grid cells, the list
//                                       allocator and the slots' grid boxes
//   mainSubmitSurfaceProlog             one slot's face and vertex ranges
//   mainSubmitSurface                   one thread per face: indices and face slot
//   mainCalculateBoundingBoxForSurface  one thread per face: grows the scene box
//   mainFinalizeBoundingBox             the scene box at bytes 128 and 144
//   mainGenerateDrawIndirectCommands    one indexed draw per slot
//
// Ranges (raytrace_buffers.glsl): slot s owns faces first .. last_face, first being
// the previous slot's last_face + 1. An object's vertices are written once, before
// its first surface is submitted, by the transformed draw (its geometry stage stores
// the object's first vertex in working0 and sets working1 = 1 in the location of the
// slot the next submission takes); every surface of the object indexes from that
// first vertex, instance k of a surface using the object's vertices of instance k.
//
// Location words left to these shaders:
//   working0  first transformed vertex of the slot's object
//   working1  1 while the transformed draw has written the object's vertices here
//   working2  first face of the slot
//   working3  the surface's triangles per instance
//   working4  the object's vertices per instance
//
// "TransformGeometryParamsBuffer" (144 bytes): 3, 2, 2, 0; 30,000,000 and 50,000,000;
// the surface index at 24; the slot at 32 (and again at 36); raytraced 40; voxelized
// 44; draw record 48; has normals 60; box pass 64; box from raytraced 68; contributes
// to the box 76; the four bounds vectors from 80.
#version 460

#define PARTITION_BBOX_WRITABLE
#include <shaders/geometry_partitioning/partition_grid.glsl>
#include <shaders/geometry_partitioning/raytrace_buffers.glsl>

layout(std140) uniform TransformGeometryParamsBuffer {
  uvec4 constants;
  uint limit_a;
  uint limit_b;
  uint surface_index;
  uint reserved0;
  uint slot;
  uint slot_2;
  uint raytraced;
  uint voxelized;
  int draw_record;
  uint reserved1;
  uint reserved2;
  uint has_normals;
  uint box_pass;
  uint bbox_from_raytraced;
  uint reserved3;
  uint contributes_to_box;
  vec4 bounds[4];
} params;

const uint kLocationCapacity = 8192u;

uint vertex_capacity() { return uint(transformed_vertices.length()); }
uint face_capacity() { return min(uint(transformed_faces.length()), uint(transformed_indices.length()) / 3u); }

uint first_face_of(uint s) {
  // An empty slot 0 stores last_face 0xFFFFFFFF, so the next slot starts at 0.
  return s == 0u ? 0u : transformed_locations[s - 1u].last_face + 1u;
}

uint faces_of(uint s) {
  const uint first = transformed_locations[s].working2;
  const uint last = transformed_locations[s].last_face;
  return last + 1u >= first ? last + 1u - first : 0u;
}

#if defined(mainSubmitSurfaceProlog) || defined(mainSubmitSurface) || defined(mainCalculateBoundingBoxForSurface)
#define PARTITION_SUBMISSION
layout(std430) readonly buffer GeometryInformationBuffer { uint geometry_words[]; };
layout(std430) readonly buffer IndexBuffer { uint surface_indices[]; };
layout(std140) uniform InstanceParamsBuffer {
  int buffer_capacity;
  int stride;
  int indices_per_instance;
  int instance_count;
} instance_params;

const uint kGeometryTrianglesWord = 44u;
const uint kGeometryIndexOffsetWord = 4u;
const uint kGeometryStatusWord = 5u;
const uint kGeometryPlaced = 1u;
const uint kGeometryMaxSurfaces = 64u;

uint geometry_word(uint i) { return i < uint(geometry_words.length()) ? geometry_words[i] : 0u; }
uint triangles_per_instance() {
  return params.surface_index < kGeometryMaxSurfaces ? geometry_word(kGeometryTrianglesWord + params.surface_index)
                                                     : 0u;
}
uint instances() { return uint(max(instance_params.instance_count, 0)); }

// The surface's first index: its place in the shared data buffer for GPU-placed
// geometry, else the start of its own index buffer.
uint surface_first_index() {
  if (geometry_word(kGeometryStatusWord) != kGeometryPlaced) return 0u;
  uint first = geometry_word(kGeometryIndexOffsetWord);
  for (uint s = 0u; s < min(params.surface_index, kGeometryMaxSurfaces); ++s) {
    first += 3u * geometry_word(kGeometryTrianglesWord + s);
  }
  return first;
}

#if defined(mainSubmitSurface) || defined(mainCalculateBoundingBoxForSurface)
// One thread per face. Declared before work_item(): gl_WorkGroupSize read ahead of
// the declaration is the default size 1, and every group past the first would then
// redo the previous group's faces shifted by one instead of its own.
layout(local_size_x = 64) in;
#endif

// The work item of a thread of an indirect dispatch split over y.
uint work_item() {
  return (gl_WorkGroupID.y * gl_NumWorkGroups.x + gl_WorkGroupID.x) * gl_WorkGroupSize.x + gl_LocalInvocationID.x;
}
#endif

#ifdef mainInitializeRTStructures
layout(local_size_x = 4, local_size_y = 4, local_size_z = 8) in;
layout(std430) buffer FacesLinkedListTailsBuffer { uvec4 cells[]; };

void main() {
  const ivec3 c = ivec3(gl_GlobalInvocationID);
  if (any(greaterThanEqual(c, kPartitionFaceGrid))) return;
  const uint cell = partition_face_cell_index(c);
  if (cell < uint(cells.length())) cells[cell] = uvec4(0u);
  if (cell < kLocationCapacity && cell < uint(transformed_locations.length())) {
    transformed_locations[cell].grid_min = ivec3(0x7FFFFFFF);
    transformed_locations[cell].grid_max = ivec3(-1);
  }
  if (cell == 0u) {
    partition_bbox.working0[kBBoxAllocatorWord] = 0u;
    partition_bbox.working0[kBBoxClipWord] &= ~kClipFaceLists;
  }
}
#endif

#ifdef mainSubmitSurfaceProlog
layout(local_size_x = 1) in;

void main() {
  const uint s = params.slot;
  if (s >= uint(transformed_locations.length())) return;
  if (s == 0u) {
    // The first surface of the frame: no box contribution and no clipping yet.
    for (uint i = 0u; i < 6u; ++i) partition_bbox.working0[i] = 0u;
    partition_bbox.working0[kBBoxClipWord] = 0u;
  }
  TransformedDataLocation l = transformed_locations[s];
  uint vertex_base = 0u;
  uint vertex_end = 0u;
  uint vertices_per_instance = geometry_word(0u);
  if (l.working1 == 1u) {
    // The transformed draw wrote this object's vertices for this slot.
    vertex_base = l.working0;
    vertex_end = l.vertex_end;
  } else if (s > 0u) {
    // A later surface of the object before it.
    vertex_base = transformed_locations[s - 1u].working0;
    vertex_end = transformed_locations[s - 1u].vertex_end;
  }
  const uint first = first_face_of(s);
  const uint capacity = face_capacity();
  const uint wanted = transformed_saturating_mul(triangles_per_instance(), instances());
  uint faces = wanted;
  if (first >= capacity) {
    faces = 0u;
  } else if (faces > capacity - first) {
    faces = capacity - first;
    atomicOr(partition_bbox.working0[kBBoxClipWord], kClipFaces);
  }
  if (wanted > faces) atomicOr(partition_bbox.working0[kBBoxClipWord], kClipFaces);
  if (vertex_end > vertex_capacity()) atomicOr(partition_bbox.working0[kBBoxClipWord], kClipVertices);

  l.working0 = vertex_base;
  l.working1 = 0u;
  l.last_face = first + faces - 1u;  // first - 1 for a surface without faces
  l.vertex_end = vertex_end;
  l.raytraced = params.raytraced;
  l.voxelized = params.voxelized;
  l.draw_record = params.draw_record;
  l.working2 = first;
  l.grid_min = ivec3(0x7FFFFFFF);
  l.working3 = triangles_per_instance();
  l.grid_max = ivec3(-1);
  l.working4 = vertices_per_instance;
  transformed_locations[s] = l;
}
#endif

#ifdef mainSubmitSurface
void main() {
  const uint s = params.slot;
  if (s >= uint(transformed_locations.length())) return;
  const uint item = work_item();
  const TransformedDataLocation l = transformed_locations[s];
  if (item >= faces_of(s)) return;
  const uint triangles = max(l.working3, 1u);
  const uint instance = item / triangles;
  const uint triangle = item - instance * triangles;
  const uint face = l.working2 + item;
  const uint first_index = surface_first_index() + 3u * triangle;
  const uint base = transformed_saturating_add(l.working0, transformed_saturating_mul(instance, l.working4));
  const uint last_vertex = max(vertex_capacity(), 1u) - 1u;
  for (uint k = 0u; k < 3u; ++k) {
    const uint at = first_index + k;
    const uint local = at < uint(surface_indices.length()) ? surface_indices[at] : 0u;
    // A vertex past the buffer was never written: index the last one instead, so
    // every index stays inside the buffer (the build reports the clipping).
    transformed_indices[3u * face + k] = min(transformed_saturating_add(base, local), last_vertex);
  }
  transformed_faces[face] = s;
}
#endif

#ifdef mainCalculateBoundingBoxForSurface
void main() {
  const uint s = params.slot;
  if (params.contributes_to_box == 0u || s >= uint(transformed_locations.length())) return;
  const uint item = work_item();
  if (item >= faces_of(s)) return;
  const uint face = transformed_locations[s].working2 + item;
  vec3 lo = vec3(3.0e38);
  vec3 hi = vec3(-3.0e38);
  for (uint k = 0u; k < 3u; ++k) {
    const uint v = transformed_indices[3u * face + k];
    if (v >= vertex_capacity()) continue;
    const vec3 p = transformed_vertices[v].position;
    lo = min(lo, p);
    hi = max(hi, p);
  }
  if (any(greaterThan(lo, hi))) return;
  for (uint a = 0u; a < 3u; ++a) {
    atomicMax(partition_bbox.working0[a], ~partition_ordered(lo[a]));
    atomicMax(partition_bbox.working0[3u + a], partition_ordered(hi[a]));
  }
}
#endif

#ifdef mainFinalizeBoundingBox
layout(local_size_x = 1) in;

void main() {
  // The manual box (the voxelizer's Position and Scale) while the automatic box is
  // off; with it on, the contributing surfaces' box, or the manual box when no
  // surface contributed this frame.
  vec3 lo = params.bounds[2].xyz;
  vec3 hi = params.bounds[3].xyz;
  if (params.bbox_from_raytraced != 0u && params.slot > 0u && partition_bbox.working0[3] != 0u) {
    for (uint a = 0u; a < 3u; ++a) {
      lo[a] = partition_unordered(~partition_bbox.working0[a]);
      hi[a] = partition_unordered(partition_bbox.working0[3u + a]);
    }
  }
  partition_bbox.bbox_min = vec4(min(lo, hi), 0.0);
  partition_bbox.bbox_max = vec4(max(lo, hi), 0.0);
}
#endif

#ifdef mainGenerateDrawIndirectCommands
layout(local_size_x = 64) in;
layout(std430) writeonly buffer TransformedDataDrawIndirectParamsBuffer { uint command_words[]; };

void main() {
  const uint count = min(params.slot, uint(transformed_locations.length()));
  for (uint s = gl_LocalInvocationID.x; s < count; s += gl_WorkGroupSize.x) {
    const uint at = 5u * s;
    if (at + 5u > uint(command_words.length())) return;
    const TransformedDataLocation l = transformed_locations[s];
    const bool wanted = (params.raytraced != 0u && l.raytraced != 0u) || (params.voxelized != 0u && l.voxelized != 0u);
    const uint faces = wanted ? faces_of(s) : 0u;
    command_words[at + 0u] = 3u * faces;
    command_words[at + 1u] = faces > 0u ? 1u : 0u;
    command_words[at + 2u] = 3u * l.working2;
    command_words[at + 3u] = 0u;
    command_words[at + 4u] = 0u;
  }
}
#endif
