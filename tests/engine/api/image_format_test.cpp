// The Vulkan format of every image type, and the clamping of values outside the
// table, as textures and storage-image bindings are created from them.
#include <gtest/gtest.h>
#include <vulkan/vulkan.h>

#include "engine/api/image/image_type.h"
#include "engine/api/image_format.h"
#include "support/test_env.h"

namespace {

// Lists types 1 to 23 and expects a silent lookup. The capture starts before the loop, so a
// message logged for any type makes the final check fail.
TEST(ImageFormat, EveryTypeHasItsVulkanFormatAndNoMessage) {
  const struct {
    int32_t type;
    VkFormat format;
  } rows[] = {
      {1, VK_FORMAT_R8G8B8A8_UNORM},       {2, VK_FORMAT_D32_SFLOAT},          {3, VK_FORMAT_D32_SFLOAT},
      {4, VK_FORMAT_D32_SFLOAT_S8_UINT},   {5, VK_FORMAT_R8G8B8_UNORM},        {6, VK_FORMAT_R32G32B32_SFLOAT},
      {7, VK_FORMAT_R16G16B16A16_SFLOAT},  {8, VK_FORMAT_R32G32B32A32_SFLOAT}, {9, VK_FORMAT_R16G16B16A16_SFLOAT},
      {10, VK_FORMAT_R8_UNORM},            {11, VK_FORMAT_R16_SFLOAT},         {12, VK_FORMAT_R32_SFLOAT},
      {13, VK_FORMAT_R8G8_UNORM},          {14, VK_FORMAT_R32G32_SFLOAT},      {15, VK_FORMAT_R16G16_SFLOAT},
      {16, VK_FORMAT_R8G8B8A8_UINT},       {17, VK_FORMAT_R16G16B16A16_UINT},  {18, VK_FORMAT_R32G32_UINT},
      {19, VK_FORMAT_R32_UINT},            {20, VK_FORMAT_R16_UINT},           {21, VK_FORMAT_R8_UINT},
      {22, VK_FORMAT_S8_UINT},            {23, VK_FORMAT_R32G32B32A32_UINT},
  };
  // Ties the table to the enumeration: a new image type stops this from compiling until it has a
  // row here.
  static_assert(std::size(rows) == IMAGE_TYPE_LAST, "one row per type");
  testenv::LogCapture log;
  for (const auto& row : rows) {
    EXPECT_EQ(image_type_vk_format(row.type), row.format) << "image type " << row.type;
  }
  EXPECT_EQ(log.text(), "");
}

// Values below the table give R8G8B8_UNORM, which is the format of type 5 and not that of type 1.
// Values above it give S8_UINT, the format of type 22, even though type 23 has a format of its
// own. Types 21 and 22 are inside the table and keep their own formats, so the clamping must not
// start early.
TEST(ImageFormat, VulkanFormatOutsideTheTableClampsToTheEnds) {
  const struct {
    int32_t type;
    VkFormat format;
  } cases[] = {{0, VK_FORMAT_R8G8B8_UNORM},  {-5, VK_FORMAT_R8G8B8_UNORM}, {22, VK_FORMAT_S8_UINT},
               {24, VK_FORMAT_S8_UINT},      {500, VK_FORMAT_S8_UINT},     {21, VK_FORMAT_R8_UINT}};
  for (const auto& c : cases) {
    EXPECT_EQ(image_type_vk_format(c.type), c.format) << "image type " << c.type;
  }
}

}  // namespace
