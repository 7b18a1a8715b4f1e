#include "engine/api/image_format.h"

#include <vulkan/vulkan.h>

#include <array>

#include "engine/api/image/image_type.h"

namespace {

// Indexed by the ImageType value; row 0 is a placeholder and never read.
// IMAGE_TYPE_RGB16F has three halves in memory and four channels on the GPU.
constexpr std::array<VkFormat, IMAGE_TYPE_LAST + 1> kFormats = {
    VK_FORMAT_R8G8B8_UNORM,
    /* 1 */ VK_FORMAT_R8G8B8A8_UNORM,
    /* 2 */ VK_FORMAT_D32_SFLOAT,
    /* 3 */ VK_FORMAT_D32_SFLOAT,
    /* 4 */ VK_FORMAT_D32_SFLOAT_S8_UINT,
    /* 5 */ VK_FORMAT_R8G8B8_UNORM,
    /* 6 */ VK_FORMAT_R32G32B32_SFLOAT,
    /* 7 */ VK_FORMAT_R16G16B16A16_SFLOAT,
    /* 8 */ VK_FORMAT_R32G32B32A32_SFLOAT,
    /* 9 */ VK_FORMAT_R16G16B16A16_SFLOAT,
    /* 10 */ VK_FORMAT_R8_UNORM,
    /* 11 */ VK_FORMAT_R16_SFLOAT,
    /* 12 */ VK_FORMAT_R32_SFLOAT,
    /* 13 */ VK_FORMAT_R8G8_UNORM,
    /* 14 */ VK_FORMAT_R32G32_SFLOAT,
    /* 15 */ VK_FORMAT_R16G16_SFLOAT,
    /* 16 */ VK_FORMAT_R8G8B8A8_UINT,
    /* 17 */ VK_FORMAT_R16G16B16A16_UINT,
    /* 18 */ VK_FORMAT_R32G32_UINT,
    /* 19 */ VK_FORMAT_R32_UINT,
    /* 20 */ VK_FORMAT_R16_UINT,
    /* 21 */ VK_FORMAT_R8_UINT,
    /* 22 */ VK_FORMAT_S8_UINT,
    /* 23 */ VK_FORMAT_R32G32B32A32_UINT,
};

// image_type_vk_format hands VkFormat values out as int32_t.
static_assert(sizeof(VkFormat) == sizeof(int32_t));

}  // namespace

int32_t image_type_vk_format(int32_t type) {
  if (type < IMAGE_TYPE_FIRST) {
    return VK_FORMAT_R8G8B8_UNORM;
  }
  if (type > IMAGE_TYPE_R8UI && type != IMAGE_TYPE_RGBA32UI) {
    return VK_FORMAT_S8_UINT;
  }
  return kFormats[type];
}
