// The partition's transformed geometry: every surface submitted in the frame,
// already in world space, in shared vertex, index and face buffers. A surface
// slot s owns
//   faces     first_face(s) .. location[s].last_face   (first_face(0) = 0, later
//             slots start right after the slot before them)
//   vertices  vertex_begin(s) .. location[s].vertex_end - 1 (the same rule)
// Indices are global vertex indices, three per face; each face's word in the face
// buffer is the slot it belongs to.
//
// The element layouts here are mirrored on the CPU by
// src/engine/renderer/transformed_geometry.h; change both together.
#ifndef RAYTRACE_BUFFERS_GLSL
#define RAYTRACE_BUFFERS_GLSL

// 32 bytes.
struct TransformedVertex {
  vec3 position;    // world space
  uint normal_oct;  // unit normal, octahedral, two snorm16 (x low, y high)
  vec2 uv0;
  uint color;       // rgba8 unorm, red in the low byte
  uint slot;        // the surface slot
};

// 64 bytes, one per surface slot.
struct TransformedDataLocation {
  uint working0;
  uint last_face;     // over all slots of the frame; the face total is the last slot's value + 1
  uint vertex_end;    // over all slots of the frame
  uint working1;
  uint raytraced;     // non-zero when submitted for raytracing
  uint voxelized;     // non-zero when submitted for voxelization
  int draw_record;    // the surface's row in the frame's draw table
  uint working2;
  ivec3 grid_min;
  uint working3;
  ivec3 grid_max;
  uint working4;
};

layout(std430) buffer TransformedDataGeometryBuffer { TransformedVertex transformed_vertices[]; };
layout(std430) buffer TransformedDataIndexBuffer { uint transformed_indices[]; };
layout(std430) buffer TransformedDataFacesBuffer { uint transformed_faces[]; };
layout(std430) buffer TransformedDataLocationBuffer { TransformedDataLocation transformed_locations[]; };

// Counts and offsets of the frame's geometry are 32-bit words; a product of counts
// (vertices or triangles per instance times up to 2^20 instances) can pass 2^32.
// These stop at 0xFFFFFFFF instead of wrapping, so that an oversized surface reads
// as past every buffer and is clipped and reported, never written over the start.
uint transformed_saturating_add(uint a, uint b) { return a > 0xFFFFFFFFu - b ? 0xFFFFFFFFu : a + b; }
uint transformed_saturating_mul(uint a, uint b) {
  uint high;
  uint low;
  umulExtended(a, b, high, low);
  return high != 0u ? 0xFFFFFFFFu : low;
}

#endif
