#include "engine/api/texture.h"

// Vulkan structures are written as {sType}: the other members are zero on purpose.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <set>
#include <utility>

#include "engine/api/grd_context.h"
#include "engine/api/sampler.h"
#include "system/log.h"
#include "system/vulkan/VulkanDevice.h"
#include "engine/api/image_format.h"

namespace {

// Shared by all functions below and guarded by no lock, so calls must not overlap. An id is the
// sole link between a texture description and its GPU objects.
struct TextureState {
  std::unordered_map<int32_t, TextureGpuRecord> records;  // node-based: record addresses stay valid
  // Starts at 1 because id 0 means "no image" in the descriptions.
  int32_t next_id = 1;
  VkDescriptorSetLayout ui_set_layout = VK_NULL_HANDLE;  // owned by the UI renderer
  // Keeps the warning to one per pair, however many textures hit the same substitution.
  std::set<std::pair<int32_t, int32_t>> substitutions_reported;  // (image type, stand-in format)
  std::set<int32_t> srgb_missing_reported;                       // sRGB formats the device cannot sample
};

// Never destroyed: the device shutdown runs from an exit handler and empties the
// registry after function-local statics made later than that handler are gone.
TextureState& state() {
  // The reference binds to a heap object that is not deleted, so no destructor runs for it at
  // exit.
  static TextureState& s = *new TextureState;
  return s;
}

const char* format_name(VkFormat format) {
  switch (format) {
    case VK_FORMAT_R8G8B8A8_UNORM: return "R8G8B8A8_UNORM";
    case VK_FORMAT_R8G8B8A8_SRGB: return "R8G8B8A8_SRGB";
    case VK_FORMAT_D32_SFLOAT: return "D32_SFLOAT";
    case VK_FORMAT_D32_SFLOAT_S8_UINT: return "D32_SFLOAT_S8_UINT";
    case VK_FORMAT_R8G8B8_UNORM: return "R8G8B8_UNORM";
    case VK_FORMAT_R8G8B8_SRGB: return "R8G8B8_SRGB";
    case VK_FORMAT_R32G32B32_SFLOAT: return "R32G32B32_SFLOAT";
    case VK_FORMAT_R16G16B16_SFLOAT: return "R16G16B16_SFLOAT";
    case VK_FORMAT_R16G16B16A16_SFLOAT: return "R16G16B16A16_SFLOAT";
    case VK_FORMAT_R32G32B32A32_SFLOAT: return "R32G32B32A32_SFLOAT";
    case VK_FORMAT_R8_UNORM: return "R8_UNORM";
    case VK_FORMAT_R8_SRGB: return "R8_SRGB";
    case VK_FORMAT_R16_SFLOAT: return "R16_SFLOAT";
    case VK_FORMAT_R32_SFLOAT: return "R32_SFLOAT";
    case VK_FORMAT_R8G8_UNORM: return "R8G8_UNORM";
    case VK_FORMAT_R8G8_SRGB: return "R8G8_SRGB";
    case VK_FORMAT_R32G32_SFLOAT: return "R32G32_SFLOAT";
    case VK_FORMAT_R16G16_SFLOAT: return "R16G16_SFLOAT";
    case VK_FORMAT_R8G8B8A8_UINT: return "R8G8B8A8_UINT";
    case VK_FORMAT_R16G16B16A16_UINT: return "R16G16B16A16_UINT";
    case VK_FORMAT_R32G32B32A32_UINT: return "R32G32B32A32_UINT";
    case VK_FORMAT_R32G32_UINT: return "R32G32_UINT";
    case VK_FORMAT_R32_UINT: return "R32_UINT";
    case VK_FORMAT_R16_UINT: return "R16_UINT";
    case VK_FORMAT_R8_UINT: return "R8_UINT";
    case VK_FORMAT_S8_UINT: return "S8_UINT";
    default: return "other format";
  }
}

// Must hold before the image type table is consulted; callers here test it before asking for a
// type's format or name.
bool type_in_table(int32_t type) { return type >= IMAGE_TYPE_FIRST && type <= IMAGE_TYPE_LAST; }

bool is_depth_stencil_type(int32_t type) {
  return type == IMAGE_TYPE_DEPTH32F || type == IMAGE_TYPE_DEPTH32F_TARGET || type == IMAGE_TYPE_DEPTH32F_STENCIL8 ||
         type == IMAGE_TYPE_STENCIL8;
}

// A readable name of a type for log lines (the editor name function logs for 4 and 14).
std::string type_label(int32_t type) {
  switch (type) {
    case IMAGE_TYPE_DEPTH32F_STENCIL8: return "d32s8";
    case IMAGE_TYPE_RG32F: return "rg32f";
    default: break;
  }
  // A number outside the table has no name to look up, so the number itself is printed.
  if (!type_in_table(type)) {
    return fmt::format("{0}", type);
  }
  return GFXAPI::imgGetInternalImageTypeName(type);
}

// Channel layout of a colour format: count and bytes per channel; {0, 0} otherwise.
struct ChannelLayout {
  // The defaults double as the "no colour layout" answer: callers test channels == 0, and a size
  // computed from it comes out as 0.
  uint32_t channels = 0;
  uint32_t bytes = 0;
  enum Kind : uint8_t { kNone, kUnorm, kFloat, kUint } kind = kNone;
};

// Depth, stencil and sRGB formats fall through to the empty layout, so the texel converters refuse
// them. Any format added to the image type table needs a case here before its texels can be
// measured or converted.
ChannelLayout format_channels(VkFormat format) {
  switch (format) {
    case VK_FORMAT_R8G8B8A8_UNORM: return {4, 1, ChannelLayout::kUnorm};
    case VK_FORMAT_R8G8B8_UNORM: return {3, 1, ChannelLayout::kUnorm};
    case VK_FORMAT_R8G8_UNORM: return {2, 1, ChannelLayout::kUnorm};
    case VK_FORMAT_R8_UNORM: return {1, 1, ChannelLayout::kUnorm};
    case VK_FORMAT_R32G32B32A32_SFLOAT: return {4, 4, ChannelLayout::kFloat};
    case VK_FORMAT_R32G32B32_SFLOAT: return {3, 4, ChannelLayout::kFloat};
    case VK_FORMAT_R32G32_SFLOAT: return {2, 4, ChannelLayout::kFloat};
    case VK_FORMAT_R32_SFLOAT: return {1, 4, ChannelLayout::kFloat};
    case VK_FORMAT_R16G16B16A16_SFLOAT: return {4, 2, ChannelLayout::kFloat};
    case VK_FORMAT_R16G16B16_SFLOAT: return {3, 2, ChannelLayout::kFloat};
    case VK_FORMAT_R16G16_SFLOAT: return {2, 2, ChannelLayout::kFloat};
    case VK_FORMAT_R16_SFLOAT: return {1, 2, ChannelLayout::kFloat};
    case VK_FORMAT_R8G8B8A8_UINT: return {4, 1, ChannelLayout::kUint};
    case VK_FORMAT_R16G16B16A16_UINT: return {4, 2, ChannelLayout::kUint};
    case VK_FORMAT_R32G32B32A32_UINT: return {4, 4, ChannelLayout::kUint};
    case VK_FORMAT_R32G32_UINT: return {2, 4, ChannelLayout::kUint};
    case VK_FORMAT_R32_UINT: return {1, 4, ChannelLayout::kUint};
    case VK_FORMAT_R16_UINT: return {1, 2, ChannelLayout::kUint};
    case VK_FORMAT_R8_UINT: return {1, 1, ChannelLayout::kUint};
    default: return {};
  }
}

// The CPU layout of a colour type: the table's format, except type 7 whose memory
// layout is three halves while its GPU format has four.
ChannelLayout cpu_channels(int32_t type) {
  // Tested ahead of the table, since the table's format would give 8 bytes per texel where the CPU
  // data has 3 x 2 = 6.
  if (type == IMAGE_TYPE_RGB16F) {
    return {3, 2, ChannelLayout::kFloat};
  }
  if (!type_in_table(type) || is_depth_stencil_type(type)) {
    return {};
  }
  return format_channels(static_cast<VkFormat>(image_type_vk_format(type)));
}

// Writes the value "one" of a channel.
void write_one(const ChannelLayout& layout, uint8_t* dst) {
  // The bytes for "one" depend on the kind: a float has its own bit pattern, a normalised channel
  // is full scale with every bit set, and an integer is the plain number 1.
  if (layout.kind == ChannelLayout::kFloat && layout.bytes == 4) {
    const float one = 1.0f;
    std::memcpy(dst, &one, 4);
  } else if (layout.kind == ChannelLayout::kFloat && layout.bytes == 2) {
    // 0x3C00 is 1.0 as a half float: sign 0, biased exponent 15, mantissa 0.
    const uint16_t half_one = 0x3C00;
    std::memcpy(dst, &half_one, 2);
  } else if (layout.kind == ChannelLayout::kUnorm) {
    std::memset(dst, 0xFF, layout.bytes);
  } else {
    // An integer one in little-endian order: with 4 bytes per channel this gives 01 00 00 00.
    std::memset(dst, 0, layout.bytes);
    dst[0] = 1;
  }
}

// Whether the device context destroys the records when the device goes (its hook
// list is emptied with the device, so a new device needs a new hook).
bool& shutdown_hook_installed() {
  static bool installed = false;
  return installed;
}

// Called after each successful image creation. The function pointer is simply set again, while the
// flag keeps the shutdown hook from being added twice for one device.
void install_device_hooks() {
  DeviceContext& ctx = GFXAPI::GetDeviceContext();
  ctx.texture_destroy_now = &grdDestroyTextureRecord;
  if (!shutdown_hook_installed()) {
    shutdown_hook_installed() = true;
    ctx.shutdown_hooks.emplace_back([] {
      // The registry is emptied first, then the flag is cleared, so the next image created on a
      // new device registers a new hook.
      texture_registry_shutdown();
      shutdown_hook_installed() = false;
    });
  }
}

// Compares against the limits returned for the exact format, type, usage and flags that will be
// used, so `props` must come from the successful query.
bool valid_extent(VkExtent3D extent, uint32_t mips, uint32_t layers, const VkImageFormatProperties& props) {
  return extent.width <= props.maxExtent.width && extent.height <= props.maxExtent.height &&
         extent.depth <= props.maxExtent.depth && mips <= props.maxMipLevels && layers <= props.maxArrayLayers;
}

// Every needed feature bit must be present for optimal tiling; a format that can be sampled but
// not used as a storage image fails for a usage that asks for both.
bool format_has_features(VkPhysicalDevice device, VkFormat format, VkImageUsageFlags usage) {
  VkFormatProperties props{};
  vkGetPhysicalDeviceFormatProperties(device, format, &props);
  const VkFormatFeatureFlags needed = texture_features_for_usage(usage);
  return (props.optimalTilingFeatures & needed) == needed;
}

// Two questions are needed: whether the format supports the usage at all, and whether this
// combination of image type, usage and flags is allowed. `out` is written only on success, so a
// failed first try leaves the caller's limits untouched for the second.
bool format_creatable(VkPhysicalDevice device, VkFormat format, VkImageType type, VkImageUsageFlags usage,
                      VkImageCreateFlags flags, VkImageFormatProperties* out) {
  if (!format_has_features(device, format, usage)) {
    return false;
  }
  VkImageFormatProperties props{};
  if (vkGetPhysicalDeviceImageFormatProperties(device, format, type, VK_IMAGE_TILING_OPTIMAL, usage, flags, &props) !=
      VK_SUCCESS) {
    return false;
  }
  if (out) {
    *out = props;
  }
  return true;
}

// What a texture is made of, before anything is created.
struct ImagePlan {
  // Filled by the two public creators and checked in create_gpu_image. Kind 0 and image type 0 are
  // just starting values; the creators set both.
  int32_t kind = 0;
  int32_t width = 0, height = 0, depth = 1, layers = 1, mips = 1;
  int32_t image_type = 0;
  // Leaves out storage and attachment usage, which lets formats that can merely be sampled pass
  // the device check.
  bool sampled_only = false;
  bool array = false;
  std::string name;
};

// Creates record, image and default views; returns the new id or 0.
int32_t create_gpu_image(const ImagePlan& plan) {
  // All checks come before the image is made, and the record comes after it, so a failure on any
  // path returning 0 uses up no id and leaves no record behind.
  DeviceContext& ctx = GFXAPI::GetDeviceContext();
  if (ctx.vk_device() == VK_NULL_HANDLE || !ctx.allocator) {
    LOG_ERROR("No GPU device: texture <%s> not created", plan.name.c_str());
    return 0;
  }
  if (plan.kind < kTextureKind2D || plan.kind > kTextureKind3D) {
    LOG_ERROR("Texture <%s>: unknown texture kind %d", plan.name.c_str(), plan.kind);
    return 0;
  }
  if (!type_in_table(plan.image_type)) {
    LOG_ERROR("Texture <%s>: invalid image type %d", plan.name.c_str(), plan.image_type);
    return 0;
  }
  if (plan.width < 1 || plan.height < 1 || plan.depth < 1 || plan.layers < 1) {
    LOG_ERROR("Texture <%s>: invalid size %d x %d x %d, %d layer(s)", plan.name.c_str(), plan.width, plan.height,
              plan.depth, plan.layers);
    return 0;
  }
  // Depth counts towards the mip chain only for volumes. A 16 x 16 x 64 volume may have 7 levels,
  // while a 16 x 16 2D image stops at 5.
  const int32_t max_mips = texture_mip_count_for(plan.width, plan.height, plan.kind == kTextureKind3D ? plan.depth : 1);
  if (plan.mips < 1 || plan.mips > max_mips) {
    LOG_ERROR("Texture <%s>: %d mip levels asked for, a %d x %d texture has at most %d", plan.name.c_str(), plan.mips,
              plan.width, plan.height, max_mips);
    return 0;
  }
  // Vulkan requires equal width and height for cube-compatible images.
  if (plan.kind == kTextureKindCube && plan.width != plan.height) {
    LOG_ERROR("Texture <%s>: cube faces must be square (%d x %d)", plan.name.c_str(), plan.width, plan.height);
    return 0;
  }

  // The table lookup relies on the range check above.
  const VkFormat table_format = static_cast<VkFormat>(image_type_vk_format(plan.image_type));
  const VkImageUsageFlags usage = texture_usage_for(plan.image_type, plan.kind, plan.sampled_only);
  const VkImageType image_type = plan.kind == kTextureKind3D ? VK_IMAGE_TYPE_3D : VK_IMAGE_TYPE_2D;
  VkImageCreateFlags flags = 0;
  if (plan.kind == kTextureKindCube) {
    // Without this flag Vulkan does not allow a cube view of the image, only 2D ones.
    flags |= VK_IMAGE_CREATE_CUBE_COMPATIBLE_BIT;
  }
  // Colour images may be viewed in their sRGB twin format. Sampled-only images need
  // it most (8-bit colour images from files), so they get it whenever a twin exists.
  const bool colour = !is_depth_stencil_type(plan.image_type);
  // The view-format function doubles as a probe here: UNDEFINED means the format has no sRGB
  // counterpart.
  const bool has_twin = texture_view_format(table_format, kViewSrgb) != VK_FORMAT_UNDEFINED;
  // A sampled-only R32_SFLOAT image has no twin and stays immutable, while a sampled-only
  // R8G8B8A8_UNORM one gets the flag. Colour images that are not sampled-only get it in either
  // case. create_colour_view later checks the stored flags before making an sRGB view.
  if (colour && (!plan.sampled_only || has_twin)) {
    flags |= VK_IMAGE_CREATE_MUTABLE_FORMAT_BIT;
  }

  VkFormat format = table_format;
  bool substituted = false;
  VkImageFormatProperties props{};
  if (!format_creatable(ctx.physical_device, format, image_type, usage, flags, &props)) {
    const VkFormat stand_in = texture_four_channel_format(table_format);
    if (stand_in == VK_FORMAT_UNDEFINED ||
        !format_creatable(ctx.physical_device, stand_in, image_type, usage, flags, &props)) {
      LOG_ERROR("Texture <%s>: image type %s (%s) cannot be created as a %s image with usage 0x%x on this device",
                plan.name.c_str(), type_label(plan.image_type).c_str(), format_name(table_format),
                plan.kind == kTextureKind3D ? "3D" : (plan.kind == kTextureKindCube ? "cube" : "2D"), usage);
      return 0;
    }
    format = stand_in;
    substituted = true;
    TextureState& s = state();
    // insert().second is true just for the first occurrence of the pair, which is when the warning
    // is logged.
    if (s.substitutions_reported.insert({plan.image_type, static_cast<int32_t>(stand_in)}).second) {
      LOG_WARN("Image type %s (%s) cannot be created with usage 0x%x on this device: %s stands in, converted on "
               "upload and read-back",
               type_label(plan.image_type).c_str(), format_name(table_format), usage, format_name(stand_in));
    }
  }
  const VkExtent3D extent{static_cast<uint32_t>(plan.width), static_cast<uint32_t>(plan.height),
                          static_cast<uint32_t>(plan.kind == kTextureKind3D ? plan.depth : 1)};
  // A cube is a 2D image with six layers, whatever layer count the plan carries.
  const uint32_t layer_count = static_cast<uint32_t>(plan.kind == kTextureKindCube ? 6 : plan.layers);
  if (!valid_extent(extent, static_cast<uint32_t>(plan.mips), layer_count, props)) {
    LOG_ERROR("Texture <%s>: %u x %u x %u with %d mips and %u layers is beyond the device's limits for %s",
              plan.name.c_str(), extent.width, extent.height, extent.depth, plan.mips, layer_count,
              format_name(format));
    return 0;
  }

  VkImageCreateInfo info{VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO};
  info.flags = flags;
  info.imageType = image_type;
  info.format = format;
  info.extent = extent;
  info.mipLevels = static_cast<uint32_t>(plan.mips);
  info.arrayLayers = layer_count;
  info.samples = VK_SAMPLE_COUNT_1_BIT;
  info.tiling = VK_IMAGE_TILING_OPTIMAL;
  info.usage = usage;
  info.sharingMode = VK_SHARING_MODE_EXCLUSIVE;
  // The record must start with the same layout, since the first barrier takes its old layout from
  // there.
  info.initialLayout = VK_IMAGE_LAYOUT_UNDEFINED;

  VkImage image = VK_NULL_HANDLE;
  GpuAllocation allocation;
  if (!VK_CHECK_RESULT(gpu_memory_create_image(ctx.allocator, info, GpuMemoryUsage::kDeviceLocal, &image, &allocation))) {
    LOG_ERROR("Texture <%s>: image of %u x %u x %u not created", plan.name.c_str(), extent.width, extent.height,
              extent.depth);
    return 0;
  }

  // Runs once an image exists, so that the device shutdown destroys it even if nobody releases the
  // texture.
  install_device_hooks();
  TextureState& s = state();
  const int32_t id = s.next_id++;
  TextureGpuRecord& record = s.records[id];
  // A lookup with an id not yet handed out may already have left an empty record in this slot, so
  // the slot is reset before it is filled.
  record = TextureGpuRecord{};
  record.id = id;
  record.mip_count = plan.mips;
  record.width = plan.width;
  record.height = plan.height;
  record.depth = plan.kind == kTextureKind3D ? plan.depth : 1;
  record.layer_count = static_cast<int32_t>(layer_count);
  record.format = format;
  record.image = image;
  record.allocation = allocation;
  record.layout = VK_IMAGE_LAYOUT_UNDEFINED;
  record.access = 0;
  record.sampled_only = plan.sampled_only ? 1 : 0;
  record.cube = plan.kind == kTextureKindCube ? 1 : 0;
  record.is_3d = plan.kind == kTextureKind3D ? 1 : 0;
  record.image_type = plan.image_type;
  record.usage = usage;
  record.create_flags = flags;
  record.substituted = substituted ? 1 : 0;
  // The name has to be set before the views are made, because their debug names are built from the
  // record's name.
  grdSetTextureDebugName(id, plan.name.empty() ? fmt::format("Texture {0}", id) : plan.name);

  // Default views.
  if (plan.image_type == IMAGE_TYPE_DEPTH32F || plan.image_type == IMAGE_TYPE_DEPTH32F_TARGET ||
      plan.image_type == IMAGE_TYPE_DEPTH32F_STENCIL8) {
    // For a depth image the storage flag selects the attachment view: with D32_SFLOAT_S8_UINT it
    // covers depth and stencil together. No shader storage view is made from it.
    const TextureViewKey depth_key{0, 1, -1, kViewStorage};
    texture_view_get(id, &depth_key);
  } else {
    // Pure stencil images come this way too. A default view that cannot be made does not fail the
    // texture: the id is still returned, and a later texture_view_get answers from the cache or
    // tries again.
    const TextureViewKey colour_key{0, plan.mips, -1, 0};
    texture_view_get(id, &colour_key);
    if (plan.sampled_only) {
      // When the format has no twin this caches a null, so later sRGB requests are answered
      // without another attempt.
      const TextureViewKey srgb_key{0, plan.mips, -1, kViewSrgb};
      texture_view_get(id, &srgb_key);
    }
  }
  return id;
}

// Stops a description from losing its live image by being created twice. An id whose record has no
// image passes, and creation then replaces it with a fresh id.
bool prepare_new_image(int32_t existing_id, const std::string& name) {
  if (existing_id == 0) {
    return true;
  }
  const TextureGpuRecord* record = texture_record_find(existing_id);
  if (record && record->image != VK_NULL_HANDLE) {
    LOG_ERROR("Texture <%s>: id %d already has an image; not created again", name.c_str(), existing_id);
    return false;
  }
  return true;
}

// Covers mip 0 and layer 0 whatever the key says; only the key's flags change the result. Keys
// that differ in mip or layer therefore give separate but equal views.
VkImageView create_depth_view(TextureGpuRecord& record, const TextureViewKey& key) {
  DeviceContext& ctx = GFXAPI::GetDeviceContext();
  VkImageViewCreateInfo info{VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO};
  info.image = record.image;
  info.viewType = VK_IMAGE_VIEW_TYPE_2D;
  info.format = record.format;
  info.components = {VK_COMPONENT_SWIZZLE_IDENTITY, VK_COMPONENT_SWIZZLE_IDENTITY, VK_COMPONENT_SWIZZLE_IDENTITY,
                     VK_COMPONENT_SWIZZLE_IDENTITY};
  // Sampling reads one aspect; the attachment view of a depth-stencil image covers both.
  VkImageAspectFlags aspect = VK_IMAGE_ASPECT_DEPTH_BIT;
  if (record.format == VK_FORMAT_D32_SFLOAT_S8_UINT && (key.flags & kViewStorage)) {
    aspect |= VK_IMAGE_ASPECT_STENCIL_BIT;
  }
  info.subresourceRange = {aspect, 0, 1, 0, 1};
  VkImageView view = VK_NULL_HANDLE;
  if (!VK_CHECK_RESULT(vkCreateImageView(ctx.vk_device(), &info, nullptr, &view))) {
    return VK_NULL_HANDLE;
  }
  grdSetDebugName(VK_OBJECT_TYPE_IMAGE_VIEW, view, fmt::format("DepthView:{0}", record.name));
  return view;
}

// Null when the view cannot exist; `cache_null` says whether that null is an answer
// to keep (an sRGB twin the device lacks) or a caller error (not cached).
VkImageView create_colour_view(TextureGpuRecord& record, const TextureViewKey& key, bool* cache_null) {
  DeviceContext& ctx = GFXAPI::GetDeviceContext();
  *cache_null = false;
  // Resolves the sRGB flag first; without it the view uses the image's own format.
  const VkFormat format = texture_view_format(record.format, key.flags);
  if (format == VK_FORMAT_UNDEFINED) {
    *cache_null = true;
    return VK_NULL_HANDLE;
  }
  VkImageViewUsageCreateInfo usage_info{VK_STRUCTURE_TYPE_IMAGE_VIEW_USAGE_CREATE_INFO};
  const bool srgb = (key.flags & kViewSrgb) != 0;
  if (srgb) {
    // The twin needs its own check, because the device was asked only about the image's base
    // format when the image was created.
    if (!format_has_features(ctx.physical_device, format, VK_IMAGE_USAGE_SAMPLED_BIT)) {
      TextureState& s = state();
      if (s.srgb_missing_reported.insert(static_cast<int32_t>(format)).second) {
        LOG_WARN("The device cannot sample %s: sRGB views of %s textures are null", format_name(format),
                 format_name(record.format));
      }
      *cache_null = true;
      return VK_NULL_HANDLE;
    }
    // Vulkan allows a view in another format only on an image made with the mutable flag. The
    // flags cannot change later, so the null is kept as the final answer.
    if (format != record.format && !(record.create_flags & VK_IMAGE_CREATE_MUTABLE_FORMAT_BIT)) {
      LOG_ERROR("Texture <%s>: no sRGB view, the image was made without a second format", record.name.c_str());
      *cache_null = true;
      return VK_NULL_HANDLE;
    }
    // A view otherwise inherits the image's full usage, including storage, which sRGB formats
    // commonly lack. Narrowing it to sampling lets the view exist on an image that is also a
    // storage image.
    usage_info.usage = VK_IMAGE_USAGE_SAMPLED_BIT;
  }

  VkImageViewCreateInfo info{VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO};
  if (srgb) {
    info.pNext = &usage_info;
  }
  info.image = record.image;
  info.viewType = texture_view_type(record, key.layer);
  info.format = format;
  info.components = texture_view_swizzle(record.format, key.flags);
  uint32_t base_layer = 0;
  uint32_t layer_count = static_cast<uint32_t>(record.layer_count);
  // A volume has one array layer, and a 3D view shows all its depth slices through it, so the
  // key's layer is ignored.
  if (record.is_3d) {
    layer_count = 1;
  } else if (key.layer >= 0) {
    // Layer -1 skips this and keeps the full range: all six faces of a cube or all layers of an
    // array.
    base_layer = static_cast<uint32_t>(key.layer);
    layer_count = 1;
  }
  info.subresourceRange = {texture_aspect_mask(record.format), static_cast<uint32_t>(key.base_mip),
                           static_cast<uint32_t>(key.level_count), base_layer, layer_count};
  VkImageView view = VK_NULL_HANDLE;
  if (!VK_CHECK_RESULT(vkCreateImageView(ctx.vk_device(), &info, nullptr, &view))) {
    return VK_NULL_HANDLE;
  }
  grdSetDebugName(VK_OBJECT_TYPE_IMAGE_VIEW, view,
                  fmt::format("ColorView:{0} Mip:{1}:{2} Flags:{3}", record.name, key.base_mip, key.level_count,
                              key.flags));
  return view;
}

}  // namespace

