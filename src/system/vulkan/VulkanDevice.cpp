/*
 * Sets up a Vulkan logical device and supplies the helpers that work with it: memory type and
 * queue family selection, one-shot command buffers, image barriers and error reporting. vkdev_init
 * must come first, because it fills the VulkanDevice with the properties, queue families and
 * extensions that the later steps read; vkdev_create_device then plans the queues and adds the
 * logical device and a command pool, and vkdev_destroy releases those two. The selection functions
 * work on plain property data, with vkdev_ wrappers that throw when nothing matches. One-shot work
 * runs from vkdev_create_command_buffer through the caller's recording to
 * vkdev_finish_command_buffer, which blocks until the GPU is done.
 */
#include "system/vulkan/VulkanDevice.h"

// Vulkan structures are written as {sType}: the other members are zero on purpose.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>

#include "system/log.h"
#include "system/vulkan/device_wait.h"
#include "system/vulkan/vk_debug.h"

namespace {

// The path relative to the source tree (this file's own path tells where the tree
// is), so the line reads the same whatever the build directory was.
const char* source_relative(const char* file) {
  // If this file's path is the root followed by tail, the length difference is the length of the
  // root. With a root of "/a/", root_len is 3 and "/a/src/x.cpp" becomes "src/x.cpp". The result
  // points into the string passed in, so nothing is allocated and it lives as long as that string.
  const char* self = __FILE__;
  const char* tail = "src/system/vulkan/VulkanDevice.cpp";
  const std::size_t self_len = std::strlen(self);
  const std::size_t tail_len = std::strlen(tail);
  if (self_len < tail_len || std::strcmp(self + self_len - tail_len, tail) != 0) {
    // Without the expected ending the root is unknown, so the path is returned unchanged.
    return file;
  }
  const std::size_t root_len = self_len - tail_len;
  if (root_len > 0 && std::strncmp(file, self, root_len) == 0) {
    return file + root_len;
  }
  // A compiler cache may hand the compiler paths relative to the build folder.
  while (std::strncmp(file, "../", 3) == 0 || std::strncmp(file, "./", 2) == 0) {
    // The second character tells the two prefixes apart: "./" is 2 characters long, "../" is 3.
    // Repeated prefixes are removed one per pass.
    file += file[1] == '/' ? 2 : 3;
  }
  return file;
}

}  // namespace

void vkdev_init(VulkanDevice& dev, VkPhysicalDevice physical_device) {
  // Clears everything, handles included, without destroying them. A device that is still live must
  // go through vkdev_destroy first, or its handles are lost.
  dev = VulkanDevice{};
  dev.physical_device = physical_device;
  vkGetPhysicalDeviceProperties(physical_device, &dev.properties);
  vkGetPhysicalDeviceFeatures(physical_device, &dev.features);
  vkGetPhysicalDeviceMemoryProperties(physical_device, &dev.memory_properties);

  uint32_t family_count = 0;
  // Called twice, as usual in Vulkan: a null array asks for the count, the second call fills the
  // storage sized from it.
  vkGetPhysicalDeviceQueueFamilyProperties(physical_device, &family_count, nullptr);
  dev.queue_family_properties.resize(family_count);
  vkGetPhysicalDeviceQueueFamilyProperties(physical_device, &family_count, dev.queue_family_properties.data());

  uint32_t ext_count = 0;
  if (vkEnumerateDeviceExtensionProperties(physical_device, nullptr, &ext_count, nullptr) == VK_SUCCESS &&
      ext_count > 0) {
    std::vector<VkExtensionProperties> exts(ext_count);
    // Only a complete list is accepted. VK_INCOMPLETE, returned if the list grew between the two
    // calls, also ends in the warning and leaves supported_extensions empty.
    if (vkEnumerateDeviceExtensionProperties(physical_device, nullptr, &ext_count, exts.data()) == VK_SUCCESS) {
      for (uint32_t i = 0; i < ext_count; ++i) {
        dev.supported_extensions.emplace_back(exts[i].extensionName);
      }
    } else {
      LOG_WARN("Could not read the device extension list of %s", dev.properties.deviceName);
    }
  }
}

