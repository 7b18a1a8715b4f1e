// Textures: the `Texture` description a pass or node holds, and the Vulkan side of
// every texture (image, memory, tracked layout and access, cached image views) in a
// `TextureGpuRecord` of a process-wide registry keyed by the texture's id.
//
// Image views are never made by callers: they ask for the view of a texture under a
// view key and the record creates it on first use and keeps it until the texture is
// destroyed.
//
// Formats follow the image-type table (image_type.h). Where the device cannot create
// a type's format with the usage a texture needs (three-channel formats with storage
// or colour-attachment usage), the nearest four-channel format stands in; uploads and
// read-backs convert, so the CPU side always keeps the table's pixel layout. Each
// such mapping is logged once.
//
// Lifetime: txtRelease frees the description at once and queues the id on the
// current frame slot's deletion list; the record is destroyed when that slot comes
// round again (grdAdvanceFrame), after the GPU finished the slot's work.
//
// Main thread only.
#pragma once

#include <vulkan/vulkan.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "engine/api/gpu_memory.h"
#include "engine/api/image/image_type.h"

enum TextureKind : int32_t {
  kTextureKind2D = 1,
  kTextureKindCube = 2,
  kTextureKind3D = 3,
};

// The description of a texture, owned by its creator (heap, freed by txtRelease).
struct Texture {
  int32_t id = 0;      // key of its record; 0 until the image exists
  int32_t layers = 1;  // 1 for 2D and 3D, 6 for cubes, the layer count of arrays
  int32_t width = 0;
  int32_t height = 0;
  int32_t depth = 1;  // 1 except for 3D textures
  int32_t mip_count = 1;
  int32_t kind = kTextureKind2D;
  int32_t image_type = 0;  // ImageType
  int32_t sampler_type = 4;  // sampler its owner binds it with by default
  uint8_t colour_image = 0;  // an 8-bit colour image loaded from a file
  uint8_t sampled_only = 0;  // only uploaded to and sampled (read when the image is made)
  uint8_t rows_top_first = 0;
  std::string name;
};

// The description of a 2D-array texture for txtArrayCreateGpuImage.
struct TextureArrayDesc {
  int32_t id = 0;
  int32_t width = 0;
  int32_t height = 0;
  int32_t layers = 1;
  int32_t mip_count = 1;
  int32_t reserved0 = 0;
  int32_t image_type = 0;
  int32_t reserved1 = 0;
  uint8_t sampled_only = 0;
  std::string name;
};

// View key flags.
enum TextureViewFlags : int32_t {
  kViewStorage = 1,     // storage (and attachment) view: identity swizzle
  kViewSrgb = 2,        // sRGB view of an 8-bit UNORM format, sampling only
  kViewAlphaOne = 4,    // alpha forced to one
  kViewAlphaToRgb = 8,  // alpha shown in red, green and blue
};

struct TextureViewKey {
  int32_t base_mip = 0;
  int32_t level_count = 1;
  int32_t layer = -1;  // -1: all layers
  int32_t flags = 0;
  bool operator==(const TextureViewKey&) const = default;
};

// 7 x flags + 37 x base mip + 117 x layer + 173 x level count, 32-bit unsigned.
struct TextureViewKeyHash {
  std::size_t operator()(const TextureViewKey& key) const {
    return static_cast<uint32_t>(7u * static_cast<uint32_t>(key.flags) + 37u * static_cast<uint32_t>(key.base_mip) +
                                 117u * static_cast<uint32_t>(key.layer) +
                                 173u * static_cast<uint32_t>(key.level_count));
  }
};

