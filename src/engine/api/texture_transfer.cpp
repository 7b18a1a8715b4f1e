/*
 * Records the Vulkan commands that fill, clear, copy and read back textures. The core functions
 * look a texture up by id, refuse arguments that do not fit it, bring its image into a layout the
 * command accepts and then record the command. They take a recording from the caller; thin
 * wrappers either begin and end a recording of their own or borrow the one of an active
 * RenderContext. Uploads go through staging memory and never wait, while read-backs flush their
 * commands and then read a mapped buffer. The shared state is the texture record: its layout and
 * access must describe what the recorded commands leave behind, because the next operation builds
 * its barriers from them.
 */
#include "engine/api/texture_transfer.h"

// Vulkan structures are written as {sType}: the other members are zero on purpose.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <numeric>

#include "engine/api/barriers.h"
#include "engine/api/gpu_memory.h"
#include "engine/api/grd_buffer.h"
#include "engine/api/grd_compute.h"
#include "engine/api/grd_context.h"
#include "engine/api/image/cpu_image.h"
#include "engine/api/image/image_type.h"
#include "engine/api/texture.h"
#include "system/log.h"
#include "system/vulkan/VulkanDevice.h"

namespace {

// Left in the record as the tracked access after a write, so it also covers readers and writers
// outside the transfer stage.
constexpr VkAccessFlags kAfterWriteAccess = VK_ACCESS_MEMORY_READ_BIT | VK_ACCESS_MEMORY_WRITE_BIT;
constexpr VkAccessFlags kMemoryAccess = VK_ACCESS_MEMORY_READ_BIT | VK_ACCESS_MEMORY_WRITE_BIT;

// Size of one dimension at a mip, never below 1: size 100 at mip 3 gives 12, size 5 at mip 3
// shifts to 0 and becomes 1. The mip must already be checked, since shifting by a negative amount
// or by 32 and more is undefined.
uint32_t mip_size(int32_t size, int32_t mip) { return std::max<uint32_t>(1u, static_cast<uint32_t>(size) >> mip); }

// A barrier over the whole image after a transfer write; the layout stays.
void after_write_barrier(VkCommandBuffer cmd, TextureGpuRecord& record) {
  // Old and new layout are both the tracked one, so this is a pure memory dependency and
  // record.layout needs no update. The callers have already put the image into a real layout; an
  // UNDEFINED one would not be a legal new layout here.
  VkImageMemoryBarrier barrier{VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER};
  barrier.srcAccessMask = VK_ACCESS_TRANSFER_WRITE_BIT | VK_ACCESS_MEMORY_WRITE_BIT;
  barrier.dstAccessMask = kAfterWriteAccess | VK_ACCESS_SHADER_READ_BIT | VK_ACCESS_SHADER_WRITE_BIT;
  barrier.oldLayout = record.layout;
  barrier.newLayout = record.layout;
  barrier.srcQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
  barrier.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
  barrier.image = record.image;
  // The range spans the whole image even when a single mip or layer was written, because the
  // record tracks one layout and one access for all of it. The aspect mask comes from the format,
  // so a depth-stencil image is covered in both aspects.
  barrier.subresourceRange = {texture_aspect_mask(record.format), 0, VK_REMAINING_MIP_LEVELS, 0,
                              VK_REMAINING_ARRAY_LAYERS};
  vkCmdPipelineBarrier(cmd, VK_PIPELINE_STAGE_ALL_COMMANDS_BIT, VK_PIPELINE_STAGE_ALL_COMMANDS_BIT, 0, 0, nullptr, 0,
                       nullptr, 1, &barrier);
  record.access = kAfterWriteAccess;
}

// Finds the record that the core functions work on and update, or logs with `what` as the prefix
// and returns null. After a non-null result the callers use record->image without another check.
TextureGpuRecord* record_with_image(int32_t id, const char* what) {
  TextureGpuRecord* record = texture_record_find(id);
  if (!record || record->image == VK_NULL_HANDLE) {
    LOG_ERROR("%s: texture %d has no image", what, id);
    return nullptr;
  }
  return record;
}

// Layouts in which a clear is recorded without moving the image first. Anything else, UNDEFINED
// included, is taken to GENERAL by the clear functions, and the clear command is then given the
// record's layout.
bool clear_layout_ok(VkImageLayout layout) {
  return layout == VK_IMAGE_LAYOUT_GENERAL || layout == VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL ||
         layout == VK_IMAGE_LAYOUT_SHARED_PRESENT_KHR;
}

// A host-visible buffer that lives for one transfer.
struct TempBuffer {
  // There is no destructor: whoever creates the buffer must call destroy() on every later exit
  // path, and only once the GPU has finished with it. The null handle marks an empty object.
  VkBuffer buffer = VK_NULL_HANDLE;
  GpuAllocation allocation;

