#include "system/vulkan/vk_trial.h"

// Vulkan structures are written as {sType}: the other members are zero on purpose.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <optional>
#include <utility>

#include "system/vulkan/vk_debug.h"
#include "system/vulkan/vk_features.h"
#include "system/vulkan/vk_gpu_choice.h"

namespace {

// Sixteen zero bytes count as no UUID at all; one non-zero byte is enough to make it usable for a
// comparison.
bool uuid_known(const std::array<uint8_t, VK_UUID_SIZE>& uuid) {
  return std::any_of(uuid.begin(), uuid.end(), [](uint8_t b) { return b != 0; });
}

// Vendor and device ids alone do not count: without a UUID or a name the caller is taken to have
// no wish, and the default choice applies.
bool identity_given(const VulkanDeviceIdentity& identity) {
  return uuid_known(identity.uuid) || !identity.name.empty();
}

// Makes the instance, with the validation layer and the debug messenger as far as they are
// available. A missing layer is no failure: trial->validation then stays false, and later steps go
// by that flag rather than by the argument. A messenger that cannot be made is not fatal either;
// only vkCreateInstance decides the result.
VkResult create_instance(bool validation, VulkanTrialDevice* trial) {
  std::vector<const char*> layers;
  std::vector<const char*> extensions;
  if (validation && vk_instance_layer_available(kValidationLayerName)) {
    layers.push_back(kValidationLayerName);
    trial->validation = true;
  }
  // The layer can bring the debug extension itself, so its name goes into the query, but only once
  // the layer is really going to be enabled.
  const bool debug_utils = vk_instance_extension_available(VK_EXT_DEBUG_UTILS_EXTENSION_NAME,
                                                           trial->validation ? kValidationLayerName : nullptr);
  if (debug_utils) extensions.push_back(VK_EXT_DEBUG_UTILS_EXTENSION_NAME);

  VkApplicationInfo app{VK_STRUCTURE_TYPE_APPLICATION_INFO};
  app.pApplicationName = "Kestrune shader trial";
  app.applicationVersion = VK_MAKE_VERSION(1, 0, 0);
  app.pEngineName = "Vantrosk";
  app.engineVersion = VK_MAKE_VERSION(1, 0, 0);
  // Version 1.3 has dynamic rendering in its core, which the draw relies on: there is no render
  // pass or framebuffer object anywhere in the trial.
  app.apiVersion = VK_API_VERSION_1_3;
  VkInstanceCreateInfo info{VK_STRUCTURE_TYPE_INSTANCE_CREATE_INFO};
  info.pApplicationInfo = &app;
  info.enabledExtensionCount = static_cast<uint32_t>(extensions.size());
  info.ppEnabledExtensionNames = extensions.data();
  info.enabledLayerCount = static_cast<uint32_t>(layers.size());
  info.ppEnabledLayerNames = layers.data();
  VkDebugUtilsMessengerCreateInfoEXT messenger_info = vk_debug_messenger_info();
  // Chained into the instance's create info, the messenger also hears messages from
  // vkCreateInstance and vkDestroyInstance, when the separate messenger made below does not exist
  // yet or is already gone.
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
  // The usual two calls: the first yields the count, the second fills the array. The second may
  // write a smaller count, so the vector is cut to it and no null handle is left at its end.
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
    // A named device that is absent is a failure and never replaced by another one, since a result
    // from a different GPU would say nothing about the one asked for.
    return std::nullopt;
  }
  // Candidates are pushed in the order of `devices`, so the index that gpu_choose returns can be
  // used on `devices` directly.
  std::vector<GpuCandidate> candidates;
  for (VkPhysicalDevice d : devices) {
    VkPhysicalDeviceProperties p;
    vkGetPhysicalDeviceProperties(d, &p);
    candidates.push_back({p.deviceName, p.deviceType});
  }
  return devices[gpu_choose(candidates, std::nullopt).index];
}

// What a trial made, destroyed in reverse order whatever got made.
struct TrialObjects {
  // Must be set before any other handle is stored, because each destroy call in the destructor
  // passes it.
  VkDevice device = VK_NULL_HANDLE;
  // Borrowed from the trial's device and kept only to free the command buffer; the destructor does
  // not destroy the pool.
  VkCommandPool command_pool = VK_NULL_HANDLE;
  std::vector<VkShaderModule> modules;
  std::vector<VkDescriptorSetLayout> set_layouts;
  VkPipelineLayout layout = VK_NULL_HANDLE;
  VkPipeline pipeline = VK_NULL_HANDLE;
  // One entry per successful allocate call. No buffer or image shares memory with another, which
  // is simple and enough for the few objects of a trial.
  std::vector<VkDeviceMemory> memories;
  std::vector<VkBuffer> buffers;
  std::vector<VkBufferView> buffer_views;
  std::vector<VkImage> images;
  std::vector<VkImageView> views;
  std::vector<VkSampler> samplers;
  VkDescriptorPool descriptor_pool = VK_NULL_HANDLE;
  VkCommandBuffer command_buffer = VK_NULL_HANDLE;
  VkFence fence = VK_NULL_HANDLE;
  bool submitted = false;  // the run went to the queue: wait for the device before destroying
  // Handles are stored as soon as they exist, so this also cleans up a build that stopped halfway.
  // Views go before the images and buffers they look into, and memory goes last, after everything
  // bound to it. Descriptor sets need no call, as they vanish with their pool.
  ~TrialObjects() {
    // Still set only when the submission went through but the wait for the fence failed. The queue
    // may then still be using these objects, and destroying them under it is not allowed.
    if (submitted) vkDeviceWaitIdle(device);
    if (fence != VK_NULL_HANDLE) vkDestroyFence(device, fence, nullptr);
    if (command_buffer != VK_NULL_HANDLE) vkFreeCommandBuffers(device, command_pool, 1, &command_buffer);
    if (descriptor_pool != VK_NULL_HANDLE) vkDestroyDescriptorPool(device, descriptor_pool, nullptr);
    if (pipeline != VK_NULL_HANDLE) vkDestroyPipeline(device, pipeline, nullptr);
    if (layout != VK_NULL_HANDLE) vkDestroyPipelineLayout(device, layout, nullptr);
    for (VkDescriptorSetLayout l : set_layouts) vkDestroyDescriptorSetLayout(device, l, nullptr);
    for (VkShaderModule m : modules) vkDestroyShaderModule(device, m, nullptr);
    for (VkSampler x : samplers) vkDestroySampler(device, x, nullptr);
    for (VkImageView x : views) vkDestroyImageView(device, x, nullptr);
    for (VkImage x : images) vkDestroyImage(device, x, nullptr);
    for (VkBufferView x : buffer_views) vkDestroyBufferView(device, x, nullptr);
    for (VkBuffer x : buffers) vkDestroyBuffer(device, x, nullptr);
    for (VkDeviceMemory x : memories) vkFreeMemory(device, x, nullptr);
  }
};

