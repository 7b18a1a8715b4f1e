/*
 * Chooses the swapchain's settings from what the surface allows, and builds or tears down the
 * swapchain with its per-image objects. The small choosing functions work only on their arguments;
 * swapchain_build calls those for usage, extent and image count, but reads the surface, surface
 * format and present mode from the Swapchain, so these have to be set before. Building and
 * destroying both wait for the queue first, because the old objects may still be in use by
 * submitted work.
 */
#include "system/vulkan/vk_swapchain.h"

// Vulkan structures are written as {sType}: the other members are zero on purpose.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

#include <fmt/format.h>

#include <algorithm>

#include "system/log.h"
#include "system/vulkan/device_wait.h"
#include "system/vulkan/vk_debug.h"
#include "system/vulkan/VulkanDevice.h"

namespace {

// The null checks matter for a build that stopped part way, where the later handles were never
// made. The images belong to the swapchain and are not destroyed here. The emptied frame list also
// makes presenter_acquire return nothing.
void destroy_frames(Swapchain& sc, VkDevice device) {
  for (auto& f : sc.frames) {
    if (f.fence) vkDestroyFence(device, f.fence, nullptr);
    if (f.command_pool) vkDestroyCommandPool(device, f.command_pool, nullptr);  // frees its buffer
    if (f.view) vkDestroyImageView(device, f.view, nullptr);
  }
  sc.frames.clear();
  for (auto& s : sc.semaphores) {
    if (s.image_acquired) vkDestroySemaphore(device, s.image_acquired, nullptr);
    if (s.render_complete) vkDestroySemaphore(device, s.render_complete, nullptr);
  }
  sc.semaphores.clear();
}

// Whether the queue the images are drawn on has done its work (a bounded wait, in
// place of a device-wide idle wait, which has no bound). A swapchain never built
// has given the queue nothing.
bool queue_done(const Swapchain& sc, VkDevice device, const char* what) {
  if (sc.queue_family == UINT32_MAX) {
    return true;
  }
  VkQueue queue = VK_NULL_HANDLE;
  // The wait covers queue 0 of the family, so the drawing has to be submitted to that queue.
  vkGetDeviceQueue(device, sc.queue_family, 0, &queue);
  return device_wait_queue(device, queue, std::string(), what) == DeviceWaitEnd::kDone;
}

}  // namespace

VkSurfaceFormatKHR swapchain_choose_surface_format(const std::vector<VkSurfaceFormatKHR>& available) {
  const VkFormat wanted[] = {VK_FORMAT_B8G8R8A8_UNORM, VK_FORMAT_R8G8B8A8_UNORM, VK_FORMAT_B8G8R8_UNORM,
                             VK_FORMAT_R8G8B8_UNORM};
  const VkColorSpaceKHR space = VK_COLOR_SPACE_SRGB_NONLINEAR_KHR;
  if (available.empty()) {
    return {wanted[0], space};
  }
  // A single entry with an undefined format is the surface's way of saying it has no preference.
  if (available.size() == 1 && available[0].format == VK_FORMAT_UNDEFINED) {
    return {wanted[0], space};
  }
  // The wanted list is the outer loop, so its order beats the surface's: if RGBA is listed before
  // BGRA, both in the sRGB colour space, BGRA is still chosen.
  for (VkFormat f : wanted) {
    for (const auto& a : available) {
      if (a.format == f && a.colorSpace == space) {
        return a;
      }
    }
  }
  // No wanted pair is offered; the first entry is used as it is, and its colour space may differ.
  return available[0];
}

VkPresentModeKHR swapchain_choose_present_mode(const std::vector<VkPresentModeKHR>& available, bool immediate) {
  if (immediate && std::find(available.begin(), available.end(), VK_PRESENT_MODE_IMMEDIATE_KHR) != available.end()) {
    return VK_PRESENT_MODE_IMMEDIATE_KHR;
  }
  return VK_PRESENT_MODE_FIFO_KHR;  // always offered
}