  // On success the buffer is bound, host-mapped and named. On failure nothing is left to release,
  // so callers do not call destroy() after a false result.
  bool create(VkDeviceSize size, VkBufferUsageFlags usage, GpuMemoryUsage memory, const std::string& name) {
    DeviceContext& ctx = GFXAPI::GetDeviceContext();
    VkBufferCreateInfo info{VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO};
    info.size = size;
    info.usage = usage;
    info.sharingMode = VK_SHARING_MODE_EXCLUSIVE;
    // Transient: it shares no memory block with lasting resources (gpu_memory.h).
    if (!VK_CHECK_RESULT(
            gpu_memory_create_buffer(ctx.allocator, info, memory, &buffer, &allocation, GpuMemoryLife::kTransient))) {
      // Resets the handle so that a later destroy() does nothing, whatever the failed call left in
      // it.
      buffer = VK_NULL_HANDLE;
      return false;
    }
    // The read-backs use allocation.mapped directly, so a buffer without a host mapping is useless
    // to them and is given back at once.
    if (!allocation.mapped) {
      LOG_ERROR("Transfer buffer <%s> got no host mapping", name.c_str());
      destroy();
      return false;
    }
    grdSetDebugName(VK_OBJECT_TYPE_BUFFER, buffer, name);
    return true;
  }
  // Clearing the handle makes a second call harmless.
  void destroy() {
    if (buffer != VK_NULL_HANDLE) {
      gpu_memory_destroy_buffer(GFXAPI::GetDeviceContext().allocator, buffer, allocation);
      buffer = VK_NULL_HANDLE;
    }
  }
};

// Shared body of all uploads: validates, converts the rows into staging memory, then records
// transition, copy and barrier. Every refusal happens before the first command is recorded, so a
// false result leaves the command buffer and the tracked layout as they were. The pixels are read
// during the call, so the CPU image need not outlive it. A non-null label wraps the commands in a
// debug region.
bool upload_impl(GpuRecording& rec, int32_t id, int32_t layer, int32_t mip, uint32_t first_row, uint32_t width,
                 uint32_t rows, const CpuImage& image, const std::string* label) {
  TextureGpuRecord* record = record_with_image(id, "Texture upload");
  if (!record) {
    return false;
  }
  if (rec.cmd == VK_NULL_HANDLE) {
    LOG_ERROR("Upload into <%s> dropped: no command buffer to record it", record->name.c_str());
    return false;
  }
  // The types must be equal because the record's type, not the image's, later decides the CPU
  // texel size and the conversion.
  if (!image.pixels || image.image_type != record->image_type) {
    LOG_ERROR("Upload into <%s> refused: a CPU image of type %d %s pixels for a texture of type %d",
              record->name.c_str(), image.image_type, image.pixels ? "with" : "without", record->image_type);
    return false;
  }
  if (texture_format_is_depth(record->format)) {
    LOG_ERROR("Upload into depth texture <%s> refused", record->name.c_str());
    return false;
  }
  if (mip < 0 || mip >= record->mip_count) {
    LOG_ERROR("Upload into <%s> refused: mip %d of %d", record->name.c_str(), mip, record->mip_count);
    return false;
  }
  const uint32_t level_width = mip_size(record->width, mip);
  const uint32_t level_height = mip_size(record->height, mip);
  // For a volume, `layer` means a depth slice, and slices shrink with the mip: a depth of 8 has 2
  // slices at mip 2. Array layers stay the same in number at every mip.
  const int32_t layer_limit = record->is_3d ? static_cast<int32_t>(mip_size(record->depth, mip)) : record->layer_count;
  if (layer < 0 || layer >= layer_limit) {
    LOG_ERROR("Upload into <%s> refused: layer %d of %d", record->name.c_str(), layer, layer_limit);
    return false;
  }
  // first_row is compared before it is subtracted, as the values are unsigned: with a level height
  // of 4 and first_row 5, 4 - 5 would wrap to 4294967295 and let any row count through. The same
  // order guards the image's height.
  if (width == 0 || rows == 0 || width > level_width || width > image.width || first_row > level_height ||
      rows > level_height - first_row || first_row > image.height || rows > image.height - first_row) {
    LOG_ERROR("Upload into <%s> refused: %u x %u pixels from row %u do not fit the %u x %u level or the %u x %u image",
              record->name.c_str(), width, rows, first_row, level_width, level_height, image.width, image.height);
    return false;
  }

  const uint32_t cpu_texel = texture_cpu_texel_bytes(record->image_type);
  const uint32_t gpu_texel = texture_format_texel_bytes(record->format);
  const std::size_t row_texels = width;
  const uint64_t row_bytes = static_cast<uint64_t>(row_texels) * gpu_texel;
  // A copy's source offset must be a multiple of the texel size and of 4. The texels
  // are converted straight into staging memory of the frame slot, which lives until
  // the slot comes round: nothing here submits or waits, so the recording's holders
  // keep a command buffer they may record into.
  const uint64_t alignment = std::lcm<uint64_t>(std::max<uint32_t>(gpu_texel, 1), 4);
  const std::string what = fmt::format("Upload into <{0}>", record->name);
  const StagingRange source = staging_take(row_bytes * rows, alignment, kTextureRingUploadLimit - 1, what.c_str());
  if (source.buffer == VK_NULL_HANDLE) {
    return false;
  }
  // Rows are read with the image's full width as stride but written tightly packed, so a region
  // narrower than the image takes its left columns. With image.width 8, 4-byte texels, first_row 2
  // and y 1, the source offset is 3 x 8 x 4 = 96. The row index is the same in the image and in
  // the texture level.
  for (uint32_t y = 0; y < rows; ++y) {
    const uint8_t* src = image.pixels + (static_cast<std::size_t>(first_row) + y) * image.width * cpu_texel;
    uint8_t* dst = source.mapped + y * row_bytes;
    // Stencil-only texels are one byte each and need no conversion, so the texel count is also the
    // byte count.
    if (record->format == VK_FORMAT_S8_UINT) {
      std::memcpy(dst, src, row_texels);
    } else {
      texture_texels_to_gpu(src, record->image_type, record->format, row_texels, dst);
    }
  }

  if (label) {
    grdDebugLabelBegin(rec.cmd, label->c_str());
  }
  // Recorded only after the staging memory was obtained and filled, so a failure there cannot
  // leave the record claiming a layout that no command produced.
  texture_record_transition(rec.cmd, *record, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, VK_ACCESS_TRANSFER_WRITE_BIT);
  // The row length and image height stay zero, which tells Vulkan that the buffer is tightly
  // packed, matching the loop above. For a volume the slice goes into imageOffset.z and the array
  // layer must be 0; for other textures it is the other way round.
  VkBufferImageCopy copy{};
  copy.bufferOffset = source.offset;
  copy.imageSubresource = {texture_aspect_mask(record->format), static_cast<uint32_t>(mip),
                           record->is_3d ? 0u : static_cast<uint32_t>(layer), 1};
  copy.imageOffset = {0, static_cast<int32_t>(first_row), record->is_3d ? layer : 0};
  copy.imageExtent = {width, rows, 1};
  vkCmdCopyBufferToImage(rec.cmd, source.buffer, record->image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 1, &copy);
  after_write_barrier(rec.cmd, *record);
  if (label) {
    grdDebugLabelEnd(rec.cmd);
  }
  return true;
}

// Barrier for mip 0, layer 0 of a colour image only. It does not touch any texture record, so a
// caller that moves a tracked image with it must also move it back.
void subresource_barrier(VkCommandBuffer cmd, VkImage image, VkAccessFlags src_access, VkAccessFlags dst_access,
                         VkImageLayout old_layout, VkImageLayout new_layout, VkPipelineStageFlags src_stage,
                         VkPipelineStageFlags dst_stage) {
  vk_image_barrier(cmd, image, src_access, dst_access, old_layout, new_layout, {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1},
                   src_stage, dst_stage);
}

}  // namespace

