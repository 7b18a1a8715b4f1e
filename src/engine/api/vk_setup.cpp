/*
 * Brings up one Vulkan instance and device for the whole process and takes them down again.
 * Options lead to an instance, then to a chosen GPU, a negotiated set of features and extensions,
 * a logical device, and at last the allocator, rings and frame slots built on it. Handles and
 * support flags gather in one process-wide state, while the values the rendering layer reads are
 * copied into the shared device context. Setup is refused while an instance exists, so shutdown
 * has to come before another setup; setup also calls shutdown itself to undo a half-finished
 * attempt.
 */
#include "engine/api/vk_setup.h"

// Vulkan structures are written as {sType}: the other members are zero on purpose.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "engine/api/gpu_memory.h"
#include "engine/api/grd_buffer.h"
#include "engine/api/grd_context.h"
#include "engine/shaders/shader_isolation.h"
#include "system/cmdline.h"
#include "system/log.h"
#include "system/vulkan/vk_debug.h"
#include "system/vulkan/vk_features.h"
#include "system/vulkan/vk_gpu_choice.h"

namespace {

// Packs a failed step into a result. The exit code is handed on as given: the steps below pass 1,
// except device creation, which passes the number of its VkResult.
VulkanSetupResult failure(VkResult result, std::string message, int exit_code) {
  VulkanSetupResult r;
  r.ok = false;
  r.result = result;
  r.message = std::move(message);
  r.exit_code = exit_code;
  return r;
}

std::string join(const std::vector<std::string>& list) {
  std::string out;
  for (const auto& item : list) {
    if (!out.empty()) out += ", ";
    out += item;
  }
  return out;
}

// Collects extensions and layers, then creates the instance into st. The flags in st are set
// before vkCreateInstance runs, so they can be true even when it fails. The name arrays hold
// pointers into the strings of options, which must stay unchanged until the call returns.
VkResult create_instance(const VulkanSetupOptions& options, VulkanSetupState& st) {
  std::vector<const char*> extensions;
  for (const auto& e : options.instance_extensions) {
    extensions.push_back(e.c_str());
  }
  // Adds a name only once, since the caller's list may already hold it: if options bring the debug
  // utils extension, the later request for it leaves the list as it is.
  auto add_extension = [&extensions](const char* name) {
    for (const char* e : extensions) {
      if (std::strcmp(e, name) == 0) return;
    }
    extensions.push_back(name);
  };
  if (vk_instance_extension_available(VK_KHR_GET_PHYSICAL_DEVICE_PROPERTIES_2_EXTENSION_NAME)) {
    add_extension(VK_KHR_GET_PHYSICAL_DEVICE_PROPERTIES_2_EXTENSION_NAME);
  }

  std::vector<const char*> layers;
  if (options.validation) {
    if (vk_instance_layer_available(kValidationLayerName)) {
      layers.push_back(kValidationLayerName);
      st.validation_enabled = true;
    } else {
      LOG_WARN("Validation asked for, but %s is not installed", kValidationLayerName);
    }
  }
  // Debug names and labels come from debug utils whenever the instance offers them.
  if (vk_instance_extension_available(VK_EXT_DEBUG_UTILS_EXTENSION_NAME,
                                      st.validation_enabled ? kValidationLayerName : nullptr)) {
    // The check before this also looks at the extensions of the validation layer when that layer
    // is on, because a layer can supply debug utils where the driver side does not.
    add_extension(VK_EXT_DEBUG_UTILS_EXTENSION_NAME);
    st.debug_utils_enabled = true;
  }

  VkApplicationInfo app{VK_STRUCTURE_TYPE_APPLICATION_INFO};
  app.pApplicationName = "Kestrune";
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
  // Declared outside the condition because pNext keeps its address, and the structure has to be
  // alive when vkCreateInstance reads it.
  VkDebugUtilsMessengerCreateInfoEXT messenger_info = vk_debug_messenger_info();
  if (st.validation_enabled && st.debug_utils_enabled) {
    info.pNext = &messenger_info;  // covers instance creation and destruction
  }
  return vkCreateInstance(&info, nullptr, &st.instance);
}

}  // namespace

// The state is made on the first call and shared by setup and shutdown; references to it stay
// valid for the whole run, although shutdown resets its contents.
VulkanSetupState& vulkan_setup_state() {
  static VulkanSetupState state;
  return state;
}

