/*
 * Takes one swapchain image per frame through acquire, record, submit and present. The `acquired`
 * and `submitted` flags of the Presenter carry the progress between the calls: acquire sets the
 * first, submit the second, and present clears them. Two indices run side by side: the driver
 * picks the image (frame_index), which owns the fence and command buffer, while the semaphore slot
 * (semaphore_index) simply rotates after each present.
 */
#include "system/vulkan/vk_presenter.h"

// Vulkan structures are written as {sType}: the other members are zero on purpose.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

#include <algorithm>
#include <cstdio>
#include <string>

#include "system/vulkan/VulkanDevice.h"
#include "system/vulkan/device_wait.h"

namespace {

// One mip level starting at 0, and one array layer starting at 0.
constexpr VkImageSubresourceRange kColourMip0{VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};

// A result other than success is printed; a failure ends the process (a lost
// device or surface leaves nothing to present on).
void check(VkResult result) {
  if (result == VK_SUCCESS) {
    return;
  }
  std::fprintf(stderr, "[vulkan] Error: VkResult = %d\n", static_cast<int>(result));
  // Vulkan's error codes are negative and its other status codes positive, so VK_NOT_READY (1) is
  // only printed while VK_ERROR_DEVICE_LOST (-4) ends the process.
  if (result < 0) {
    fatal_exit(std::string("Vulkan call failed: ") + vk_result_name(result), 1);
  }
}

void barrier(VkCommandBuffer cmd, VkImage image, VkImageLayout from, VkImageLayout to, VkAccessFlags src_access,
             VkAccessFlags dst_access, VkPipelineStageFlags src_stage, VkPipelineStageFlags dst_stage) {
  vk_image_barrier(cmd, image, src_access, dst_access, from, to, kColourMip0, src_stage, dst_stage);
}

void label_begin(const Presenter& p, VkCommandBuffer cmd, const char* name) {
  if (p.begin_label) {
    VkDebugUtilsLabelEXT label{VK_STRUCTURE_TYPE_DEBUG_UTILS_LABEL_EXT};
    label.pLabelName = name;
    p.begin_label(cmd, &label);
  }
}

void label_end(const Presenter& p, VkCommandBuffer cmd) {
  // An end label needs a begin before it, so none is recorded when label_begin could not record
  // one.
  if (p.begin_label && p.end_label) {
    p.end_label(cmd);
  }
}

}  // namespace

PresentTarget presenter_acquire(Presenter& p, Swapchain& sc) {
  PresentTarget target;
  if (p.device == VK_NULL_HANDLE || sc.swapchain == VK_NULL_HANDLE || sc.frames.empty() || sc.needs_rebuild ||
      p.acquired) {
    return target;
  }
  // The semaphore has to be named before the driver tells which image it hands out, which is why
  // the semaphores rotate on their own instead of belonging to an image.
  SwapchainSemaphores& sem = sc.semaphores[sc.semaphore_index];
  uint32_t index = 0;
  const VkResult r =
      vkAcquireNextImageKHR(p.device, sc.swapchain, UINT64_MAX, sem.image_acquired, VK_NULL_HANDLE, &index);
  if (r == VK_ERROR_OUT_OF_DATE_KHR) {
    // Nothing was acquired and the semaphore will not be signalled, so `acquired` stays false and
    // presenter_present does nothing in this frame.
    sc.needs_rebuild = true;
    return target;
  }
  if (r == VK_SUBOPTIMAL_KHR) {
    // A suboptimal acquire still succeeded: its semaphore gets signalled, so the frame is drawn
    // and presented before the rebuild.
    sc.needs_rebuild = true;
  } else if (r != VK_SUCCESS) {
    check(r);
    return target;
  }
  // Set before the fence wait on purpose: if that wait gives up, presenter_present finds an image
  // acquired but not submitted and asks for the rebuild.
  p.acquired = true;
  sc.frame_index = index;
  SwapchainFrame& f = sc.frames[index];
  // The image's last drawing is done before its command buffer is recorded again.
  const DeviceWaitEnd waited = device_wait_fences(p.device, 1, &f.fence, std::string(), "a window image");
  if (waited != DeviceWaitEnd::kDone) {
    // Nothing is drawn into it: the present that follows asks for a rebuild.
    return target;
  }
  // Reset only once the wait has succeeded. The submission needs an unsignalled fence, but a fence
  // reset without a submission to follow would never be signalled again. The command pool may
  // likewise be reset only when its buffer is no longer executing.
  check(vkResetFences(p.device, 1, &f.fence));
  check(vkResetCommandPool(p.device, f.command_pool, 0));
  VkCommandBufferBeginInfo begin{VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO};
  begin.flags = VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT;
  check(vkBeginCommandBuffer(f.command_buffer, &begin));
  target.cmd = f.command_buffer;
  target.image = f.image;
  target.view = f.view;
  target.format = sc.surface_format.format;
  target.width = sc.width;
  target.height = sc.height;
  return target;
}