// Bit i of type_bits says that memory type i is allowed; the first allowed type having all of the
// requested flags wins. With type_bits 6 (types 1 and 2), and only type 2 having every flag, the
// result is 2. UINT32_MAX means that no type fits.
uint32_t vk_find_memory_type_in(const VkPhysicalDeviceMemoryProperties& props, uint32_t type_bits,
                                VkMemoryPropertyFlags flags) {
  // The bound of 32 keeps the shift within the width of the mask.
  for (uint32_t i = 0; i < props.memoryTypeCount && i < 32; ++i) {
    if ((type_bits & (1u << i)) && (props.memoryTypes[i].propertyFlags & flags) == flags) {
      return i;
    }
  }
  return UINT32_MAX;
}

// Asks for memory the CPU can map and whose writes need no explicit flush. Throws
// std::runtime_error when no allowed type offers both, so callers never see UINT32_MAX.
uint32_t vkdev_find_memory_type(const VulkanDevice& dev, uint32_t type_bits) {
  uint32_t index = vk_find_memory_type_in(dev.memory_properties, type_bits,
                                          VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_COHERENT_BIT);
  if (index == UINT32_MAX) {
    throw std::runtime_error("Could not find a matching memory type");
  }
  return index;
}

// Looks for a specialised family first and falls back to the first that matches. A family matches
// when it shares at least one bit with flags. If family 0 has graphics, compute and transfer,
// family 1 compute and transfer, and family 2 transfer only, then a graphics request gives 0,
// compute gives 1 and transfer gives 2.
uint32_t vk_find_queue_family_in(const std::vector<VkQueueFamilyProperties>& families, VkQueueFlags flags) {
  const uint32_t count = static_cast<uint32_t>(families.size());
  if (flags & VK_QUEUE_COMPUTE_BIT) {
    for (uint32_t i = 0; i < count; ++i) {
      // A compute family without graphics is preferred, so compute work can get a queue separate
      // from rendering.
      if ((families[i].queueFlags & flags) && !(families[i].queueFlags & VK_QUEUE_GRAPHICS_BIT)) {
        return i;
      }
    }
  }
  if (flags & VK_QUEUE_TRANSFER_BIT) {
    for (uint32_t i = 0; i < count; ++i) {
      // Transfer is stricter: the family may have neither graphics nor compute.
      if ((families[i].queueFlags & flags) &&
          !(families[i].queueFlags & (VK_QUEUE_GRAPHICS_BIT | VK_QUEUE_COMPUTE_BIT))) {
        return i;
      }
    }
  }
  for (uint32_t i = 0; i < count; ++i) {
    if (families[i].queueFlags & flags) {
      return i;
    }
  }
  return UINT32_MAX;
}

uint32_t vkdev_find_queue_family(const VulkanDevice& dev, VkQueueFlags flags) {
  uint32_t index = vk_find_queue_family_in(dev.queue_family_properties, flags);
  if (index == UINT32_MAX) {
    throw std::runtime_error("Could not find a matching queue family index");
  }
  return index;
}

// Decides which families get a queue, from the property list alone. Graphics and compute are both
// required, and the function throws if either is missing. With family 0 doing graphics and compute
// and family 1 compute only, the indices are graphics 0, compute 1, transfer 0, and the families
// to create are 0 and 1.
VulkanQueuePlan vk_plan_queues(const std::vector<VkQueueFamilyProperties>& families) {
  VulkanQueuePlan plan;
  plan.indices.graphics = vk_find_queue_family_in(families, VK_QUEUE_GRAPHICS_BIT);
  if (plan.indices.graphics == UINT32_MAX) {
    throw std::runtime_error("Could not find a matching queue family index");
  }
  plan.families_to_create.push_back(plan.indices.graphics);
  plan.indices.compute = vk_find_queue_family_in(families, VK_QUEUE_COMPUTE_BIT);
  if (plan.indices.compute == UINT32_MAX) {
    throw std::runtime_error("Could not find a matching queue family index");
  }
  // Vulkan wants each family at most once in the queue create infos, so a shared family is not
  // added again.
  if (plan.indices.compute != plan.indices.graphics) {
    plan.families_to_create.push_back(plan.indices.compute);
  }
  // Transfers share the graphics family, so no separate transfer queue is planned.
  plan.indices.transfer = plan.indices.graphics;
  return plan;
}