struct TextureGpuRecord {
  int32_t id = 0;
  int32_t mip_count = 0;
  int32_t width = 0;
  int32_t height = 0;
  int32_t depth = 0;
  int32_t layer_count = 0;  // 1, 6 for cubes, the layer count of arrays
  VkFormat format = VK_FORMAT_UNDEFINED;  // the image's real format (a stand-in when substituted)
  VkImage image = VK_NULL_HANDLE;
  GpuAllocation allocation;
  VkImageLayout layout = VK_IMAGE_LAYOUT_UNDEFINED;  // of the whole image
  VkAccessFlags access = 0;                          // of its last transition
  uint8_t sampled_only = 0;
  uint8_t cube = 0;
  uint8_t is_3d = 0;
  std::unordered_map<TextureViewKey, VkImageView, TextureViewKeyHash> views;  // null views are cached too
  std::string name;
  // Beyond the description: what the image was made with.
  int32_t image_type = 0;
  VkImageUsageFlags usage = 0;
  VkImageCreateFlags create_flags = 0;
  uint8_t substituted = 0;  // `format` stands in for the table's three-channel format
};

// ----- creation

// floor(log2(max(width, height, depth))) + 1; 1 for sizes below 2.
int32_t texture_mip_count_for(int32_t width, int32_t height, int32_t depth = 1);

// One mip; creates the GPU image and its default views and sets the name. The
// returned description is never null; its id stays 0 when the image could not be
// made (logged).
Texture* txtCreate(const std::string& name, int32_t kind, int32_t width, int32_t height, int32_t image_type);
// The full mip chain.
Texture* txtCreateWithMips(const std::string& name, int32_t kind, int32_t width, int32_t height, int32_t image_type);
namespace GFXAPI {
// A 3D texture (kind 3) with the full mip chain over all three dimensions. Logs the
// warning "3d textures with non-equal dimensions might be problematic!" when the
// dimensions differ.
Texture* txtCreateWithMips3D(const std::string& name, int32_t width, int32_t height, int32_t depth,
                             int32_t image_type);
}  // namespace GFXAPI
using GFXAPI::txtCreateWithMips3D;

// Creates the record, image and default views of a prepared description (kind,
// sizes, mip count, layers, image type, sampled-only and name filled in). False when
// nothing was made (logged): an id that already has an image, a kind other than 1..3,
// a size the device refuses, a format it cannot create.
bool txtCreateGpuImage(Texture* texture);
// The same for a 2D-array texture.
bool txtArrayCreateGpuImage(TextureArrayDesc* desc);

// Stores the name in the texture and its record and names the image.
void txtSetName(Texture* texture, const std::string& name);
void grdSetTextureDebugName(int32_t id, const std::string& name);

// Null does nothing. Queues the id (when non-zero) on the current frame slot's
// deletion list and frees the description at once. Without frame slots (no device)
// the record is destroyed at once.
void txtRelease(Texture* texture);
// Destroys the views, the image and its memory and removes the record. Nothing for an
// id without record.
void grdDestroyTextureRecord(int32_t id);

// ----- registry

// The record of an id; an id that has none gets an empty record (no image).
TextureGpuRecord& grdGetOrCreateTextureRecord(int32_t id);
TextureGpuRecord* grdGetTextureRecord(int32_t id);
// The record of an id, or null; never creates one.
TextureGpuRecord* texture_record_find(int32_t id);
std::size_t texture_registry_size();
// The id the next texture will get.
int32_t texture_next_id();

// Destroys every record and restarts the ids at 1 (the device shutdown runs it, and
// tests use it as this module's reset hook).
void texture_registry_shutdown();

// ----- views

// The view of a texture under a key, made on first use and cached. Null (logged)
// for an id without image, a key outside the texture's mips or layers, a storage view
// of a sampled-only texture or one with flags 4 or 8; null without a log for an sRGB
// view of a format that has no sRGB twin on this device (that null is cached).
VkImageView texture_view_get(int32_t id, const TextureViewKey* key);

