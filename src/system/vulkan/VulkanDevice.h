// The chosen physical device and the logical device created on it, plus the two
// Vulkan helpers used all over the GPU layer: result names and the failure line.
//
// Failure convention of the GPU layer: a Vulkan call whose failure is not fatal
// goes through VK_CHECK_RESULT, which prints
//   Fatal : VkResult is "<name>" in <source file> at line <line>
// on standard output (and into the log) and yields false, so the caller can stop
// before it uses a handle that was never created.
#pragma once

#include <vulkan/vulkan.h>

#include <cstdint>
#include <string>
#include <vector>

struct VulkanQueueFamilyIndices {
  uint32_t graphics = UINT32_MAX;
  uint32_t compute = UINT32_MAX;
  uint32_t transfer = UINT32_MAX;
};

// One per process, created by the set-up after the GPU is chosen.
struct VulkanDevice {
  VkPhysicalDevice physical_device = VK_NULL_HANDLE;
  VkDevice logical_device = VK_NULL_HANDLE;
  VkPhysicalDeviceProperties properties{};
  VkPhysicalDeviceFeatures features{};
  VkPhysicalDeviceFeatures enabled_features{};
  VkPhysicalDeviceMemoryProperties memory_properties{};
  std::vector<VkQueueFamilyProperties> queue_family_properties;
  std::vector<std::string> supported_extensions;
  VkCommandPool command_pool = VK_NULL_HANDLE;
  // Debug regions are recorded through VK_EXT_debug_utils labels (set by the set-up
  // when the instance offers them); VK_EXT_debug_marker is never enabled.
  bool debug_markers_enabled = false;
  VulkanQueueFamilyIndices queue_family_indices;
  // Extension names the logical device was created with (for diagnostics).
  std::vector<std::string> enabled_extensions;
};

// Reads properties, features, memory properties, queue families and extension names.
void vkdev_init(VulkanDevice& dev, VkPhysicalDevice physical_device);

// First memory type (lowest index) allowed by type_bits whose flags include `flags`;
// UINT32_MAX when none.
uint32_t vk_find_memory_type_in(const VkPhysicalDeviceMemoryProperties& props, uint32_t type_bits,
                                VkMemoryPropertyFlags flags);
// Host-visible and host-coherent memory for CPU-mapped resources. Throws
// std::runtime_error("Could not find a matching memory type") when none fits.
uint32_t vkdev_find_memory_type(const VulkanDevice& dev, uint32_t type_bits);

// Queue-family choice: for a compute request a family with a requested flag and no
// graphics flag; else for a transfer request one without graphics and compute;
// else the first family with any requested flag. UINT32_MAX when none.
uint32_t vk_find_queue_family_in(const std::vector<VkQueueFamilyProperties>& families, VkQueueFlags flags);
// Same on the device; throws std::runtime_error("Could not find a matching queue family index").
uint32_t vkdev_find_queue_family(const VulkanDevice& dev, VkQueueFlags flags);

// Which families get a queue: graphics always, compute when it is another family.
struct VulkanQueuePlan {
  VulkanQueueFamilyIndices indices;
  std::vector<uint32_t> families_to_create;
};
// Throws like vkdev_find_queue_family when no graphics family exists.
VulkanQueuePlan vk_plan_queues(const std::vector<VkQueueFamilyProperties>& families);

// Names in `requested` that `supported` lacks.
std::vector<std::string> vk_missing_extensions(const std::vector<const char*>& requested,
                                               const std::vector<std::string>& supported);

// Creates the logical device with one queue on the graphics family (and one on a
// separate compute family), the given extensions plus "VK_KHR_swapchain" when
// `add_swapchain`, and the core features (inside a features-2 structure heading
// `feature_chain` when one is given). Every missing extension is reported on
// standard error first; creation then fails. On success the device's command pool
// is created on the graphics family.
VkResult vkdev_create_device(VulkanDevice& dev, const VkPhysicalDeviceFeatures& enabled_features,
                             std::vector<const char*> extensions, void* feature_chain, bool add_swapchain = true);
// Destroys the command pool and the logical device (the process end does not need
// it; tests and a clean shutdown do).
void vkdev_destroy(VulkanDevice& dev);

// Allocates one primary command buffer from the pool and begins it. Null on failure
// (the failure line is printed).
VkCommandBuffer vkdev_create_command_buffer(VulkanDevice& dev, VkCommandPool pool);
// Ends the buffer, submits it alone with a new fence, waits for it (a bounded wait:
// device_wait.h), destroys the fence and frees the buffer. Nothing for a null buffer. A failed step stops the
// sequence (a buffer the GPU may still run is never freed).
void vkdev_finish_command_buffer(VulkanDevice& dev, VkCommandBuffer cmd, VkQueue queue, VkCommandPool pool);

bool vkdev_has_extension(const VulkanDevice& dev, const char* name);

// Name of a VkResult as the GPU layer prints it ("UNKNOWN_ERROR" for unlisted values,
// success included).
const char* vk_result_name(VkResult result);

// The GPU layer's failure line; true when result is VK_SUCCESS.
bool vk_result_check(VkResult result, const char* file, int line);
#define VK_CHECK_RESULT(expr) vk_result_check((expr), __FILE__, __LINE__)

// Access masks used by vk_image_layout_barrier for a transition.
struct VulkanLayoutAccess {
  VkAccessFlags src;
  VkAccessFlags dst;
};
VulkanLayoutAccess vk_layout_access_masks(VkImageLayout old_layout, VkImageLayout new_layout);

// One image barrier between the layouts, all-commands stages, access masks from the layouts.
void vk_image_layout_barrier(VkCommandBuffer cmd, VkImage image, VkImageLayout old_layout,
                             VkImageLayout new_layout, const VkImageSubresourceRange& range);
// One barrier on an untracked subresource range with caller-given access masks and stages.
void vk_image_barrier(VkCommandBuffer cmd, VkImage image, VkAccessFlags src_access, VkAccessFlags dst_access,
                      VkImageLayout old_layout, VkImageLayout new_layout, const VkImageSubresourceRange& range,
                      VkPipelineStageFlags src_stage, VkPipelineStageFlags dst_stage);
// Same with transfer stages on both sides.
void vk_image_layout_barrier_range(VkCommandBuffer cmd, VkImage image, VkAccessFlags src_access,
                                   VkAccessFlags dst_access, VkImageLayout old_layout, VkImageLayout new_layout,
                                   const VkImageSubresourceRange& range);

// Writes the message with a newline to standard error and into the log, and ends the
// process with the exit code (on Linux there is no message box).
[[noreturn]] void fatal_exit(const std::string& message, int exit_code);