std::vector<std::string> vk_missing_extensions(const std::vector<const char*>& requested,
                                               const std::vector<std::string>& supported) {
  std::vector<std::string> missing;
  for (const char* name : requested) {
    bool found = false;
    for (const auto& s : supported) {
      // Compares the text, not the pointers, since one side is a std::string. Missing names are
      // returned in the order requested.
      if (s == name) {
        found = true;
        break;
      }
    }
    if (!found) {
      missing.emplace_back(name);
    }
  }
  return missing;
}

// Returns a VkResult for planning failures too, by catching the exception from vk_plan_queues. The
// extension list is taken by value, so adding the swapchain name does not change the caller's
// vector; the strings it points to must stay alive during the call.
VkResult vkdev_create_device(VulkanDevice& dev, const VkPhysicalDeviceFeatures& enabled_features,
                             std::vector<const char*> extensions, void* feature_chain, bool add_swapchain) {
  VulkanQueuePlan plan;
  try {
    plan = vk_plan_queues(dev.queue_family_properties);
  } catch (const std::runtime_error& e) {
    LOG_ERROR("%s", e.what());
    return VK_ERROR_INITIALIZATION_FAILED;
  }
  dev.queue_family_indices = plan.indices;

  // The queue infos keep a pointer to this variable, so it has to outlive vkCreateDevice.
  const float priority = 0.0f;
  std::vector<VkDeviceQueueCreateInfo> queue_infos;
  for (uint32_t family : plan.families_to_create) {
    VkDeviceQueueCreateInfo info{VK_STRUCTURE_TYPE_DEVICE_QUEUE_CREATE_INFO};
    info.queueFamilyIndex = family;
    info.queueCount = 1;
    info.pQueuePriorities = &priority;
    queue_infos.push_back(info);
  }

  if (add_swapchain) {
    extensions.push_back(VK_KHR_SWAPCHAIN_EXTENSION_NAME);
  }
  // Missing extensions are only reported here. They stay in the request, so it is vkCreateDevice
  // that accepts or refuses it.
  for (const auto& name : vk_missing_extensions(extensions, dev.supported_extensions)) {
    std::fprintf(stderr, "Enabled device extension \"%s\" is not present at device level\n", name.c_str());
    LOG_ERROR("Enabled device extension \"%s\" is not present at device level", name.c_str());
  }

  VkPhysicalDeviceFeatures2 features2{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_FEATURES_2};
  VkDeviceCreateInfo create_info{VK_STRUCTURE_TYPE_DEVICE_CREATE_INFO};
  create_info.queueCreateInfoCount = static_cast<uint32_t>(queue_infos.size());
  create_info.pQueueCreateInfos = queue_infos.data();
  create_info.enabledExtensionCount = static_cast<uint32_t>(extensions.size());
  create_info.ppEnabledExtensionNames = extensions.data();
  // Vulkan allows the basic features to be given in one place only: inside
  // VkPhysicalDeviceFeatures2 when a chain is used, with pEnabledFeatures left null, or through
  // pEnabledFeatures when there is no chain.
  if (feature_chain) {
    features2.features = enabled_features;
    features2.pNext = feature_chain;
    create_info.pNext = &features2;
  } else {
    create_info.pEnabledFeatures = &enabled_features;
  }
  dev.enabled_features = enabled_features;

  VkResult result = vkCreateDevice(dev.physical_device, &create_info, nullptr, &dev.logical_device);
  if (result != VK_SUCCESS) {
    // Keeps the handle null after a failure, which is what vkdev_destroy tests to find out whether
    // there is anything to release.
    dev.logical_device = VK_NULL_HANDLE;
    return result;
  }
  dev.enabled_extensions.assign(extensions.begin(), extensions.end());

  VkCommandPoolCreateInfo pool_info{VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO};
  // Lets buffers of this pool be reset one at a time instead of only with the whole pool.
  pool_info.flags = VK_COMMAND_POOL_CREATE_RESET_COMMAND_BUFFER_BIT;
  pool_info.queueFamilyIndex = plan.indices.graphics;
  // A failure here does not undo the device: the result is still VK_SUCCESS with a null
  // command_pool, which vkdev_create_command_buffer rejects if it is passed in.
  if (!VK_CHECK_RESULT(vkCreateCommandPool(dev.logical_device, &pool_info, nullptr, &dev.command_pool))) {
    dev.command_pool = VK_NULL_HANDLE;
  }
  return VK_SUCCESS;
}