uint32_t swapchain_choose_image_count(const VkSurfaceCapabilitiesKHR& caps, uint32_t min_image_count) {
  uint32_t count = std::max(min_image_count, caps.minImageCount);
  // A maximum of 0 means no limit. Asking for 2 with a minimum of 3 gives 3; asking for 4 with a
  // maximum of 3 gives 3.
  if (caps.maxImageCount != 0) {
    count = std::min(count, caps.maxImageCount);
  }
  return count;
}

VkExtent2D swapchain_choose_extent(const VkSurfaceCapabilitiesKHR& caps, uint32_t width, uint32_t height) {
  // A width of 0xFFFFFFFF means the swapchain decides the window surface's size. Only then do the
  // requested sizes count, limited to the allowed range: a width of 5000 with a maximum of 4096
  // becomes 4096.
  if (caps.currentExtent.width != 0xFFFFFFFFu) {
    return caps.currentExtent;
  }
  VkExtent2D e;
  e.width = std::clamp(width, caps.minImageExtent.width, caps.maxImageExtent.width);
  e.height = std::clamp(height, caps.minImageExtent.height, caps.maxImageExtent.height);
  return e;
}

// Returns only bits the surface supports, since creation with any other would be invalid.
// `missing` may be null when the caller does not need the names.
VkImageUsageFlags swapchain_choose_usage(VkImageUsageFlags supported, std::vector<std::string>* missing) {
  struct Want {
    VkImageUsageFlags bit;
    const char* name;
  };
  const Want wants[] = {{VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT, "colour attachment"},
                        {VK_IMAGE_USAGE_TRANSFER_SRC_BIT, "transfer source"},
                        {VK_IMAGE_USAGE_TRANSFER_DST_BIT, "transfer destination"}};
  VkImageUsageFlags usage = 0;
  for (const auto& w : wants) {
    if (supported & w.bit) {
      usage |= w.bit;
    } else if (missing) {
      missing->emplace_back(w.name);
    }
  }
  return usage;
}