// Call it only after presenter_acquire returned a non-null cmd, since ending the command buffer
// requires that recording was begun. `wait_stage` has to be the first stage that touches the
// image; earlier stages may run before the image is available.
void presenter_submit(Presenter& p, Swapchain& sc, VkPipelineStageFlags wait_stage) {
  if (!p.acquired || p.submitted) {
    return;
  }
  SwapchainFrame& f = sc.frames[sc.frame_index];
  SwapchainSemaphores& sem = sc.semaphores[sc.semaphore_index];
  check(vkEndCommandBuffer(f.command_buffer));
  VkSubmitInfo submit{VK_STRUCTURE_TYPE_SUBMIT_INFO};
  submit.waitSemaphoreCount = 1;
  submit.pWaitSemaphores = &sem.image_acquired;
  submit.pWaitDstStageMask = &wait_stage;
  submit.commandBufferCount = 1;
  submit.pCommandBuffers = &f.command_buffer;
  submit.signalSemaphoreCount = 1;
  submit.pSignalSemaphores = &sem.render_complete;
  // The image's fence is signalled when this work ends; the next acquire of the same image waits
  // on it before recording again.
  check(vkQueueSubmit(p.queue, 1, &submit, f.fence));
  p.submitted = true;
}

// Looks at the optimal tiling features, so the answer holds for pictures created with that tiling.
bool presenter_can_show(VkPhysicalDevice physical_device, VkFormat format) {
  VkFormatProperties props{};
  vkGetPhysicalDeviceFormatProperties(physical_device, format, &props);
  return (props.optimalTilingFeatures & VK_FORMAT_FEATURE_BLIT_SRC_BIT) != 0;
}

