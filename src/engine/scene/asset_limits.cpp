/*
 * Turns the device's limits into one log line about the largest mesh and texture it can hold, and
 * passes the mesh limits to the import's check. Both paths derive the mesh figures from the same
 * context, so the logged limits and the stored ones agree.
 */
#include "engine/scene/asset_limits.h"

#include <fmt/format.h>

#include "engine/api/image/image_type.h"
#include "system/log.h"

namespace {

double mebibytes(uint64_t bytes) { return static_cast<double>(bytes) / (1024.0 * 1024.0); }

}  // namespace

std::string asset_capacity_summary(const DeviceContext& ctx) {
  if (ctx.vk_device() == VK_NULL_HANDLE) {
    return {};
  }
  const MeshCapacity mesh = device_mesh_capacity(ctx);
  const TextureCapacity texture = device_texture_capacity(ctx);
  const uint64_t plain = mesh_capacity_max_vertices(mesh, imported_layout_footprint(false, false, false));
  const uint64_t full = mesh_capacity_max_vertices(mesh, imported_layout_footprint(true, true, true));
  // The largest square RGBA8 texture with its mips: the side halved from the
  // device's largest until it fits.
  uint32_t square = texture.max_side;
  // An empty refusal means the texture fits. A largest side of 16384 is tried as 16384, 8192, 4096
  // and so on; side 1 ends the loop unchecked, which also keeps the halving from reaching 0.
  while (square > 1 && !texture_capacity_refusal(square, square, 1, IMAGE_TYPE_RGBA8, true, texture).empty()) {
    square /= 2;
  }
  return fmt::format(
      "Largest asset on this device: a mesh of {0} vertices (positions and normals; {1} with colours, texture "
      "coordinates and skinning, their triangles not counted), {2} triangles a material and {3:.0f} MiB of buffers; "
      "a texture of {4} texels a side and {5:.0f} MiB with its mips ({6} x {6} RGBA8)",
      plain, full, mesh.buffer_bytes / kMeshTriangleBytes, mebibytes(mesh.mesh_bytes), texture.max_side,
      mebibytes(texture.max_bytes), square);
}

void asset_limits_device_ready(const DeviceContext& ctx) {
  mesh_capacity_set(device_mesh_capacity(ctx));
  LOG_INFO("%s", asset_capacity_summary(ctx).c_str());
}