// ---------------------------------------------------------------------------------
// Creation

int32_t texture_mip_count_for(int32_t width, int32_t height, int32_t depth) {
  // Halves the largest side, rounding down, until it reaches 1, counting the full-size level too.
  // For example 256 x 64 gives 9 levels, and 5 x 5 goes 5, 2, 1 and gives 3. Sizes of 1 or less
  // give 1.
  int32_t largest = std::max({width, height, depth});
  int32_t levels = 1;
  while (largest >= 2) {
    largest >>= 1;
    ++levels;
  }
  return levels;
}

namespace {

// Returns a heap object that the caller owns and hands back through txtRelease. It is returned
// even if the GPU image could not be made; the caller can tell by `id` being 0.
Texture* make_texture(const std::string& name, int32_t kind, int32_t width, int32_t height, int32_t depth,
                      int32_t image_type, bool mips) {
  auto* texture = new Texture;
  texture->kind = kind;
  texture->layers = kind == kTextureKindCube ? 6 : 1;
  texture->width = width;
  texture->height = height;
  texture->depth = kind == kTextureKind3D ? depth : 1;
  // Uses the depth already stored, which is 1 unless the texture is a volume, so the result
  // matches the limit create_gpu_image checks.
  texture->mip_count = mips ? texture_mip_count_for(width, height, texture->depth) : 1;
  texture->image_type = image_type;
  texture->sampler_type = 4;
  texture->name = name;
  txtCreateGpuImage(texture);
  return texture;
}

}  // namespace

