#include "system/vulkan/vk_trial.h"

// Vulkan structures are written as {sType}: the other members are zero on purpose.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <optional>

#include "system/vulkan/vk_debug.h"
#include "system/vulkan/vk_features.h"
#include "system/vulkan/vk_gpu_choice.h"

namespace {

bool uuid_known(const std::array<uint8_t, VK_UUID_SIZE>& uuid) {
  return std::any_of(uuid.begin(), uuid.end(), [](uint8_t b) { return b != 0; });
}

bool identity_given(const VulkanDeviceIdentity& identity) {
  return uuid_known(identity.uuid) || !identity.name.empty();
}

VkResult create_instance(bool validation, VulkanTrialDevice* trial) {
  std::vector<const char*> layers;
  std::vector<const char*> extensions;
  if (validation && vk_instance_layer_available(kValidationLayerName)) {
    layers.push_back(kValidationLayerName);
    trial->validation = true;
  }
  const bool debug_utils = vk_instance_extension_available(VK_EXT_DEBUG_UTILS_EXTENSION_NAME,
                                                           trial->validation ? kValidationLayerName : nullptr);
  if (debug_utils) extensions.push_back(VK_EXT_DEBUG_UTILS_EXTENSION_NAME);

  VkApplicationInfo app{VK_STRUCTURE_TYPE_APPLICATION_INFO};
  app.pApplicationName = "Kestrune shader trial";
  app.applicationVersion = VK_MAKE_VERSION(1, 0, 0);
  app.pEngineName = "Vantrosk";
  app.engineVersion = VK_MAKE_VERSION(1, 0, 0);
  app.apiVersion = VK_API_VERSION_1_3;
  VkInstanceCreateInfo info{VK_STRUCTURE_TYPE_INSTANCE_CREATE_INFO};
  info.pApplicationInfo = &app;
  info.enabledExtensionCount = static_cast<uint32_t>(extensions.size());
  info.ppEnabledExtensionNames = extensions.data();
  info.enabledLayerCount = static_cast<uint32_t>(layers.size());
  info.ppEnabledLayerNames = layers.data();
  VkDebugUtilsMessengerCreateInfoEXT messenger_info = vk_debug_messenger_info();
  if (trial->validation && debug_utils) info.pNext = &messenger_info;
  const VkResult result = vkCreateInstance(&info, nullptr, &trial->instance);
  if (result != VK_SUCCESS) {
    trial->instance = VK_NULL_HANDLE;
    return result;
  }
  if (trial->validation && debug_utils && vk_debug_messenger_create(trial->instance, &trial->messenger) != VK_SUCCESS) {
    trial->messenger = VK_NULL_HANDLE;
  }
  return VK_SUCCESS;
}

// The physical device `identity` names; without one, the program's own default
// choice (gpu_choose without a pattern).
std::optional<VkPhysicalDevice> find_device(VkInstance instance, const VulkanDeviceIdentity& identity) {
  uint32_t count = 0;
  vkEnumeratePhysicalDevices(instance, &count, nullptr);
  std::vector<VkPhysicalDevice> devices(count);
  if (count > 0) vkEnumeratePhysicalDevices(instance, &count, devices.data());
  devices.resize(count);
  if (devices.empty()) return std::nullopt;
  if (identity_given(identity)) {
    for (VkPhysicalDevice d : devices) {
      if (vk_device_identity_matches(identity, vk_device_identity(d))) return d;
    }
    return std::nullopt;
  }
  std::vector<GpuCandidate> candidates;
  for (VkPhysicalDevice d : devices) {
    VkPhysicalDeviceProperties p;
    vkGetPhysicalDeviceProperties(d, &p);
    candidates.push_back({p.deviceName, p.deviceType});
  }
  return devices[gpu_choose(candidates, std::nullopt).index];
}

// Destroys what a trial made, in reverse order, whatever got made.
struct TrialObjects {
  VkDevice device = VK_NULL_HANDLE;
  std::vector<VkShaderModule> modules;
  std::vector<VkDescriptorSetLayout> set_layouts;
  VkPipelineLayout layout = VK_NULL_HANDLE;
  VkPipeline pipeline = VK_NULL_HANDLE;
  ~TrialObjects() {
    if (pipeline != VK_NULL_HANDLE) vkDestroyPipeline(device, pipeline, nullptr);
    if (layout != VK_NULL_HANDLE) vkDestroyPipelineLayout(device, layout, nullptr);
    for (VkDescriptorSetLayout l : set_layouts) {
      if (l != VK_NULL_HANDLE) vkDestroyDescriptorSetLayout(device, l, nullptr);
    }
    for (VkShaderModule m : modules) {
      if (m != VK_NULL_HANDLE) vkDestroyShaderModule(device, m, nullptr);
    }
  }
};

std::string call_failure(const char* call, VkResult result) {
  return fmt::format("{0} returned {1}", call, vk_result_name(result));
}

}  // namespace

