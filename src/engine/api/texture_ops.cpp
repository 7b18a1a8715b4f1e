/*
 * Records barriers, clears, copies and fills into a render context's command buffer, reads colour
 * textures back to the CPU, filters cube mips with a compute program and hands out fallback
 * textures. The image and written-resource barriers are collected first and the command buffer is
 * fetched last through barrier_cmd, which ends open rendering, so a call that finds nothing to do
 * leaves the pass undisturbed. Clears and fills check the context, then pass on to overloads that
 * take a GpuRecording. Fallbacks and cube programs sit in one process-wide OpsState, are made on
 * first request, and are made again after the texture registry or the shader pipeline was reset.
 */
#include "engine/api/texture_ops.h"

// Vulkan structures are written as {sType}: the other members are zero on purpose.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <map>

#include "engine/api/binding.h"
#include "engine/api/cpu_image.h"
#include "engine/api/grd_buffer.h"
#include "engine/api/grd_compute.h"
#include "engine/api/grd_context.h"
#include "engine/api/image_type.h"
#include "engine/api/sampler.h"
#include "engine/api/texture.h"
#include "engine/api/texture_transfer.h"
#include "engine/shaders/program.h"
#include "engine/shaders/program_generation.h"
#include "system/log.h"
#include "system/vulkan/VulkanDevice.h"