// One mip level and a depth of 1; volumes with more slices go through txtCreateWithMips3D.
Texture* txtCreate(const std::string& name, int32_t kind, int32_t width, int32_t height, int32_t image_type) {
  return make_texture(name, kind, width, height, 1, image_type, false);
}

Texture* txtCreateWithMips(const std::string& name, int32_t kind, int32_t width, int32_t height, int32_t image_type) {
  return make_texture(name, kind, width, height, 1, image_type, true);
}

namespace GFXAPI {
Texture* txtCreateWithMips3D(const std::string& name, int32_t width, int32_t height, int32_t depth,
                             int32_t image_type) {
  // This is only a warning: the volume is still created with the sizes given.
  if (width != height || height != depth) {
    LOG_WARN("3d textures with non-equal dimensions might be problematic!");
  }
  return make_texture(name, kTextureKind3D, width, height, depth, image_type, true);
}
}  // namespace GFXAPI

// Turns the description into a plan and writes the new id back. If the texture already has an
// image it returns false and leaves that id alone; if creation itself fails the id becomes 0.
bool txtCreateGpuImage(Texture* texture) {
  if (!texture) {
    LOG_ERROR("No texture description given");
    return false;
  }
  if (!prepare_new_image(texture->id, texture->name)) {
    return false;
  }
  ImagePlan plan;
  plan.kind = texture->kind;
  plan.width = texture->width;
  plan.height = texture->height;
  plan.depth = texture->kind == kTextureKind3D ? texture->depth : 1;
  // The layer count follows from the kind, not from the description. Layered 2D images are made by
  // txtArrayCreateGpuImage.
  plan.layers = texture->kind == kTextureKindCube ? 6 : 1;
  plan.mips = texture->mip_count;
  plan.image_type = texture->image_type;
  plan.sampled_only = texture->sampled_only != 0;
  plan.name = texture->name;
  const int32_t id = create_gpu_image(plan);
  texture->id = id;
  if (id != 0) {
    // Updated only on success, so a failed attempt leaves the description's layer count as it was.
    texture->layers = plan.layers;
  }
  return id != 0;
}