// Validation follows vk_validation_requested. A -gpu_name with a non-empty value becomes the GPU
// pattern; one without a value only gives a warning and leaves the pattern at its default.
VulkanSetupOptions vulkan_setup_default_options() {
  VulkanSetupOptions o;
  o.validation = vk_validation_requested();
  if (cmdlineHasOption("-gpu_name")) {
    if (cmdlineOptionIndex("-gpu_name") > 0 && !cmdlineOptionValue("-gpu_name").empty()) {
      o.gpu_pattern = cmdlineOptionValue("-gpu_name");
    } else {
      cmdline_report(CmdlineReport::kWarning, "-gpu_name has no pattern: the GPU is chosen as without it");
    }
  }
  return o;
}

// Runs the steps in order and stops at the first that fails. Once the instance exists, each
// failure return goes through vulkan_setup_shutdown first, which leaves the state empty so that
// setup can be tried again.
VulkanSetupResult vulkan_setup_init(const VulkanSetupOptions& options) {
  VulkanSetupState& st = vulkan_setup_state();
  if (st.instance != VK_NULL_HANDLE) {
    return failure(VK_ERROR_INITIALIZATION_FAILED, "Vulkan is already set up in this process", 1);
  }
  // An earlier attempt that failed in instance creation returns without a shutdown and may leave
  // its validation and debug flags set; they are cleared here.
  st = VulkanSetupState{};

  // 1. Instance.
  VkResult r = create_instance(options, st);
  if (r != VK_SUCCESS) {
    std::fprintf(stderr, "[vulkan] Error: VkResult = %d\n", static_cast<int>(r));
    // The handle is the mark of a finished or running setup, so it must be null after a failure,
    // or the next attempt would be refused.
    st.instance = VK_NULL_HANDLE;
    return failure(r, fmt::format("Could not create Vulkan instance: {0}", vk_result_name(r)), 1);
  }
  if (st.validation_enabled && st.debug_utils_enabled) {
    if (vk_debug_messenger_create(st.instance, &st.messenger) != VK_SUCCESS) {
      LOG_WARN("Validation messages cannot be counted: no debug messenger");
      // Setup goes on without the messenger; the null handle is what shutdown later passes on.
      st.messenger = VK_NULL_HANDLE;
    }
  }

  // 2-3. GPU choice.
  uint32_t count = 0;
  vkEnumeratePhysicalDevices(st.instance, &count, nullptr);
  std::vector<VkPhysicalDevice> devices(count);
  if (count > 0) {
    vkEnumeratePhysicalDevices(st.instance, &count, devices.data());
  }
  if (devices.empty()) {
    vulkan_setup_shutdown();
    return failure(VK_ERROR_INITIALIZATION_FAILED, "No Vulkan device found", 1);
  }
  std::vector<GpuCandidate> candidates;
  for (VkPhysicalDevice d : devices) {
    VkPhysicalDeviceProperties p;
    vkGetPhysicalDeviceProperties(d, &p);
    // Candidates are in the same order as devices, so the chosen index is valid for both lists.
    candidates.push_back({p.deviceName, p.deviceType});
  }
  GpuChoice choice = gpu_choose(candidates, options.gpu_pattern);
  std::fputs(choice.report.c_str(), stdout);
  std::fflush(stdout);
  if (!choice.unmatched.empty()) {
    cmdline_report(CmdlineReport::kWarning, choice.unmatched);
  }
  LOG_INFO("Vulkan device: %s", candidates[choice.index].name.c_str());

  DeviceContext& ctx = GFXAPI::GetDeviceContext();
  VulkanDevice& dev = st.device;
  vkdev_init(dev, devices[choice.index]);
  // A project's shader stages are built on this same device in the compiler
  // process before this process's driver sees them.
  shader_isolation_device_set(vk_device_identity(dev.physical_device));
  if (dev.properties.apiVersion < VK_API_VERSION_1_3) {
    // The text is built before the shutdown because dev refers into the state, which the shutdown
    // resets; afterwards the device name and version would be gone.
    std::string msg = fmt::format("The GPU {0} offers Vulkan {1}.{2}; Vulkan 1.3 is needed", dev.properties.deviceName,
                                  VK_API_VERSION_MAJOR(dev.properties.apiVersion),
                                  VK_API_VERSION_MINOR(dev.properties.apiVersion));
    vulkan_setup_shutdown();
    return failure(VK_ERROR_INCOMPATIBLE_DRIVER, msg, 1);
  }
  ctx.timestamp_period = static_cast<uint64_t>(dev.properties.limits.timestampPeriod);
  ctx.max_storage_buffer_range = dev.properties.limits.maxStorageBufferRange;
  ctx.max_image_dimension_2d = dev.properties.limits.maxImageDimension2D;
  // Ends as the size of the largest device-local heap, not their sum: heaps of 8 GiB and 256 MiB
  // give 8 GiB.
  ctx.device_local_heap_bytes = 0;
  for (uint32_t h = 0; h < dev.memory_properties.memoryHeapCount; ++h) {
    if (dev.memory_properties.memoryHeaps[h].flags & VK_MEMORY_HEAP_DEVICE_LOCAL_BIT) {
      ctx.device_local_heap_bytes = std::max(ctx.device_local_heap_bytes, dev.memory_properties.memoryHeaps[h].size);
    }
  }

  // 5-6. What the device offers.
  st.memory_budget_supported = vkdev_has_extension(dev, VK_EXT_MEMORY_BUDGET_EXTENSION_NAME);
  st.memory_priority_supported = vkdev_has_extension(dev, VK_EXT_MEMORY_PRIORITY_EXTENSION_NAME);
  st.fragment_shading_rate_supported = vkdev_has_extension(dev, VK_KHR_FRAGMENT_SHADING_RATE_EXTENSION_NAME);
  st.conservative_rasterization_supported =
      vkdev_has_extension(dev, VK_EXT_CONSERVATIVE_RASTERIZATION_EXTENSION_NAME);

  VkPhysicalDeviceProperties2 props2{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_PROPERTIES_2};
  VkPhysicalDeviceConservativeRasterizationPropertiesEXT conservative{
      VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_CONSERVATIVE_RASTERIZATION_PROPERTIES_EXT};
  VkPhysicalDeviceFragmentShadingRatePropertiesKHR shading_rate{
      VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_FRAGMENT_SHADING_RATE_PROPERTIES_KHR};
  // Each supported structure is put in front of the chain built so far, so with both present the
  // order is props2, shading_rate, conservative. With neither, the chain is null and only the core
  // properties are read. A structure left out is not filled by the query, which is why its values
  // are used below only under a condition.
  void* chain = nullptr;
  if (st.conservative_rasterization_supported) {
    conservative.pNext = chain;
    chain = &conservative;
  }
  if (st.fragment_shading_rate_supported) {
    shading_rate.pNext = chain;
    chain = &shading_rate;
  }
  props2.pNext = chain;
  vkGetPhysicalDeviceProperties2(dev.physical_device, &props2);

  VulkanFeatureSet supported = vk_query_features(dev.physical_device, dev.supported_extensions);
  VulkanDeviceRequest request = vk_negotiate_device(supported, dev.supported_extensions);
  // Kept in the state so that what the GPU lacks can still be looked up after the request is gone.
  st.missing = request.missing;
  if (!request.missing.empty()) {
    LOG_WARN("The GPU %s goes without: %s", dev.properties.deviceName, join(request.missing).c_str());
  }
  void* feature_chain = vk_link_feature_chain(request);

  // 7. Logical device.
  const bool swapchain = options.presentation;
  r = vkdev_create_device(dev, request.enabled.core, request.extensions, feature_chain, swapchain);
  if (r != VK_SUCCESS) {
    std::string msg = fmt::format("Could not create Vulkan device: \n{0}", vk_result_name(r));
    vulkan_setup_shutdown();
    return failure(r, msg, static_cast<int>(r));
  }

  // 8. Queue, 10. allocator, 11. device context.
  ctx.device = &dev;
  ctx.instance = st.instance;
  ctx.physical_device = dev.physical_device;
  ctx.graphics_queue_family = dev.queue_family_indices.graphics;
  vkGetDeviceQueue(dev.logical_device, ctx.graphics_queue_family, 0, &ctx.graphics_queue);
  ctx.pipeline_cache = VK_NULL_HANDLE;
  // Taken from the negotiated request and not from the extension flag in st: a device may list the
  // extension while the request goes without it, and then the texel width is 0 as well.
  ctx.fragment_shading_rate_supported = request.fragment_shading_rate ? 1 : 0;
  ctx.shading_rate_texel_width =
      request.fragment_shading_rate ? shading_rate.maxFragmentShadingRateAttachmentTexelSize.width : 0;
  // Zero when the extension is absent, since the properties structure was not in the query chain.
  ctx.conservative_overestimation_size =
      st.conservative_rasterization_supported ? conservative.primitiveOverestimationSize : 0.0f;
  ctx.conservative_overestimation_granularity =
      st.conservative_rasterization_supported ? conservative.extraPrimitiveOverestimationSizeGranularity : 0.0f;
  ctx.buffer_device_address = request.enabled.v12.bufferDeviceAddress ? 1 : 0;
  st.timeline_semaphores = request.enabled.v12.timelineSemaphore == VK_TRUE;
  st.robust_buffer_access = request.enabled.core.robustBufferAccess == VK_TRUE;
  st.robust_image_access = request.enabled.image_robustness.robustImageAccess == VK_TRUE;
  grdLoadEntryPoints(ctx);
  // Has to follow the loading of the entry points, because a null label function is the sign that
  // markers are not available.
  dev.debug_markers_enabled = ctx.cmd_begin_label != nullptr;

  // Device-level objects only: drivers name what they created themselves, and the
  // software driver crashes on instance-level handles (instance, surface, messenger).
  grdSetDebugName(VK_OBJECT_TYPE_DEVICE, dev.logical_device, "VulkanDevice");
  grdSetDebugName(VK_OBJECT_TYPE_QUEUE, ctx.graphics_queue, "GraphicsQueue");
  grdSetDebugName(VK_OBJECT_TYPE_COMMAND_POOL, dev.command_pool, "VulkanDevice:CommandPool");

  // Device address and memory budget follow what was enabled on the device, so this must come
  // after the context's flags are set.
  GpuAllocatorDesc desc;
  desc.physical_device = dev.physical_device;
  desc.device = dev.logical_device;
  desc.device_address = ctx.buffer_device_address != 0;
  desc.memory_budget = request.memory_budget;
  desc.block_size = options.allocator_block_size;
  ctx.allocator = gpu_allocator_create(desc);

  // Descriptor pools, command pools and frame slots are made with the same count, so one slot
  // number fits them all.
  grdCreateTempDescriptorPools(ctx.descriptor_ring, kFrameSlotCount);
  grdCreateCommandPools(ctx.command_ring, kFrameSlotCount);
  grdCreateFrameSlots(kFrameSlotCount);
  gpu_buffer_rings_init();

  LOG_INFO("Vulkan ready on %s (validation %s, robust buffer access %s, robust image access %s)",
           dev.properties.deviceName, st.validation_enabled ? "on" : "off", st.robust_buffer_access ? "on" : "off",
           st.robust_image_access ? "on" : "off");
  VulkanSetupResult ok;
  ok.ok = true;
  return ok;
}