// Does not wait for the GPU, so submitted work must have finished and the caller's own objects on
// this device must be gone. Calling it again does nothing, because the handle is null by then.
void vkdev_destroy(VulkanDevice& dev) {
  if (dev.logical_device == VK_NULL_HANDLE) {
    return;
  }
  // The pool is a child of the device and must be destroyed before it; this also frees the command
  // buffers allocated from it.
  if (dev.command_pool != VK_NULL_HANDLE) {
    vkDestroyCommandPool(dev.logical_device, dev.command_pool, nullptr);
    dev.command_pool = VK_NULL_HANDLE;
  }
  vkDestroyDevice(dev.logical_device, nullptr);
  dev.logical_device = VK_NULL_HANDLE;
}

// Returns a primary buffer already in the recording state, or null on any failure. Hand it to
// vkdev_finish_command_buffer with the same pool, which then takes over freeing it.
VkCommandBuffer vkdev_create_command_buffer(VulkanDevice& dev, VkCommandPool pool) {
  if (pool == VK_NULL_HANDLE) {
    LOG_ERROR("No command pool to allocate a command buffer from");
    return VK_NULL_HANDLE;
  }
  VkCommandBufferAllocateInfo alloc{VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO};
  alloc.commandPool = pool;
  alloc.level = VK_COMMAND_BUFFER_LEVEL_PRIMARY;
  alloc.commandBufferCount = 1;
  VkCommandBuffer cmd = VK_NULL_HANDLE;
  if (!VK_CHECK_RESULT(vkAllocateCommandBuffers(dev.logical_device, &alloc, &cmd))) {
    return VK_NULL_HANDLE;
  }
  vk_debug_name(VK_OBJECT_TYPE_COMMAND_BUFFER, cmd, "OneShotCommandBuffer");
  VkCommandBufferBeginInfo begin{VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO};
  if (!VK_CHECK_RESULT(vkBeginCommandBuffer(cmd, &begin))) {
    // A buffer that cannot start recording is of no use to the caller, so it goes back to the pool
    // here.
    vkFreeCommandBuffers(dev.logical_device, pool, 1, &cmd);
    return VK_NULL_HANDLE;
  }
  return cmd;
}

// Ends recording, submits and waits for completion. The caller's handle must not be used
// afterwards, whatever the outcome, since the buffer is freed on every path except an unfinished
// wait. Access to the queue and pool must be synchronised by the caller, as Vulkan requires.
void vkdev_finish_command_buffer(VulkanDevice& dev, VkCommandBuffer cmd, VkQueue queue, VkCommandPool pool) {
  // Lets a failed vkdev_create_command_buffer be passed straight in.
  if (cmd == VK_NULL_HANDLE) {
    return;
  }
  VkDevice device = dev.logical_device;
  if (!VK_CHECK_RESULT(vkEndCommandBuffer(cmd))) {
    vkFreeCommandBuffers(device, pool, 1, &cmd);
    return;
  }
  // Created unsignalled, so the wait below ends only through this submission.
  VkFenceCreateInfo fence_info{VK_STRUCTURE_TYPE_FENCE_CREATE_INFO};
  VkFence fence = VK_NULL_HANDLE;
  if (!VK_CHECK_RESULT(vkCreateFence(device, &fence_info, nullptr, &fence))) {
    vkFreeCommandBuffers(device, pool, 1, &cmd);
    return;
  }
  vk_debug_name(VK_OBJECT_TYPE_FENCE, fence, "OneShotFence");
  VkSubmitInfo submit{VK_STRUCTURE_TYPE_SUBMIT_INFO};
  submit.commandBufferCount = 1;
  submit.pCommandBuffers = &cmd;
  if (!VK_CHECK_RESULT(vkQueueSubmit(queue, 1, &submit, fence))) {
    // Nothing was submitted, so the fence and the buffer can be released without waiting.
    vkDestroyFence(device, fence, nullptr);
    vkFreeCommandBuffers(device, pool, 1, &cmd);
    return;
  }
  if (device_wait_fences(device, 1, &fence, std::string(), "a one-shot command buffer") != DeviceWaitEnd::kDone) {
    // The GPU may still run the buffer: keep it and its fence rather than free them under it.
    LOG_ERROR("One-shot command buffer did not finish; it is kept alive");
    return;
  }
  vkDestroyFence(device, fence, nullptr);
  vkFreeCommandBuffers(device, pool, 1, &cmd);
}