namespace {

constexpr VkAccessFlags kShaderMemoryAccess =
    VK_ACCESS_SHADER_READ_BIT | VK_ACCESS_SHADER_WRITE_BIT | VK_ACCESS_MEMORY_READ_BIT | VK_ACCESS_MEMORY_WRITE_BIT;
// The generic memory bits cover every kind of access the stages in the barrier can make, so
// buffers, copies and storage writes share this mask.
constexpr VkAccessFlags kMemoryAccess = VK_ACCESS_MEMORY_READ_BIT | VK_ACCESS_MEMORY_WRITE_BIT;

struct OpsState {
  // Indexed by fallback kind. A slot is null until first asked for, and can outlive its GPU
  // record, so texture_fallback checks it with fallback_alive before handing it out.
  std::array<Texture*, kFallbackKindCount> fallbacks{};
  // The pointers are borrowed: clearing the map drops them without destroying a program.
  std::map<int32_t, Program*> cube_programs;  // by VkFormat of the cube
  // Compared with the current generation in cube_program; a difference means the pointers in the
  // map are stale.
  uint64_t programs_generation = 0;            // of the shader pipeline they were built in
};

OpsState& state() {
  // Built on the first call, so it does not depend on the initialisation order of other static
  // objects.
  static OpsState s;
  return s;
}

// The command buffer of an active context (ending open rendering), or null.
VkCommandBuffer barrier_cmd(RenderContext* ctx) {
  VkCommandBuffer cmd = render_context_command_buffer(ctx);
  // Copies and general pipeline barriers are not allowed inside an open rendering scope, hence the
  // interruption. It comes after the null check, so a context without a command buffer is left
  // alone.
  if (cmd != VK_NULL_HANDLE) {
    render_context_interrupt_rendering(ctx);
  }
  return cmd;
}

// A pure memory dependency over the whole image: old and new layout are equal, and naming the same
// queue family twice means no ownership transfer. The record stays untouched because its tracked
// layout does not change.
VkImageMemoryBarrier same_layout_barrier(const TextureGpuRecord& record, VkAccessFlags access) {
  VkImageMemoryBarrier b{VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER};
  const uint32_t family = GFXAPI::GetDeviceContext().graphics_queue_family;
  b.srcAccessMask = access;
  b.dstAccessMask = access;
  b.oldLayout = record.layout;
  b.newLayout = record.layout;
  b.srcQueueFamilyIndex = family;
  b.dstQueueFamilyIndex = family;
  b.image = record.image;
  b.subresourceRange = {texture_aspect_mask(record.format), 0, VK_REMAINING_MIP_LEVELS, 0, VK_REMAINING_ARRAY_LAYERS};
  return b;
}

// A barrier on the image with its layout kept; false (logged) when it has none yet.
bool image_barrier_for(int32_t id, VkAccessFlags access, std::vector<VkImageMemoryBarrier>& out) {
  const TextureGpuRecord* record = texture_record_find(id);
  if (!record || record->image == VK_NULL_HANDLE) {
    LOG_ERROR("Image barrier on texture %d, which has no image", id);
    return false;
  }
  // Vulkan forbids UNDEFINED as the new layout of a barrier, so a barrier that keeps the layout
  // cannot be built for such an image.
  if (record->layout == VK_IMAGE_LAYOUT_UNDEFINED) {
    LOG_ERROR("Image barrier on <%s> skipped: it was never written (layout UNDEFINED)", record->name.c_str());
    return false;
  }
  out.push_back(same_layout_barrier(*record, access));
  return true;
}

// Uses the same stage mask on both sides. The callers return early when they have no barrier, so
// the call is not made with both lists empty.
void record_barriers(VkCommandBuffer cmd, const std::vector<VkBufferMemoryBarrier>& buffers,
                     const std::vector<VkImageMemoryBarrier>& images,
                     VkPipelineStageFlags stages = VK_PIPELINE_STAGE_ALL_COMMANDS_BIT) {
  vkCmdPipelineBarrier(cmd, stages, stages, 0, 0, nullptr, static_cast<uint32_t>(buffers.size()), buffers.data(),
                       static_cast<uint32_t>(images.size()), images.data());
}

// Turns the context's list of written buffers into barriers over their full size and empties the
// list, so the next call covers just the buffers written after this one.
void written_buffer_barriers(RenderContext* ctx, std::vector<VkBufferMemoryBarrier>& out) {
  const uint32_t family = GFXAPI::GetDeviceContext().graphics_queue_family;
  for (int32_t id : ctx->written_buffers) {
    const GpuBufferRecord* record = gpu_buffer_record(id);
    if (!record || record->buffer == VK_NULL_HANDLE) {
      continue;  // released since it was bound
    }
    VkBufferMemoryBarrier b{VK_STRUCTURE_TYPE_BUFFER_MEMORY_BARRIER};
    b.srcAccessMask = kMemoryAccess;
    b.dstAccessMask = kMemoryAccess;
    b.srcQueueFamilyIndex = family;
    b.dstQueueFamilyIndex = family;
    b.buffer = record->buffer;
    b.offset = 0;
    b.size = record->size;
    out.push_back(b);
  }
  ctx->written_buffers.clear();
}

// The fallback's image, made and filled on `rec`.
Texture* make_fallback(int32_t kind, GpuRecording& rec) {
  // Indexed by kind, so the order of the names has to follow the numbering of the fallback kinds.
  static const char* const kNames[kFallbackKindCount] = {"txtFallbackWhite", "txtFallbackWhiteArray",
                                                         "txtFallbackWhiteCube", "txtFallbackWhite3D",
                                                         "txtFallbackDepth"};
  Texture* t = nullptr;
  switch (kind) {
    case kFallbackWhite2D:
      t = txtCreate(kNames[kind], kTextureKind2D, 2, 2, IMAGE_TYPE_RGBA8);
      break;
    case kFallbackWhiteCube:
      t = txtCreate(kNames[kind], kTextureKindCube, 2, 2, IMAGE_TYPE_RGBA8);
      break;
    case kFallbackWhite3D:
      // A size of 2 x 2 x 2 gives floor(log2(2)) + 1 = 2 mips, unlike the other fallbacks, which
      // have one.
      t = txtCreateWithMips3D(kNames[kind], 2, 2, 2, IMAGE_TYPE_RGBA8);
      break;
    case kFallbackDepth:
      t = txtCreate(kNames[kind], kTextureKind2D, 2, 2, IMAGE_TYPE_DEPTH32F);
      break;
    case kFallbackWhiteArray: {
      TextureArrayDesc desc;
      desc.width = 2;
      desc.height = 2;
      desc.layers = 2;
      desc.mip_count = 1;
      desc.image_type = IMAGE_TYPE_RGBA8;
      desc.name = kNames[kind];
      if (!txtArrayCreateGpuImage(&desc)) {
        return nullptr;
      }
      // Array images are made from a TextureArrayDesc, so a Texture is filled in by hand here. The
      // copied id links it to the record, which lets fallback_alive and txtRelease treat it like
      // the other fallbacks.
      t = new Texture;
      t->id = desc.id;
      t->layers = 2;
      t->width = 2;
      t->height = 2;
      t->image_type = IMAGE_TYPE_RGBA8;
      t->name = desc.name;
      break;
    }
    default:
      LOG_ERROR("No fallback texture of kind %d", kind);
      return nullptr;
  }
  // A description with id 0 has no image behind it. It still has to be released, and txtRelease
  // accepts null, so one path serves both cases.
  if (!t || t->id == 0) {
    LOG_ERROR("Fallback texture %s could not be made", kNames[kind]);
    txtRelease(t);
    return nullptr;
  }
  if (kind == kFallbackWhite2D) {
    CpuImagePtr image = imgCreate(2, 2, IMAGE_TYPE_RGBA8);
    if (image) {
      // Bytes of 0xFF are 255 in each 8-bit channel, which samples as 1.0: opaque white.
      std::memset(image->pixels, 0xFF, image->byte_size());
      texture_upload(rec, t->id, 0, 0, 0, 2, 2, *image);
    }
  } else if (kind == kFallbackDepth) {
    texture_clear_depth(rec, t->id, 1.0f);
  } else {
    const VkClearColorValue white{{1.0f, 1.0f, 1.0f, 1.0f}};
    texture_clear_color_range(rec, t->id, 0, -1, 0, -1, white);
  }
  return t;
}

// Asks the registry, not just the pointer: a registry reset destroys the record but leaves the
// description in the slot. Null gives false.
bool fallback_alive(const Texture* t) {
  const TextureGpuRecord* record = t ? texture_record_find(t->id) : nullptr;
  return record && record->image != VK_NULL_HANDLE;
}

// A GLSL storage format for the cube's real format (the shader declares it).
const char* storage_format_for(VkFormat format) {
  static constexpr int32_t kTypes[] = {IMAGE_TYPE_RGBA8,   IMAGE_TYPE_RGBA32F,  IMAGE_TYPE_RGBA16F, IMAGE_TYPE_R8,
                                       IMAGE_TYPE_R16F,    IMAGE_TYPE_R32F,     IMAGE_TYPE_RG8,     IMAGE_TYPE_RG32F,
                                       IMAGE_TYPE_RG16F};
  for (int32_t type : kTypes) {
    if (static_cast<VkFormat>(image_type_vk_format(type)) == format) {
      return image_type_shader_format_name(type);
    }
  }
  return nullptr;
}

// One program per cube format, because the storage format is compiled into the shader through a
// define. Null when the format has no storage counterpart.
Program* cube_program(VkFormat format) {
  OpsState& s = state();
  // Has to run before the lookup, otherwise a program from before a shader pipeline reset could be
  // returned.
  if (s.programs_generation != shader_pipeline_generation()) {
    s.cube_programs.clear();  // gone with a reset of the shader pipeline
    s.programs_generation = shader_pipeline_generation();
  }
  auto it = s.cube_programs.find(static_cast<int32_t>(format));
  if (it != s.cube_programs.end()) {
    return it->second;
  }
  const char* glsl_format = storage_format_for(format);
  if (!glsl_format) {
    LOG_ERROR("Cube filter: no storage format for cube format %d", static_cast<int>(format));
    return nullptr;
  }
  DefineMap defines;
  defines["CUBE_FORMAT"] = glsl_format;
  Program* program = program_build_compute("shaders/blurcube.comp", defines);
  // The result is stored as it comes, so a null from the build is also kept until the generation
  // changes or the map is cleared.
  s.cube_programs[static_cast<int32_t>(format)] = program;
  return program;
}

// Fixed to the colour aspect of mip 0, layer 0, the one subresource a read-back touches. It works
// on a bare VkImage and leaves layout tracking to the caller.
void subresource_barrier(VkCommandBuffer cmd, VkImage image, VkAccessFlags src_access, VkAccessFlags dst_access,
                         VkImageLayout old_layout, VkImageLayout new_layout, VkPipelineStageFlags src_stage,
                         VkPipelineStageFlags dst_stage) {
  vk_image_barrier(cmd, image, src_access, dst_access, old_layout, new_layout, {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1},
                   src_stage, dst_stage);
}

// A barrier on one mip of one face into GENERAL; the tracked layout becomes GENERAL.
void face_barrier(VkCommandBuffer cmd, TextureGpuRecord& record, uint32_t mip, uint32_t face, VkAccessFlags access) {
  vk_image_barrier(cmd, record.image, record.access, access, record.layout, VK_IMAGE_LAYOUT_GENERAL,
                   {VK_IMAGE_ASPECT_COLOR_BIT, mip, 1, face, 1}, VK_PIPELINE_STAGE_ALL_COMMANDS_BIT,
                   VK_PIPELINE_STAGE_ALL_COMMANDS_BIT);
  // The record holds a single layout for the whole image although one face of one mip was moved.
  // That stays true because txtFilterCubemap brings the whole cube into GENERAL before its first
  // call.
  record.layout = VK_IMAGE_LAYOUT_GENERAL;
  record.access = access;
}

}  // namespace