// Serves both the normal end and a setup that stopped halfway: without a logical device only the
// context, messenger and instance are handled. Otherwise the device's objects go first, then the
// device, and the instance last.
void vulkan_setup_shutdown() {
  VulkanSetupState& st = vulkan_setup_state();
  DeviceContext& ctx = GFXAPI::GetDeviceContext();
  if (st.device.logical_device != VK_NULL_HANDLE) {
    if (grdWaitQueueDone("the device's shutdown") != VK_SUCCESS) {
      // Only without the shell's end hook (which ends the process): whatever the
      // device still runs keeps its objects.
      LOG_ERROR("The device still works at its shutdown: its objects are left to it");
      // The state is left as it was, instance included, so a later setup is refused while these
      // objects live on.
      return;
    }
    // Modules above the buffer layer first (textures and the like), newest first.
    device_lifetime_release();
    gpu_buffer_registry_shutdown();
    // Read before the context is shut down, so that destroying the allocator does not depend on
    // what the context holds afterwards.
    GpuAllocator* allocator = ctx.allocator;
    grd_context_shutdown();
    gpu_allocator_destroy(allocator);
    vkdev_destroy(st.device);
  } else {
    grd_context_shutdown();
  }
  // The messenger is a child of the instance and has to go before it.
  vk_debug_messenger_destroy(st.instance, st.messenger);
  if (st.instance != VK_NULL_HANDLE) {
    vkDestroyInstance(st.instance, nullptr);
  }
  // Clears the instance handle along with the flags, which allows a new setup.
  st = VulkanSetupState{};
}