std::string call_failure(const char* call, VkResult result) {
  return fmt::format("{0} returned {1}", call, vk_result_name(result));
}

// The stand-ins' sizes: a 4 x 4 image (one layer, six for cubes), at most
// 1 MiB of buffer, 256 bytes of texel buffer.
constexpr uint32_t kStandInSize = 4;
constexpr VkDeviceSize kMaxStandInBytes = VkDeviceSize{1} << 20;
constexpr VkDeviceSize kTexelBufferBytes = 256;

bool is_buffer(VkDescriptorType type) {
  return type == VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER || type == VK_DESCRIPTOR_TYPE_STORAGE_BUFFER;
}
bool is_texel_buffer(VkDescriptorType type) {
  return type == VK_DESCRIPTOR_TYPE_UNIFORM_TEXEL_BUFFER || type == VK_DESCRIPTOR_TYPE_STORAGE_TEXEL_BUFFER;
}
// The types that need an image view. A plain sampler is not among them: it is written through the
// same descriptor structure, but with only its sampler filled in.
bool is_image(VkDescriptorType type) {
  return type == VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER || type == VK_DESCRIPTOR_TYPE_SAMPLED_IMAGE ||
         type == VK_DESCRIPTOR_TYPE_STORAGE_IMAGE;
}

// Memory for a buffer or image, host-visible where the device has such memory
// for it (so that buffers can be zeroed through a mapping).
bool allocate(TrialObjects* made, const VulkanDevice& dev, const VkMemoryRequirements& needs, const std::string& name,
              VkDeviceMemory* memory, std::string* failure) {
  uint32_t type = vk_find_memory_type_in(dev.memory_properties, needs.memoryTypeBits,
                                         VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_COHERENT_BIT);
  // Second try with no property asked for, so any type the resource allows will do. Optimally
  // tiled images may have no host-visible type, and they are cleared by commands, not through a
  // mapping.
  if (type == UINT32_MAX) type = vk_find_memory_type_in(dev.memory_properties, needs.memoryTypeBits, 0);
  if (type == UINT32_MAX) {
    *failure = fmt::format("no memory type for {0}", name);
    return false;
  }
  VkMemoryAllocateInfo info{VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO};
  // The size comes from the requirements, not from the create info: the driver may need more than
  // was asked for.
  info.allocationSize = needs.size;
  info.memoryTypeIndex = type;
  const VkResult result = vkAllocateMemory(made->device, &info, nullptr, memory);
  if (result != VK_SUCCESS) {
    *failure = call_failure("vkAllocateMemory", result);
    return false;
  }
  // Handed to the owner before the caller binds it, so it is freed even if the bind fails.
  made->memories.push_back(*memory);
  vk_debug_name(VK_OBJECT_TYPE_DEVICE_MEMORY, *memory, name);
  return true;
}

// An image the trial owns and how to clear it before the run.
struct TrialImage {
  // Only the handle is borrowed here; the image itself belongs to TrialObjects. The range covers
  // all its layers, six for cubes, so one barrier and one clear reach the whole image.
  VkImage image = VK_NULL_HANDLE;
  VkImageSubresourceRange range{};
  // Chooses between the depth and the colour clear command, which are not interchangeable.
  bool depth = false;
  // Such an image gets a layout change and no clear command: the draw's load operation clears it.
  bool colour_target = false;
};

// What an image stand-in is made for; one stand-in serves every binding alike.
struct ImageKey {
  VkImageViewType view_type;
  VkFormat format;
  bool multisampled;
  bool storage;
  // Gives the member-by-member order that std::map needs. A member added here takes part in the
  // comparison by itself.
  auto operator<=>(const ImageKey&) const = default;
};

// The stand-ins of one trial: one zeroed buffer for every buffer binding, a
// view per texel format, an image per kind, and two samplers.
class StandIns {
 public:
  // Keeps the pointer and the reference it is given, so the owner and the device must outlive it.
  // It has no destructor of its own, since what it creates is released by TrialObjects.
  StandIns(TrialObjects* made, const VulkanDevice& dev, std::string name)
      : made_(made), dev_(dev), name_(std::move(name)) {}

  // Makes the one buffer behind all buffer and texel buffer bindings. It has to run before
  // buffer_info and texel_view, which use buffer_ and buffer_bytes_ without checking them.
  bool make_buffer(VkDeviceSize bytes, std::string* failure) {
    // Example: 0 or 100 bytes become 256, 5000 stay 5000, and 3 MiB become 1 MiB.
    buffer_bytes_ = std::clamp<VkDeviceSize>(bytes, kTexelBufferBytes, kMaxStandInBytes);
    VkBufferCreateInfo info{VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO};
    info.size = buffer_bytes_;
    // All four usages at once, because the same buffer is bound as uniform, storage and both kinds
    // of texel buffer.
    info.usage = VK_BUFFER_USAGE_UNIFORM_BUFFER_BIT | VK_BUFFER_USAGE_STORAGE_BUFFER_BIT |
                 VK_BUFFER_USAGE_UNIFORM_TEXEL_BUFFER_BIT | VK_BUFFER_USAGE_STORAGE_TEXEL_BUFFER_BIT;
    info.sharingMode = VK_SHARING_MODE_EXCLUSIVE;
    VkResult result = vkCreateBuffer(made_->device, &info, nullptr, &buffer_);
    if (result != VK_SUCCESS) {
      buffer_ = VK_NULL_HANDLE;
      *failure = call_failure("vkCreateBuffer", result);
      return false;
    }
    made_->buffers.push_back(buffer_);
    vk_debug_name(VK_OBJECT_TYPE_BUFFER, buffer_, fmt::format("Trial {0} buffer", name_));
    VkMemoryRequirements needs;
    vkGetBufferMemoryRequirements(made_->device, buffer_, &needs);
    VkDeviceMemory memory = VK_NULL_HANDLE;
    if (!allocate(made_, dev_, needs, fmt::format("Trial {0} buffer memory", name_), &memory, failure)) return false;
    result = vkBindBufferMemory(made_->device, buffer_, memory, 0);
    if (result != VK_SUCCESS) {
      *failure = call_failure("vkBindBufferMemory", result);
      return false;
    }
    void* mapped = nullptr;
    result = vkMapMemory(made_->device, memory, 0, VK_WHOLE_SIZE, 0, &mapped);
    if (result != VK_SUCCESS) {
      *failure = fmt::format("the stand-in buffer cannot be zeroed: {0}", call_failure("vkMapMemory", result));
      return false;
    }
    // Clears the whole allocation, which can be a little larger than the buffer. The mapping
    // covers it because the memory was allocated with exactly needs.size.
    std::memset(mapped, 0, static_cast<std::size_t>(needs.size));
    vkUnmapMemory(made_->device, memory);
    return true;
  }

