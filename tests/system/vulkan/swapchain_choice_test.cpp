/*
 * Checks the choices made before a swapchain is created: surface format, present mode, image
 * count, extent and image usage. Each function takes what a surface reports as plain values and
 * returns one choice, so no window, surface or device is needed. The tests feed in small made-up
 * surfaces and cover both the preferred answer and the fallback.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "system/vulkan/vk_swapchain.h"

namespace {

constexpr VkColorSpaceKHR kSrgb = VK_COLOR_SPACE_SRGB_NONLINEAR_KHR;
constexpr VkColorSpaceKHR kOther = VK_COLOR_SPACE_EXTENDED_SRGB_LINEAR_EXT;

TEST(SwapchainChoice, SurfaceFormat) {
  struct Case {
    const char* what;
    std::vector<VkSurfaceFormatKHR> available;
    VkSurfaceFormatKHR expected;
  };
  // In the first row BGRA is listed second and still wins, so preference beats the surface's
  // order. A lone VK_FORMAT_UNDEFINED entry means that the surface accepts any format, so the
  // first preference is returned and not the entry itself.
  const std::vector<Case> cases = {
      {"BGRA first choice",
       {{VK_FORMAT_R8G8B8A8_UNORM, kSrgb}, {VK_FORMAT_B8G8R8A8_UNORM, kSrgb}},
       {VK_FORMAT_B8G8R8A8_UNORM, kSrgb}},
      {"RGBA when BGRA is missing",
       {{VK_FORMAT_B8G8R8A8_SRGB, kSrgb}, {VK_FORMAT_R8G8B8A8_UNORM, kSrgb}},
       {VK_FORMAT_R8G8B8A8_UNORM, kSrgb}},
      {"colour space must match",
       {{VK_FORMAT_B8G8R8A8_UNORM, kOther}, {VK_FORMAT_B8G8R8_UNORM, kSrgb}},
       {VK_FORMAT_B8G8R8_UNORM, kSrgb}},
      {"free choice", {{VK_FORMAT_UNDEFINED, kSrgb}}, {VK_FORMAT_B8G8R8A8_UNORM, kSrgb}},
      {"nothing wanted: the surface's first",
       {{VK_FORMAT_A2B10G10R10_UNORM_PACK32, kSrgb}, {VK_FORMAT_R16G16B16A16_SFLOAT, kOther}},
       {VK_FORMAT_A2B10G10R10_UNORM_PACK32, kSrgb}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    VkSurfaceFormatKHR f = swapchain_choose_surface_format(c.available);
    // VkSurfaceFormatKHR is a plain C struct without a comparison operator, so the two fields are
    // compared one by one.
    EXPECT_EQ(f.format, c.expected.format);
    EXPECT_EQ(f.colorSpace, c.expected.colorSpace);
  }
}

TEST(SwapchainChoice, PresentMode) {
  const std::vector<VkPresentModeKHR> with_immediate = {VK_PRESENT_MODE_MAILBOX_KHR, VK_PRESENT_MODE_IMMEDIATE_KHR,
                                                        VK_PRESENT_MODE_FIFO_KHR};
  const std::vector<VkPresentModeKHR> fifo_only = {VK_PRESENT_MODE_FIFO_KHR};
  // The flag asks for immediate mode. Without it FIFO is taken even though mailbox is on offer;
  // with it FIFO remains the fallback, as the mode every surface has to support.
  EXPECT_EQ(swapchain_choose_present_mode(with_immediate, false), VK_PRESENT_MODE_FIFO_KHR);
  EXPECT_EQ(swapchain_choose_present_mode(with_immediate, true), VK_PRESENT_MODE_IMMEDIATE_KHR);
  EXPECT_EQ(swapchain_choose_present_mode(fifo_only, true), VK_PRESENT_MODE_FIFO_KHR);
}

TEST(SwapchainChoice, ImageCountAndExtent) {
  VkSurfaceCapabilitiesKHR caps{};
  caps.minImageCount = 3;
  caps.maxImageCount = 0;  // no limit
  // Two images are wanted but the surface needs three. Taking the maximum of 0 as a real limit
  // would give none.
  EXPECT_EQ(swapchain_choose_image_count(caps, 2), 3u);
  caps.minImageCount = 1;
  EXPECT_EQ(swapchain_choose_image_count(caps, 2), 2u);
  caps.maxImageCount = 1;
  // The upper limit wins over the wanted count: 2 is cut to 1.
  EXPECT_EQ(swapchain_choose_image_count(caps, 2), 1u);

  // A surface with a size of its own decides the extent, and the 800 by 600 asked for is ignored.
  caps.currentExtent = {640, 480};
  VkExtent2D e = swapchain_choose_extent(caps, 800, 600);
  EXPECT_EQ(e.width, 640u);
  EXPECT_EQ(e.height, 480u);
  // This value means that the swapchain sets the size. The request is then clamped on each axis:
  // 800 is cut to 700, while 600 lies between 1 and 4096 and stays.
  caps.currentExtent = {0xFFFFFFFFu, 0xFFFFFFFFu};
  caps.minImageExtent = {1, 1};
  caps.maxImageExtent = {700, 4096};
  e = swapchain_choose_extent(caps, 800, 600);
  EXPECT_EQ(e.width, 700u);
  EXPECT_EQ(e.height, 600u);
}

TEST(SwapchainChoice, UsageAsksForTransfersAndReportsWhatIsMissing) {
  std::vector<std::string> missing;
  const VkImageUsageFlags all = VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT | VK_IMAGE_USAGE_TRANSFER_SRC_BIT |
                                VK_IMAGE_USAGE_TRANSFER_DST_BIT;
  // Storage is offered but not wanted, so it does not appear in the result.
  EXPECT_EQ(swapchain_choose_usage(all | VK_IMAGE_USAGE_STORAGE_BIT, &missing), all);
  EXPECT_TRUE(missing.empty());
  EXPECT_EQ(swapchain_choose_usage(VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT, &missing),
            VkImageUsageFlags(VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT));
  // The usages that could not be had are named, source before destination, while the result keeps
  // the colour attachment alone.
  EXPECT_EQ(missing, (std::vector<std::string>{"transfer source", "transfer destination"}));
}

}  // namespace
