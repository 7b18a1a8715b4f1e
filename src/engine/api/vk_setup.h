// Vulkan set-up shared by the window shell and headless users (tests, benchmarks,
// tools): instance (with the validation layer when asked), GPU choice, logical device
// with the features and extensions the device offers, graphics queue, memory
// allocator, and the GPU layer's device context with its frame slots and rings.
//
// Without instance surface extensions and with `presentation` off nothing needs a
// window: GPU work runs offscreen.
#pragma once

#include <vulkan/vulkan.h>

#include <optional>
#include <string>
#include <vector>

#include "system/vulkan/VulkanDevice.h"

struct VulkanSetupOptions {
  std::vector<std::string> instance_extensions;  // GLFW's list for a window; empty headless
  bool validation = false;                       // Khronos validation layer + messenger
  bool presentation = true;                      // device gets "VK_KHR_swapchain"
  std::optional<std::string> gpu_pattern;        // "-gpu_name"
  VkDeviceSize allocator_block_size = 0;         // 0: the allocator's default
};

struct VulkanSetupResult {
  bool ok = false;
  VkResult result = VK_SUCCESS;
  std::string message;  // what failed, for standard error
  int exit_code = 0;    // the exit code the program ends with
};

// Process-wide state of the set-up (one device per process).
struct VulkanSetupState {
  VkInstance instance = VK_NULL_HANDLE;
  VkDebugUtilsMessengerEXT messenger = VK_NULL_HANDLE;
  VulkanDevice device;
  bool validation_enabled = false;
  bool debug_utils_enabled = false;
  bool memory_budget_supported = false;
  bool memory_priority_supported = false;
  bool fragment_shading_rate_supported = false;
  bool conservative_rasterization_supported = false;
  bool timeline_semaphores = false;
  // Reads and writes outside a buffer's range or an image are harmless (the
  // device was created with robustBufferAccess, robustImageAccess).
  bool robust_buffer_access = false;
  bool robust_image_access = false;
  std::vector<std::string> missing;  // device extensions and features gone without
};

VulkanSetupState& vulkan_setup_state();

// The options the program runs with: validation from KESTRUNE_VALIDATION, the GPU
// pattern from "-gpu_name" (an option without a value is ignored, with a warning).
VulkanSetupOptions vulkan_setup_default_options();

// Everything from the instance to the rings. On failure the partial set-up is undone
// and the result says what failed.
VulkanSetupResult vulkan_setup_init(const VulkanSetupOptions& options);

// Waits for the device (a bounded wait: when it gives up, nothing is destroyed
// under the device), runs the device context's shutdown hooks, destroys every
// buffer, the slots, the allocator, the device, the messenger and the instance.
// Safe to call when nothing was set up. Surfaces and swapchains must be gone before.
void vulkan_setup_shutdown();
