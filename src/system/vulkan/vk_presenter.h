// Presentation on the window's swapchain: acquire an image, fill it (a blit of a
// picture, or whatever a caller records into it, such as the editor's UI), submit
// and present. One acquire per frame at most; a frame that acquired nothing
// presents nothing.
//
// Synchronisation: the image is acquired with the current semaphore slot's
// image-acquired semaphore; the submission waits on it, signals the slot's
// render-complete semaphore and the image's fence; the present waits on that
// render-complete semaphore. An out-of-date or suboptimal swapchain sets
// `Swapchain::needs_rebuild` (a suboptimal image is still used).
//
// Main thread only.
#pragma once

#include <vulkan/vulkan.h>

#include <cstdint>
#include <functional>

#include "system/vulkan/vk_swapchain.h"

struct Presenter {
  VkPhysicalDevice physical_device = VK_NULL_HANDLE;
  VkDevice device = VK_NULL_HANDLE;
  VkQueue queue = VK_NULL_HANDLE;
  // Debug labels around the blit; null: none.
  PFN_vkCmdBeginDebugUtilsLabelEXT begin_label = nullptr;
  PFN_vkCmdEndDebugUtilsLabelEXT end_label = nullptr;
  // The driver's present waits, without a bound, for the image's drawing to end
  // (a software driver copies the picture to the window on the CPU): the image's
  // fence is waited on first, by a bounded wait (device_wait.h).
  bool wait_before_present = false;
  bool acquired = false;   // an image was acquired in this frame
  bool submitted = false;  // and the work signalling its render-complete semaphore was submitted
};

// The acquired image as a target to record into.
struct PresentTarget {
  VkCommandBuffer cmd = VK_NULL_HANDLE;  // begun for one submission
  VkImage image = VK_NULL_HANDLE;
  VkImageView view = VK_NULL_HANDLE;
  VkFormat format = VK_FORMAT_UNDEFINED;
  uint32_t width = 0;
  uint32_t height = 0;
};

// A picture to show: mip 0 of a 2D colour image.
struct PresentPicture {
  VkImage image = VK_NULL_HANDLE;
  VkFormat format = VK_FORMAT_UNDEFINED;
  uint32_t width = 0;
  uint32_t height = 0;
  // Records the barrier that moves the image to TRANSFER_SRC_OPTIMAL (its owner
  // tracks its layout); empty when it is in that layout already.
  std::function<void(VkCommandBuffer)> to_transfer_source;
};

// Acquires the next image and begins its command buffer. Nothing (cmd null) when
// an image was acquired already in this frame, the swapchain has no images or
// waits for a rebuild, or it is out of date (then it asks for a rebuild).
PresentTarget presenter_acquire(Presenter& presenter, Swapchain& swapchain);
// Ends and submits the acquired image's command buffer, waiting for the image at
// `wait_stage`.
void presenter_submit(Presenter& presenter, Swapchain& swapchain, VkPipelineStageFlags wait_stage);
// Acquires, copies the picture into the image from (0, 0) over the part both
// cover, unscaled (the rest black), and submits. False when nothing was acquired
// or the picture's format cannot be blitted from.
bool presenter_show(Presenter& presenter, Swapchain& swapchain, const PresentPicture& picture);
// Presents the image acquired in this frame; nothing when none was acquired. An
// acquired image whose submission never came asks for a rebuild (its semaphore
// is signalled and nothing waits on it). With `wait_before_present`, an image
// whose drawing the bounded wait gave up on is not presented (a rebuild is asked
// for).
void presenter_present(Presenter& presenter, Swapchain& swapchain);

// Whether a picture of this format can be the source of the blit.
bool presenter_can_show(VkPhysicalDevice physical_device, VkFormat format);