bool txtArrayCreateGpuImage(TextureArrayDesc* desc) {
  if (!desc) {
    LOG_ERROR("No texture-array description given");
    return false;
  }
  if (!prepare_new_image(desc->id, desc->name)) {
    return false;
  }
  ImagePlan plan;
  // An array is a plain 2D image with several layers. texture_view_type later turns a count above
  // 1 into an array view, while a single layer gives an ordinary 2D view.
  plan.kind = kTextureKind2D;
  plan.width = desc->width;
  plan.height = desc->height;
  plan.layers = desc->layers;
  plan.mips = desc->mip_count;
  plan.image_type = desc->image_type;
  plan.sampled_only = desc->sampled_only != 0;
  plan.array = true;
  plan.name = desc->name;
  desc->id = create_gpu_image(plan);
  return desc->id != 0;
}

void grdSetTextureDebugName(int32_t id, const std::string& name) {
  // Makes an empty record if the id is unknown. The name is kept even without an image, as log
  // lines and view names read it from there.
  TextureGpuRecord& record = grdGetOrCreateTextureRecord(id);
  record.name = name;
  if (record.image != VK_NULL_HANDLE) {
    grdSetDebugName(VK_OBJECT_TYPE_IMAGE, record.image, name);
  }
}

void txtSetName(Texture* texture, const std::string& name) {
  if (!texture) {
    return;
  }
  texture->name = name;
  if (texture->id != 0) {
    // Renames the record and the image. Views already made keep the debug name they got at
    // creation.
    grdSetTextureDebugName(texture->id, name);
  }
}

