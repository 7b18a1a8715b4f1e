// Texture transfers recorded on a GpuRecording: uploads of CPU images, read-backs of
// one level into bytes, and clears. The "now" forms make their own one-shot
// recording (grdRecordingBegin / grdRecordingEnd). The same clears, texture copies,
// buffer fills and an RGBA8 read-back are also recorded on a render context.
//
// Bytes on the CPU side are always in the pixel layout of the texture's image type
// (texture_cpu_texel_bytes): three-channel types keep three channels even where a
// four-channel format stands in on the GPU; depth types are 32-bit floats, type 4
// the float followed by the stencil byte.
//
// Every operation keeps the texture's tracked layout and access up to date.
// Main thread only.
#pragma once

#include <vulkan/vulkan.h>

#include <cstdint>
#include <string>
#include <vector>

#include "engine/api/gpu_memory.h"

struct CpuImage;
struct GpuRecording;
struct RenderContext;
struct Texture;

// Uploads below this many bytes go through the frame's staging ring; larger ones (and
// any the ring has no room for) through a staging block of the frame slot. Neither
// waits nor submits: the copy is recorded on the caller's recording, whoever holds it.
inline constexpr uint64_t kTextureRingUploadLimit = 0x40000;

// Records the upload of rows [first_row, first_row + rows) and the first `width`
// pixels of each row of the CPU image into level `mip` of the layer (the depth slice
// for 3D textures) at (0, first_row). The image's type must be the texture's. False
// (logged) when the region, layer or type does not fit, or the texture has no image.
bool texture_upload(GpuRecording& rec, int32_t id, int32_t layer, int32_t mip, uint32_t first_row, uint32_t width,
                    uint32_t rows, const CpuImage& image);

// One-shot upload into mip 0 (the third argument is not used).
void texture_upload_region(int32_t id, int32_t layer, int32_t unused, uint32_t first_row, uint32_t width,
                           uint32_t rows, const CpuImage* image);
// The whole image into mip 0 of the layer, inside the debug region
// "TextureUpdate {0} {1}" (texture id, record name).
void txtUpdate(Texture* texture, const CpuImage* image, int32_t layer);

// Reads level `mip` of the layer (every depth slice for 3D textures) back into `out`,
// rows top first, in the CPU layout; waits for the GPU (the recording is flushed).
bool texture_read_level(GpuRecording& rec, int32_t id, int32_t mip, int32_t layer, std::vector<uint8_t>* out);
// One-shot form.
bool texture_read_level_now(int32_t id, int32_t mip, int32_t layer, std::vector<uint8_t>* out);

// Clears of colour textures: layers [base_layer, base_layer + layer_count) of mips
// [base_mip, base_mip + mip_count) (-1 counts: to the end). Moves the image to GENERAL
// first unless it is in GENERAL or TRANSFER_DST_OPTIMAL.
void texture_clear_color_range(GpuRecording& rec, int32_t id, int32_t base_mip, int32_t mip_count,
                               int32_t base_layer, int32_t layer_count, const VkClearColorValue& value);
// Layer 0 of one mip, or of every mip for -1.
void texture_clear_color(GpuRecording& rec, int32_t id, int32_t mip, const VkClearColorValue* value);
// Depth of mip 0, layer 0, with stencil 0 for depth-stencil formats.
void texture_clear_depth(GpuRecording& rec, int32_t id, float depth);
// Stencil of mip 0, layer 0 of a depth-stencil or stencil texture; depth untouched.
void texture_clear_stencil(GpuRecording& rec, int32_t id, uint32_t value = 0);

// One-shot forms.
void texture_clear_color_now(Texture* texture, const VkClearColorValue& value);
void texture_clear_color_all_mips_now(Texture* texture, const VkClearColorValue& value);
void texture_clear_depth_now(int32_t id, float depth);

// ----- on a render context: recorded on the context's command buffer (the frame's
// root command buffer when it has one); nothing on an inactive context

// Layer 0 of one mip, or of every mip for -1. The texture is moved to GENERAL first
// unless it is in GENERAL, TRANSFER_DST_OPTIMAL or SHARED_PRESENT.
void texture_clear_color(RenderContext* ctx, int32_t texture_id, int32_t mip, const VkClearColorValue* value);
// Depth of mip 0, layer 0 (stencil 0 for depth-stencil formats); same layout rule.
void texture_clear_depth(RenderContext* ctx, int32_t texture_id, float depth);
// Stencil of a depth-stencil texture to 0 (depth untouched); refused (logged) for a
// texture without stencil.
void texture_clear_stencil(RenderContext* ctx, int32_t texture_id);
// Mip 0, layer 0 of the source into mip 0, layer 0 of the destination (the source's
// extent, limited to the destination's). Refused (logged) for formats of different
// texel sizes or aspects.
void texture_copy(RenderContext* ctx, int32_t source_id, int32_t destination_id);
// Fills [offset, offset + size) of the buffer with the 32-bit value; offset and size
// multiples of 4 inside the buffer, else refused (logged).
void buffer_fill(RenderContext* ctx, int32_t buffer_id, uint32_t offset, uint32_t size, uint32_t value);

// Mip 0, layer 0 of a colour texture as 8-bit RGBA (any non-integer colour format is
// converted by a blit), width x 4 bytes per row, rows bottom-up: texture row 0 ends up
// as the last row of `destination`. One-shot (its own plain context), waits for the
// GPU. False (logged) for a texture without image, an integer or depth format, or a
// null destination.
bool texture_readback(const Texture* texture, void* destination);

// ----- read-back images

// The RGBA8 image a colour texture of another format is blitted into on its way to
// host memory: 2D, one level, optimal tiling (not every device can blit into linear
// images), device-local, transfer source and destination, made in layout UNDEFINED.
struct ReadbackImage {
  VkImage image = VK_NULL_HANDLE;
  GpuAllocation allocation;
  uint32_t width = 0;
  uint32_t height = 0;
};
// Makes one of width x height with the debug name `name` into *out (which must be
// empty). False (logged with the name and the size) for an empty size or when the
// device has no memory for it; *out stays empty then.
bool readback_image_create(uint32_t width, uint32_t height, const std::string& name, ReadbackImage* out);
// Frees the image (nothing for an empty one) and leaves it empty. The GPU must be
// done with it.
void readback_image_destroy(ReadbackImage* image);