// Tells what the physical device supports, as read by vkdev_init, not what was enabled on the
// logical device; enabled_extensions holds that.
bool vkdev_has_extension(const VulkanDevice& dev, const char* name) {
  for (const auto& ext : dev.supported_extensions) {
    if (ext == name) {
      return true;
    }
  }
  return false;
}

const char* vk_result_name(VkResult result) {
  // Switching on a plain integer lets the cases be written as numeric codes. VK_SUCCESS has no
  // case and would give UNKNOWN_ERROR, but vk_result_check returns before asking for its name.
  switch (static_cast<int64_t>(result)) {
    case 1: return "NOT_READY";
    case 2: return "TIMEOUT";
    case 3: return "EVENT_SET";
    case 4: return "EVENT_RESET";
    case 5: return "INCOMPLETE";
    case -1: return "ERROR_OUT_OF_HOST_MEMORY";
    case -2: return "ERROR_OUT_OF_DEVICE_MEMORY";
    case -3: return "ERROR_INITIALIZATION_FAILED";
    case -4: return "ERROR_DEVICE_LOST";
    case -5: return "ERROR_MEMORY_MAP_FAILED";
    case -6: return "ERROR_LAYER_NOT_PRESENT";
    case -7: return "ERROR_EXTENSION_NOT_PRESENT";
    case -8: return "ERROR_FEATURE_NOT_PRESENT";
    case -9: return "ERROR_INCOMPATIBLE_DRIVER";
    case -10: return "ERROR_TOO_MANY_OBJECTS";
    case -11: return "ERROR_FORMAT_NOT_SUPPORTED";
    case -1000000000: return "ERROR_SURFACE_LOST_KHR";
    case -1000000001: return "ERROR_NATIVE_WINDOW_IN_USE_KHR";
    case 1000001003: return "SUBOPTIMAL_KHR";
    case -1000001004: return "ERROR_OUT_OF_DATE_KHR";
    case -1000003001: return "ERROR_INCOMPATIBLE_DISPLAY_KHR";
    case -1000011001: return "ERROR_VALIDATION_FAILED_EXT";
    case -1000012000: return "ERROR_INVALID_SHADER_NV";
    default: return "UNKNOWN_ERROR";
  }
}

// Anything except VK_SUCCESS counts as failure, including positive status codes such as
// SUBOPTIMAL_KHR (1000001003), so a caller that accepts those must test for them first. Despite
// the word in the message the process goes on; the caller acts on the false result.
bool vk_result_check(VkResult result, const char* file, int line) {
  if (result == VK_SUCCESS) {
    return true;
  }
  const char* path = source_relative(file);
  std::printf("Fatal : VkResult is \"%s\" in %s at line %d\n", vk_result_name(result), path, line);
  // Pushes the line out at once, so it is not lost in the buffer if the process dies soon after.
  std::fflush(stdout);
  LOG_ERROR("Fatal : VkResult is \"%s\" in %s at line %d", vk_result_name(result), path, line);
  return false;
}

// Derives the access masks from the layouts alone: the old layout gives the accesses to wait for,
// the new one those to make ready. The old layout must be handled first, because the shader-read
// case below looks at a.src. TRANSFER_DST to SHADER_READ_ONLY gives transfer write, then shader
// read.
VulkanLayoutAccess vk_layout_access_masks(VkImageLayout old_layout, VkImageLayout new_layout) {
  VulkanLayoutAccess a{0, 0};
  switch (old_layout) {
    case VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL: a.src = VK_ACCESS_COLOR_ATTACHMENT_WRITE_BIT; break;
    case VK_IMAGE_LAYOUT_DEPTH_STENCIL_ATTACHMENT_OPTIMAL:
      a.src = VK_ACCESS_DEPTH_STENCIL_ATTACHMENT_WRITE_BIT;
      break;
    case VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL: a.src = VK_ACCESS_SHADER_READ_BIT; break;
    case VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL: a.src = VK_ACCESS_TRANSFER_READ_BIT; break;
    case VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL: a.src = VK_ACCESS_TRANSFER_WRITE_BIT; break;
    case VK_IMAGE_LAYOUT_PREINITIALIZED: a.src = VK_ACCESS_HOST_WRITE_BIT; break;
    default: a.src = 0; break;  // UNDEFINED and every other layout
  }
  switch (new_layout) {
    case VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL: a.dst = VK_ACCESS_TRANSFER_WRITE_BIT; break;
    case VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL: a.dst = VK_ACCESS_TRANSFER_READ_BIT; break;
    case VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL: a.dst = VK_ACCESS_COLOR_ATTACHMENT_WRITE_BIT; break;
    case VK_IMAGE_LAYOUT_DEPTH_STENCIL_ATTACHMENT_OPTIMAL:
      a.dst = VK_ACCESS_DEPTH_STENCIL_ATTACHMENT_WRITE_BIT;
      break;
    case VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL:
      // The old layout named no writer, as with UNDEFINED, so the image data is taken to come from
      // a host write or a transfer.
      if (a.src == 0) {
        a.src = VK_ACCESS_HOST_WRITE_BIT | VK_ACCESS_TRANSFER_WRITE_BIT;
      }
      a.dst = VK_ACCESS_SHADER_READ_BIT;
      break;
    default: a.dst = 0; break;
  }
  return a;
}