// The caller owns the recording and must end it; the copy runs when that recording is submitted.
// False means nothing was recorded, with the reason logged for the cases checked here.
bool texture_upload(GpuRecording& rec, int32_t id, int32_t layer, int32_t mip, uint32_t first_row, uint32_t width,
                    uint32_t rows, const CpuImage& image) {
  return upload_impl(rec, id, layer, mip, first_row, width, rows, image, nullptr);
}

// Writes mip 0 whatever the third argument is. A refused upload is only logged, and the recording
// is ended in either case.
void texture_upload_region(int32_t id, int32_t layer, int32_t /*unused*/, uint32_t first_row, uint32_t width,
                           uint32_t rows, const CpuImage* image) {
  if (!image) {
    LOG_ERROR("Upload into texture %d: no image given", id);
    return;
  }
  GpuRecording rec = grdRecordingBegin();
  upload_impl(rec, id, layer, 0, first_row, width, rows, *image, nullptr);
  grdRecordingEnd(rec);
}

// Uploads the whole image from row 0 into mip 0 of one layer. An image wider or taller than the
// texture is refused by upload_impl, not cropped.
void txtUpdate(Texture* texture, const CpuImage* image, int32_t layer) {
  if (!texture || !image) {
    LOG_ERROR("Texture update without %s", texture ? "an image" : "a texture");
    return;
  }
  const TextureGpuRecord* record = texture_record_find(texture->id);
  // The record may be missing; the label then carries an empty name and upload_impl logs the error
  // and refuses.
  const std::string label = fmt::format("TextureUpdate {0} {1}", texture->id, record ? record->name : std::string());
  GpuRecording rec = grdRecordingBegin();
  upload_impl(rec, texture->id, layer, 0, 0, image->width, image->height, *image, &label);
  grdRecordingEnd(rec);
}