// On VK_TIMEOUT the old swapchain and its frames are untouched; on any later failure the old
// frames are gone. needs_rebuild is not cleared on success, and presenter_acquire refuses to work
// while it is set, so clearing it falls to the caller.
VkResult swapchain_build(Swapchain& sc, VkPhysicalDevice physical_device, VkDevice device, uint32_t queue_family,
                         uint32_t width, uint32_t height, uint32_t min_image_count) {
  // Stored first because queue_done reads it to find the queue. So a first build waits on the
  // queue too; the shortcut for a swapchain never built serves swapchain_destroy.
  sc.queue_family = queue_family;
  if (!queue_done(sc, device, "the swapchain's rebuild")) {
    // The old images and their command buffers may still be in use: kept, and
    // the rebuild is asked for again.
    sc.needs_rebuild = true;
    return VK_TIMEOUT;
  }
  destroy_frames(sc, device);
  // Kept aside to be handed to the new swapchain, while the member is null in case the
  // capabilities query fails.
  VkSwapchainKHR old = sc.swapchain;
  sc.swapchain = VK_NULL_HANDLE;

  VkSurfaceCapabilitiesKHR caps{};
  VkResult r = vkGetPhysicalDeviceSurfaceCapabilitiesKHR(physical_device, sc.surface, &caps);
  if (r != VK_SUCCESS) {
    if (old) vkDestroySwapchainKHR(device, old, nullptr);
    return r;
  }
  std::vector<std::string> missing;
  sc.usage = swapchain_choose_usage(caps.supportedUsageFlags, &missing);
  // Warned about only until a build succeeds, so resizing the window does not repeat it.
  if (!missing.empty() && sc.builds == 0) {
    for (const auto& m : missing) {
      LOG_WARN("The window surface does not allow %s use of its images", m.c_str());
    }
  }
  const VkExtent2D extent = swapchain_choose_extent(caps, width, height);

  VkSwapchainCreateInfoKHR info{VK_STRUCTURE_TYPE_SWAPCHAIN_CREATE_INFO_KHR};
  info.surface = sc.surface;
  info.minImageCount = swapchain_choose_image_count(caps, min_image_count);
  info.imageFormat = sc.surface_format.format;
  info.imageColorSpace = sc.surface_format.colorSpace;
  info.imageExtent = extent;
  info.imageArrayLayers = 1;
  info.imageUsage = sc.usage;
  info.imageSharingMode = VK_SHARING_MODE_EXCLUSIVE;
  info.preTransform = (caps.supportedTransforms & VK_SURFACE_TRANSFORM_IDENTITY_BIT_KHR)
                          ? VK_SURFACE_TRANSFORM_IDENTITY_BIT_KHR
                          : caps.currentTransform;
  info.compositeAlpha = VK_COMPOSITE_ALPHA_OPAQUE_BIT_KHR;
  // Opaque is preferred; without it the first supported mode of the list is taken, in the order
  // inherit, pre-multiplied, post-multiplied.
  if (!(caps.supportedCompositeAlpha & VK_COMPOSITE_ALPHA_OPAQUE_BIT_KHR)) {
    for (VkCompositeAlphaFlagBitsKHR a : {VK_COMPOSITE_ALPHA_INHERIT_BIT_KHR, VK_COMPOSITE_ALPHA_PRE_MULTIPLIED_BIT_KHR,
                                          VK_COMPOSITE_ALPHA_POST_MULTIPLIED_BIT_KHR}) {
      if (caps.supportedCompositeAlpha & a) {
        info.compositeAlpha = a;
        break;
      }
    }
  }
  info.presentMode = sc.present_mode;
  info.clipped = VK_TRUE;
  // Naming the old swapchain lets the driver reuse its resources. It is retired by the call even
  // when creation fails, so it is destroyed below in both cases.
  info.oldSwapchain = old;
  r = vkCreateSwapchainKHR(device, &info, nullptr, &sc.swapchain);
  if (old) {
    vkDestroySwapchainKHR(device, old, nullptr);
  }
  if (r != VK_SUCCESS) {
    sc.swapchain = VK_NULL_HANDLE;
    return r;
  }
  vk_debug_name(VK_OBJECT_TYPE_SWAPCHAIN_KHR, sc.swapchain, "Swapchain");
  sc.width = extent.width;
  sc.height = extent.height;
  sc.frame_index = 0;
  sc.semaphore_index = 0;

  uint32_t count = 0;
  vkGetSwapchainImagesKHR(device, sc.swapchain, &count, nullptr);
  std::vector<VkImage> images(count);
  r = vkGetSwapchainImagesKHR(device, sc.swapchain, &count, images.data());
  if (r != VK_SUCCESS) {
    return r;
  }
  // The driver may create more images than the minimum asked for, so everything below is sized by
  // the count it reports.
  sc.image_count = count;
  sc.frames.resize(count);
  sc.semaphores.resize(count);
  for (uint32_t i = 0; i < count; ++i) {
    SwapchainFrame& f = sc.frames[i];
    f.image = images[i];
    vk_debug_name(VK_OBJECT_TYPE_IMAGE, f.image, fmt::format("SwapchainImage {0}", i));

    VkImageViewCreateInfo view{VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO};
    view.image = f.image;
    view.viewType = VK_IMAGE_VIEW_TYPE_2D;
    view.format = sc.surface_format.format;
    view.components = {VK_COMPONENT_SWIZZLE_R, VK_COMPONENT_SWIZZLE_G, VK_COMPONENT_SWIZZLE_B, VK_COMPONENT_SWIZZLE_A};
    view.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
    // Each failure in this loop breaks out with `r` set, and the cleanup after the loop releases
    // whatever was made so far.
    if ((r = vkCreateImageView(device, &view, nullptr, &f.view)) != VK_SUCCESS) break;
    vk_debug_name(VK_OBJECT_TYPE_IMAGE_VIEW, f.view, fmt::format("SwapchainView {0}", i));

    VkCommandPoolCreateInfo pool{VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO};
    pool.flags = VK_COMMAND_POOL_CREATE_RESET_COMMAND_BUFFER_BIT;
    // Each image has a pool of its own, so resetting it in presenter_acquire cannot touch a
    // command buffer still in use for another image.
    pool.queueFamilyIndex = queue_family;
    if ((r = vkCreateCommandPool(device, &pool, nullptr, &f.command_pool)) != VK_SUCCESS) break;
    vk_debug_name(VK_OBJECT_TYPE_COMMAND_POOL, f.command_pool, fmt::format("SwapchainCommandPool {0}", i));
    VkCommandBufferAllocateInfo alloc{VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO};
    alloc.commandPool = f.command_pool;
    alloc.level = VK_COMMAND_BUFFER_LEVEL_PRIMARY;
    alloc.commandBufferCount = 1;
    if ((r = vkAllocateCommandBuffers(device, &alloc, &f.command_buffer)) != VK_SUCCESS) break;
    vk_debug_name(VK_OBJECT_TYPE_COMMAND_BUFFER, f.command_buffer, fmt::format("SwapchainCommandBuffer {0}", i));

    VkFenceCreateInfo fence{VK_STRUCTURE_TYPE_FENCE_CREATE_INFO};
    // Created signalled because presenter_acquire waits on the fence before anything was ever
    // submitted with it; unsignalled, that first wait could not succeed.
    fence.flags = VK_FENCE_CREATE_SIGNALED_BIT;
    if ((r = vkCreateFence(device, &fence, nullptr, &f.fence)) != VK_SUCCESS) break;
    vk_debug_name(VK_OBJECT_TYPE_FENCE, f.fence, fmt::format("SwapchainFence {0}", i));

    VkSemaphoreCreateInfo sem{VK_STRUCTURE_TYPE_SEMAPHORE_CREATE_INFO};
    // The slots are created in the same loop, but slot i is not tied to image i.
    SwapchainSemaphores& s = sc.semaphores[i];
    if ((r = vkCreateSemaphore(device, &sem, nullptr, &s.image_acquired)) != VK_SUCCESS) break;
    if ((r = vkCreateSemaphore(device, &sem, nullptr, &s.render_complete)) != VK_SUCCESS) break;
    vk_debug_name(VK_OBJECT_TYPE_SEMAPHORE, s.image_acquired, fmt::format("ImageAcquired {0}", i));
    vk_debug_name(VK_OBJECT_TYPE_SEMAPHORE, s.render_complete, fmt::format("RenderComplete {0}", i));
  }
  if (r != VK_SUCCESS) {
    // The views go before the swapchain, as they refer to its images.
    destroy_frames(sc, device);
    vkDestroySwapchainKHR(device, sc.swapchain, nullptr);
    sc.swapchain = VK_NULL_HANDLE;
    return r;
  }
  ++sc.builds;
  LOG_INFO("Swapchain %ux%u, %u images", sc.width, sc.height, sc.image_count);
  return VK_SUCCESS;
}

// Calling it twice does no harm: the lists are empty and the handle null by then. The surface is
// not destroyed here.
void swapchain_destroy(Swapchain& sc, VkDevice device) {
  if (device == VK_NULL_HANDLE) {
    return;
  }
  // When the wait gives up, nothing is destroyed and the handles are kept, since destroying
  // objects in use is not allowed.
  if (!queue_done(sc, device, "the swapchain's end")) {
    LOG_ERROR("The swapchain's objects are left to the device, which still works");
    return;
  }
  destroy_frames(sc, device);
  if (sc.swapchain) {
    vkDestroySwapchainKHR(device, sc.swapchain, nullptr);
    sc.swapchain = VK_NULL_HANDLE;
  }
}
