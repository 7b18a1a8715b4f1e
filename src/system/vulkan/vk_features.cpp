/*
 * Turns what a physical device supports into the feature and extension lists for device creation.
 * vk_query_features has the driver fill a chain of structures, vk_negotiate_device compares the
 * result with a fixed list of wants, and vk_link_feature_chain strings the enabled structures
 * together. They run in that order, and the flags set by the negotiation decide which structures
 * the last step links. The linked chain points into the request itself, so the request has to stay
 * where it is until the device has been created.
 */
#include "system/vulkan/vk_features.h"

// Vulkan structures are written as {sType}: the other members are zero on purpose.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

#include <algorithm>

namespace {

bool offered(const std::vector<std::string>& extensions, const char* name) {
  return std::find(extensions.begin(), extensions.end(), name) != extensions.end();
}

// Enables one requested feature when supported, else notes it as missing.
void want(VkBool32 supported, VkBool32& enabled, const char* name, std::vector<std::string>& missing) {
  // Any nonzero value counts as supported and is stored as exactly VK_TRUE.
  enabled = supported ? VK_TRUE : VK_FALSE;
  if (!supported) {
    missing.emplace_back(name);
  }
}

}  // namespace

// A structure that is not pushed stays zero from its initializer, so the negotiation later reads
// its features as unsupported without a separate check.
VulkanFeatureSet vk_query_features(VkPhysicalDevice device, const std::vector<std::string>& extensions) {
  VulkanFeatureSet s;
  VkPhysicalDeviceFeatures2 features2{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_FEATURES_2};
  void* head = nullptr;
  // Puts each structure in front of the previous ones, so the last one pushed is the first the
  // driver sees. The driver tells them apart by the sType that the VulkanFeatureSet constructor
  // set.
  auto push = [&head](auto& structure) {
    structure.pNext = head;
    head = &structure;
  };
  push(s.v12);
  push(s.dynamic_rendering);
  push(s.sync2);
  push(s.maintenance4);
  VkPhysicalDeviceProperties properties{};
  vkGetPhysicalDeviceProperties(device, &properties);
  // Image robustness is queried as a 1.3 core feature. On a 1.2 device it is left out of the
  // query, stays false and ends up in the missing list.
  if (properties.apiVersion >= VK_API_VERSION_1_3) push(s.image_robustness);
  if (offered(extensions, VK_EXT_EXTENDED_DYNAMIC_STATE_2_EXTENSION_NAME)) push(s.eds2);
  if (offered(extensions, VK_EXT_EXTENDED_DYNAMIC_STATE_3_EXTENSION_NAME)) push(s.eds3);
  if (offered(extensions, VK_EXT_DEPTH_CLIP_CONTROL_EXTENSION_NAME)) push(s.depth_clip_control);
  if (offered(extensions, VK_KHR_FRAGMENT_SHADING_RATE_EXTENSION_NAME)) push(s.fragment_shading_rate);
  features2.pNext = head;
  vkGetPhysicalDeviceFeatures2(device, &features2);
  // The core features come back in the local features2, not in the set, and have to be copied out.
  s.core = features2.features;
  // The copies must not carry pointers into this stack frame.
  s.v12.pNext = s.dynamic_rendering.pNext = s.sync2.pNext = s.eds2.pNext = s.eds3.pNext = nullptr;
  s.depth_clip_control.pNext = s.fragment_shading_rate.pNext = s.maintenance4.pNext = nullptr;
  s.image_robustness.pNext = nullptr;
  return s;
}

