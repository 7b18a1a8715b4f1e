// How large a mesh the device that draws it can hold, and the check a model's load
// makes with it before the mesh costs more work.
//
// An imported mesh becomes one storage buffer per vertex attribute and one index
// buffer per surface (model_import_gpu.h: normals and positions of 12 bytes a
// vertex, colours 12, texture coordinates 8, joints and weights 16 and two rest-pose
// copies of 12 with skinning; 12 bytes a triangle). No buffer can be larger than the
// device's storage range, and one mesh's buffers may take at most a quarter of the
// device's largest device-local heap, so that its lighter levels of detail (up to as
// much again), the frame's staging copy of its data and the rest of the project
// still fit beside it. A mesh fits when
//   - its vertices times its widest attribute (12 bytes, 16 with skinning),
//   - each surface's triangles times 12, and
//   - the bytes of all its buffers (vertices times their bytes, triangles times 12)
// are within those figures. On the software driver (a 128 MiB storage range, a
// 2 GiB heap) a buffer holds 11,184,810 vertices of 12 bytes (8,388,608 of 16) or
// 11,184,810 triangles, and a mesh's buffers may take 512 MiB.
//
// The figures of the current device are kept here (the device set-up tells them);
// without a device they are not known and the check lets every mesh through. Main
// thread only.
#pragma once

#include <cstdint>
#include <string>

struct ImportedMesh;

struct MeshCapacity {
  uint64_t buffer_bytes = 0;  // the largest buffer (the storage range); 0: not known
  uint64_t mesh_bytes = 0;    // the largest total of one mesh's buffers; 0: not known
};

// What a mesh asks of the device.
struct MeshFootprint {
  uint64_t vertices = 0;
  uint32_t vertex_bytes = 0;      // over every attribute of the layout
  uint32_t widest_attribute = 0;  // bytes a vertex of the largest attribute
  uint64_t triangles = 0;
  uint64_t largest_surface_triangles = 0;
};

inline constexpr uint32_t kMeshTriangleBytes = 12;

// The footprint of the GPU layout an imported mesh gets (see above).
MeshFootprint imported_mesh_footprint(const ImportedMesh& mesh);
// Bytes per vertex and widest attribute of that layout, from which attributes it has.
MeshFootprint imported_layout_footprint(bool colors, bool uv0, bool skinning);
// The bytes of every buffer of the footprint (64-bit; no wrap for any count).
uint64_t mesh_footprint_bytes(const MeshFootprint& footprint);

// Empty when the footprint fits the capacity (or the capacity is not known), else
// why not with the figures, e.g. "12000000 vertices of a 12-byte attribute are
// 144000000 bytes, more than the 134217728 bytes one buffer of this device holds".
std::string mesh_capacity_refusal(const MeshFootprint& footprint, const MeshCapacity& capacity);

// The most vertices of a layout one mesh may have (its triangles not counted: a mesh
// also needs room for them), 0 when the capacity is not known.
uint64_t mesh_capacity_max_vertices(const MeshCapacity& capacity, const MeshFootprint& layout);

// True when the mesh fits the capacity; otherwise the refusal is said in the log and
// the Event log as "Model <file>: mesh <name> refused: <why>" and false.
bool mesh_capacity_admit(const ImportedMesh& mesh, const MeshCapacity& capacity, const std::string& file);

// The current device's figures (the device set-up sets them; a release of the
// process state forgets them, and then nothing is checked until they are set again).
void mesh_capacity_set(const MeshCapacity& capacity);
MeshCapacity mesh_capacity_current();