  // The range a buffer binding sees, starting at offset 0. It is at least 16 bytes and at most the
  // buffer's size or the device's limit for the type, whichever is smaller. Example: a uniform
  // binding of 100,000 bytes on a device whose uniform limit is 65,536 gets 65,536, while a
  // binding that declares 0 bytes gets 16, because a range of zero is not valid.
  VkDescriptorBufferInfo buffer_info(const VulkanTrialBinding& b) const {
    const VkPhysicalDeviceLimits& limits = dev_.properties.limits;
    const VkDeviceSize most = std::min<VkDeviceSize>(buffer_bytes_, b.type == VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER
                                                                        ? limits.maxUniformBufferRange
                                                                        : limits.maxStorageBufferRange);
    return {buffer_, 0, std::clamp<VkDeviceSize>(b.bytes, 16, most)};
  }

  // Finds or makes the view for a format. Uniform and storage views are kept apart in the cache,
  // since the device may support a format for one use and not for the other. A missing format
  // feature is reported with the binding's name before any view is created.
  bool texel_view(const VulkanTrialBinding& b, VkBufferView* view, std::string* failure) {
    const bool storage = b.type == VK_DESCRIPTOR_TYPE_STORAGE_TEXEL_BUFFER;
    const auto key = std::make_pair(b.format, storage);
    if (const auto found = texel_views_.find(key); found != texel_views_.end()) {
      *view = found->second;
      return true;
    }
    VkFormatProperties properties;
    vkGetPhysicalDeviceFormatProperties(dev_.physical_device, b.format, &properties);
    const VkFormatFeatureFlags needed =
        storage ? VK_FORMAT_FEATURE_STORAGE_TEXEL_BUFFER_BIT : VK_FORMAT_FEATURE_UNIFORM_TEXEL_BUFFER_BIT;
    if ((properties.bufferFeatures & needed) == 0) {
      *failure = fmt::format("the device has no {0} texel buffer of the format of <{1}> ({2})",
                             storage ? "storage" : "uniform", b.name, static_cast<int>(b.format));
      return false;
    }
    VkBufferViewCreateInfo info{VK_STRUCTURE_TYPE_BUFFER_VIEW_CREATE_INFO};
    info.buffer = buffer_;
    info.format = b.format;
    info.offset = 0;
    // The whole minimum size of the buffer, and not more, so the view stays inside it whatever
    // size make_buffer settled on.
    info.range = kTexelBufferBytes;
    const VkResult result = vkCreateBufferView(made_->device, &info, nullptr, view);
    if (result != VK_SUCCESS) {
      *failure = call_failure("vkCreateBufferView", result);
      return false;
    }
    made_->buffer_views.push_back(*view);
    vk_debug_name(VK_OBJECT_TYPE_BUFFER_VIEW, *view, fmt::format("Trial {0} texel view of <{1}>", name_, b.name));
    // Cached only after success, so a failed format is never handed out later as a null view.
    texel_views_[key] = *view;
    return true;
  }

  // The view of a zero-cleared image of the binding's kind.
  bool image_view(const VulkanTrialBinding& b, VkImageView* view, std::string* failure) {
    const bool storage = b.type == VK_DESCRIPTOR_TYPE_STORAGE_IMAGE;
    VkFormat format = b.format;
    // Comparing samplers work on depth formats, so the binding's own format is replaced. This
    // happens before the key is made, so comparing bindings of the same view type share one image
    // whatever format they declare.
    if (b.depth_compare) format = depth_format();
    const ImageKey key{b.view_type, format, b.multisampled, storage};
    if (const auto found = views_.find(key); found != views_.end()) {
      *view = found->second;
      return true;
    }
    const bool depth = b.depth_compare;
    const bool cube = b.view_type == VK_IMAGE_VIEW_TYPE_CUBE || b.view_type == VK_IMAGE_VIEW_TYPE_CUBE_ARRAY;
    const bool one_d = b.view_type == VK_IMAGE_VIEW_TYPE_1D || b.view_type == VK_IMAGE_VIEW_TYPE_1D_ARRAY;
    VkImageCreateInfo info{VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO};
    info.imageType =
        one_d ? VK_IMAGE_TYPE_1D : (b.view_type == VK_IMAGE_VIEW_TYPE_3D ? VK_IMAGE_TYPE_3D : VK_IMAGE_TYPE_2D);
    info.format = format;
    info.extent = {kStandInSize, one_d ? 1 : kStandInSize, 1};
    info.mipLevels = 1;
    // Six layers are the least a cube view can have, and for a cube array they make an array of
    // one cube. The cube-compatible flag set next is what allows such a view on a 2D image.
    info.arrayLayers = cube ? 6 : 1;
    info.flags = cube ? VK_IMAGE_CREATE_CUBE_COMPATIBLE_BIT : 0;
    info.tiling = VK_IMAGE_TILING_OPTIMAL;
    // Transfer destination is added because record_clears fills the image with a clear command.
    info.usage = (storage ? VK_IMAGE_USAGE_STORAGE_BIT : VK_IMAGE_USAGE_SAMPLED_BIT) | VK_IMAGE_USAGE_TRANSFER_DST_BIT;
    info.sharingMode = VK_SHARING_MODE_EXCLUSIVE;
    info.initialLayout = VK_IMAGE_LAYOUT_UNDEFINED;
    VkImageFormatProperties supported{};
    // Asks about exactly the combination that is about to be created, since creating an
    // unsupported image is invalid use and need not return an error. The answer also carries the
    // sample counts used below.
    if (vkGetPhysicalDeviceImageFormatProperties(dev_.physical_device, format, info.imageType, info.tiling, info.usage,
                                                 info.flags, &supported) != VK_SUCCESS) {
      *failure = fmt::format("the device has no {0} image of the kind of <{1}> (format {2})",
                             storage ? "storage" : "sampled", b.name, static_cast<int>(format));
      return false;
    }
    info.samples = VK_SAMPLE_COUNT_1_BIT;
    if (b.multisampled) {
      // Takes the single-sample bit out and keeps the lowest bit that is left. Example: counts 1,
      // 4 and 8 are the mask 13; without 1 it is 12, and 12 & (~12 + 1) gives 4, so the image has
      // four samples.
      const VkSampleCountFlags more = supported.sampleCounts & ~VkSampleCountFlags{VK_SAMPLE_COUNT_1_BIT};
      if (more == 0) {
        *failure = fmt::format("the device has no multisampled image of the kind of <{0}>", b.name);
        return false;
      }
      info.samples = static_cast<VkSampleCountFlagBits>(more & (~more + 1));  // the fewest samples offered
    }
    TrialImage made_image;
    if (!make_image(info, fmt::format("Trial {0} stand-in of <{1}>", name_, b.name), &made_image, failure)) {
      return false;
    }
    made_image.depth = depth;
    made_image.range = {static_cast<VkImageAspectFlags>(depth ? VK_IMAGE_ASPECT_DEPTH_BIT : VK_IMAGE_ASPECT_COLOR_BIT),
                        0, 1, 0, info.arrayLayers};
    // record_clears walks this list. An image left out of it would stay in the undefined layout
    // while its descriptor promises the general one.
    images_.push_back(made_image);
    VkImageViewCreateInfo view_info{VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO};
    view_info.image = made_image.image;
    view_info.viewType = b.view_type;
    view_info.format = format;
    view_info.subresourceRange = made_image.range;
    if (!make_view(view_info, fmt::format("Trial {0} stand-in view of <{1}>", name_, b.name), view, failure)) {
      return false;
    }
    views_[key] = *view;
    return true;
  }

