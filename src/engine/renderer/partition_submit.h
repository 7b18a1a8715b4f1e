// Putting a frame's geometry into the raytracing partition, object by object, from
// the geometry renderers' Geometry pass:
//   1. partition_draw_transformed: one point-list draw of all the object's vertices
//      (all instances) through the material's partition-pass program, whose geometry
//      stage writes each transformed vertex into "GeometryRaytrace";
//   2. partition_submit_surface, once per drawable surface: the prolog records the
//      slot's face and vertex ranges, the submit pass writes the surface's faces
//      (global vertex indices and the slot of each face), and, when the surface
//      counts for the scene box, the surface-box pass grows the box.
// Slots are handed out in call order. Past kTransformedSlotCapacity a submission is
// refused (-1) with one warning per frame.
//
// Main thread only.
#pragma once

#include <cstdint>
#include <string>

#include "engine/api/binding.h"

struct InstanceBufferSet;
struct Object;
struct Program;
struct RaytracerPartition;

// The 144-byte block bound inline as "TransformGeometryParamsBuffer" (std140).
struct TransformGeometryParams {
  uint32_t constants[4] = {0, 0, 0, 0};  // 3, 2, 2, 0 (submission and transformed draw)
  uint32_t limit_a = 0;                   // 30,000,000
  uint32_t limit_b = 0;                   // 50,000,000
  uint32_t surface_index = 0;             // the surface within its geometry (submission)
  uint32_t reserved0 = 0;
  uint32_t slot = 0;                      // the partition's surface_count at the call
  uint32_t slot_2 = 0;                    // surface_count_2 (submission)
  uint32_t raytraced = 0;
  uint32_t voxelized = 0;
  int32_t draw_record = 0;
  uint32_t reserved1[2] = {0, 0};
  uint32_t has_normals = 0;
  uint32_t box_pass = 0;                  // 1 in the bounding-box pass
  uint32_t bbox_from_raytraced = 0;       // bounding-box pass
  uint32_t reserved2 = 0;
  uint32_t contributes_to_box = 0;        // voxelized, or raytraced while bbox_from_raytraced
  float bounds[4][4] = {};                // bounding-box pass: the partition's bounds, w = 0
};
static_assert(sizeof(TransformGeometryParams) == 144);

// The block of a submission (zero-filled, then the fields above).
TransformGeometryParams partition_submit_params(const RaytracerPartition* partition, const Object* object,
                                                int32_t surface_index, int32_t draw_record, bool raytraced,
                                                bool voxelized);

// Writes the object's transformed vertices (see above). Nothing without partition,
// object geometry or a usable program.
void partition_draw_transformed(Program* program, const BindingMap& caller_bindings, Object* object,
                                RaytracerPartition* partition, const InstanceBufferSet* set);

// Submits surface `surface_index` of the object and returns the slot it took, or -1
// when it was refused (no partition or geometry, a surface index outside the
// geometry, or the slots are full).
int32_t partition_submit_surface(Object* object, const std::string& name, int32_t surface_index,
                                 RaytracerPartition* partition, int32_t draw_record, const InstanceBufferSet* set,
                                 bool raytraced, bool voxelized);