// Reads one mip of one layer, or all slices of a volume's mip, in the CPU texel layout of the
// texture's image type and in the image's own row order. It flushes the caller's recording, so
// everything recorded there earlier is submitted too. The texture is left in TRANSFER_SRC_OPTIMAL,
// and `out` is replaced only on success.
bool texture_read_level(GpuRecording& rec, int32_t id, int32_t mip, int32_t layer, std::vector<uint8_t>* out) {
  TextureGpuRecord* record = record_with_image(id, "Texture read-back");
  if (!record || !out) {
    return false;
  }
  if (rec.cmd == VK_NULL_HANDLE) {
    LOG_ERROR("Read-back of <%s> dropped: no command buffer to record it", record->name.c_str());
    return false;
  }
  // A volume accepts only layer 0, because its mip is read as a whole with all its slices.
  if (mip < 0 || mip >= record->mip_count || layer < 0 || (!record->is_3d && layer >= record->layer_count) ||
      (record->is_3d && layer != 0)) {
    LOG_ERROR("Read-back of <%s> refused: mip %d, layer %d", record->name.c_str(), mip, layer);
    return false;
  }
  const uint32_t w = mip_size(record->width, mip);
  const uint32_t h = mip_size(record->height, mip);
  const uint32_t d = record->is_3d ? mip_size(record->depth, mip) : 1;
  const std::size_t texels = static_cast<std::size_t>(w) * h * d;
  const bool depth_stencil = record->format == VK_FORMAT_D32_SFLOAT_S8_UINT;
  const uint32_t gpu_texel = texture_format_texel_bytes(record->format);
  const VkDeviceSize main_bytes = texels * gpu_texel;
  // Vulkan needs the buffer offset of a depth or stencil copy to be a multiple of 4, so the
  // stencil plane starts at the next one: 10 bytes round up to 12, and 12 stay 12. One byte per
  // texel follows for stencil.
  const VkDeviceSize stencil_offset = (main_bytes + 3) & ~VkDeviceSize(3);
  const VkDeviceSize total = depth_stencil ? stencil_offset + texels : main_bytes;

  TempBuffer temp;
  if (!temp.create(total, VK_BUFFER_USAGE_TRANSFER_DST_BIT, GpuMemoryUsage::kHostReadback,
                   fmt::format("TextureReadback:{0}", record->name))) {
    LOG_ERROR("Read-back of <%s> failed: no buffer of %llu bytes", record->name.c_str(),
              static_cast<unsigned long long>(total));
    return false;
  }
  texture_record_transition(rec.cmd, *record, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, VK_ACCESS_TRANSFER_READ_BIT);
  VkBufferImageCopy regions[2]{};
  const VkImageAspectFlags first_aspect =
      depth_stencil ? static_cast<VkImageAspectFlags>(VK_IMAGE_ASPECT_DEPTH_BIT) : texture_aspect_mask(record->format);
  regions[0].bufferOffset = 0;
  regions[0].imageSubresource = {first_aspect, static_cast<uint32_t>(mip), record->is_3d ? 0u : static_cast<uint32_t>(layer),
                                 1};
  regions[0].imageExtent = {w, h, d};
  // A buffer copy region may name only one aspect, so depth and stencil need a region each. For
  // other formats this second region is filled in but not passed, as the region count is then 1.
  regions[1] = regions[0];
  regions[1].bufferOffset = stencil_offset;
  regions[1].imageSubresource.aspectMask = VK_IMAGE_ASPECT_STENCIL_BIT;
  vkCmdCopyImageToBuffer(rec.cmd, record->image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, temp.buffer,
                         depth_stencil ? 2u : 1u, regions);
  // Waiting for the GPU does not by itself make its writes visible to the host; this barrier does,
  // and it must be recorded before the flush.
  VkMemoryBarrier to_host{VK_STRUCTURE_TYPE_MEMORY_BARRIER};
  to_host.srcAccessMask = VK_ACCESS_TRANSFER_WRITE_BIT;
  to_host.dstAccessMask = VK_ACCESS_HOST_READ_BIT;
  vkCmdPipelineBarrier(rec.cmd, VK_PIPELINE_STAGE_TRANSFER_BIT, VK_PIPELINE_STAGE_HOST_BIT, 0, 1, &to_host, 0, nullptr,
                       0, nullptr);
  // The mapped memory is read and the buffer destroyed right after this, so the commands must have
  // finished when the flush returns.
  grdRecordingFlush(rec);

  const uint8_t* src = static_cast<const uint8_t*>(temp.allocation.mapped);
  const uint32_t cpu_texel = texture_cpu_texel_bytes(record->image_type);
  out->assign(texels * cpu_texel, 0);
  if (depth_stencil) {
    // Joins the two planes into 5-byte texels, 4 of depth and then 1 of stencil. Texel 1 takes its
    // depth from source bytes 4 to 7 into output bytes 5 to 8, and its stencil from stencil_offset
    // + 1 into byte 9. The CPU texel size has to be 5 for this to fill the output exactly.
    for (std::size_t i = 0; i < texels; ++i) {
      std::memcpy(out->data() + i * 5, src + i * 4, 4);
      (*out)[i * 5 + 4] = src[stencil_offset + i];
    }
  } else if (texture_format_is_depth(record->format) || record->format == VK_FORMAT_S8_UINT) {
    // Depth-only and stencil-only texels are copied as raw bytes, which relies on the CPU and GPU
    // texel sizes being equal.
    std::memcpy(out->data(), src, texels * cpu_texel);
  } else {
    texture_texels_from_gpu(src, record->format, record->image_type, texels, out->data());
  }
  temp.destroy();
  return true;
}

