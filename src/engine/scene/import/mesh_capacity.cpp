/*
 * Turns the attributes and counts of an imported mesh into the bytes its buffers would take, and
 * compares these with a device's figures. imported_mesh_footprint starts from the layout's sizes
 * per vertex and adds the counts; mesh_capacity_admit hands that footprint to
 * mesh_capacity_refusal, where an empty text means the mesh fits. The capacity to check against
 * comes from the caller, so the stored figures take effect only through mesh_capacity_current.
 */
#include "engine/scene/import/mesh_capacity.h"

#include <fmt/format.h>

#include <algorithm>

#include "engine/scene/import/imported_mesh.h"
#include "system/event_log.h"
#include "system/log.h"
#include "system/process_state.h"

namespace {

// The current device's figures.
struct MeshCapacityModule {
  MeshCapacity capacity;
};

// Bytes a vertex of each attribute of an imported mesh's layout.
constexpr uint32_t kVec3Bytes = 12;
constexpr uint32_t kVec2Bytes = 8;
constexpr uint32_t kBonesWeightsBytes = kBonesWeightsPerVertex * 2;

}  // namespace

MeshFootprint imported_layout_footprint(bool colors, bool uv0, bool skinning) {
  MeshFootprint f;
  f.vertex_bytes = 2 * kVec3Bytes;  // normals and positions, always
  f.widest_attribute = kVec3Bytes;
  if (colors) {
    f.vertex_bytes += kVec3Bytes;
  }
  if (uv0) {
    f.vertex_bytes += kVec2Bytes;
  }
  if (skinning) {
    // Joints and weights, and the rest-pose copies of positions and normals.
    f.vertex_bytes += kBonesWeightsBytes + 2 * kVec3Bytes;
    // Skinning raises the widest attribute from 12 to 16 bytes, so one buffer then holds fewer
    // vertices. With colours, uv0 and skinning a vertex takes 24 + 12 + 8 + 16 + 24 = 84 bytes.
    f.widest_attribute = std::max(f.widest_attribute, kBonesWeightsBytes);
  }
  return f;
}

MeshFootprint imported_mesh_footprint(const ImportedMesh& mesh) {
  MeshFootprint f = imported_layout_footprint(!mesh.colors.empty(), !mesh.uv0.empty(), mesh.has_skinning());
  f.vertices = mesh.vertex_count;
  for (const ImportedSurface& surface : mesh.surfaces) {
    const uint64_t triangles = surface.indices.size() / 3;
    f.triangles += triangles;
    // Surfaces do not share an index buffer, so the limit on one buffer concerns the largest
    // surface, not the sum.
    f.largest_surface_triangles = std::max(f.largest_surface_triangles, triangles);
  }
  return f;
}

uint64_t mesh_footprint_bytes(const MeshFootprint& footprint) {
  // Vertices and triangles are below 2^32 each and the per-item sizes small: the
  // products stay far inside 64 bits.
  return footprint.vertices * footprint.vertex_bytes + footprint.triangles * kMeshTriangleBytes;
}

std::string mesh_capacity_refusal(const MeshFootprint& footprint, const MeshCapacity& capacity) {
  if (capacity.buffer_bytes > 0) {
    const uint64_t widest = footprint.vertices * footprint.widest_attribute;
    // A buffer filled exactly still fits: with 134217728 bytes and 12 a vertex, 11184810 vertices
    // take 134217720 and pass, one more takes 134217732 and is refused.
    if (widest > capacity.buffer_bytes) {
      return fmt::format(
          "{0} vertices of a {1}-byte attribute are {2} bytes, more than the {3} bytes one buffer of this device "
          "holds ({4} vertices)",
          footprint.vertices, footprint.widest_attribute, widest, capacity.buffer_bytes,
          capacity.buffer_bytes / std::max<uint32_t>(footprint.widest_attribute, 1));
    }
    const uint64_t indices = footprint.largest_surface_triangles * kMeshTriangleBytes;
    if (indices > capacity.buffer_bytes) {
      return fmt::format(
          "a surface of {0} triangles is {1} bytes of indices, more than the {2} bytes one buffer of this device "
          "holds ({3} triangles)",
          footprint.largest_surface_triangles, indices, capacity.buffer_bytes,
          capacity.buffer_bytes / kMeshTriangleBytes);
    }
  }
  const uint64_t bytes = mesh_footprint_bytes(footprint);
  // Tested apart from buffer_bytes, so the total is still checked when only the buffer limit is
  // unknown.
  if (capacity.mesh_bytes > 0 && bytes > capacity.mesh_bytes) {
    return fmt::format(
        "{0} vertices of {1} bytes and {2} triangles are {3} bytes of buffers, more than the {4} bytes (a quarter "
        "of the device's memory) one mesh may take",
        footprint.vertices, footprint.vertex_bytes, footprint.triangles, bytes, capacity.mesh_bytes);
  }
  return {};
}

uint64_t mesh_capacity_max_vertices(const MeshCapacity& capacity, const MeshFootprint& layout) {
  if (capacity.buffer_bytes == 0 || capacity.mesh_bytes == 0 || layout.widest_attribute == 0 ||
      layout.vertex_bytes == 0) {
    return 0;
  }
  // Either limit can decide. With 128 MiB a buffer and 512 MiB a mesh, 84-byte vertices whose
  // widest attribute is 16 give min(8388608, 6391320) = 6391320.
  return std::min(capacity.buffer_bytes / layout.widest_attribute, capacity.mesh_bytes / layout.vertex_bytes);
}

bool mesh_capacity_admit(const ImportedMesh& mesh, const MeshCapacity& capacity, const std::string& file) {
  const std::string why = mesh_capacity_refusal(imported_mesh_footprint(mesh), capacity);
  if (why.empty()) {
    return true;
  }
  const std::string line = fmt::format("Model <{0}>: mesh <{1}> refused: {2}", file, mesh.name, why);
  // The text goes in as an argument, so a percent sign in a file or mesh name is not read as a
  // format.
  LOG_ERROR("%s", line.c_str());
  EventLog::AddLogLine("%s", line.c_str());
  return false;
}

void mesh_capacity_set(const MeshCapacity& capacity) { process_state<MeshCapacityModule>().capacity = capacity; }

MeshCapacity mesh_capacity_current() {
  // Without a stored module the zero figures returned here switch both checks off.
  const MeshCapacityModule* module = process_state_find<MeshCapacityModule>();
  return module ? module->capacity : MeshCapacity{};
}