// ---------------------------------------------------------------------------------
// Barriers

void render_context_barrier_written(RenderContext* ctx) {
  if (!ctx || !ctx->active) {
    return;
  }
  std::vector<VkBufferMemoryBarrier> buffers;
  written_buffer_barriers(ctx, buffers);
  std::vector<VkImageMemoryBarrier> images;
  for (int32_t id : ctx->written_textures) {
    image_barrier_for(id, kShaderMemoryAccess, images);
  }
  // Emptied even when barriers were refused, so an image without contents is reported once and not
  // again at the next barrier.
  ctx->written_textures.clear();
  // Leaving here matters: fetching the command buffer through barrier_cmd would end open rendering
  // for nothing.
  if (buffers.empty() && images.empty()) {
    return;
  }
  if (VkCommandBuffer cmd = barrier_cmd(ctx)) {
    record_barriers(cmd, buffers, images);
  }
}

// Leaves written_textures as it is, so a later render_context_barrier_written still covers the
// images.
void render_context_barrier_written_buffers(RenderContext* ctx) {
  if (!ctx || !ctx->active) {
    return;
  }
  std::vector<VkBufferMemoryBarrier> buffers;
  written_buffer_barriers(ctx, buffers);
  if (buffers.empty()) {
    return;
  }
  if (VkCommandBuffer cmd = barrier_cmd(ctx)) {
    record_barriers(cmd, buffers, {});
  }
}

