/*
 * Works out how many bytes a texture takes on the device and refuses one that goes past the
 * device's figures. Control runs from texture_capacity_admit, which takes the limits of the
 * current device, through texture_capacity_refusal, which works from the figures handed to it and
 * returns the reason as text, down to the byte count. An empty reason means admitted, and a limit
 * of 0 switches its check off. Nothing is kept between calls.
 */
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
  // Rounds up to a power of two: 3 bytes count as 4, 6 as 8 and 12 as 16, while 4 and 8 stay. Zero
  // is kept apart because bit_ceil(0) is 1.
  return bytes == 0 ? 0 : std::bit_ceil(bytes);
}

}  // namespace

uint64_t device_asset_bytes(const DeviceContext& ctx) { return ctx.device_local_heap_bytes / kAssetHeapShare; }

TextureCapacity device_texture_capacity(const DeviceContext& ctx) {
  TextureCapacity capacity;
  capacity.max_side = ctx.max_image_dimension_2d;
  capacity.max_bytes = device_asset_bytes(ctx);
  return capacity;
}

uint64_t texture_bytes(uint32_t width, uint32_t height, uint32_t layers, uint32_t texel_bytes, bool mips) {
  uint64_t total = 0;
  // A zero side counts as one texel, and zero layers count as one below. A 4 x 2 texture with mips
  // sums 8 + 2 + 1 = 11 texels. The sum is 64-bit because 65536 x 65536 alone no longer fits 32
  // bits.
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
  // For a format with a texel size of 0 the byte count is 0 too, so only the side check above can
  // refuse it.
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