VulkanDeviceIdentity vk_device_identity(VkPhysicalDevice device) {
  VkPhysicalDeviceIDProperties id{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_ID_PROPERTIES};
  VkPhysicalDeviceProperties2 properties{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_PROPERTIES_2};
  properties.pNext = &id;
  vkGetPhysicalDeviceProperties2(device, &properties);
  VulkanDeviceIdentity identity;
  std::memcpy(identity.uuid.data(), id.deviceUUID, VK_UUID_SIZE);
  identity.vendor_id = properties.properties.vendorID;
  identity.device_id = properties.properties.deviceID;
  identity.name = properties.properties.deviceName;
  return identity;
}

bool vk_device_identity_matches(const VulkanDeviceIdentity& identity, const VulkanDeviceIdentity& device) {
  if (uuid_known(identity.uuid) && uuid_known(device.uuid)) return identity.uuid == device.uuid;
  return identity.vendor_id == device.vendor_id && identity.device_id == device.device_id &&
         identity.name == device.name;
}

bool vk_trial_device_create(VulkanTrialDevice* trial, const VulkanDeviceIdentity& identity, bool validation,
                            std::string* failure) {
  *trial = VulkanTrialDevice{};
  VkResult result = create_instance(validation, trial);
  if (result != VK_SUCCESS) {
    *failure = fmt::format("no Vulkan instance: {0}", vk_result_name(result));
    return false;
  }
  const std::optional<VkPhysicalDevice> physical = find_device(trial->instance, identity);
  if (!physical) {
    *failure = identity_given(identity) ? fmt::format("the device <{0}> is not there", identity.name)
                                        : std::string("no Vulkan device");
    vk_trial_device_destroy(trial);
    return false;
  }
  VulkanDevice& dev = trial->device;
  vkdev_init(dev, *physical);
  // The program's own negotiation, so that the trial compiles against the same
  // features (64-bit types, device addresses, scalar layouts, ...).
  const VulkanFeatureSet supported = vk_query_features(dev.physical_device, dev.supported_extensions);
  VulkanDeviceRequest request = vk_negotiate_device(supported, dev.supported_extensions);
  void* chain = vk_link_feature_chain(request);
  result = vkdev_create_device(dev, request.enabled.core, request.extensions, chain, false);
  if (result != VK_SUCCESS) {
    *failure =
        fmt::format("the device <{0}> could not be created: {1}", dev.properties.deviceName, vk_result_name(result));
    vk_trial_device_destroy(trial);
    return false;
  }
  const auto set_name = reinterpret_cast<PFN_vkSetDebugUtilsObjectNameEXT>(
      vkGetDeviceProcAddr(dev.logical_device, "vkSetDebugUtilsObjectNameEXT"));
  vk_debug_names_use(dev.logical_device, set_name);
  vk_debug_name(VK_OBJECT_TYPE_DEVICE, dev.logical_device, "TrialDevice");
  vk_debug_name(VK_OBJECT_TYPE_COMMAND_POOL, dev.command_pool, "TrialDevice:CommandPool");
  return true;
}

void vk_trial_device_destroy(VulkanTrialDevice* trial) {
  if (trial->device.logical_device != VK_NULL_HANDLE) {
    vk_debug_names_use(VK_NULL_HANDLE, nullptr);
    vkdev_destroy(trial->device);
  }
  vk_debug_messenger_destroy(trial->instance, trial->messenger);
  if (trial->instance != VK_NULL_HANDLE) vkDestroyInstance(trial->instance, nullptr);
  *trial = VulkanTrialDevice{};
}