void render_context_buffer_barriers(RenderContext* ctx, const std::vector<BufferBinding>& bindings) {
  if (!ctx || !ctx->active) {
    return;
  }
  GpuRecording rec = render_context_recording(ctx);
  if (rec.cmd != VK_NULL_HANDLE) {
    gpu_buffer_barriers(rec, bindings);
  }
}

void render_context_image_barrier(RenderContext* ctx, int32_t texture_id) {
  render_context_image_barriers(ctx, {texture_id});
}

// Ids without an image, or with one that was never written, are logged and skipped; the rest share
// one pipeline barrier.
void render_context_image_barriers(RenderContext* ctx, const std::vector<int32_t>& texture_ids) {
  if (!ctx || !ctx->active) {
    LOG_ERROR("Image barrier on an inactive render context: nothing recorded");
    return;
  }
  std::vector<VkImageMemoryBarrier> images;
  for (int32_t id : texture_ids) {
    image_barrier_for(id, kShaderMemoryAccess, images);
  }
  if (images.empty()) {
    return;
  }
  if (VkCommandBuffer cmd = barrier_cmd(ctx)) {
    record_barriers(cmd, {}, images);
  }
}

void render_context_image_barrier_compute(RenderContext* ctx, int32_t texture_id) {
  if (!ctx || !ctx->active) {
    return;
  }
  std::vector<VkImageMemoryBarrier> images;
  if (!image_barrier_for(texture_id, kMemoryAccess, images)) {
    return;
  }
  if (VkCommandBuffer cmd = barrier_cmd(ctx)) {
    // Compute is both the source and the destination stage, so this orders dispatches against each
    // other. Writes from graphics or transfer stages need render_context_image_barrier, which
    // waits on all commands.
    record_barriers(cmd, {}, images, VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT);
  }
}

// ---------------------------------------------------------------------------------
// Texture and buffer operations

void texture_clear_color(RenderContext* ctx, int32_t texture_id, int32_t mip, const VkClearColorValue* value) {
  if (!ctx || !ctx->active || !value) {
    return;
  }
  GpuRecording rec = render_context_recording(ctx);
  // Resolves to the overload taking a GpuRecording, not to this function again; the depth, stencil
  // and fill wrappers do the same.
  texture_clear_color(rec, texture_id, mip, value);
}

void texture_clear_depth(RenderContext* ctx, int32_t texture_id, float depth) {
  if (!ctx || !ctx->active) {
    return;
  }
  GpuRecording rec = render_context_recording(ctx);
  texture_clear_depth(rec, texture_id, depth);
}

void texture_clear_stencil(RenderContext* ctx, int32_t texture_id) {
  if (!ctx || !ctx->active) {
    return;
  }
  const TextureGpuRecord* record = texture_record_find(texture_id);
  // Requires the combined format, so a plain S8_UINT texture is refused as well. An id without a
  // record passes this test and goes on to the recording overload.
  if (record && record->format != VK_FORMAT_D32_SFLOAT_S8_UINT) {
    LOG_ERROR("Stencil clear of <%s> refused: it is not a depth-stencil texture", record->name.c_str());
    return;
  }
  GpuRecording rec = render_context_recording(ctx);
  texture_clear_stencil(rec, texture_id, 0);
}