// Safe to read `out` on return when the result is true, since the read itself flushes before the
// recording is ended.
bool texture_read_level_now(int32_t id, int32_t mip, int32_t layer, std::vector<uint8_t>* out) {
  GpuRecording rec = grdRecordingBegin();
  const bool ok = texture_read_level(rec, id, mip, layer, out);
  grdRecordingEnd(rec);
  return ok;
}

// Base of the colour clears. A count of -1 means everything from the base to the end; other counts
// must be at least 1 and stay inside the texture. With 5 mips, base 3 and count 2 fit, count 3 is
// refused. A missing command buffer drops the clear without a log line.
void texture_clear_color_range(GpuRecording& rec, int32_t id, int32_t base_mip, int32_t mip_count,
                               int32_t base_layer, int32_t layer_count, const VkClearColorValue& value) {
  TextureGpuRecord* record = record_with_image(id, "Colour clear");
  if (!record || rec.cmd == VK_NULL_HANDLE) {
    return;
  }
  if (texture_aspect_mask(record->format) != VK_IMAGE_ASPECT_COLOR_BIT) {
    LOG_ERROR("Colour clear of <%s> refused: it is a depth or stencil texture", record->name.c_str());
    return;
  }
  // Vulkan gives a volume a single array layer, and clearing it covers every depth slice of the
  // mip.
  const int32_t layers = record->is_3d ? 1 : record->layer_count;
  if (base_mip < 0 || base_mip >= record->mip_count || base_layer < 0 || base_layer >= layers ||
      (mip_count != -1 && (mip_count < 1 || base_mip + mip_count > record->mip_count)) ||
      (layer_count != -1 && (layer_count < 1 || base_layer + layer_count > layers))) {
    LOG_ERROR("Colour clear of <%s> refused: mips %d+%d, layers %d+%d", record->name.c_str(), base_mip, mip_count,
              base_layer, layer_count);
    return;
  }
  if (!clear_layout_ok(record->layout)) {
    texture_record_transition(rec.cmd, *record, VK_IMAGE_LAYOUT_GENERAL, kAfterWriteAccess);
  }
  const VkImageSubresourceRange range{
      VK_IMAGE_ASPECT_COLOR_BIT, static_cast<uint32_t>(base_mip),
      mip_count == -1 ? VK_REMAINING_MIP_LEVELS : static_cast<uint32_t>(mip_count), static_cast<uint32_t>(base_layer),
      layer_count == -1 ? VK_REMAINING_ARRAY_LAYERS : static_cast<uint32_t>(layer_count)};
  // Uses the tracked layout instead of a fixed one, because an image already in an accepted layout
  // was not moved.
  vkCmdClearColorImage(rec.cmd, record->image, record->layout, &value, 1, &range);
  after_write_barrier(rec.cmd, *record);
}

// A null value is ignored silently. Mip -1 becomes base 0 with count -1; any other mip is passed
// on with count 1 and checked by the range function.
void texture_clear_color(GpuRecording& rec, int32_t id, int32_t mip, const VkClearColorValue* value) {
  if (!value) {
    return;
  }
  if (mip == -1) {
    texture_clear_color_range(rec, id, 0, -1, 0, 1, *value);
  } else {
    texture_clear_color_range(rec, id, mip, 1, 0, 1, *value);
  }
}

void texture_clear_depth(GpuRecording& rec, int32_t id, float depth) {
  TextureGpuRecord* record = record_with_image(id, "Depth clear");
  if (!record || rec.cmd == VK_NULL_HANDLE) {
    return;
  }
  if (!texture_format_is_depth(record->format)) {
    LOG_ERROR("Depth clear of <%s> refused: it has no depth", record->name.c_str());
    return;
  }
  if (!clear_layout_ok(record->layout)) {
    texture_record_transition(rec.cmd, *record, VK_IMAGE_LAYOUT_GENERAL, kAfterWriteAccess);
  }
  const VkClearDepthStencilValue value{depth, 0};
  // The mask holds every aspect of the format, which is why the stencil of a depth-stencil texture
  // is overwritten together with the depth.
  const VkImageSubresourceRange range{texture_aspect_mask(record->format), 0, 1, 0, 1};
  vkCmdClearDepthStencilImage(rec.cmd, record->image, record->layout, &value, 1, &range);
  after_write_barrier(rec.cmd, *record);
}

