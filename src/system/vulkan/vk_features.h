// The device features and extensions the program asks for, and their negotiation
// against what a device offers: each is enabled only when offered, and what is
// missing is listed once so the program can log it and keep working without it.
#pragma once

#include <vulkan/vulkan.h>

#include <string>
#include <vector>

// One set of the feature structures the program deals with. Used both for what a
// device supports and for what is enabled. pNext fields are not meaningful in a
// copy; vk_link_feature_chain links them right before use.
struct VulkanFeatureSet {
  VkPhysicalDeviceFeatures core{};
  VkPhysicalDeviceVulkan12Features v12{};
  VkPhysicalDeviceDynamicRenderingFeatures dynamic_rendering{};
  VkPhysicalDeviceSynchronization2Features sync2{};
  VkPhysicalDeviceExtendedDynamicState2FeaturesEXT eds2{};
  VkPhysicalDeviceExtendedDynamicState3FeaturesEXT eds3{};
  VkPhysicalDeviceDepthClipControlFeaturesEXT depth_clip_control{};
  VkPhysicalDeviceFragmentShadingRateFeaturesKHR fragment_shading_rate{};
  // Core in Vulkan 1.3 and required there: SPIR-V 1.6 compute stages declare their
  // local size with LocalSizeId, which needs it enabled.
  VkPhysicalDeviceMaintenance4Features maintenance4{};
  // Core in Vulkan 1.3 (optional there): accesses outside an image are harmless,
  // as robustBufferAccess (a core feature) makes those outside a buffer's range.
  VkPhysicalDeviceImageRobustnessFeatures image_robustness{};

  VulkanFeatureSet() {
    v12.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VULKAN_1_2_FEATURES;
    dynamic_rendering.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_DYNAMIC_RENDERING_FEATURES;
    sync2.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_SYNCHRONIZATION_2_FEATURES;
    eds2.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_EXTENDED_DYNAMIC_STATE_2_FEATURES_EXT;
    eds3.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_EXTENDED_DYNAMIC_STATE_3_FEATURES_EXT;
    depth_clip_control.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_DEPTH_CLIP_CONTROL_FEATURES_EXT;
    fragment_shading_rate.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_FRAGMENT_SHADING_RATE_FEATURES_KHR;
    maintenance4.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_MAINTENANCE_4_FEATURES;
    image_robustness.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_IMAGE_ROBUSTNESS_FEATURES;
  }
};

// What device creation is asked for after the negotiation.
struct VulkanDeviceRequest {
  VulkanFeatureSet enabled;
  std::vector<const char*> extensions;  // without "VK_KHR_swapchain" (device creation adds it)
  std::vector<std::string> missing;     // extensions and features gone without
  bool fragment_shading_rate = false;
  bool conservative_rasterization = false;
  bool extended_dynamic_state2 = false;
  bool extended_dynamic_state3 = false;
  bool depth_clip_control = false;
  bool memory_budget = false;
};

// Reads the supported features of the structures whose extension the device offers
// (the others stay all false).
VulkanFeatureSet vk_query_features(VkPhysicalDevice device, const std::vector<std::string>& extensions);

// Pure negotiation: enables every requested feature and extension the device offers.
// Robust buffer and image access are among them: a project's stage then runs on the
// program's device under the rules it was tried under in the compiler process.
VulkanDeviceRequest vk_negotiate_device(const VulkanFeatureSet& supported, const std::vector<std::string>& extensions);

// Links the extension feature structures of `request.enabled` that device creation
// may see (only those whose extension is enabled, or that are core in 1.3) and
// returns the head of the chain (the core features go in separately).
void* vk_link_feature_chain(VulkanDeviceRequest& request);