// Copies mip 0 of layer 0 bit for bit, without format conversion or scaling. Both images stay in
// their transfer layouts afterwards, and their records say so, so the next use has to transition
// them.
void texture_copy(RenderContext* ctx, int32_t source_id, int32_t destination_id) {
  if (!ctx || !ctx->active) {
    return;
  }
  TextureGpuRecord* src = texture_record_find(source_id);
  TextureGpuRecord* dst = texture_record_find(destination_id);
  if (!src || !dst || src->image == VK_NULL_HANDLE || dst->image == VK_NULL_HANDLE) {
    LOG_ERROR("Texture copy %d -> %d refused: a texture has no image", source_id, destination_id);
    return;
  }
  // Equal aspects and equal texel sizes are what a raw copy needs: R8G8B8A8_UNORM to R32_SFLOAT
  // passes with 4 bytes each, R8_UNORM to R8G8B8A8_UNORM fails with 1 against 4. A size of 0 marks
  // a format outside the table, and two of those would compare equal, hence the last test.
  if (texture_aspect_mask(src->format) != texture_aspect_mask(dst->format) ||
      texture_format_texel_bytes(src->format) != texture_format_texel_bytes(dst->format) ||
      texture_format_texel_bytes(src->format) == 0) {
    LOG_ERROR("Texture copy <%s> -> <%s> refused: formats %d and %d are not copy-compatible", src->name.c_str(),
              dst->name.c_str(), static_cast<int>(src->format), static_cast<int>(dst->format));
    return;
  }
  VkCommandBuffer cmd = barrier_cmd(ctx);
  if (cmd == VK_NULL_HANDLE) {
    return;
  }
  texture_record_transition(cmd, *src, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, kMemoryAccess);
  texture_record_transition(cmd, *dst, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, kMemoryAccess);
  VkImageCopy region{};
  const VkImageAspectFlags aspect = texture_aspect_mask(src->format);
  region.srcSubresource = {aspect, 0, 0, 1};
  region.dstSubresource = {aspect, 0, 0, 1};
  // The overlap of both images, anchored at the origin: 256 x 128 onto 128 x 256 copies 128 x 128.
  region.extent = {static_cast<uint32_t>(std::min(src->width, dst->width)),
                   static_cast<uint32_t>(std::min(src->height, dst->height)),
                   static_cast<uint32_t>(std::min(std::max(1, src->depth), std::max(1, dst->depth)))};
  // Unless both images are 3D, a single slice is copied.
  if (!src->is_3d || !dst->is_3d) {
    region.extent.depth = 1;
  }
  vkCmdCopyImage(cmd, src->image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, dst->image,
                 VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 1, &region);
}

void buffer_fill(RenderContext* ctx, int32_t buffer_id, uint32_t offset, uint32_t size, uint32_t value) {
  if (!ctx || !ctx->active) {
    return;
  }
  GpuRecording rec = render_context_recording(ctx);
  buffer_fill(rec, buffer_id, offset, size, value);
}