// Unlike the RenderContext overload, this one takes any format with a stencil aspect and any clear
// value.
void texture_clear_stencil(GpuRecording& rec, int32_t id, uint32_t value) {
  TextureGpuRecord* record = record_with_image(id, "Stencil clear");
  if (!record || rec.cmd == VK_NULL_HANDLE) {
    return;
  }
  if (!(texture_aspect_mask(record->format) & VK_IMAGE_ASPECT_STENCIL_BIT)) {
    LOG_ERROR("Stencil clear of <%s> refused: it has no stencil", record->name.c_str());
    return;
  }
  if (!clear_layout_ok(record->layout)) {
    texture_record_transition(rec.cmd, *record, VK_IMAGE_LAYOUT_GENERAL, kAfterWriteAccess);
  }
  // The depth member is ignored, because the range below names the stencil aspect alone.
  const VkClearDepthStencilValue clear{0.0f, value};
  const VkImageSubresourceRange range{VK_IMAGE_ASPECT_STENCIL_BIT, 0, 1, 0, 1};
  vkCmdClearDepthStencilImage(rec.cmd, record->image, record->layout, &clear, 1, &range);
  after_write_barrier(rec.cmd, *record);
}

// One-shot clear of mip 0, layer 0; a null texture is ignored. The recording is ended even if the
// clear was refused.
void texture_clear_color_now(Texture* texture, const VkClearColorValue& value) {
  if (!texture) {
    return;
  }
  GpuRecording rec = grdRecordingBegin();
  texture_clear_color(rec, texture->id, 0, &value);
  grdRecordingEnd(rec);
}

void texture_clear_color_all_mips_now(Texture* texture, const VkClearColorValue& value) {
  if (!texture) {
    return;
  }
  GpuRecording rec = grdRecordingBegin();
  texture_clear_color(rec, texture->id, -1, &value);
  grdRecordingEnd(rec);
}

void texture_clear_depth_now(int32_t id, float depth) {
  GpuRecording rec = grdRecordingBegin();
  texture_clear_depth(rec, id, depth);
  grdRecordingEnd(rec);
}

void texture_clear_color(RenderContext* ctx, int32_t texture_id, int32_t mip, const VkClearColorValue* value) {
  if (!ctx || !ctx->active || !value) {
    return;
  }
  // The recording belongs to the context, so it is not ended here, unlike in the one-shot forms;
  // the same holds for the other RenderContext overloads.
  GpuRecording rec = render_context_recording(ctx);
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
  // Narrower than the overload it calls: only this one format passes. An unknown id falls through
  // on purpose of the check, as the called overload logs it.
  if (record && record->format != VK_FORMAT_D32_SFLOAT_S8_UINT) {
    LOG_ERROR("Stencil clear of <%s> refused: it is not a depth-stencil texture", record->name.c_str());
    return;
  }
  GpuRecording rec = render_context_recording(ctx);
  texture_clear_stencil(rec, texture_id, 0);
}

// Copies texels bit for bit, without scaling or format conversion. Both textures stay in their
// transfer layouts afterwards, so a later use in another layout needs a transition.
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
  // The last test is needed because two formats that both report a texel size of 0 would otherwise
  // count as equal.
  if (texture_aspect_mask(src->format) != texture_aspect_mask(dst->format) ||
      texture_format_texel_bytes(src->format) != texture_format_texel_bytes(dst->format) ||
      texture_format_texel_bytes(src->format) == 0) {
    LOG_ERROR("Texture copy <%s> -> <%s> refused: formats %d and %d are not copy-compatible", src->name.c_str(),
              dst->name.c_str(), static_cast<int>(src->format), static_cast<int>(dst->format));
    return;
  }
  // vkCmdCopyImage is valid only outside rendering, so the command buffer comes from the context's
  // barrier helper. Without one the copy is dropped silently.
  VkCommandBuffer cmd = render_context_barrier_command_buffer(ctx);
  if (cmd == VK_NULL_HANDLE) {
    return;
  }
  texture_record_transition(cmd, *src, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, kMemoryAccess);
  texture_record_transition(cmd, *dst, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, kMemoryAccess);
  VkImageCopy region{};
  const VkImageAspectFlags aspect = texture_aspect_mask(src->format);
  region.srcSubresource = {aspect, 0, 0, 1};
  region.dstSubresource = {aspect, 0, 0, 1};
  // The extent is the smaller size per axis: 256 x 128 into 128 x 256 copies 128 x 128 texels from
  // the origin. A depth below 1 counts as 1, and slices beyond the first are copied only when both
  // textures are volumes.
  region.extent = {static_cast<uint32_t>(std::min(src->width, dst->width)),
                   static_cast<uint32_t>(std::min(src->height, dst->height)),
                   static_cast<uint32_t>(std::min(std::max(1, src->depth), std::max(1, dst->depth)))};
  if (!src->is_3d || !dst->is_3d) {
    region.extent.depth = 1;
  }
  vkCmdCopyImage(cmd, src->image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, dst->image,
                 VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 1, &region);
}