bool vk_trial_build(VulkanTrialDevice* trial, const VulkanTrialPipeline& pipeline, std::string* failure) {
  VkDevice device = trial->device.logical_device;
  if (device == VK_NULL_HANDLE || pipeline.stages.empty()) {
    *failure = "no device or no stage to build";
    return false;
  }
  TrialObjects made;
  made.device = device;
  const VulkanTrialStage* compute = nullptr;
  std::vector<VkPipelineShaderStageCreateInfo> stage_infos;
  uint32_t set_count = 0;
  for (const VulkanTrialStage& stage : pipeline.stages) {
    if (!stage.spirv || stage.spirv->empty()) {
      *failure = "a stage without SPIR-V";
      return false;
    }
    if (stage.stage == VK_SHADER_STAGE_COMPUTE_BIT) compute = &stage;
    VkShaderModuleCreateInfo info{VK_STRUCTURE_TYPE_SHADER_MODULE_CREATE_INFO};
    info.codeSize = stage.spirv->size() * sizeof(uint32_t);
    info.pCode = stage.spirv->data();
    VkShaderModule module = VK_NULL_HANDLE;
    const VkResult result = vkCreateShaderModule(device, &info, nullptr, &module);
    if (result != VK_SUCCESS) {
      *failure = call_failure("vkCreateShaderModule", result);
      return false;
    }
    made.modules.push_back(module);
    vk_debug_name(VK_OBJECT_TYPE_SHADER_MODULE, module, fmt::format("Trial {0}", pipeline.name));
    VkPipelineShaderStageCreateInfo stage_info{VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO};
    stage_info.stage = stage.stage;
    stage_info.module = module;
    stage_info.pName = "main";
    stage_infos.push_back(stage_info);
    if (!stage.bindings.empty()) set_count = std::max(set_count, stage.set + 1);
  }

  // Sets below a stage's own stay empty, as the program's layouts leave them.
  std::vector<std::vector<VkDescriptorSetLayoutBinding>> sets(set_count);
  for (const VulkanTrialStage& stage : pipeline.stages) {
    for (const VulkanTrialBinding& b : stage.bindings) {
      sets[stage.set].push_back(VkDescriptorSetLayoutBinding{b.binding, b.type, std::max(1u, b.count),
                                                             static_cast<VkShaderStageFlags>(stage.stage), nullptr});
    }
  }
  for (uint32_t i = 0; i < set_count; ++i) {
    VkDescriptorSetLayoutCreateInfo info{VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO};
    info.bindingCount = static_cast<uint32_t>(sets[i].size());
    info.pBindings = sets[i].data();
    VkDescriptorSetLayout layout = VK_NULL_HANDLE;
    const VkResult result = vkCreateDescriptorSetLayout(device, &info, nullptr, &layout);
    if (result != VK_SUCCESS) {
      *failure = call_failure("vkCreateDescriptorSetLayout", result);
      return false;
    }
    made.set_layouts.push_back(layout);
    vk_debug_name(VK_OBJECT_TYPE_DESCRIPTOR_SET_LAYOUT, layout, fmt::format("Trial {0} set {1}", pipeline.name, i));
  }
  VkPipelineLayoutCreateInfo layout_info{VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO};
  layout_info.setLayoutCount = static_cast<uint32_t>(made.set_layouts.size());
  layout_info.pSetLayouts = made.set_layouts.data();
  VkResult result = vkCreatePipelineLayout(device, &layout_info, nullptr, &made.layout);
  if (result != VK_SUCCESS) {
    made.layout = VK_NULL_HANDLE;
    *failure = call_failure("vkCreatePipelineLayout", result);
    return false;
  }
  vk_debug_name(VK_OBJECT_TYPE_PIPELINE_LAYOUT, made.layout, fmt::format("Trial {0} layout", pipeline.name));

  if (compute) {
    VkComputePipelineCreateInfo info{VK_STRUCTURE_TYPE_COMPUTE_PIPELINE_CREATE_INFO};
    info.stage = stage_infos.front();
    info.layout = made.layout;
    result = vkCreateComputePipelines(device, VK_NULL_HANDLE, 1, &info, nullptr, &made.pipeline);
    if (result != VK_SUCCESS) {
      made.pipeline = VK_NULL_HANDLE;
      *failure = call_failure("vkCreateComputePipelines", result);
      return false;
    }
    vk_debug_name(VK_OBJECT_TYPE_PIPELINE, made.pipeline, fmt::format("Trial {0}", pipeline.name));
    return true;
  }

  const bool fragment = std::any_of(pipeline.stages.begin(), pipeline.stages.end(),
                                    [](const VulkanTrialStage& s) { return s.stage == VK_SHADER_STAGE_FRAGMENT_BIT; });
  VkPipelineVertexInputStateCreateInfo vertex_input{VK_STRUCTURE_TYPE_PIPELINE_VERTEX_INPUT_STATE_CREATE_INFO};
  VkPipelineInputAssemblyStateCreateInfo input_assembly{VK_STRUCTURE_TYPE_PIPELINE_INPUT_ASSEMBLY_STATE_CREATE_INFO};
  input_assembly.topology = VK_PRIMITIVE_TOPOLOGY_TRIANGLE_LIST;
  VkPipelineViewportStateCreateInfo viewport{VK_STRUCTURE_TYPE_PIPELINE_VIEWPORT_STATE_CREATE_INFO};
  viewport.viewportCount = 1;
  viewport.scissorCount = 1;
  VkPipelineRasterizationStateCreateInfo raster{VK_STRUCTURE_TYPE_PIPELINE_RASTERIZATION_STATE_CREATE_INFO};
  raster.polygonMode = VK_POLYGON_MODE_FILL;
  raster.cullMode = VK_CULL_MODE_NONE;
  raster.frontFace = VK_FRONT_FACE_COUNTER_CLOCKWISE;
  raster.lineWidth = 1.0f;
  raster.rasterizerDiscardEnable = fragment ? VK_FALSE : VK_TRUE;
  VkPipelineMultisampleStateCreateInfo multisample{VK_STRUCTURE_TYPE_PIPELINE_MULTISAMPLE_STATE_CREATE_INFO};
  multisample.rasterizationSamples = VK_SAMPLE_COUNT_1_BIT;
  VkPipelineDepthStencilStateCreateInfo depth{VK_STRUCTURE_TYPE_PIPELINE_DEPTH_STENCIL_STATE_CREATE_INFO};
  std::vector<VkPipelineColorBlendAttachmentState> blends(pipeline.colour_formats.size());
  for (VkPipelineColorBlendAttachmentState& b : blends) {
    b.colorWriteMask =
        VK_COLOR_COMPONENT_R_BIT | VK_COLOR_COMPONENT_G_BIT | VK_COLOR_COMPONENT_B_BIT | VK_COLOR_COMPONENT_A_BIT;
  }
  VkPipelineColorBlendStateCreateInfo blend{VK_STRUCTURE_TYPE_PIPELINE_COLOR_BLEND_STATE_CREATE_INFO};
  blend.attachmentCount = static_cast<uint32_t>(blends.size());
  blend.pAttachments = blends.data();
  const VkDynamicState dynamic_states[] = {VK_DYNAMIC_STATE_VIEWPORT, VK_DYNAMIC_STATE_SCISSOR};
  VkPipelineDynamicStateCreateInfo dynamic{VK_STRUCTURE_TYPE_PIPELINE_DYNAMIC_STATE_CREATE_INFO};
  dynamic.dynamicStateCount = 2;
  dynamic.pDynamicStates = dynamic_states;
  VkPipelineRenderingCreateInfo rendering{VK_STRUCTURE_TYPE_PIPELINE_RENDERING_CREATE_INFO};
  rendering.colorAttachmentCount = static_cast<uint32_t>(pipeline.colour_formats.size());
  rendering.pColorAttachmentFormats = pipeline.colour_formats.data();

  VkGraphicsPipelineCreateInfo info{VK_STRUCTURE_TYPE_GRAPHICS_PIPELINE_CREATE_INFO};
  info.pNext = &rendering;
  info.stageCount = static_cast<uint32_t>(stage_infos.size());
  info.pStages = stage_infos.data();
  info.pVertexInputState = &vertex_input;
  info.pInputAssemblyState = &input_assembly;
  info.pViewportState = fragment ? &viewport : nullptr;
  info.pRasterizationState = &raster;
  info.pMultisampleState = fragment ? &multisample : nullptr;
  info.pDepthStencilState = fragment ? &depth : nullptr;
  info.pColorBlendState = fragment ? &blend : nullptr;
  info.pDynamicState = fragment ? &dynamic : nullptr;
  info.layout = made.layout;
  result = vkCreateGraphicsPipelines(device, VK_NULL_HANDLE, 1, &info, nullptr, &made.pipeline);
  if (result != VK_SUCCESS) {
    made.pipeline = VK_NULL_HANDLE;
    *failure = call_failure("vkCreateGraphicsPipelines", result);
    return false;
  }
  vk_debug_name(VK_OBJECT_TYPE_PIPELINE, made.pipeline, fmt::format("Trial {0}", pipeline.name));
  return true;
}
