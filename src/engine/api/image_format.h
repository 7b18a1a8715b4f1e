// The Vulkan format of each image type (image/image_type.h holds the rest of the
// type table, which the CPU image code shares).
//
// The format is returned as a plain int32_t holding a VkFormat value so that this
// header stays free of vulkan.h; cast it with static_cast<VkFormat>.
#pragma once

#include <cstdint>

// The VkFormat value of a type. Values below 1 give R8G8B8_UNORM, values above 21
// other than 23 (rgba32ui) give S8_UINT.
int32_t image_type_vk_format(int32_t type);