// Makes no Vulkan calls. The request starts with everything off, so a supported feature that is
// not named below stays off. For example, with geometryShader reported as 0, the enabled bit
// becomes VK_FALSE and "geometryShader" is added to the missing list.
VulkanDeviceRequest vk_negotiate_device(const VulkanFeatureSet& sup, const std::vector<std::string>& extensions) {
  VulkanDeviceRequest r;
  auto& m = r.missing;
  auto& en = r.enabled;

  want(sup.core.independentBlend, en.core.independentBlend, "independentBlend", m);
  want(sup.core.geometryShader, en.core.geometryShader, "geometryShader", m);
  want(sup.core.depthClamp, en.core.depthClamp, "depthClamp", m);
  want(sup.core.fillModeNonSolid, en.core.fillModeNonSolid, "fillModeNonSolid", m);
  want(sup.core.vertexPipelineStoresAndAtomics, en.core.vertexPipelineStoresAndAtomics,
       "vertexPipelineStoresAndAtomics", m);
  want(sup.core.fragmentStoresAndAtomics, en.core.fragmentStoresAndAtomics, "fragmentStoresAndAtomics", m);
  want(sup.core.shaderInt64, en.core.shaderInt64, "shaderInt64", m);
  want(sup.core.shaderInt16, en.core.shaderInt16, "shaderInt16", m);
  want(sup.core.robustBufferAccess, en.core.robustBufferAccess, "robustBufferAccess", m);
  want(sup.image_robustness.robustImageAccess, en.image_robustness.robustImageAccess, "robustImageAccess", m);

  want(sup.v12.shaderBufferInt64Atomics, en.v12.shaderBufferInt64Atomics, "shaderBufferInt64Atomics", m);
  want(sup.v12.shaderSharedInt64Atomics, en.v12.shaderSharedInt64Atomics, "shaderSharedInt64Atomics", m);
  want(sup.v12.shaderFloat16, en.v12.shaderFloat16, "shaderFloat16", m);
  want(sup.v12.shaderInt8, en.v12.shaderInt8, "shaderInt8", m);
  want(sup.v12.descriptorIndexing, en.v12.descriptorIndexing, "descriptorIndexing", m);
  want(sup.v12.descriptorBindingPartiallyBound, en.v12.descriptorBindingPartiallyBound,
       "descriptorBindingPartiallyBound", m);
  want(sup.v12.scalarBlockLayout, en.v12.scalarBlockLayout, "scalarBlockLayout", m);
  want(sup.v12.hostQueryReset, en.v12.hostQueryReset, "hostQueryReset", m);
  want(sup.v12.bufferDeviceAddress, en.v12.bufferDeviceAddress, "bufferDeviceAddress", m);
  want(sup.v12.timelineSemaphore, en.v12.timelineSemaphore, "timelineSemaphore", m);

  want(sup.dynamic_rendering.dynamicRendering, en.dynamic_rendering.dynamicRendering, "dynamicRendering", m);
  want(sup.sync2.synchronization2, en.sync2.synchronization2, "synchronization2", m);
  want(sup.maintenance4.maintenance4, en.maintenance4.maintenance4, "maintenance4", m);

  // Asks for an extension and returns whether it was offered; that result becomes the flag which
  // later guards its feature structure. The request keeps the bare pointer, so `name` has to
  // outlive it, as the string literals of the Vulkan headers do.
  auto ext = [&](const char* name) {
    if (offered(extensions, name)) {
      r.extensions.push_back(name);
      return true;
    }
    m.emplace_back(name);
    return false;
  };
  // Dynamic rendering and synchronization 2 are core in Vulkan 1.3; their names are
  // still given when offered, as older drivers expect them.
  if (offered(extensions, VK_KHR_DYNAMIC_RENDERING_EXTENSION_NAME)) {
    // No entry in the missing list when the name is not offered: the feature bit itself was
    // checked above and is noted there if unsupported.
    r.extensions.push_back(VK_KHR_DYNAMIC_RENDERING_EXTENSION_NAME);
  }
  r.extended_dynamic_state2 = ext(VK_EXT_EXTENDED_DYNAMIC_STATE_2_EXTENSION_NAME);
  r.extended_dynamic_state3 = ext(VK_EXT_EXTENDED_DYNAMIC_STATE_3_EXTENSION_NAME);
  r.fragment_shading_rate = ext(VK_KHR_FRAGMENT_SHADING_RATE_EXTENSION_NAME);
  r.conservative_rasterization = ext(VK_EXT_CONSERVATIVE_RASTERIZATION_EXTENSION_NAME);
  if (offered(extensions, VK_KHR_SYNCHRONIZATION_2_EXTENSION_NAME)) {
    r.extensions.push_back(VK_KHR_SYNCHRONIZATION_2_EXTENSION_NAME);
  }
  r.depth_clip_control = ext(VK_EXT_DEPTH_CLIP_CONTROL_EXTENSION_NAME);
  // Only for the allocator's statistics; its absence is not worth a line.
  if (offered(extensions, VK_EXT_MEMORY_BUDGET_EXTENSION_NAME)) {
    r.extensions.push_back(VK_EXT_MEMORY_BUDGET_EXTENSION_NAME);
    r.memory_budget = true;
  }

  // Checked only with the extension present. Otherwise the structure was never queried, and the
  // extension's own name is already in the missing list.
  if (r.extended_dynamic_state3) {
    want(sup.eds3.extendedDynamicState3PolygonMode, en.eds3.extendedDynamicState3PolygonMode,
         "extendedDynamicState3PolygonMode", m);
  }
  // Extended dynamic state 2 is enabled with every one of its features off.
  if (r.depth_clip_control) {
    want(sup.depth_clip_control.depthClipControl, en.depth_clip_control.depthClipControl, "depthClipControl", m);
  }
  if (r.fragment_shading_rate) {
    // Takes over every shading rate feature the device reports, instead of choosing them one by
    // one, and notes none as missing.
    en.fragment_shading_rate = sup.fragment_shading_rate;
    en.fragment_shading_rate.pNext = nullptr;
  }
  return r;
}

// Each link is written afresh, so calling it again on the same request, or on a copy, rebuilds the
// chain correctly.
void* vk_link_feature_chain(VulkanDeviceRequest& r) {
  void* head = nullptr;
  auto push = [&head](auto& structure) {
    structure.pNext = head;
    head = &structure;
  };
  // Pushed in reverse, so the chain reads: dynamic rendering, shading rate, Vulkan 1.2,
  // extended dynamic state 3, 2, synchronization 2, depth clip control, maintenance 4,
  // image robustness.
  if (r.enabled.image_robustness.robustImageAccess) push(r.enabled.image_robustness);
  push(r.enabled.maintenance4);
  push(r.enabled.sync2);
  if (r.depth_clip_control) {
    // Keep the documented order: depth clip control after synchronization 2.
    r.enabled.depth_clip_control.pNext = r.enabled.sync2.pNext;
    // Spliced in behind synchronization 2 while the head stays on sync2: sync2 -> maintenance4
    // becomes sync2 -> depth clip control -> maintenance4, and the pushes below are not affected.
    r.enabled.sync2.pNext = &r.enabled.depth_clip_control;
  }
  if (r.extended_dynamic_state2) push(r.enabled.eds2);
  if (r.extended_dynamic_state3) push(r.enabled.eds3);
  push(r.enabled.v12);
  if (r.fragment_shading_rate) push(r.enabled.fragment_shading_rate);
  push(r.enabled.dynamic_rendering);
  return head;
}