// The pointer is invalid afterwards in either case, as the description is deleted here. The GPU
// record is separate and may live on until its queued id is dealt with.
void txtRelease(Texture* texture) {
  if (!texture) {
    return;
  }
  if (texture->id != 0) {
    DeviceContext& ctx = GFXAPI::GetDeviceContext();
    // Queuing keeps the image and views alive after this call. With no slots set up, or no list
    // for the current slot, the record is destroyed immediately, so the GPU must then be done with
    // it.
    if (ctx.deletion_slot.count > 0 && ctx.deletion_slot.current < ctx.texture_deletion_lists.size()) {
      ctx.texture_deletion_lists[ctx.deletion_slot.current].push_back(texture->id);
    } else {
      grdDestroyTextureRecord(texture->id);
    }
  }
  delete texture;
}

// Unknown ids are ignored, so an id that turns up twice does no harm. References to the record and
// views taken from it are invalid after this.
void grdDestroyTextureRecord(int32_t id) {
  TextureState& s = state();
  auto it = s.records.find(id);
  if (it == s.records.end()) {
    return;
  }
  DeviceContext& ctx = GFXAPI::GetDeviceContext();
  TextureGpuRecord& record = it->second;
  VkDevice device = ctx.vk_device();
  if (device != VK_NULL_HANDLE) {
    // Views go before the image they were made from. Null entries are cached answers with nothing
    // to destroy.
    for (auto& [key, view] : record.views) {
      if (view != VK_NULL_HANDLE) {
        vkDestroyImageView(device, view, nullptr);
      }
    }
    if (record.image != VK_NULL_HANDLE && ctx.allocator) {
      gpu_memory_destroy_image(ctx.allocator, record.image, record.allocation);
    }
  }
  // Pairs with the insert in grdGetUiTextureDescriptorSet, so the editor's set does not keep the
  // id of a destroyed texture.
  ctx.editor_textures.erase(id);
  // Comes last, because `record` refers into this map entry.
  s.records.erase(it);
}

// ---------------------------------------------------------------------------------
// Registry

TextureGpuRecord& grdGetOrCreateTextureRecord(int32_t id) {
  // operator[] adds an empty record for an unknown id, so asking also grows the registry. Use
  // texture_record_find to look without adding.
  TextureGpuRecord& record = state().records[id];
  record.id = id;
  return record;
}

