#include "engine/api/asset_capacity.h"

#include <fmt/format.h>

#include <algorithm>
#include <bit>

#include "engine/api/grd_context.h"
#include "engine/api/image/image_type.h"
#include "engine/api/image_format.h"
#include "engine/api/texture.h"
#include "system/event_log.h"
#include "system/log.h"

namespace {

// One asset may take a quarter of the device's memory: its staging copy, the
// frame's targets and the rest of the project live beside it.
constexpr uint64_t kAssetHeapShare = 4;

// Texel bytes on the device: three-channel types are stored in their four-channel
// twins where the device has no three-channel images, so count those.
uint32_t device_texel_bytes(int32_t image_type) {
  const uint32_t bytes = texture_format_texel_bytes(static_cast<VkFormat>(image_type_vk_format(image_type)));
  return bytes == 0 ? 0 : std::bit_ceil(bytes);
}

double mebibytes(uint64_t bytes) { return static_cast<double>(bytes) / (1024.0 * 1024.0); }

}  // namespace

MeshCapacity device_mesh_capacity(const DeviceContext& ctx) {
  MeshCapacity capacity;
  capacity.buffer_bytes = ctx.max_storage_buffer_range;
  capacity.mesh_bytes = ctx.device_local_heap_bytes / kAssetHeapShare;
  return capacity;
}

TextureCapacity device_texture_capacity(const DeviceContext& ctx) {
  TextureCapacity capacity;
  capacity.max_side = ctx.max_image_dimension_2d;
  capacity.max_bytes = ctx.device_local_heap_bytes / kAssetHeapShare;
  return capacity;
}

uint64_t texture_bytes(uint32_t width, uint32_t height, uint32_t layers, uint32_t texel_bytes, bool mips) {
  uint64_t total = 0;
  uint64_t w = std::max<uint32_t>(width, 1);
  uint64_t h = std::max<uint32_t>(height, 1);
  for (;;) {
    total += w * h;
    if (!mips || (w == 1 && h == 1)) {
      break;
    }
    w = std::max<uint64_t>(w / 2, 1);
    h = std::max<uint64_t>(h / 2, 1);
  }
  return total * std::max<uint32_t>(layers, 1) * texel_bytes;
}

std::string texture_capacity_refusal(uint32_t width, uint32_t height, uint32_t layers, int32_t image_type, bool mips,
                                     const TextureCapacity& capacity) {
  if (capacity.max_side > 0 && (width > capacity.max_side || height > capacity.max_side)) {
    return fmt::format("a side is more than the {0} texels a texture of this device may have", capacity.max_side);
  }
  const uint32_t texel = device_texel_bytes(image_type);
  const uint64_t bytes = texture_bytes(width, height, layers, texel, mips);
  if (capacity.max_bytes > 0 && bytes > capacity.max_bytes) {
    return fmt::format(
        "{0} bytes of {1}-byte texels{2}, more than the {3} bytes (a quarter of the device's memory) one texture "
        "may take",
        bytes, texel, mips ? " with its mips" : "", capacity.max_bytes);
  }
  return {};
}

bool texture_capacity_admit(const std::string& file, uint32_t width, uint32_t height, uint32_t layers,
                            int32_t image_type, bool mips) {
  const std::string why = texture_capacity_refusal(width, height, layers, image_type, mips,
                                                   device_texture_capacity(GFXAPI::GetDeviceContext()));
  if (why.empty()) {
    return true;
  }
  const std::string line = fmt::format("Texture <{0}>: {1} x {2} refused: {3}", file, width, height, why);
  LOG_ERROR("%s", line.c_str());
  EventLog::AddLogLine("%s", line.c_str());
  return false;
}

std::string asset_capacity_summary(const DeviceContext& ctx) {
  if (ctx.vk_device() == VK_NULL_HANDLE) {
    return {};
  }
  const MeshCapacity mesh = device_mesh_capacity(ctx);
  const TextureCapacity texture = device_texture_capacity(ctx);
  const uint64_t plain = mesh_capacity_max_vertices(mesh, imported_layout_footprint(false, false, false));
  const uint64_t full = mesh_capacity_max_vertices(mesh, imported_layout_footprint(true, true, true));
  // The largest square RGBA8 texture with its mips: the side halved from the
  // device's largest until it fits the bytes.
  uint32_t square = texture.max_side;
  while (square > 1 && texture.max_bytes > 0 &&
         texture_bytes(square, square, 1, device_texel_bytes(IMAGE_TYPE_RGBA8), true) > texture.max_bytes) {
    square /= 2;
  }
  return fmt::format(
      "Largest asset on this device: a mesh of {0} vertices (positions and normals; {1} with colours, texture "
      "coordinates and skinning, their triangles not counted), {2} triangles a material and {3:.0f} MiB of buffers; "
      "a texture of {4} texels a side and {5:.0f} MiB with its mips ({6} x {6} RGBA8)",
      plain, full, mesh.buffer_bytes / kMeshTriangleBytes, mebibytes(mesh.mesh_bytes), texture.max_side,
      mebibytes(texture.max_bytes), square);
}
