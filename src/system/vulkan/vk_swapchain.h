// The window's swapchain: images usable as colour attachments and as transfer source
// and destination (the player blits into them, the recorder reads them back), one
// frame record per image and one pair of semaphores per image. Built on the window's
// surface, rebuilt in place when the window size changes.
#pragma once

#include <vulkan/vulkan.h>

#include <cstdint>
#include <string>
#include <vector>

struct SwapchainFrame {
  VkCommandPool command_pool = VK_NULL_HANDLE;
  VkCommandBuffer command_buffer = VK_NULL_HANDLE;
  VkFence fence = VK_NULL_HANDLE;  // created signalled
  VkImage image = VK_NULL_HANDLE;
  VkImageView view = VK_NULL_HANDLE;
};

struct SwapchainSemaphores {
  VkSemaphore image_acquired = VK_NULL_HANDLE;
  VkSemaphore render_complete = VK_NULL_HANDLE;
};

struct Swapchain {
  VkSurfaceKHR surface = VK_NULL_HANDLE;
  VkSwapchainKHR swapchain = VK_NULL_HANDLE;
  VkSurfaceFormatKHR surface_format{};
  VkPresentModeKHR present_mode = VK_PRESENT_MODE_FIFO_KHR;
  VkImageUsageFlags usage = 0;
  uint32_t width = 0;
  uint32_t height = 0;
  uint32_t frame_index = 0;  // the image acquired last
  uint32_t image_count = 0;
  uint32_t semaphore_index = 0;
  uint32_t builds = 0;  // how many times it was (re)built
  bool needs_rebuild = false;  // out of date, suboptimal or resized: rebuilt before the next acquire
  uint32_t queue_family = UINT32_MAX;  // of the queue its images are drawn and presented on
  VkClearValue clear_value{};
  std::vector<SwapchainFrame> frames;
  std::vector<SwapchainSemaphores> semaphores;
};

// First of B8G8R8A8_UNORM, R8G8B8A8_UNORM, B8G8R8_UNORM, R8G8B8_UNORM with the sRGB
// non-linear colour space; a surface that leaves the format free (one UNDEFINED
// entry) gets the first of them; otherwise the surface's first format.
VkSurfaceFormatKHR swapchain_choose_surface_format(const std::vector<VkSurfaceFormatKHR>& available);
// FIFO, or IMMEDIATE when asked for and offered (FIFO otherwise).
VkPresentModeKHR swapchain_choose_present_mode(const std::vector<VkPresentModeKHR>& available, bool immediate);
// The minimum count asked for, within the surface's limits.
uint32_t swapchain_choose_image_count(const VkSurfaceCapabilitiesKHR& caps, uint32_t min_image_count);
// The surface's extent when it dictates one, else the framebuffer size within its limits.
VkExtent2D swapchain_choose_extent(const VkSurfaceCapabilitiesKHR& caps, uint32_t width, uint32_t height);
// Colour attachment, transfer source and transfer destination, as far as supported;
// `missing` receives the names of the usages the surface does not allow.
VkImageUsageFlags swapchain_choose_usage(VkImageUsageFlags supported, std::vector<std::string>* missing);

// Creates the swapchain (or rebuilds it, handing the old one over) with its frames and
// semaphores for the framebuffer size. The surface, format and present mode must be
// set. Waits for the device first. On failure returns the result and leaves no
// frames.
VkResult swapchain_build(Swapchain& sc, VkPhysicalDevice physical_device, VkDevice device, uint32_t queue_family,
                         uint32_t width, uint32_t height, uint32_t min_image_count);
// Destroys the swapchain and its frames (not the surface).
void swapchain_destroy(Swapchain& sc, VkDevice device);