// Not null even for an unknown id; test `image` to see whether there is a texture behind it.
TextureGpuRecord* grdGetTextureRecord(int32_t id) { return &grdGetOrCreateTextureRecord(id); }

// Does not change the registry. The pointer stays valid while other records come and go, until
// this record itself is destroyed.
TextureGpuRecord* texture_record_find(int32_t id) {
  TextureState& s = state();
  auto it = s.records.find(id);
  return it == s.records.end() ? nullptr : &it->second;
}

// Counts empty records too, such as those left by a lookup of an unknown id.
std::size_t texture_registry_size() { return state().records.size(); }

// Shows the id the next image will get without using it up.
int32_t texture_next_id() { return state().next_id; }

void texture_registry_shutdown() {
  TextureState& s = state();
  // The ids are copied first because each destruction erases from the map, which would invalidate
  // the iterator of a loop running over it.
  std::vector<int32_t> ids;
  ids.reserve(s.records.size());
  for (const auto& [id, record] : s.records) {
    ids.push_back(id);
  }
  for (int32_t id : ids) {
    grdDestroyTextureRecord(id);
  }
  // Also restarts ids at 1, forgets the warnings already given and clears the UI set layout. The
  // layout has to be set again before editor sets can be made, and ids from before must not be
  // used, as new images will receive the same numbers.
  s = TextureState{};
}

// ---------------------------------------------------------------------------------
// Views

VkImageView texture_view_get(int32_t id, const TextureViewKey* key_ptr) {
  if (!key_ptr) {
    LOG_ERROR("Texture %d: no view key given", id);
    return VK_NULL_HANDLE;
  }
  // Views are made on first request and then kept in the record, which owns them until it is
  // destroyed. Callers must not destroy what they get.
  const TextureViewKey key = *key_ptr;
  TextureGpuRecord& record = grdGetOrCreateTextureRecord(id);
  // A hit may be a stored null, for instance an sRGB view the device cannot offer; it is returned
  // without a new log line.
  auto cached = record.views.find(key);
  if (cached != record.views.end()) {
    return cached->second;
  }
  // This failure is not cached, so the same request can succeed once the id has an image.
  if (record.image == VK_NULL_HANDLE) {
    LOG_ERROR("Texture %d has no image: no view", id);
    return VK_NULL_HANDLE;
  }
  if (key.flags & kViewStorage) {
    if (record.sampled_only) {
      LOG_ERROR("Texture <%s> is sampled only: no storage view", record.name.c_str());
      return VK_NULL_HANDLE;
    }
    // Vulkan requires identity swizzles for storage image views, so flags that remap channels
    // contradict the storage flag.
    if (key.flags & (kViewAlphaOne | kViewAlphaToRgb)) {
      LOG_ERROR("Texture <%s>: a storage view cannot swizzle (flags %d)", record.name.c_str(), key.flags);
      return VK_NULL_HANDLE;
    }
  }
  VkImageView view = VK_NULL_HANDLE;
  // Pure stencil is not counted as depth here; it takes the other branch and gets its stencil
  // aspect from texture_aspect_mask.
  if (texture_format_is_depth(record.format)) {
    view = create_depth_view(record, key);
    if (view == VK_NULL_HANDLE) {
      return VK_NULL_HANDLE;
    }
  } else {
    const bool whole_layers = key.layer == -1 || record.is_3d;
    // Checked because the key becomes the Vulkan subresource range unchanged. With 5 mips, base 3
    // and count 2 is accepted (3 + 2 = 5), while base 4 and count 2 is refused.
    if (key.base_mip < 0 || key.level_count < 1 || key.base_mip + key.level_count > record.mip_count ||
        (!whole_layers && (key.layer < 0 || key.layer >= record.layer_count))) {
      LOG_ERROR("Texture <%s>: view of mips %d+%d, layer %d is outside its %d mips and %d layers",
                record.name.c_str(), key.base_mip, key.level_count, key.layer, record.mip_count,
                record.layer_count);
      return VK_NULL_HANDLE;
    }
    bool cache_null = false;
    view = create_colour_view(record, key, &cache_null);
    // A null that is not final leaves the cache alone, so the next call tries again.
    if (view == VK_NULL_HANDLE && !cache_null) {
      return VK_NULL_HANDLE;
    }
  }
  record.views.emplace(key, view);
  return view;
}

// Without the sRGB flag the format comes back unchanged. With it, an 8-bit normalised or sRGB
// format gives its sRGB form and others give UNDEFINED, which callers read as "no such view".
VkFormat texture_view_format(VkFormat format, int32_t flags) {
  if (!(flags & kViewSrgb)) {
    return format;
  }
  switch (format) {
    case VK_FORMAT_R8_UNORM:
    case VK_FORMAT_R8_SRGB: return VK_FORMAT_R8_SRGB;
    case VK_FORMAT_R8G8_UNORM:
    case VK_FORMAT_R8G8_SRGB: return VK_FORMAT_R8G8_SRGB;
    case VK_FORMAT_R8G8B8_UNORM:
    case VK_FORMAT_R8G8B8_SRGB: return VK_FORMAT_R8G8B8_SRGB;
    case VK_FORMAT_R8G8B8A8_UNORM:
    case VK_FORMAT_R8G8B8A8_SRGB: return VK_FORMAT_R8G8B8A8_SRGB;
    default: return VK_FORMAT_UNDEFINED;
  }
}

VkComponentMapping texture_view_swizzle(VkFormat format, int32_t flags) {
  VkComponentMapping m{VK_COMPONENT_SWIZZLE_IDENTITY, VK_COMPONENT_SWIZZLE_IDENTITY, VK_COMPONENT_SWIZZLE_IDENTITY,
                       VK_COMPONENT_SWIZZLE_IDENTITY};
  // Returns before the single-channel spread, since storage views must keep the identity mapping.
  if (flags & kViewStorage) {
    return m;
  }
  switch (format) {
    case VK_FORMAT_R8_UNORM:
    case VK_FORMAT_R8_UINT:
    case VK_FORMAT_R16_UINT:
    case VK_FORMAT_R16_SFLOAT:
    case VK_FORMAT_R32_UINT:
    case VK_FORMAT_R32_SFLOAT:
      // A one-channel image reads as grey, with the same value in alpha, instead of as red.
      m = {VK_COMPONENT_SWIZZLE_R, VK_COMPONENT_SWIZZLE_R, VK_COMPONENT_SWIZZLE_R, VK_COMPONENT_SWIZZLE_R};
      break;
    default: break;
  }
  if (flags & kViewAlphaOne) {
    m.a = VK_COMPONENT_SWIZZLE_ONE;
  }
  if (flags & kViewAlphaToRgb) {
    // Picks the image's own alpha, not the `m.a` set above. With both alpha flags set, red, green
    // and blue show the stored alpha while alpha reads as 1.
    m.r = m.g = m.b = VK_COMPONENT_SWIZZLE_A;
  }
  return m;
}

