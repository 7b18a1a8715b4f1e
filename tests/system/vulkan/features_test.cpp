/*
 * Checks, without a GPU, how a set of offered features and extension names becomes a device
 * request. Each test starts from a device that offers everything, takes some bits or names away,
 * passes the rest to vk_negotiate_device and looks at what was enabled, what was listed as missing
 * and which extensions were asked for. Most tests then hand the same request to
 * vk_link_feature_chain and read back the structure types, so negotiation comes first and linking
 * second. The lists are compared whole, so their order counts as much as their contents.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "system/vulkan/vk_features.h"

namespace {

// A device that supports every feature the program asks for.
VulkanFeatureSet everything() {
  // The set is returned by value, so a test can switch bits off in its own copy without touching
  // the others.
  VulkanFeatureSet s;
  auto& c = s.core;
  c.independentBlend = c.geometryShader = c.depthClamp = c.fillModeNonSolid = VK_TRUE;
  c.vertexPipelineStoresAndAtomics = c.fragmentStoresAndAtomics = c.shaderInt64 = c.shaderInt16 = VK_TRUE;
  c.robustBufferAccess = VK_TRUE;
  // A negotiation that copied the offered set straight into the enabled one would turn this on,
  // and the first test would fail.
  c.tessellationShader = VK_TRUE;  // offered but never asked for
  auto& v = s.v12;
  v.shaderBufferInt64Atomics = v.shaderSharedInt64Atomics = v.shaderFloat16 = v.shaderInt8 = VK_TRUE;
  v.descriptorIndexing = v.descriptorBindingPartiallyBound = v.scalarBlockLayout = v.hostQueryReset = VK_TRUE;
  v.bufferDeviceAddress = v.timelineSemaphore = VK_TRUE;
  v.runtimeDescriptorArray = VK_TRUE;  // offered but never asked for
  s.dynamic_rendering.dynamicRendering = VK_TRUE;
  s.sync2.synchronization2 = VK_TRUE;
  s.maintenance4.maintenance4 = VK_TRUE;
  s.image_robustness.robustImageAccess = VK_TRUE;
  // Offered here, yet expected off after negotiation: the extension and its structure are taken,
  // the bit is not.
  s.eds2.extendedDynamicState2 = VK_TRUE;
  s.eds3.extendedDynamicState3PolygonMode = VK_TRUE;
  s.depth_clip_control.depthClipControl = VK_TRUE;
  s.fragment_shading_rate.pipelineFragmentShadingRate = VK_TRUE;
  s.fragment_shading_rate.attachmentFragmentShadingRate = VK_TRUE;
  return s;
}

// Nine names. Maintenance 4 and image robustness have features in everything() but no name here,
// because their structures go into the chain without an extension being offered.
const std::vector<std::string> kAllExtensions = {
    VK_KHR_DYNAMIC_RENDERING_EXTENSION_NAME,         VK_EXT_EXTENDED_DYNAMIC_STATE_2_EXTENSION_NAME,
    VK_EXT_EXTENDED_DYNAMIC_STATE_3_EXTENSION_NAME,  VK_KHR_FRAGMENT_SHADING_RATE_EXTENSION_NAME,
    VK_EXT_CONSERVATIVE_RASTERIZATION_EXTENSION_NAME, VK_KHR_SYNCHRONIZATION_2_EXTENSION_NAME,
    VK_EXT_DEPTH_CLIP_CONTROL_EXTENSION_NAME,        VK_EXT_MEMORY_BUDGET_EXTENSION_NAME,
    VK_KHR_SWAPCHAIN_EXTENSION_NAME,
};

// Builds a string from each entry so that the text is compared; comparing the two pointers would
// depend on where the literals are stored.
bool has(const std::vector<const char*>& list, const char* name) {
  return std::any_of(list.begin(), list.end(), [&](const char* e) { return std::string(e) == name; });
}
bool has(const std::vector<std::string>& list, const std::string& name) {
  return std::find(list.begin(), list.end(), name) != list.end();
}

// The sTypes of a pNext chain, in order.
std::vector<VkStructureType> chain_types(void* head) {
  // Every structure in a pNext chain begins with sType and pNext, so VkBaseOutStructure can walk
  // it whatever the real types are. A null head gives an empty list.
  std::vector<VkStructureType> types;
  for (auto* s = static_cast<VkBaseOutStructure*>(head); s; s = s->pNext) {
    types.push_back(s->sType);
    // A chain linked back into itself would never end. The walk stops at 33 entries, more than any
    // chain expected here, so such a chain fails the comparison instead of hanging the test.
    if (types.size() > 32) break;
  }
  return types;
}

TEST(FeatureNegotiation, EverythingOfferedIsEnabledAndNothingMissing) {
  VulkanDeviceRequest r = vk_negotiate_device(everything(), kAllExtensions);
  // The streamed message is evaluated only when the check fails, so front() is reached only when
  // the list has an entry.
  EXPECT_TRUE(r.missing.empty()) << r.missing.front();
  EXPECT_TRUE(r.fragment_shading_rate);
  EXPECT_TRUE(r.conservative_rasterization);
  EXPECT_TRUE(r.depth_clip_control);
  EXPECT_TRUE(r.memory_budget);
  EXPECT_EQ(r.enabled.core.geometryShader, VK_TRUE);
  // Together with the next line this shows that enabling goes by what the program asks for, in the
  // core set and in the 1.2 set alike: both bits are offered.
  EXPECT_EQ(r.enabled.core.tessellationShader, VK_FALSE);  // never asked for
  EXPECT_EQ(r.enabled.v12.runtimeDescriptorArray, VK_FALSE);
  EXPECT_EQ(r.enabled.v12.bufferDeviceAddress, VK_TRUE);
  EXPECT_EQ(r.enabled.eds3.extendedDynamicState3PolygonMode, VK_TRUE);
  EXPECT_EQ(r.enabled.eds2.extendedDynamicState2, VK_FALSE);  // enabled with every feature off
  EXPECT_EQ(r.enabled.fragment_shading_rate.attachmentFragmentShadingRate, VK_TRUE);
  EXPECT_FALSE(has(r.extensions, VK_KHR_SWAPCHAIN_EXTENSION_NAME));  // device creation adds it
  // Looks for each name on its own, so the order of the extension list is left free, unlike that
  // of the chain below.
  for (const char* name : {VK_EXT_EXTENDED_DYNAMIC_STATE_2_EXTENSION_NAME, VK_EXT_EXTENDED_DYNAMIC_STATE_3_EXTENSION_NAME,
                           VK_KHR_FRAGMENT_SHADING_RATE_EXTENSION_NAME, VK_EXT_CONSERVATIVE_RASTERIZATION_EXTENSION_NAME,
                           VK_EXT_DEPTH_CLIP_CONTROL_EXTENSION_NAME}) {
    EXPECT_TRUE(has(r.extensions, name)) << name;
  }
  // Order of the chain: dynamic rendering, shading rate, 1.2, EDS3, EDS2, sync2, depth clip, maintenance 4,
  // image robustness.
  EXPECT_EQ(chain_types(vk_link_feature_chain(r)),
            (std::vector<VkStructureType>{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_DYNAMIC_RENDERING_FEATURES,
                                          VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_FRAGMENT_SHADING_RATE_FEATURES_KHR,
                                          VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VULKAN_1_2_FEATURES,
                                          VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_EXTENDED_DYNAMIC_STATE_3_FEATURES_EXT,
                                          VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_EXTENDED_DYNAMIC_STATE_2_FEATURES_EXT,
                                          VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_SYNCHRONIZATION_2_FEATURES,
                                          VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_DEPTH_CLIP_CONTROL_FEATURES_EXT,
                                          VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_MAINTENANCE_4_FEATURES,
                                          VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_IMAGE_ROBUSTNESS_FEATURES}));
}

TEST(FeatureNegotiation, SoftwareDriverGoesWithoutWhatItLacks) {
  // What the software driver lacks: conservative rasterization, fragment shading
  // rate, descriptor indexing and partially bound descriptors.
  VulkanFeatureSet s = everything();
  s.v12.descriptorIndexing = VK_FALSE;
  s.v12.descriptorBindingPartiallyBound = VK_FALSE;
  // Puts the whole structure back to its default state, which clears both shading rate bits set by
  // everything().
  s.fragment_shading_rate = VulkanFeatureSet().fragment_shading_rate;
  std::vector<std::string> exts;
  for (const auto& e : kAllExtensions) {
    // Three of the nine names are dropped and six stay. Memory budget goes too, so that its
    // absence can be told apart from that of the two extensions reported below.
    if (e != VK_KHR_FRAGMENT_SHADING_RATE_EXTENSION_NAME && e != VK_EXT_CONSERVATIVE_RASTERIZATION_EXTENSION_NAME &&
        e != VK_EXT_MEMORY_BUDGET_EXTENSION_NAME) {
      exts.push_back(e);
    }
  }
  VulkanDeviceRequest r = vk_negotiate_device(s, exts);
  // Features come first, then extensions. Shading rate appears once, under its extension name,
  // although its feature bits are off as well.
  EXPECT_EQ(r.missing, (std::vector<std::string>{"descriptorIndexing", "descriptorBindingPartiallyBound",
                                                 VK_KHR_FRAGMENT_SHADING_RATE_EXTENSION_NAME,
                                                 VK_EXT_CONSERVATIVE_RASTERIZATION_EXTENSION_NAME}));
  EXPECT_FALSE(r.fragment_shading_rate);
  EXPECT_FALSE(r.conservative_rasterization);
  EXPECT_FALSE(r.memory_budget);  // optional; not listed as missing
  EXPECT_FALSE(has(r.extensions, VK_KHR_FRAGMENT_SHADING_RATE_EXTENSION_NAME));
  EXPECT_FALSE(has(r.extensions, VK_EXT_CONSERVATIVE_RASTERIZATION_EXTENSION_NAME));
  EXPECT_EQ(r.enabled.v12.descriptorIndexing, VK_FALSE);
  const auto types = chain_types(vk_link_feature_chain(r));
  EXPECT_EQ(std::count(types.begin(), types.end(), VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_FRAGMENT_SHADING_RATE_FEATURES_KHR),
            0);
  // The nine structures of the full chain less the shading rate one. The 1.2 structure stays,
  // since only two of its bits are off.
  EXPECT_EQ(types.size(), 8u);
}

TEST(FeatureNegotiation, ExtensionStructuresOnlyWithTheirExtension) {
  // No extended dynamic state, no depth clip control: their structures stay out of the
  // chain even when the feature bits say yes.
  VulkanFeatureSet s = everything();
  // A single name is offered while all the feature bits stay on, so whatever leaves the chain does
  // so for want of its extension.
  VulkanDeviceRequest r = vk_negotiate_device(s, {VK_KHR_SYNCHRONIZATION_2_EXTENSION_NAME});
  EXPECT_TRUE(has(r.missing, std::string(VK_EXT_EXTENDED_DYNAMIC_STATE_3_EXTENSION_NAME)));
  EXPECT_TRUE(has(r.missing, std::string(VK_EXT_DEPTH_CLIP_CONTROL_EXTENSION_NAME)));
  // An absent extension is reported by its own name only; the feature behind it is not listed a
  // second time.
  EXPECT_FALSE(has(r.missing, std::string("extendedDynamicState3PolygonMode")));
  // Dynamic rendering, maintenance 4 and image robustness are linked although their extension
  // names were not offered. Both extended dynamic state structures, shading rate and depth clip
  // control are left out.
  EXPECT_EQ(chain_types(vk_link_feature_chain(r)),
            (std::vector<VkStructureType>{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_DYNAMIC_RENDERING_FEATURES,
                                          VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VULKAN_1_2_FEATURES,
                                          VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_SYNCHRONIZATION_2_FEATURES,
                                          VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_MAINTENANCE_4_FEATURES,
                                          VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_IMAGE_ROBUSTNESS_FEATURES}));
}

TEST(FeatureNegotiation, MissingCoreFeaturesAreListedAndOff) {
  VulkanFeatureSet s = everything();
  s.core.geometryShader = VK_FALSE;
  s.v12.bufferDeviceAddress = VK_FALSE;
  VulkanDeviceRequest r = vk_negotiate_device(s, kAllExtensions);
  // The core feature comes before the 1.2 one. Comparing the whole list also shows that two absent
  // bits bring no further entries with them.
  EXPECT_EQ(r.missing, (std::vector<std::string>{"geometryShader", "bufferDeviceAddress"}));
  EXPECT_EQ(r.enabled.core.geometryShader, VK_FALSE);
  EXPECT_EQ(r.enabled.v12.bufferDeviceAddress, VK_FALSE);
}

// A project's stage runs on the program's device under the rules of the trial
// that let it through: reads and writes outside a buffer's range or an image are
// harmless where the device offers that, and said to be missing where not.
TEST(FeatureNegotiation, RobustBufferAndImageAccessAreTakenWhereOffered) {
  // The flags are VkBool32 so that they can be written straight into the feature bits and compared
  // with the enabled ones.
  struct Case {
    const char* name;
    VkBool32 buffer;
    VkBool32 image;
  };
  for (const Case& c : {Case{"both offered", VK_TRUE, VK_TRUE}, Case{"buffers only", VK_TRUE, VK_FALSE},
                        Case{"neither", VK_FALSE, VK_FALSE}}) {
    SCOPED_TRACE(c.name);
    VulkanFeatureSet s = everything();
    s.core.robustBufferAccess = c.buffer;
    s.image_robustness.robustImageAccess = c.image;
    VulkanDeviceRequest r = vk_negotiate_device(s, kAllExtensions);
    EXPECT_EQ(r.enabled.core.robustBufferAccess, c.buffer);
    EXPECT_EQ(r.enabled.image_robustness.robustImageAccess, c.image);
    // Each feature is either enabled or listed as missing. With buffers only, robustBufferAccess
    // is on and unlisted while robustImageAccess is off and listed.
    EXPECT_EQ(has(r.missing, std::string("robustBufferAccess")), !c.buffer);
    EXPECT_EQ(has(r.missing, std::string("robustImageAccess")), !c.image);
    const auto types = chain_types(vk_link_feature_chain(r));
    // The image robustness structure is linked only when its feature is enabled. Robust buffer
    // access is a core feature with no structure of its own, so it leaves no trace in the chain.
    EXPECT_EQ(std::count(types.begin(), types.end(), VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_IMAGE_ROBUSTNESS_FEATURES),
              c.image ? 1 : 0);
  }
}

}  // namespace