  // A 4 x 4 colour target of `format` for the draw.
  bool colour_target(VkFormat format, uint32_t location, VkImageView* view, std::string* failure) {
    VkImageCreateInfo info{VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO};
    info.imageType = VK_IMAGE_TYPE_2D;
    info.format = format;
    info.extent = {kStandInSize, kStandInSize, 1};
    info.mipLevels = 1;
    info.arrayLayers = 1;
    info.samples = VK_SAMPLE_COUNT_1_BIT;
    info.tiling = VK_IMAGE_TILING_OPTIMAL;
    info.usage = VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT;
    info.sharingMode = VK_SHARING_MODE_EXCLUSIVE;
    info.initialLayout = VK_IMAGE_LAYOUT_UNDEFINED;
    TrialImage target;
    if (!make_image(info, fmt::format("Trial {0} target {1}", name_, location), &target, failure)) return false;
    target.colour_target = true;
    target.range = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
    images_.push_back(target);
    VkImageViewCreateInfo view_info{VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO};
    view_info.image = target.image;
    view_info.viewType = VK_IMAGE_VIEW_TYPE_2D;
    view_info.format = format;
    view_info.subresourceRange = target.range;
    return make_view(view_info, fmt::format("Trial {0} target {1} view", name_, location), view, failure);
  }

  // Makes each of the two samplers at first use and returns it from then on. A null handle means
  // failure, with the reason in `failure`.
  VkSampler sampler(bool compare, std::string* failure) {
    // A reference to the member, so that creating into it below also fills the cache; this is why
    // a failed creation sets it back to null.
    VkSampler& made = compare ? compare_sampler_ : sampler_;
    if (made != VK_NULL_HANDLE) return made;
    VkSamplerCreateInfo info{VK_STRUCTURE_TYPE_SAMPLER_CREATE_INFO};
    // Nearest: a linear filter is not offered for every format a stand-in has.
    info.magFilter = VK_FILTER_NEAREST;
    info.minFilter = VK_FILTER_NEAREST;
    info.mipmapMode = VK_SAMPLER_MIPMAP_MODE_NEAREST;
    info.addressModeU = info.addressModeV = info.addressModeW = VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_EDGE;
    info.compareEnable = compare ? VK_TRUE : VK_FALSE;
    info.compareOp = compare ? VK_COMPARE_OP_LESS_OR_EQUAL : VK_COMPARE_OP_NEVER;
    info.maxLod = 0.0f;
    const VkResult result = vkCreateSampler(made_->device, &info, nullptr, &made);
    if (result != VK_SUCCESS) {
      made = VK_NULL_HANDLE;
      *failure = call_failure("vkCreateSampler", result);
      return VK_NULL_HANDLE;
    }
    made_->samplers.push_back(made);
    vk_debug_name(VK_OBJECT_TYPE_SAMPLER, made,
                  fmt::format("Trial {0} {1}sampler", name_, compare ? "comparing " : ""));
    return made;
  }

  // Layouts for the run, then zeros in every stand-in image.
  void record_clears(VkCommandBuffer cmd) const {
    for (const TrialImage& i : images_) {
      if (i.colour_target) {
        vk_image_barrier(cmd, i.image, 0, VK_ACCESS_COLOR_ATTACHMENT_WRITE_BIT, VK_IMAGE_LAYOUT_UNDEFINED,
                         VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL, i.range, VK_PIPELINE_STAGE_TOP_OF_PIPE_BIT,
                         VK_PIPELINE_STAGE_COLOR_ATTACHMENT_OUTPUT_BIT);
        continue;
      }
      // General is the layout for both the clear and the shader. Storage images require it and
      // sampled ones accept it, so write_descriptor_sets can name one layout for all.
      vk_image_barrier(cmd, i.image, 0, VK_ACCESS_TRANSFER_WRITE_BIT, VK_IMAGE_LAYOUT_UNDEFINED,
                       VK_IMAGE_LAYOUT_GENERAL, i.range, VK_PIPELINE_STAGE_TOP_OF_PIPE_BIT,
                       VK_PIPELINE_STAGE_TRANSFER_BIT);
      if (i.depth) {
        const VkClearDepthStencilValue zero{0.0f, 0};
        vkCmdClearDepthStencilImage(cmd, i.image, VK_IMAGE_LAYOUT_GENERAL, &zero, 1, &i.range);
      } else {
        const VkClearColorValue zero{};
        vkCmdClearColorImage(cmd, i.image, VK_IMAGE_LAYOUT_GENERAL, &zero, 1, &i.range);
      }
      // The layout stays as it is; this barrier is for the memory. It makes the cleared texels
      // visible to shader reads and orders shader writes after the clear, in whatever stage the
      // pipeline uses them.
      vk_image_barrier(cmd, i.image, VK_ACCESS_TRANSFER_WRITE_BIT,
                       VK_ACCESS_SHADER_READ_BIT | VK_ACCESS_SHADER_WRITE_BIT, VK_IMAGE_LAYOUT_GENERAL,
                       VK_IMAGE_LAYOUT_GENERAL, i.range, VK_PIPELINE_STAGE_TRANSFER_BIT,
                       VK_PIPELINE_STAGE_ALL_COMMANDS_BIT);
    }
  }

 private:
  // Prefers 32-bit float depth when the device can sample it, else 16-bit depth, which Vulkan
  // requires every device to sample.
  VkFormat depth_format() const {
    VkFormatProperties properties;
    vkGetPhysicalDeviceFormatProperties(dev_.physical_device, VK_FORMAT_D32_SFLOAT, &properties);
    return (properties.optimalTilingFeatures & VK_FORMAT_FEATURE_SAMPLED_IMAGE_BIT) ? VK_FORMAT_D32_SFLOAT
                                                                                    : VK_FORMAT_D16_UNORM;
  }