// Barrier for callers that know only the two layouts. All-commands stages on both sides spare them
// from naming stages, at the price of a wider stall than vk_image_barrier with exact ones.
void vk_image_layout_barrier(VkCommandBuffer cmd, VkImage image, VkImageLayout old_layout,
                             VkImageLayout new_layout, const VkImageSubresourceRange& range) {
  VulkanLayoutAccess access = vk_layout_access_masks(old_layout, new_layout);
  VkImageMemoryBarrier barrier{VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER};
  barrier.srcAccessMask = access.src;
  barrier.dstAccessMask = access.dst;
  barrier.oldLayout = old_layout;
  barrier.newLayout = new_layout;
  // Both indices ignored means that the image stays with its queue family; no ownership transfer
  // takes place.
  barrier.srcQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
  barrier.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
  barrier.image = image;
  barrier.subresourceRange = range;
  vkCmdPipelineBarrier(cmd, VK_PIPELINE_STAGE_ALL_COMMANDS_BIT, VK_PIPELINE_STAGE_ALL_COMMANDS_BIT, 0, 0, nullptr,
                       0, nullptr, 1, &barrier);
}

// The caller chooses masks and stages, and each access mask must be one that its stage can
// perform. The range limits the transition to the given mip levels and layers.
void vk_image_barrier(VkCommandBuffer cmd, VkImage image, VkAccessFlags src_access, VkAccessFlags dst_access,
                      VkImageLayout old_layout, VkImageLayout new_layout, const VkImageSubresourceRange& range,
                      VkPipelineStageFlags src_stage, VkPipelineStageFlags dst_stage) {
  VkImageMemoryBarrier barrier{VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER};
  barrier.srcAccessMask = src_access;
  barrier.dstAccessMask = dst_access;
  barrier.oldLayout = old_layout;
  barrier.newLayout = new_layout;
  barrier.srcQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
  barrier.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
  barrier.image = image;
  barrier.subresourceRange = range;
  vkCmdPipelineBarrier(cmd, src_stage, dst_stage, 0, 0, nullptr, 0, nullptr, 1, &barrier);
}

// Fixes both stages to transfer, so it only orders copies, blits and clears against each other,
// and the access masks have to be ones valid for that stage.
void vk_image_layout_barrier_range(VkCommandBuffer cmd, VkImage image, VkAccessFlags src_access,
                                   VkAccessFlags dst_access, VkImageLayout old_layout, VkImageLayout new_layout,
                                   const VkImageSubresourceRange& range) {
  vk_image_barrier(cmd, image, src_access, dst_access, old_layout, new_layout, range, VK_PIPELINE_STAGE_TRANSFER_BIT,
                   VK_PIPELINE_STAGE_TRANSFER_BIT);
}

// Does not return. The message goes through "%s", so percent signs in it are printed as they are.
void fatal_exit(const std::string& message, int exit_code) {
  LOG_ERROR("%s", message.c_str());
  std::fflush(stdout);
  std::fprintf(stderr, "%s\n", message.c_str());
  std::fflush(stderr);
  // Ends the process without running atexit handlers or static destructors. It need not flush open
  // streams either, hence the explicit flushes above.
  std::_Exit(exit_code);
}