// Writes mip 0 of the first layer as tightly packed RGBA8 with the row order reversed; the
// destination must hold width x height x 4 bytes. The texture is blitted into a temporary image,
// copied into a host buffer and then copied out by the CPU. On failure it returns false and leaves
// the destination unwritten.
bool texture_readback(const Texture* texture, void* destination) {
  const TextureGpuRecord* found = texture ? texture_record_find(texture->id) : nullptr;
  if (!found || found->image == VK_NULL_HANDLE || !destination) {
    LOG_ERROR("Read-back refused: %s", !destination ? "no destination" : "the texture has no image");
    return false;
  }
  TextureGpuRecord& record = *texture_record_find(texture->id);
  // A blit cannot convert depth, stencil or integer data into a UNORM colour format, so these are
  // turned away before anything is allocated.
  if (texture_format_is_depth(record.format) || record.format == VK_FORMAT_S8_UINT ||
      GFXAPI::imgIsImageTypeInteger(record.image_type)) {
    LOG_ERROR("Read-back of <%s> refused: only colour textures of a non-integer format convert to RGBA8",
              record.name.c_str());
    return false;
  }
  DeviceContext& dc = GFXAPI::GetDeviceContext();
  const uint32_t w = static_cast<uint32_t>(record.width);
  const uint32_t h = static_cast<uint32_t>(record.height);

  // The blit converts into an RGBA8 image; a copy brings it into host memory. (An
  // optimal-tiling image is used: not every device can blit into linear ones.)
  VkImageCreateInfo info{VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO};
  info.imageType = VK_IMAGE_TYPE_2D;
  info.format = VK_FORMAT_R8G8B8A8_UNORM;
  info.extent = {w, h, 1};
  info.mipLevels = 1;
  info.arrayLayers = 1;
  info.samples = VK_SAMPLE_COUNT_1_BIT;
  info.tiling = VK_IMAGE_TILING_OPTIMAL;
  // Destination of the blit first, then source of the copy into the buffer.
  info.usage = VK_IMAGE_USAGE_TRANSFER_DST_BIT | VK_IMAGE_USAGE_TRANSFER_SRC_BIT;
  info.initialLayout = VK_IMAGE_LAYOUT_UNDEFINED;
  VkImage rgba = VK_NULL_HANDLE;
  GpuAllocation rgba_memory;
  if (!VK_CHECK_RESULT(gpu_memory_create_image(dc.allocator, info, GpuMemoryUsage::kDeviceLocal, &rgba, &rgba_memory))) {
    LOG_ERROR("Read-back of <%s>: no conversion image", record.name.c_str());
    return false;
  }
  VkBufferCreateInfo binfo{VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO};
  binfo.size = static_cast<VkDeviceSize>(w) * h * 4;
  binfo.usage = VK_BUFFER_USAGE_TRANSFER_DST_BIT;
  binfo.sharingMode = VK_SHARING_MODE_EXCLUSIVE;
  VkBuffer buffer = VK_NULL_HANDLE;
  GpuAllocation buffer_memory;
  if (!VK_CHECK_RESULT(gpu_memory_create_buffer(dc.allocator, binfo, GpuMemoryUsage::kHostReadback, &buffer,
                                                &buffer_memory)) ||
      !buffer_memory.mapped) {
    LOG_ERROR("Read-back of <%s>: no host buffer", record.name.c_str());
    // The buffer may exist without being mapped, in which case it still has to be destroyed.
    if (buffer != VK_NULL_HANDLE) gpu_memory_destroy_buffer(dc.allocator, buffer, buffer_memory);
    gpu_memory_destroy_image(dc.allocator, rgba, rgba_memory);
    return false;
  }

  RenderContext ctx;
  if (!render_context_begin(&ctx)) {
    gpu_memory_destroy_buffer(dc.allocator, buffer, buffer_memory);
    gpu_memory_destroy_image(dc.allocator, rgba, rgba_memory);
    return false;
  }
  VkCommandBuffer cmd = barrier_cmd(&ctx);
  // An image never written has no contents to keep: it becomes readable in GENERAL.
  if (record.layout == VK_IMAGE_LAYOUT_UNDEFINED) {
    // The texture is put back into its earlier layout at the end, and UNDEFINED is not a legal
    // target for that, so a real layout is established first.
    texture_record_transition(cmd, record, VK_IMAGE_LAYOUT_GENERAL, VK_ACCESS_MEMORY_READ_BIT);
  }
  // Remembered for the way back. The subresource barriers below do not touch the record, so its
  // layout is right again once the last of them has run.
  const VkImageLayout previous = record.layout;
  constexpr VkPipelineStageFlags kTransfer = VK_PIPELINE_STAGE_TRANSFER_BIT;
  constexpr VkPipelineStageFlags kAll = VK_PIPELINE_STAGE_ALL_COMMANDS_BIT;
  // UNDEFINED as the old layout discards the contents, which is fine for a new image the blit
  // fills completely.
  subresource_barrier(cmd, rgba, 0, VK_ACCESS_TRANSFER_WRITE_BIT, VK_IMAGE_LAYOUT_UNDEFINED,
                      VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, kTransfer, kTransfer);
  // The texture's last writes may come from any stage.
  subresource_barrier(cmd, record.image, VK_ACCESS_MEMORY_READ_BIT | VK_ACCESS_MEMORY_WRITE_BIT,
                      VK_ACCESS_TRANSFER_READ_BIT, previous, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, kAll, kTransfer);
  VkImageBlit blit{};
  blit.srcSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
  // The first offset stays zero from the initialiser, so the pair spans the full mip. Source and
  // destination boxes are equal, so the blit converts the format texel by texel and NEAREST blends
  // nothing.
  blit.srcOffsets[1] = {static_cast<int32_t>(w), static_cast<int32_t>(h), 1};
  blit.dstSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
  blit.dstOffsets[1] = {static_cast<int32_t>(w), static_cast<int32_t>(h), 1};
  vkCmdBlitImage(cmd, record.image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, rgba, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 1,
                 &blit, VK_FILTER_NEAREST);
  subresource_barrier(cmd, rgba, VK_ACCESS_TRANSFER_WRITE_BIT, VK_ACCESS_TRANSFER_READ_BIT,
                      VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, kTransfer, kTransfer);
  VkBufferImageCopy copy{};
  // Buffer row length and image height stay 0, which Vulkan reads as tightly packed; the row size
  // of the CPU copy below relies on it.
  copy.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
  copy.imageExtent = {w, h, 1};
  vkCmdCopyImageToBuffer(cmd, rgba, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, buffer, 1, &copy);
  // Makes the transfer's writes visible to host reads; finishing the GPU work alone does not give
  // that guarantee.
  VkMemoryBarrier to_host{VK_STRUCTURE_TYPE_MEMORY_BARRIER};
  to_host.srcAccessMask = VK_ACCESS_TRANSFER_WRITE_BIT;
  to_host.dstAccessMask = VK_ACCESS_HOST_READ_BIT;
  vkCmdPipelineBarrier(cmd, kTransfer, VK_PIPELINE_STAGE_HOST_BIT, 0, 1, &to_host, 0, nullptr, 0, nullptr);
  // The texture goes back to its tracked layout.
  subresource_barrier(cmd, record.image, VK_ACCESS_TRANSFER_READ_BIT, VK_ACCESS_MEMORY_READ_BIT,
                      VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, previous, kTransfer, kAll);
  // Has to come before the mapped memory is read and before the temporary image and buffer are
  // destroyed, as the recorded commands use both.
  EndRenderFlush(&ctx);
  render_context_destroy(&ctx);

  const uint8_t* src = static_cast<const uint8_t*>(buffer_memory.mapped);
  uint8_t* out = static_cast<uint8_t*>(destination);
  const std::size_t row = static_cast<std::size_t>(w) * 4;
  for (uint32_t y = 0; y < h; ++y) {
    // Flips the image vertically: with h = 4, source row 0 lands in row 3 and source row 3 in row
    // 0.
    std::memcpy(out + static_cast<std::size_t>(h - 1 - y) * row, src + static_cast<std::size_t>(y) * row, row);
  }
  gpu_memory_destroy_buffer(dc.allocator, buffer, buffer_memory);
  gpu_memory_destroy_image(dc.allocator, rgba, rgba_memory);
  return true;
}