// Only checks the context; the range is passed on unchanged to the overload that takes a
// recording.
void buffer_fill(RenderContext* ctx, int32_t buffer_id, uint32_t offset, uint32_t size, uint32_t value) {
  if (!ctx || !ctx->active) {
    return;
  }
  GpuRecording rec = render_context_recording(ctx);
  buffer_fill(rec, buffer_id, offset, size, value);
}

// Converts by blitting into a temporary RGBA8 image, copies that into a host buffer, waits, and
// flips the rows into `destination`, which must hold width x height x 4 bytes. The tracked layout
// is restored, so the caller sees no layout change except for a texture that was still UNDEFINED.
bool texture_readback(const Texture* texture, void* destination) {
  const TextureGpuRecord* found = texture ? texture_record_find(texture->id) : nullptr;
  if (!found || found->image == VK_NULL_HANDLE || !destination) {
    LOG_ERROR("Read-back refused: %s", !destination ? "no destination" : "the texture has no image");
    return false;
  }
  // A mutable reference is needed because the transition of a never-written texture updates the
  // record.
  TextureGpuRecord& record = *texture_record_find(texture->id);
  if (texture_format_is_depth(record.format) || record.format == VK_FORMAT_S8_UINT ||
      GFXAPI::imgIsImageTypeInteger(record.image_type)) {
    LOG_ERROR("Read-back of <%s> refused: only colour textures of a non-integer format convert to RGBA8",
              record.name.c_str());
    return false;
  }
  const uint32_t w = static_cast<uint32_t>(record.width);
  const uint32_t h = static_cast<uint32_t>(record.height);

  // The blit converts into an RGBA8 image; a copy brings it into host memory.
  ReadbackImage rgba;
  if (!readback_image_create(w, h, fmt::format("TextureReadback:{0}:Rgba8", record.name), &rgba)) {
    LOG_ERROR("Read-back of <%s>: no conversion image", record.name.c_str());
    return false;
  }
  TempBuffer buffer;
  if (!buffer.create(static_cast<VkDeviceSize>(w) * h * 4, VK_BUFFER_USAGE_TRANSFER_DST_BIT,
                     GpuMemoryUsage::kHostReadback, fmt::format("TextureReadback:{0}", record.name))) {
    LOG_ERROR("Read-back of <%s>: no host buffer", record.name.c_str());
    // The buffer cleaned up after itself in create(), so only the image is released here.
    readback_image_destroy(&rgba);
    return false;
  }

  RenderContext ctx;
  if (!render_context_begin(&ctx)) {
    buffer.destroy();
    readback_image_destroy(&rgba);
    return false;
  }
  VkCommandBuffer cmd = render_context_barrier_command_buffer(&ctx);
  // An image never written has no contents to keep: it becomes readable in GENERAL.
  if (record.layout == VK_IMAGE_LAYOUT_UNDEFINED) {
    texture_record_transition(cmd, record, VK_IMAGE_LAYOUT_GENERAL, VK_ACCESS_MEMORY_READ_BIT);
  }
  // Taken after the step above, so it is never UNDEFINED, which Vulkan does not allow as the
  // layout to return to.
  const VkImageLayout previous = record.layout;
  constexpr VkPipelineStageFlags kTransfer = VK_PIPELINE_STAGE_TRANSFER_BIT;
  constexpr VkPipelineStageFlags kAll = VK_PIPELINE_STAGE_ALL_COMMANDS_BIT;
  // The old contents of the conversion image are not needed, so it starts from UNDEFINED with no
  // source access.
  subresource_barrier(cmd, rgba.image, 0, VK_ACCESS_TRANSFER_WRITE_BIT, VK_IMAGE_LAYOUT_UNDEFINED,
                      VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, kTransfer, kTransfer);
  // The texture's last writes may come from any stage.
  subresource_barrier(cmd, record.image, VK_ACCESS_MEMORY_READ_BIT | VK_ACCESS_MEMORY_WRITE_BIT,
                      VK_ACCESS_TRANSFER_READ_BIT, previous, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, kAll, kTransfer);
  // Source and destination have the same size, so nothing is scaled and nearest filtering keeps
  // texels unmixed; the blit only converts the format. Values outside 0 to 1 are clamped by the
  // UNORM target, so 2.0 arrives as 255. For a volume only slice 0 is read.
  VkImageBlit blit{};
  blit.srcSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
  blit.srcOffsets[1] = {static_cast<int32_t>(w), static_cast<int32_t>(h), 1};
  blit.dstSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
  blit.dstOffsets[1] = {static_cast<int32_t>(w), static_cast<int32_t>(h), 1};
  vkCmdBlitImage(cmd, record.image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, rgba.image,
                 VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 1, &blit, VK_FILTER_NEAREST);
  subresource_barrier(cmd, rgba.image, VK_ACCESS_TRANSFER_WRITE_BIT, VK_ACCESS_TRANSFER_READ_BIT,
                      VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, kTransfer, kTransfer);
  VkBufferImageCopy copy{};
  copy.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
  copy.imageExtent = {w, h, 1};
  vkCmdCopyImageToBuffer(cmd, rgba.image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, buffer.buffer, 1, &copy);
  VkMemoryBarrier to_host{VK_STRUCTURE_TYPE_MEMORY_BARRIER};
  to_host.srcAccessMask = VK_ACCESS_TRANSFER_WRITE_BIT;
  to_host.dstAccessMask = VK_ACCESS_HOST_READ_BIT;
  vkCmdPipelineBarrier(cmd, kTransfer, VK_PIPELINE_STAGE_HOST_BIT, 0, 1, &to_host, 0, nullptr, 0, nullptr);
  // The texture goes back to its tracked layout.
  subresource_barrier(cmd, record.image, VK_ACCESS_TRANSFER_READ_BIT, VK_ACCESS_MEMORY_READ_BIT,
                      VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, previous, kTransfer, kAll);
  // Must come before the mapped memory is read and before the buffer and image are destroyed,
  // since the submitted commands use both.
  EndRenderFlush(&ctx);
  render_context_destroy(&ctx);

  const uint8_t* src = static_cast<const uint8_t*>(buffer.allocation.mapped);
  uint8_t* out = static_cast<uint8_t*>(destination);
  const std::size_t row = static_cast<std::size_t>(w) * 4;
  // Flips vertically: with h = 4, source row 0 goes to output row 3 and row 3 to row 0.
  for (uint32_t y = 0; y < h; ++y) {
    std::memcpy(out + static_cast<std::size_t>(h - 1 - y) * row, src + static_cast<std::size_t>(y) * row, row);
  }
  buffer.destroy();
  readback_image_destroy(&rgba);
  return true;
}