// The pieces of a colour view, as pure functions of the record's format and the key.
// The view format: the record's, or its sRGB twin for kViewSrgb (R8, R8G8, R8G8B8,
// R8G8B8A8 UNORM or SRGB); VK_FORMAT_UNDEFINED when there is none.
VkFormat texture_view_format(VkFormat format, int32_t flags);
// The swizzle: identity for storage views; red in all four channels for sampled views
// of one-channel formats; then flags 4 sets alpha to one and flags 8 sets red, green
// and blue to alpha.
VkComponentMapping texture_view_swizzle(VkFormat format, int32_t flags);
// 3D for a 3D record; cube for a cube with layer -1; 2D for a one-layer record or one
// layer of a cube; 2D array otherwise.
VkImageViewType texture_view_type(const TextureGpuRecord& record, int32_t layer);
// True for D32_SFLOAT and D32_SFLOAT_S8_UINT (the formats that get depth views).
bool texture_format_is_depth(VkFormat format);
// Depth for D32_SFLOAT, depth and stencil for D32_SFLOAT_S8_UINT, stencil for S8_UINT,
// colour otherwise: the aspects of the whole image (barriers, copies, clears).
VkImageAspectFlags texture_aspect_mask(VkFormat format);

// ----- editor UI

// The descriptor-set layout of the editor UI's texture sets (binding 0: one combined
// image sampler), given by the UI renderer when it is made.
void grdSetUiTextureSetLayout(VkDescriptorSetLayout layout);
// A descriptor set, from the current frame slot's pool, showing the texture's view for
// the key with the sampler of the id (image layout GENERAL); the id joins the
// textures the editor shows this frame. Null (logged) without UI layout, view or pool.
VkDescriptorSet grdGetUiTextureDescriptorSet(int32_t id, const TextureViewKey* key, uint32_t sampler_id);

// ----- formats

// The image usage a texture of the type and kind is made with.
VkImageUsageFlags texture_usage_for(int32_t image_type, int32_t kind, bool sampled_only);
// The format features a usage needs.
VkFormatFeatureFlags texture_features_for_usage(VkImageUsageFlags usage);
// The four-channel format standing in for a three-channel one (R8G8B8_UNORM,
// R16G16B16_SFLOAT, R32G32B32_SFLOAT); VK_FORMAT_UNDEFINED for every other format.
VkFormat texture_four_channel_format(VkFormat format);

// Bytes of one texel on the GPU: per aspect for depth formats (4 for D32_SFLOAT and
// the depth of D32_SFLOAT_S8_UINT, 1 for stencil); 0 for formats the table does not use.
uint32_t texture_format_texel_bytes(VkFormat format);
// Bytes of one texel in the CPU layout of a texture of this type: the table's bytes
// per pixel for colour types, 4 for the depth-only types 2 and 3 (a 32-bit float), 5
// for type 4 (the float followed by the stencil byte), 1 for type 22, 8 for type 14.
uint32_t texture_cpu_texel_bytes(int32_t image_type);

// Converts `count` texels from the CPU layout of `image_type` into the GPU layout of
// `gpu_format` (the alpha channel added as one when the GPU format has four channels
// and the CPU layout three) and back (alpha dropped). Colour types only.
void texture_texels_to_gpu(const uint8_t* src, int32_t image_type, VkFormat gpu_format, std::size_t count,
                           uint8_t* dst);
void texture_texels_from_gpu(const uint8_t* src, VkFormat gpu_format, int32_t image_type, std::size_t count,
                             uint8_t* dst);

// ----- layout tracking

// Records one pipeline barrier (all commands to all commands) moving the whole image
// from its tracked layout and access to the new ones, and tracks them. Nothing when
// the image is already in that layout.
void texture_record_transition(VkCommandBuffer cmd, TextureGpuRecord& record, VkImageLayout layout,
                               VkAccessFlags access);
// The same barrier appended to a list instead of recorded; false when the image is
// already in that layout. The tracked layout and access change at once.
bool texture_barrier_add(std::vector<VkImageMemoryBarrier>& barriers, TextureGpuRecord& record,
                         VkImageLayout layout, VkAccessFlags access);