// Fills mips 1 and up of a cube by running the compute program per mip and face, with a roughness
// that grows by roughness_step per mip. Mip 0 is not a target. A cube with a single mip has
// nothing to fill and just gets a warning.
void txtFilterCubemap(Texture* cube, float roughness_step) {
  TextureGpuRecord* record = cube ? texture_record_find(cube->id) : nullptr;
  if (!record || record->image == VK_NULL_HANDLE || !record->cube) {
    LOG_ERROR("Cube filter refused: %s", record ? "not a cube texture" : "no texture");
    return;
  }
  if (record->mip_count <= 1) {
    LOG_WARN("Cubemap didn't have mips assigned to it");
    return;
  }
  Program* program = cube_program(record->format);
  RenderContext ctx;
  if (!program || !BeginRenderCompute(&ctx, program)) {
    return;
  }
  debug_marker_begin(&ctx, "FilterCubeMap");
  // The same image is bound as sampled source and as storage target, so the whole cube goes into
  // GENERAL, the layout that permits both.
  image_layout_transition(&ctx, record, VK_IMAGE_LAYOUT_GENERAL, VK_ACCESS_SHADER_READ_BIT);
  // Handed to the shader as raw bytes, so the order and size of the members are part of the
  // interface: eight 4-byte members make the 32 bytes asserted below.
  struct Params {
    float face;
    float roughness;
    float one;
    uint32_t unused;
    int32_t face_index;
    float epsilon;
    float source_mip;
    uint32_t target_size;
  };
  static_assert(sizeof(Params) == 32, "the parameter block is 32 bytes");
  for (int32_t e = 1; e < record->mip_count; ++e) {
    for (int32_t f = 0; f < 6; ++f) {
      if (VkCommandBuffer cmd = barrier_cmd(&ctx)) {
        face_barrier(cmd, *record, static_cast<uint32_t>(e), static_cast<uint32_t>(f), kMemoryAccess);
      }
      // For a cube 256 wide with a step of 0.2, mip 3 gets roughness 0.6, source mip 2 and target
      // size 256 >> 3 = 32.
      Params params{static_cast<float>(f),
                    static_cast<float>(e) * roughness_step,
                    1.0f,
                    0,
                    f,
                    0.0001f,
                    static_cast<float>(e - 1),
                    static_cast<uint32_t>(record->width) >> e};
      BindingMap buffers;
      buffers["FilterCubemapParamsBuffer"] = buffer_binding_inline(&params, sizeof(params));
      TextureBindingMap textures;
      binding_descriptor_init_mip0(&textures["sSourceCubemapMip"], cube, 0, kSamplerLinearClamp);
      BindingDescriptor& target = textures["imTarget"];
      binding_descriptor_init_level(&target, cube, e);
      // Narrows the storage target to the one face this dispatch writes, matching the face named
      // in the barriers around it.
      target.flags |= kBindingUseLayer;
      target.array_layer = f;
      BindBuffers(&ctx, &buffers);
      BindTextures(&ctx, &textures);
      render_context_dispatch(&ctx, (static_cast<uint32_t>(record->width) >> e) / 8,
                              (static_cast<uint32_t>(record->height) >> e) / 8, 1);
      if (VkCommandBuffer cmd = barrier_cmd(&ctx)) {
        // Makes the face just written readable by shaders before later dispatches sample the cube.
        face_barrier(cmd, *record, static_cast<uint32_t>(e), static_cast<uint32_t>(f), VK_ACCESS_SHADER_READ_BIT);
      }
    }
  }
  // The closing label needs the context's command buffer, so it goes before the context is ended.
  debug_marker_end(&ctx);
  render_context_end(&ctx);
  render_context_destroy(&ctx);
}