  // Creates the image, then allocates and binds its memory. The handle is given to the owner right
  // after creation, so a failure in the later two steps does not leak it. The caller still has to
  // fill in the range and flags of `out` and add it to images_.
  bool make_image(const VkImageCreateInfo& info, const std::string& name, TrialImage* out, std::string* failure) {
    VkResult result = vkCreateImage(made_->device, &info, nullptr, &out->image);
    if (result != VK_SUCCESS) {
      out->image = VK_NULL_HANDLE;
      *failure = call_failure("vkCreateImage", result);
      return false;
    }
    made_->images.push_back(out->image);
    vk_debug_name(VK_OBJECT_TYPE_IMAGE, out->image, name);
    VkMemoryRequirements needs;
    vkGetImageMemoryRequirements(made_->device, out->image, &needs);
    VkDeviceMemory memory = VK_NULL_HANDLE;
    if (!allocate(made_, dev_, needs, name + " memory", &memory, failure)) return false;
    result = vkBindImageMemory(made_->device, out->image, memory, 0);
    if (result != VK_SUCCESS) {
      *failure = call_failure("vkBindImageMemory", result);
      return false;
    }
    return true;
  }

  bool make_view(const VkImageViewCreateInfo& info, const std::string& name, VkImageView* view, std::string* failure) {
    const VkResult result = vkCreateImageView(made_->device, &info, nullptr, view);
    if (result != VK_SUCCESS) {
      *view = VK_NULL_HANDLE;
      *failure = call_failure("vkCreateImageView", result);
      return false;
    }
    made_->views.push_back(*view);
    vk_debug_name(VK_OBJECT_TYPE_IMAGE_VIEW, *view, name);
    return true;
  }

  TrialObjects* made_;
  // Held as a reference for its memory types, limits and physical device; creation calls take the
  // logical device from made_ instead.
  const VulkanDevice& dev_;
  std::string name_;
  VkBuffer buffer_ = VK_NULL_HANDLE;
  VkDeviceSize buffer_bytes_ = 0;
  std::map<std::pair<VkFormat, bool>, VkBufferView> texel_views_;
  std::map<ImageKey, VkImageView> views_;
  std::vector<TrialImage> images_;
  VkSampler sampler_ = VK_NULL_HANDLE;
  VkSampler compare_sampler_ = VK_NULL_HANDLE;
};

// One binding of the pipeline's layout, merged over the stages that declare it.
struct LayoutBinding {
  // Starts as the first stage's declaration; later stages can only raise its count and bytes. The
  // type and format are not compared between stages, so stages sharing a binding must agree on
  // them.
  VulkanTrialBinding binding;
  // Zero marks an entry that no stage has filled yet, which vk_trial_build uses to tell a new
  // binding from a repeated one.
  VkShaderStageFlags stages = 0;
};

}  // namespace

VulkanDeviceIdentity vk_device_identity(VkPhysicalDevice device) {
  VkPhysicalDeviceIDProperties id{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_ID_PROPERTIES};
  VkPhysicalDeviceProperties2 properties{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_PROPERTIES_2};
  // The UUID is not among the plain properties; the driver writes it into the structure chained
  // here during the same query.
  properties.pNext = &id;
  vkGetPhysicalDeviceProperties2(device, &properties);
  VulkanDeviceIdentity identity;
  std::memcpy(identity.uuid.data(), id.deviceUUID, VK_UUID_SIZE);
  identity.vendor_id = properties.properties.vendorID;
  identity.device_id = properties.properties.deviceID;
  identity.name = properties.properties.deviceName;
  return identity;
}

// When both sides have a UUID it alone decides, so two identical cards in one machine are told
// apart. If either side lacks it, vendor, device and name must all agree, and then the first of
// two identical cards would match.
bool vk_device_identity_matches(const VulkanDeviceIdentity& identity, const VulkanDeviceIdentity& device) {
  if (uuid_known(identity.uuid) && uuid_known(device.uuid)) return identity.uuid == device.uuid;
  return identity.vendor_id == device.vendor_id && identity.device_id == device.device_id &&
         identity.name == device.name;
}

// Fills `trial` from scratch: what it held before is overwritten and not destroyed, so a live
// trial has to go through vk_trial_device_destroy first. When this returns false, everything made
// so far has been taken down again and `failure` tells which step stopped.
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
  // Has to come first: the extensions, the physical device and the name used in the messages below
  // are all read from `dev`.
  vkdev_init(dev, *physical);
  // The program's own negotiation, so that the trial compiles against the same
  // features (64-bit types, device addresses, scalar layouts, ...). It takes
  // robust buffer and image access where offered: the trial runs the stage on
  // zero-filled stand-ins of a few bytes and 4 x 4 texels, and what it reads or
  // writes past them (a store at the invocation's position, a fetch at a
  // coordinate read from a buffer) must be harmless, as it is in the program.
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
  // Null when debug utils is not enabled. The labels are looked up only if this entry point
  // exists, and run_once checks each of them before calling it.
  const auto set_name = reinterpret_cast<PFN_vkSetDebugUtilsObjectNameEXT>(
      vkGetDeviceProcAddr(dev.logical_device, "vkSetDebugUtilsObjectNameEXT"));
  vk_debug_names_use(dev.logical_device, set_name);
  trial->robust_buffer_access = request.enabled.core.robustBufferAccess == VK_TRUE;
  trial->robust_image_access = request.enabled.image_robustness.robustImageAccess == VK_TRUE;
  if (set_name) {
    trial->begin_label = reinterpret_cast<PFN_vkCmdBeginDebugUtilsLabelEXT>(
        vkGetDeviceProcAddr(dev.logical_device, "vkCmdBeginDebugUtilsLabelEXT"));
    trial->end_label = reinterpret_cast<PFN_vkCmdEndDebugUtilsLabelEXT>(
        vkGetDeviceProcAddr(dev.logical_device, "vkCmdEndDebugUtilsLabelEXT"));
  }
  vk_debug_name(VK_OBJECT_TYPE_DEVICE, dev.logical_device, "TrialDevice");
  vk_debug_name(VK_OBJECT_TYPE_COMMAND_POOL, dev.command_pool, "TrialDevice:CommandPool");
  return true;
}

// Also used on a half-made trial, so it checks the handles it takes down. The device goes before
// the messenger and the instance, as its parent must outlive it. The final reset leaves no stale
// handles behind.
void vk_trial_device_destroy(VulkanTrialDevice* trial) {
  if (trial->device.logical_device != VK_NULL_HANDLE) {
    // The naming helper was given this device at creation; it is detached first so that no later
    // name goes to a destroyed device.
    vk_debug_names_use(VK_NULL_HANDLE, nullptr);
    vkdev_destroy(trial->device);
  }
  vk_debug_messenger_destroy(trial->instance, trial->messenger);
  if (trial->instance != VK_NULL_HANDLE) vkDestroyInstance(trial->instance, nullptr);
  *trial = VulkanTrialDevice{};
}