// The order of tests matters: a cube asked for as a whole gives a cube view, and one face gives a
// 2D view. One layer of a multi-layer array still gives an array view, so the shader must declare
// an array there too.
VkImageViewType texture_view_type(const TextureGpuRecord& record, int32_t layer) {
  if (record.is_3d) {
    return VK_IMAGE_VIEW_TYPE_3D;
  }
  if (record.cube && layer == -1) {
    return VK_IMAGE_VIEW_TYPE_CUBE;
  }
  if (record.layer_count == 1 || record.cube) {
    return VK_IMAGE_VIEW_TYPE_2D;
  }
  return VK_IMAGE_VIEW_TYPE_2D_ARRAY;
}

// Decides which of the two view builders texture_view_get uses.
bool texture_format_is_depth(VkFormat format) {
  return format == VK_FORMAT_D32_SFLOAT || format == VK_FORMAT_D32_SFLOAT_S8_UINT;
}

VkImageAspectFlags texture_aspect_mask(VkFormat format) {
  switch (format) {
    case VK_FORMAT_D32_SFLOAT: return VK_IMAGE_ASPECT_DEPTH_BIT;
    case VK_FORMAT_D32_SFLOAT_S8_UINT: return VK_IMAGE_ASPECT_DEPTH_BIT | VK_IMAGE_ASPECT_STENCIL_BIT;
    case VK_FORMAT_S8_UINT: return VK_IMAGE_ASPECT_STENCIL_BIT;
    default: return VK_IMAGE_ASPECT_COLOR_BIT;
  }
}

// ---------------------------------------------------------------------------------
// Editor UI

void grdSetUiTextureSetLayout(VkDescriptorSetLayout layout) { state().ui_set_layout = layout; }

// Allocates a new set on each call from the ring's current pool, so the result is not cached and
// lives no longer than that pool's sets. It needs the layout from grdSetUiTextureSetLayout first,
// and returns null with a log line when something is missing.
VkDescriptorSet grdGetUiTextureDescriptorSet(int32_t id, const TextureViewKey* key, uint32_t sampler_id) {
  DeviceContext& ctx = GFXAPI::GetDeviceContext();
  TextureState& s = state();
  if (s.ui_set_layout == VK_NULL_HANDLE) {
    LOG_ERROR("No UI texture set layout: texture %d cannot be shown", id);
    return VK_NULL_HANDLE;
  }
  const VkImageView view = texture_view_get(id, key);
  const VkSampler sampler = sampler_record_get(sampler_id).sampler;
  const DescriptorPoolRing& ring = ctx.descriptor_ring;
  // The count is tested before the pool is indexed, so an empty ring does not reach
  // pools[current].
  if (view == VK_NULL_HANDLE || sampler == VK_NULL_HANDLE || ring.count == 0 ||
      ring.pools[ring.current] == VK_NULL_HANDLE) {
    LOG_ERROR("Texture %d cannot be shown: %s", id,
              view == VK_NULL_HANDLE ? "no view" : (sampler == VK_NULL_HANDLE ? "no sampler" : "no descriptor pool"));
    return VK_NULL_HANDLE;
  }
  VkDescriptorSetAllocateInfo alloc{VK_STRUCTURE_TYPE_DESCRIPTOR_SET_ALLOCATE_INFO};
  alloc.descriptorPool = ring.pools[ring.current];
  alloc.descriptorSetCount = 1;
  alloc.pSetLayouts = &s.ui_set_layout;
  VkDescriptorSet set = VK_NULL_HANDLE;
  if (!VK_CHECK_RESULT(vkAllocateDescriptorSets(ctx.vk_device(), &alloc, &set))) {
    return VK_NULL_HANDLE;
  }
  grdSetDebugName(VK_OBJECT_TYPE_DESCRIPTOR_SET, set, fmt::format("UiTexture:{0}", id));
  // The image must be in the GENERAL layout when the set is used for drawing; nothing here moves
  // it there.
  VkDescriptorImageInfo image{sampler, view, VK_IMAGE_LAYOUT_GENERAL};
  VkWriteDescriptorSet write{VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET};
  write.dstSet = set;
  // The UI set layout must therefore have a combined image sampler at binding 0.
  write.dstBinding = 0;
  write.descriptorCount = 1;
  write.descriptorType = VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER;
  write.pImageInfo = &image;
  vkUpdateDescriptorSets(ctx.vk_device(), 1, &write, 0, nullptr);
  ctx.editor_textures.insert(id);
  return set;
}

// ---------------------------------------------------------------------------------
// Formats

VkImageUsageFlags texture_usage_for(int32_t image_type, int32_t kind, bool sampled_only) {
  // Every texture can be a copy source, so any of them can be read back or copied.
  constexpr VkImageUsageFlags transfer = VK_IMAGE_USAGE_TRANSFER_SRC_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT;
  // Tested before the image type, so a sampled-only depth image gets no attachment usage either.
  if (sampled_only) {
    return transfer | VK_IMAGE_USAGE_SAMPLED_BIT;
  }
  if (is_depth_stencil_type(image_type)) {
    return transfer | VK_IMAGE_USAGE_SAMPLED_BIT | VK_IMAGE_USAGE_DEPTH_STENCIL_ATTACHMENT_BIT;
  }
  (void)kind;
  return transfer | VK_IMAGE_USAGE_SAMPLED_BIT | VK_IMAGE_USAGE_STORAGE_BIT | VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT;
}

// Translates what an image will be used for into the feature bits the device must report. A usage
// bit not listed here adds no requirement, so a new usage needs a line of its own.
VkFormatFeatureFlags texture_features_for_usage(VkImageUsageFlags usage) {
  VkFormatFeatureFlags features = 0;
  if (usage & VK_IMAGE_USAGE_TRANSFER_SRC_BIT) features |= VK_FORMAT_FEATURE_TRANSFER_SRC_BIT;
  if (usage & VK_IMAGE_USAGE_TRANSFER_DST_BIT) features |= VK_FORMAT_FEATURE_TRANSFER_DST_BIT;
  if (usage & VK_IMAGE_USAGE_SAMPLED_BIT) features |= VK_FORMAT_FEATURE_SAMPLED_IMAGE_BIT;
  if (usage & VK_IMAGE_USAGE_STORAGE_BIT) features |= VK_FORMAT_FEATURE_STORAGE_IMAGE_BIT;
  if (usage & VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT) features |= VK_FORMAT_FEATURE_COLOR_ATTACHMENT_BIT;
  if (usage & VK_IMAGE_USAGE_DEPTH_STENCIL_ATTACHMENT_BIT) features |= VK_FORMAT_FEATURE_DEPTH_STENCIL_ATTACHMENT_BIT;
  return features;
}