// ---------------------------------------------------------------------------------
// Fallbacks

Texture* texture_fallback_white() { return texture_fallback(nullptr, kFallbackWhite2D); }

Texture* texture_fallback(RenderContext* ctx, int32_t kind) {
  if (kind < 0 || kind >= kFallbackKindCount) {
    LOG_ERROR("No fallback texture of kind %d", kind);
    return nullptr;
  }
  // A reference into the shared state, so the assignments below are what later calls find.
  Texture*& slot = state().fallbacks[static_cast<std::size_t>(kind)];
  if (fallback_alive(slot)) {
    return slot;
  }
  slot = nullptr;  // its record went with a registry reset
  // With an active context the fill is recorded into that context's own commands, ahead of
  // whatever the caller records next; otherwise it gets a recording of its own.
  if (ctx && ctx->active) {
    GpuRecording rec = render_context_recording(ctx);
    slot = make_fallback(kind, rec);
  } else {
    GpuRecording rec = grdRecordingBegin();
    slot = make_fallback(kind, rec);
    grdRecordingEnd(rec);
  }
  // Null when creation failed. The slot then stays null too, so the next request tries again.
  return slot;
}

// ---------------------------------------------------------------------------------
// Shading rate and labels

void render_context_set_shading_rate(RenderContext* ctx, uint32_t width, uint32_t height) {
  if (!ctx || !ctx->active) {
    return;
  }
  if (!ctx->render_state.shading_rate) {
    LOG_ERROR("Shading rate set on a pass whose render state does not ask for it");
    return;
  }
  DeviceContext& dc = GFXAPI::GetDeviceContext();
  // Taken directly, not through barrier_cmd: setting dynamic state is allowed during rendering,
  // and ending the pass here would defeat the purpose.
  VkCommandBuffer cmd = render_context_command_buffer(ctx);
  if (!dc.cmd_set_fragment_shading_rate || cmd == VK_NULL_HANDLE) {
    return;
  }
  // The size in pixels of the area one fragment covers; 2 x 2 shades once for four pixels.
  const VkExtent2D size{width, height};
  // KEEP in both combiner steps retains the rate set here and ignores rates from primitives or an
  // attachment.
  const VkFragmentShadingRateCombinerOpKHR ops[2] = {VK_FRAGMENT_SHADING_RATE_COMBINER_OP_KEEP_KHR,
                                                     VK_FRAGMENT_SHADING_RATE_COMBINER_OP_KEEP_KHR};
  dc.cmd_set_fragment_shading_rate(cmd, &size, ops);
}

void debug_marker_begin(RenderContext* ctx, const std::string& name) {
  // Labels may be recorded inside open rendering, so the pass is not interrupted. A null context
  // does nothing.
  VkCommandBuffer cmd = ctx ? render_context_command_buffer(ctx) : VK_NULL_HANDLE;
  if (cmd != VK_NULL_HANDLE) {
    grdDebugLabelBegin(cmd, name.c_str());
  }
}

void debug_marker_end(RenderContext* ctx) {
  VkCommandBuffer cmd = ctx ? render_context_command_buffer(ctx) : VK_NULL_HANDLE;
  if (cmd != VK_NULL_HANDLE) {
    grdDebugLabelEnd(cmd);
  }
}

// Opens a label through a short context of its own, for callers without one. The label stays open
// after that context ends, so debug_marker_end_now has to follow.
void debug_marker_begin_now(const std::string& name) {
  RenderContext ctx;
  if (render_context_begin(&ctx)) {
    debug_marker_begin(&ctx, name);
    render_context_end(&ctx);
  }
}

void debug_marker_end_now() {
  RenderContext ctx;
  if (render_context_begin(&ctx)) {
    debug_marker_end(&ctx);
    render_context_end(&ctx);
  }
}

void texture_ops_test_reset() {
  OpsState& s = state();
  for (Texture*& t : s.fallbacks) {
    // A fallback whose record is already gone has no image left to queue for deletion; its slot is
    // simply emptied.
    if (fallback_alive(t)) {
      txtRelease(t);
    }
    t = nullptr;
  }
  // The generation is left as it is: with an empty map, the next cube_program call builds anew
  // either way.
  s.cube_programs.clear();
}