namespace {

// The descriptor sets and their stand-ins, written; `sets` receives one set per
// layout, in order.
bool write_descriptor_sets(TrialObjects* made, StandIns* stand_ins,
                           const std::vector<std::vector<LayoutBinding>>& layout, const std::string& name,
                           std::vector<VkDescriptorSet>* sets, std::string* failure) {
  // No sets is a success with `sets` left empty, which makes run_once skip the bind.
  if (layout.empty()) return true;
  // The pool is sized exactly for the layouts. Example: a uniform buffer binding of count 1 and
  // another of count 3 add up to 4 descriptors of that type, whichever sets they are in.
  std::map<VkDescriptorType, uint32_t> counts;
  for (const auto& set : layout) {
    for (const LayoutBinding& b : set) counts[b.binding.type] += b.binding.count;
  }
  std::vector<VkDescriptorPoolSize> sizes;
  for (const auto& [type, count] : counts) sizes.push_back({type, count});
  if (sizes.empty()) sizes.push_back({VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER, 1});
  VkDescriptorPoolCreateInfo pool_info{VK_STRUCTURE_TYPE_DESCRIPTOR_POOL_CREATE_INFO};
  pool_info.maxSets = static_cast<uint32_t>(layout.size());
  pool_info.poolSizeCount = static_cast<uint32_t>(sizes.size());
  pool_info.pPoolSizes = sizes.data();
  VkResult result = vkCreateDescriptorPool(made->device, &pool_info, nullptr, &made->descriptor_pool);
  if (result != VK_SUCCESS) {
    made->descriptor_pool = VK_NULL_HANDLE;
    *failure = call_failure("vkCreateDescriptorPool", result);
    return false;
  }
  vk_debug_name(VK_OBJECT_TYPE_DESCRIPTOR_POOL, made->descriptor_pool, fmt::format("Trial {0} descriptors", name));
  sets->resize(layout.size());
  VkDescriptorSetAllocateInfo alloc{VK_STRUCTURE_TYPE_DESCRIPTOR_SET_ALLOCATE_INFO};
  alloc.descriptorPool = made->descriptor_pool;
  // The set layouts were created one per entry of `layout`, in the same order, so this count
  // equals the size `sets` was given and set i belongs to layout[i].
  alloc.descriptorSetCount = static_cast<uint32_t>(made->set_layouts.size());
  alloc.pSetLayouts = made->set_layouts.data();
  result = vkAllocateDescriptorSets(made->device, &alloc, sets->data());
  if (result != VK_SUCCESS) {
    *failure = call_failure("vkAllocateDescriptorSets", result);
    return false;
  }
  for (std::size_t i = 0; i < sets->size(); ++i) {
    vk_debug_name(VK_OBJECT_TYPE_DESCRIPTOR_SET, (*sets)[i], fmt::format("Trial {0} set {1}", name, i));
  }

  // Every element of every binding gets its stand-in, one list per binding (a
  // list keeps its elements where they are when the outer list grows).
  std::vector<std::vector<VkDescriptorBufferInfo>> buffer_infos;
  std::vector<std::vector<VkDescriptorImageInfo>> image_infos;
  std::vector<std::vector<VkBufferView>> texel_views;
  std::vector<VkWriteDescriptorSet> writes;
  for (std::size_t s = 0; s < layout.size(); ++s) {
    for (const LayoutBinding& lb : layout[s]) {
      const VulkanTrialBinding& b = lb.binding;
      VkWriteDescriptorSet write{VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET};
      write.dstSet = (*sets)[s];
      write.dstBinding = b.binding;
      write.descriptorCount = b.count;
      write.descriptorType = b.type;
      if (is_buffer(b.type)) {
        // Each of the b.count array elements gets the same range of the same buffer. The count is
        // at least 1 after the merge in vk_trial_build, so data() points at a real element.
        buffer_infos.emplace_back(b.count, stand_ins->buffer_info(b));
        write.pBufferInfo = buffer_infos.back().data();
      } else if (is_texel_buffer(b.type)) {
        VkBufferView view = VK_NULL_HANDLE;
        if (!stand_ins->texel_view(b, &view, failure)) return false;
        texel_views.emplace_back(b.count, view);
        write.pTexelBufferView = texel_views.back().data();
      } else {
        VkDescriptorImageInfo info{};
        // Combined image samplers and plain samplers get a sampler here; the two types tested for
        // carry an image only.
        if (b.type != VK_DESCRIPTOR_TYPE_SAMPLED_IMAGE && b.type != VK_DESCRIPTOR_TYPE_STORAGE_IMAGE) {
          info.sampler = stand_ins->sampler(b.depth_compare, failure);
          if (info.sampler == VK_NULL_HANDLE) return false;
        }
        if (is_image(b.type)) {
          if (!stand_ins->image_view(b, &info.imageView, failure)) return false;
          info.imageLayout = VK_IMAGE_LAYOUT_GENERAL;
        }
        image_infos.emplace_back(b.count, info);
        write.pImageInfo = image_infos.back().data();
      }
      writes.push_back(write);
    }
  }
  // The writes only point into the three lists, which is why those live at function level and the
  // update comes after the loop.
  vkUpdateDescriptorSets(made->device, static_cast<uint32_t>(writes.size()), writes.data(), 0, nullptr);
  return true;
}

// Records the run (stand-ins cleared, one dispatch or one draw), submits it and
// waits for it to finish, however long the driver takes.
bool run_once(VulkanTrialDevice* trial, TrialObjects* made, StandIns* stand_ins, const VulkanTrialPipeline& pipeline,
              bool compute, bool fragment, const std::vector<VkDescriptorSet>& sets,
              const std::vector<VkImageView>& targets, VkShaderStageFlags push_stages, uint32_t push_bytes,
              std::string* failure) {
  VulkanDevice& dev = trial->device;
  // Lets the destructor free the command buffer; it must be set before one is allocated.
  made->command_pool = dev.command_pool;
  VkCommandBufferAllocateInfo alloc{VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO};
  alloc.commandPool = dev.command_pool;
  alloc.level = VK_COMMAND_BUFFER_LEVEL_PRIMARY;
  alloc.commandBufferCount = 1;
  VkResult result = vkAllocateCommandBuffers(made->device, &alloc, &made->command_buffer);
  if (result != VK_SUCCESS) {
    made->command_buffer = VK_NULL_HANDLE;
    *failure = call_failure("vkAllocateCommandBuffers", result);
    return false;
  }
  VkCommandBuffer cmd = made->command_buffer;
  vk_debug_name(VK_OBJECT_TYPE_COMMAND_BUFFER, cmd, fmt::format("Trial {0} run", pipeline.name));
  VkCommandBufferBeginInfo begin{VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO};
  begin.flags = VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT;
  result = vkBeginCommandBuffer(cmd, &begin);
  if (result != VK_SUCCESS) {
    *failure = call_failure("vkBeginCommandBuffer", result);
    return false;
  }
  const std::string label = fmt::format("Trial {0}", pipeline.name);
  if (trial->begin_label) {
    VkDebugUtilsLabelEXT info{VK_STRUCTURE_TYPE_DEBUG_UTILS_LABEL_EXT};
    info.pLabelName = label.c_str();
    trial->begin_label(cmd, &info);
  }
  stand_ins->record_clears(cmd);
  const VkPipelineBindPoint bind_point = compute ? VK_PIPELINE_BIND_POINT_COMPUTE : VK_PIPELINE_BIND_POINT_GRAPHICS;
  vkCmdBindPipeline(cmd, bind_point, made->pipeline);
  if (!sets.empty()) {
    vkCmdBindDescriptorSets(cmd, bind_point, made->layout, 0, static_cast<uint32_t>(sets.size()), sets.data(), 0,
                            nullptr);
  }
  if (push_bytes > 0) {
    const std::vector<uint8_t> zeros(push_bytes, 0);
    // Stages and range must be the same as those the pipeline layout was made with. Zeros are sent
    // because push constants have no defined value until they are written.
    vkCmdPushConstants(cmd, made->layout, push_stages, 0, push_bytes, zeros.data());
  }
  if (compute) {
    vkCmdDispatch(cmd, 1, 1, 1);
  } else {
    std::vector<VkRenderingAttachmentInfo> attachments(targets.size());
    for (std::size_t i = 0; i < targets.size(); ++i) {
      // The clear value stays zero, so each target starts as transparent black. An entry with a
      // null view is a location without a target, and writes to it are dropped.
      attachments[i] = {VK_STRUCTURE_TYPE_RENDERING_ATTACHMENT_INFO};
      attachments[i].imageView = targets[i];
      attachments[i].imageLayout = VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL;
      attachments[i].loadOp = VK_ATTACHMENT_LOAD_OP_CLEAR;
      attachments[i].storeOp = VK_ATTACHMENT_STORE_OP_STORE;
    }
    VkRenderingInfo rendering{VK_STRUCTURE_TYPE_RENDERING_INFO};
    rendering.renderArea = {{0, 0}, {kStandInSize, kStandInSize}};
    rendering.layerCount = 1;
    rendering.colorAttachmentCount = static_cast<uint32_t>(attachments.size());
    rendering.pColorAttachments = attachments.data();
    vkCmdBeginRendering(cmd, &rendering);
    // Viewport and scissor are dynamic state only in pipelines with a fragment stage. Without one
    // rasterization is off and neither is needed.
    if (fragment) {
      const VkViewport viewport{0.0f, 0.0f, float(kStandInSize), float(kStandInSize), 0.0f, 1.0f};
      const VkRect2D scissor{{0, 0}, {kStandInSize, kStandInSize}};
      vkCmdSetViewport(cmd, 0, 1, &viewport);
      vkCmdSetScissor(cmd, 0, 1, &scissor);
    }
    // One triangle without a vertex buffer: a vertex stage sees only the vertex indices 0 to 2.
    vkCmdDraw(cmd, 3, 1, 0, 0);
    vkCmdEndRendering(cmd);
  }
  if (trial->end_label) trial->end_label(cmd);
  result = vkEndCommandBuffer(cmd);
  if (result != VK_SUCCESS) {
    *failure = call_failure("vkEndCommandBuffer", result);
    return false;
  }
  VkFenceCreateInfo fence_info{VK_STRUCTURE_TYPE_FENCE_CREATE_INFO};
  result = vkCreateFence(made->device, &fence_info, nullptr, &made->fence);
  if (result != VK_SUCCESS) {
    made->fence = VK_NULL_HANDLE;
    *failure = call_failure("vkCreateFence", result);
    return false;
  }
  vk_debug_name(VK_OBJECT_TYPE_FENCE, made->fence, fmt::format("Trial {0} done", pipeline.name));
  VkQueue queue = VK_NULL_HANDLE;
  // The same queue takes both kinds of run, dispatch and draw.
  vkGetDeviceQueue(made->device, dev.queue_family_indices.graphics, 0, &queue);
  VkSubmitInfo submit{VK_STRUCTURE_TYPE_SUBMIT_INFO};
  submit.commandBufferCount = 1;
  submit.pCommandBuffers = &cmd;
  result = vkQueueSubmit(queue, 1, &submit, made->fence);
  if (result != VK_SUCCESS) {
    *failure = call_failure("vkQueueSubmit", result);
    return false;
  }
  // Set between the submit and the wait, so that a failed wait makes the destructor wait for the
  // device.
  made->submitted = true;
  // No time-out of its own: the compiler process's wall time is the limit.
  result = vkWaitForFences(made->device, 1, &made->fence, VK_TRUE, UINT64_MAX);
  if (result != VK_SUCCESS) {
    *failure = call_failure("vkWaitForFences", result);
    return false;
  }
  // The fence has signalled, so the objects are free to be destroyed without another wait.
  made->submitted = false;
  return true;
}

}  // namespace