// The format is tested before acquiring, so a picture that cannot be shown leaves no acquired
// image behind. True means submitted; the caller still has to call presenter_present.
bool presenter_show(Presenter& p, Swapchain& sc, const PresentPicture& picture) {
  // Nothing to show on without a window's device (a headless run has none).
  if (p.device == VK_NULL_HANDLE || p.physical_device == VK_NULL_HANDLE || picture.image == VK_NULL_HANDLE ||
      !presenter_can_show(p.physical_device, picture.format)) {
    return false;
  }
  const PresentTarget target = presenter_acquire(p, sc);
  if (target.cmd == VK_NULL_HANDLE) {
    return false;
  }
  VkCommandBuffer cmd = target.cmd;
  label_begin(p, cmd, "BlitToScreen");
  if (picture.to_transfer_source) {
    picture.to_transfer_source(cmd);
  }
  // Starting from UNDEFINED drops the image's old content, which is fine because the clear and the
  // blit together cover every pixel. The source stage is the one the submission waits at, so the
  // layout change cannot run before the image is acquired.
  barrier(cmd, target.image, VK_IMAGE_LAYOUT_UNDEFINED, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 0,
          VK_ACCESS_TRANSFER_WRITE_BIT, VK_PIPELINE_STAGE_TRANSFER_BIT, VK_PIPELINE_STAGE_TRANSFER_BIT);
  // The copy keeps the picture's scale; whatever of the screen it does not cover is black.
  const uint32_t width = std::min(picture.width, target.width);
  // A 1280x720 picture on a 1920x1080 window gives 1280x720 and a black rest; a 2560x1440 one
  // gives 1920x1080, its top left part, and needs no clear.
  const uint32_t height = std::min(picture.height, target.height);
  if (width < target.width || height < target.height) {
    const VkClearColorValue black{{0.0f, 0.0f, 0.0f, 1.0f}};
    vkCmdClearColorImage(cmd, target.image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, &black, 1, &kColourMip0);
    // The layout stays the same; this only makes the clear finish writing before the blit writes
    // over it.
    barrier(cmd, target.image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL,
            VK_ACCESS_TRANSFER_WRITE_BIT, VK_ACCESS_TRANSFER_WRITE_BIT, VK_PIPELINE_STAGE_TRANSFER_BIT,
            VK_PIPELINE_STAGE_TRANSFER_BIT);
  }
  VkImageBlit blit{};
  blit.srcSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
  blit.srcOffsets[1] = {static_cast<int32_t>(width), static_cast<int32_t>(height), 1};
  blit.dstSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
  // Both rectangles start at the zeroed first offset and have the same size, so nothing is scaled
  // and the nearest filter copies pixel for pixel.
  blit.dstOffsets[1] = blit.srcOffsets[1];
  vkCmdBlitImage(cmd, picture.image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, target.image,
                 VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 1, &blit, VK_FILTER_NEAREST);
  // No access or later stage to wait for on the destination side: the render-complete semaphore
  // orders the present after this work.
  barrier(cmd, target.image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, VK_IMAGE_LAYOUT_PRESENT_SRC_KHR,
          VK_ACCESS_TRANSFER_WRITE_BIT, 0, VK_PIPELINE_STAGE_TRANSFER_BIT, VK_PIPELINE_STAGE_BOTTOM_OF_PIPE_BIT);
  label_end(p, cmd);
  presenter_submit(p, sc, VK_PIPELINE_STAGE_TRANSFER_BIT);
  return true;
}

void presenter_present(Presenter& p, Swapchain& sc) {
  if (!p.acquired) {
    return;
  }
  if (!p.submitted) {
    // An acquired image whose semaphore nothing waited on: only a new swapchain
    // (with new semaphores) puts this right.
    sc.needs_rebuild = true;
    p.acquired = false;
    return;
  }
  if (p.wait_before_present &&
      device_wait_fences(p.device, 1, &sc.frames[sc.frame_index].fence, std::string(), "a window image's present") !=
          DeviceWaitEnd::kDone) {
    // The drawing may still be running, and its render-complete semaphore will have no present
    // waiting on it. The slot is not advanced, as the rebuild makes new semaphores and starts
    // again at 0.
    sc.needs_rebuild = true;
    p.acquired = false;
    p.submitted = false;
    return;
  }
  SwapchainSemaphores& sem = sc.semaphores[sc.semaphore_index];
  VkPresentInfoKHR present{VK_STRUCTURE_TYPE_PRESENT_INFO_KHR};
  present.waitSemaphoreCount = 1;
  present.pWaitSemaphores = &sem.render_complete;
  present.swapchainCount = 1;
  present.pSwapchains = &sc.swapchain;
  present.pImageIndices = &sc.frame_index;
  const VkResult r = vkQueuePresentKHR(p.queue, &present);
  if (r == VK_ERROR_OUT_OF_DATE_KHR || r == VK_SUBOPTIMAL_KHR) {
    sc.needs_rebuild = true;
  } else {
    check(r);
  }
  // There are as many slots as images, so with three images the slots go 0, 1, 2, 0, whatever
  // order the driver hands out the images in.
  sc.semaphore_index = (sc.semaphore_index + 1) % sc.image_count;
  p.acquired = false;
  p.submitted = false;
}