// Overwrites `out` without releasing what it held, so pass an empty or destroyed object. On
// success the caller owns the image and must call readback_image_destroy; on failure `out` is
// empty. The image is still in UNDEFINED layout and needs a transition before its first use.
bool readback_image_create(uint32_t width, uint32_t height, const std::string& name, ReadbackImage* out) {
  *out = ReadbackImage{};
  DeviceContext& dc = GFXAPI::GetDeviceContext();
  if (width == 0 || height == 0 || dc.allocator == nullptr) {
    LOG_ERROR("Read-back image <%s> of %u x %u refused: %s", name.c_str(), width, height,
              dc.allocator ? "an empty size" : "no device");
    return false;
  }
  VkImageCreateInfo info{VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO};
  info.imageType = VK_IMAGE_TYPE_2D;
  info.format = VK_FORMAT_R8G8B8A8_UNORM;
  info.extent = {width, height, 1};
  info.mipLevels = 1;
  info.arrayLayers = 1;
  info.samples = VK_SAMPLE_COUNT_1_BIT;
  info.tiling = VK_IMAGE_TILING_OPTIMAL;
  // Both uses are needed: the image is the destination of the blit and then the source of the copy
  // into host memory.
  info.usage = VK_IMAGE_USAGE_TRANSFER_SRC_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT;
  info.sharingMode = VK_SHARING_MODE_EXCLUSIVE;
  info.initialLayout = VK_IMAGE_LAYOUT_UNDEFINED;
  if (!VK_CHECK_RESULT(
          gpu_memory_create_image(dc.allocator, info, GpuMemoryUsage::kDeviceLocal, &out->image, &out->allocation))) {
    LOG_ERROR("Read-back image <%s> of %u x %u: no device memory", name.c_str(), width, height);
    *out = ReadbackImage{};
    return false;
  }
  grdSetDebugName(VK_OBJECT_TYPE_IMAGE, out->image, name);
  out->width = width;
  out->height = height;
  return true;
}

// Leaves the object empty, so a second call does nothing. `image` itself must not be null, and the
// GPU must be done with the image.
void readback_image_destroy(ReadbackImage* image) {
  if (image->image != VK_NULL_HANDLE) {
    gpu_memory_destroy_image(GFXAPI::GetDeviceContext().allocator, image->image, image->allocation);
  }
  *image = ReadbackImage{};
}