// True means that the pipeline was built and its run finished; what the run wrote is not looked
// at. Everything created here is gone when it returns, in either case, so the same trial device
// can serve one pipeline after another.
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
  // Bindings by set and number, merged over the stages; push constants as one
  // range over the stages that have them.
  std::map<uint32_t, std::map<uint32_t, LayoutBinding>> by_set;
  VkShaderStageFlags push_stages = 0;
  uint32_t push_bytes = 0;
  for (const VulkanTrialStage& stage : pipeline.stages) {
    if (!stage.spirv || stage.spirv->empty()) {
      *failure = "a stage without SPIR-V";
      return false;
    }
    if (stage.stage == VK_SHADER_STAGE_COMPUTE_BIT) compute = &stage;
    VkShaderModuleCreateInfo info{VK_STRUCTURE_TYPE_SHADER_MODULE_CREATE_INFO};
    // Vulkan wants the code size in bytes, while the vector counts 32-bit words.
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
    for (const VulkanTrialBinding& b : stage.bindings) {
      LayoutBinding& entry = by_set[b.set][b.binding];
      // Only the first stage to name a binding supplies its type, format and name. Example: a
      // vertex stage with 64 bytes at set 0, binding 1 and a fragment stage with 256 bytes there
      // give one entry of 256 bytes, visible to both stages.
      if (entry.stages == 0) entry.binding = b;
      // A count of 0 is raised to 1, so each binding has at least one descriptor to write.
      entry.binding.count = std::max({1u, entry.binding.count, b.count});
      entry.binding.bytes = std::max(entry.binding.bytes, b.bytes);
      entry.stages |= stage.stage;
    }
    if (stage.push_constant_bytes > 0) {
      push_stages |= stage.stage;
      // Rounded up to a multiple of 4, as push constant ranges require: 13 becomes 16 and 16 stays
      // 16. The range starts at 0 for all stages, so the largest one covers the others.
      push_bytes = std::max(push_bytes, (stage.push_constant_bytes + 3) & ~3u);
    }
  }

  // Sets below a stage's own stay empty, as the program's layouts leave them.
  const uint32_t set_count = by_set.empty() ? 0 : by_set.rbegin()->first + 1;
  // Indexed by set number. Example: bindings in sets 0 and 2 give three entries, the middle one
  // empty. It still gets a layout below, because a set's number is its position in the pipeline
  // layout.
  std::vector<std::vector<LayoutBinding>> sets(set_count);
  for (const auto& [set, bindings] : by_set) {
    for (const auto& [number, b] : bindings) sets[set].push_back(b);
  }
  VkDeviceSize buffer_bytes = 0;
  for (uint32_t i = 0; i < set_count; ++i) {
    std::vector<VkDescriptorSetLayoutBinding> layout_bindings;
    for (const LayoutBinding& b : sets[i]) {
      layout_bindings.push_back({b.binding.binding, b.binding.type, b.binding.count, b.stages, nullptr});
      if (is_buffer(b.binding.type)) buffer_bytes = std::max(buffer_bytes, b.binding.bytes);
    }
    VkDescriptorSetLayoutCreateInfo info{VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO};
    info.bindingCount = static_cast<uint32_t>(layout_bindings.size());
    info.pBindings = layout_bindings.data();
    VkDescriptorSetLayout layout = VK_NULL_HANDLE;
    const VkResult result = vkCreateDescriptorSetLayout(device, &info, nullptr, &layout);
    if (result != VK_SUCCESS) {
      *failure = call_failure("vkCreateDescriptorSetLayout", result);
      return false;
    }
    made.set_layouts.push_back(layout);
    vk_debug_name(VK_OBJECT_TYPE_DESCRIPTOR_SET_LAYOUT, layout, fmt::format("Trial {0} set {1}", pipeline.name, i));
  }
  const VkPushConstantRange push_range{push_stages, 0, push_bytes};
  VkPipelineLayoutCreateInfo layout_info{VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO};
  layout_info.setLayoutCount = static_cast<uint32_t>(made.set_layouts.size());
  layout_info.pSetLayouts = made.set_layouts.data();
  layout_info.pushConstantRangeCount = push_bytes > 0 ? 1 : 0;
  layout_info.pPushConstantRanges = push_bytes > 0 ? &push_range : nullptr;
  VkResult result = vkCreatePipelineLayout(device, &layout_info, nullptr, &made.layout);
  if (result != VK_SUCCESS) {
    made.layout = VK_NULL_HANDLE;
    *failure = call_failure("vkCreatePipelineLayout", result);
    return false;
  }
  vk_debug_name(VK_OBJECT_TYPE_PIPELINE_LAYOUT, made.layout, fmt::format("Trial {0} layout", pipeline.name));

  // Decides whether anything is rasterized. It must agree between the pipeline's state, the
  // targets and run_once, which is why it is worked out once and passed on.
  const bool fragment = std::any_of(pipeline.stages.begin(), pipeline.stages.end(),
                                    [](const VulkanTrialStage& s) { return s.stage == VK_SHADER_STAGE_FRAGMENT_BIT; });
  if (compute) {
    VkComputePipelineCreateInfo info{VK_STRUCTURE_TYPE_COMPUTE_PIPELINE_CREATE_INFO};
    // Takes the first stage of the list, so a pipeline with a compute stage has to have it in
    // front.
    info.stage = stage_infos.front();
    info.layout = made.layout;
    result = vkCreateComputePipelines(device, VK_NULL_HANDLE, 1, &info, nullptr, &made.pipeline);
    if (result != VK_SUCCESS) {
      made.pipeline = VK_NULL_HANDLE;
      *failure = call_failure("vkCreateComputePipelines", result);
      return false;
    }
  } else {
    // Left empty, as the draw binds no vertex buffers.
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
    // Without a fragment stage primitives are thrown away before rasterization. Vulkan then
    // ignores the viewport, multisample, depth and blend state, which is why those pointers may be
    // null further down.
    raster.rasterizerDiscardEnable = fragment ? VK_FALSE : VK_TRUE;
    VkPipelineMultisampleStateCreateInfo multisample{VK_STRUCTURE_TYPE_PIPELINE_MULTISAMPLE_STATE_CREATE_INFO};
    multisample.rasterizationSamples = VK_SAMPLE_COUNT_1_BIT;
    VkPipelineDepthStencilStateCreateInfo depth{VK_STRUCTURE_TYPE_PIPELINE_DEPTH_STENCIL_STATE_CREATE_INFO};
    std::vector<VkPipelineColorBlendAttachmentState> blends(pipeline.colour_formats.size());
    for (VkPipelineColorBlendAttachmentState& b : blends) {
      // Needed because the zero default would mask out every channel.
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
    // Stands in place of a render pass: the pipeline learns its target formats here, and run_once
    // must begin rendering with matching attachments, one per format and in the same order.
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
  }
  vk_debug_name(VK_OBJECT_TYPE_PIPELINE, made.pipeline, fmt::format("Trial {0}", pipeline.name));

  // The run: a driver may compile most of the stage only now.
  StandIns stand_ins(&made, trial->device, pipeline.name);
  // Made even when no stage has a buffer binding, since texel buffer views need it as well.
  if (!stand_ins.make_buffer(buffer_bytes, failure)) return false;
  std::vector<VkDescriptorSet> descriptor_sets;
  if (!write_descriptor_sets(&made, &stand_ins, sets, pipeline.name, &descriptor_sets, failure)) return false;
  std::vector<VkImageView> targets;
  if (fragment) {
    for (std::size_t i = 0; i < pipeline.colour_formats.size(); ++i) {
      // A null view is pushed first so that the index stays equal to the output location. Example:
      // formats {RGBA8, UNDEFINED, RGBA8} give a view, a null and a view, and location 2 is still
      // the third attachment.
      targets.push_back(VK_NULL_HANDLE);
      if (pipeline.colour_formats[i] == VK_FORMAT_UNDEFINED) continue;
      if (!stand_ins.colour_target(pipeline.colour_formats[i], static_cast<uint32_t>(i), &targets.back(), failure)) {
        return false;
      }
    }
  }
  return run_once(trial, &made, &stand_ins, pipeline, compute != nullptr, fragment, descriptor_sets, targets,
                  push_stages, push_bytes, failure);
}