VkFormat texture_four_channel_format(VkFormat format) {
  switch (format) {
    case VK_FORMAT_R8G8B8_UNORM: return VK_FORMAT_R8G8B8A8_UNORM;
    case VK_FORMAT_R16G16B16_SFLOAT: return VK_FORMAT_R16G16B16A16_SFLOAT;
    case VK_FORMAT_R32G32B32_SFLOAT: return VK_FORMAT_R32G32B32A32_SFLOAT;
    default: return VK_FORMAT_UNDEFINED;
  }
}

uint32_t texture_format_texel_bytes(VkFormat format) {
  switch (format) {
    case VK_FORMAT_D32_SFLOAT:
    // Four bytes covers the depth aspect alone, as Vulkan copies depth and stencil separately
    // between buffers and images. The CPU size of the same type is 5.
    case VK_FORMAT_D32_SFLOAT_S8_UINT: return 4;
    case VK_FORMAT_S8_UINT: return 1;
    default: break;
  }
  // Formats without a channel layout give 0, so a caller should not divide by the result
  // unchecked.
  const ChannelLayout layout = format_channels(format);
  return layout.channels * layout.bytes;
}

uint32_t texture_cpu_texel_bytes(int32_t image_type) {
  switch (image_type) {
    case IMAGE_TYPE_DEPTH32F:
    case IMAGE_TYPE_DEPTH32F_TARGET: return 4;
    // Four bytes of depth plus one of stencil.
    case IMAGE_TYPE_DEPTH32F_STENCIL8: return 5;
    case IMAGE_TYPE_STENCIL8: return 1;
    default: break;
  }
  // Gives 6 for the three-halves type, although its GPU texel takes 8.
  const ChannelLayout layout = cpu_channels(image_type);
  return layout.channels * layout.bytes;
}

void texture_texels_to_gpu(const uint8_t* src, int32_t image_type, VkFormat gpu_format, std::size_t count,
                           uint8_t* dst) {
  const ChannelLayout cpu = cpu_channels(image_type);
  const ChannelLayout gpu = format_channels(gpu_format);
  // Channels may be added but not resized. On a mismatch `dst` is left untouched and the log line
  // is the only sign.
  if (cpu.channels == 0 || gpu.channels == 0 || cpu.bytes != gpu.bytes || cpu.channels > gpu.channels) {
    LOG_ERROR("No texel conversion from image type %d to format %d", image_type, static_cast<int>(gpu_format));
    return;
  }
  if (cpu.channels == gpu.channels) {
    // Equal channel counts need no per-texel work. The buffers must not overlap, here or in the
    // loop below.
    std::memcpy(dst, src, count * cpu.channels * cpu.bytes);
    return;
  }
  const std::size_t in = cpu.channels * cpu.bytes;
  const std::size_t out = gpu.channels * gpu.bytes;
  for (std::size_t i = 0; i < count; ++i) {
    // For three bytes widened to four, texel 2 is read from offset 6 and written at offset 8. The
    // added channel at offset 8 + 3 * 1 = 11 then gets 0xFF, so the texture reads as opaque.
    std::memcpy(dst + i * out, src + i * in, in);
    for (uint32_t c = cpu.channels; c < gpu.channels; ++c) {
      write_one(gpu, dst + i * out + c * gpu.bytes);
    }
  }
}

void texture_texels_from_gpu(const uint8_t* src, VkFormat gpu_format, int32_t image_type, std::size_t count,
                             uint8_t* dst) {
  const ChannelLayout cpu = cpu_channels(image_type);
  const ChannelLayout gpu = format_channels(gpu_format);
  // The same test as for upload: the GPU side must have at least as many channels, of the same
  // byte size.
  if (cpu.channels == 0 || gpu.channels == 0 || cpu.bytes != gpu.bytes || cpu.channels > gpu.channels) {
    LOG_ERROR("No texel conversion from format %d to image type %d", static_cast<int>(gpu_format), image_type);
    return;
  }
  if (cpu.channels == gpu.channels) {
    std::memcpy(dst, src, count * cpu.channels * cpu.bytes);
    return;
  }
  // The roles are swapped compared with the upload: the input stride is the GPU texel and the
  // output stride the CPU one.
  const std::size_t in = gpu.channels * gpu.bytes;
  const std::size_t out = cpu.channels * cpu.bytes;
  for (std::size_t i = 0; i < count; ++i) {
    // Copies just the leading CPU channels and steps over the filler. From four halves to three,
    // it reads 8 bytes per texel and keeps 6.
    std::memcpy(dst + i * out, src + i * in, out);
  }
}

// ---------------------------------------------------------------------------------
// Layout tracking

namespace {

// Takes the source side from the record, so it must be built before the record is updated. One
// layout is tracked per image, hence the range of all mips and layers; a barrier on part of an
// image made elsewhere would not be reflected in the record.
VkImageMemoryBarrier whole_image_barrier(const TextureGpuRecord& record, VkImageLayout layout, VkAccessFlags access) {
  VkImageMemoryBarrier barrier{VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER};
  barrier.srcAccessMask = record.access;
  barrier.dstAccessMask = access;
  barrier.oldLayout = record.layout;
  barrier.newLayout = layout;
  // No queue family ownership transfer takes place.
  barrier.srcQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
  barrier.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
  barrier.image = record.image;
  barrier.subresourceRange = {texture_aspect_mask(record.format), 0, VK_REMAINING_MIP_LEVELS, 0,
                              VK_REMAINING_ARRAY_LAYERS};
  return barrier;
}

}  // namespace

void texture_record_transition(VkCommandBuffer cmd, TextureGpuRecord& record, VkImageLayout layout,
                               VkAccessFlags access) {
  // A request for the current layout records nothing, and the stored access mask stays as it was,
  // even if `access` differs.
  if (record.layout == layout || record.image == VK_NULL_HANDLE || cmd == VK_NULL_HANDLE) {
    return;
  }
  const VkImageMemoryBarrier barrier = whole_image_barrier(record, layout, access);
  // Waits on all stages on both sides, since the record remembers access and layout but not the
  // stage of the last use.
  vkCmdPipelineBarrier(cmd, VK_PIPELINE_STAGE_ALL_COMMANDS_BIT, VK_PIPELINE_STAGE_ALL_COMMANDS_BIT, 0, 0, nullptr, 0,
                       nullptr, 1, &barrier);
  // Describes the state after the commands recorded so far, not what the GPU has reached, so
  // command buffers must be submitted in the order they were recorded.
  record.layout = layout;
  record.access = access;
}

// The batched form of texture_record_transition: it collects barriers for one vkCmdPipelineBarrier
// call made by the caller. True means a barrier was added.
bool texture_barrier_add(std::vector<VkImageMemoryBarrier>& barriers, TextureGpuRecord& record, VkImageLayout layout,
                         VkAccessFlags access) {
  if (record.layout == layout || record.image == VK_NULL_HANDLE) {
    return false;
  }
  barriers.push_back(whole_image_barrier(record, layout, access));
  // The record changes at once, before the barrier is recorded, so the caller must record the
  // batch ahead of any command that relies on the new layout.
  record.layout = layout;
  record.access = access;
  return true;
}
