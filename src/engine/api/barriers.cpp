/*
 * Records Vulkan memory barriers so that later commands see what earlier ones wrote, either for
 * the resources noted in the context's written_buffers and written_textures or for those the
 * caller lists. Apart from render_context_buffer_barriers, the recording calls first collect
 * barrier structures, then fetch the command buffer through render_context_barrier_command_buffer,
 * then issue a single vkCmdPipelineBarrier. That order matters: fetching the command buffer
 * interrupts open rendering, which would be wasted with nothing to record. Binding calls fill the
 * two sets, and the barrier calls for written resources empty them.
 */
#include "engine/api/barriers.h"

// Vulkan structures are written as {sType}: the other members are zero on purpose.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

#include "engine/api/grd_buffer.h"
#include "engine/api/grd_compute.h"
#include "engine/api/grd_context.h"
#include "engine/api/texture.h"
#include "system/log.h"

namespace {

constexpr VkAccessFlags kShaderMemoryAccess =
    VK_ACCESS_SHADER_READ_BIT | VK_ACCESS_SHADER_WRITE_BIT | VK_ACCESS_MEMORY_READ_BIT | VK_ACCESS_MEMORY_WRITE_BIT;
constexpr VkAccessFlags kMemoryAccess = VK_ACCESS_MEMORY_READ_BIT | VK_ACCESS_MEMORY_WRITE_BIT;

// Old and new layout are the same, and so are both queue families, so the barrier neither changes
// the layout nor hands the image to another queue. It only orders memory access, over every mip
// and layer.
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
  // Vulkan does not accept UNDEFINED as a new layout, and a barrier that keeps the layout would
  // have to name it there.
  if (record->layout == VK_IMAGE_LAYOUT_UNDEFINED) {
    LOG_ERROR("Image barrier on <%s> skipped: it was never written (layout UNDEFINED)", record->name.c_str());
    return false;
  }
  out.push_back(same_layout_barrier(*record, access));
  return true;
}

// The same stages stand on both sides: by default earlier commands of every kind finish before
// later ones start, and render_context_image_barrier_compute narrows both sides to the compute
// stage.
void record_barriers(VkCommandBuffer cmd, const std::vector<VkBufferMemoryBarrier>& buffers,
                     const std::vector<VkImageMemoryBarrier>& images,
                     VkPipelineStageFlags stages = VK_PIPELINE_STAGE_ALL_COMMANDS_BIT) {
  vkCmdPipelineBarrier(cmd, stages, stages, 0, 0, nullptr, static_cast<uint32_t>(buffers.size()), buffers.data(),
                       static_cast<uint32_t>(images.size()), images.data());
}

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
    // The record has its own start inside the VkBuffer, so the barrier covers that range and not
    // the buffer object from its beginning.
    b.offset = record->offset;
    b.size = record->size;
    out.push_back(b);
  }
  // The set is emptied as the barriers are collected, so a second call without new writes in
  // between finds nothing to record.
  ctx->written_buffers.clear();
}

}  // namespace

VkCommandBuffer render_context_barrier_command_buffer(RenderContext* ctx) {
  VkCommandBuffer cmd = render_context_command_buffer(ctx);
  if (cmd != VK_NULL_HANDLE) {
    render_context_interrupt_rendering(ctx);
  }
  return cmd;
}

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
  // Ids that image_barrier_for skipped are forgotten too, so their error does not come back at
  // each later barrier.
  ctx->written_textures.clear();
  if (buffers.empty() && images.empty()) {
    return;
  }
  if (VkCommandBuffer cmd = render_context_barrier_command_buffer(ctx)) {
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
  if (VkCommandBuffer cmd = render_context_barrier_command_buffer(ctx)) {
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

void render_context_image_barriers(RenderContext* ctx, const std::vector<int32_t>& texture_ids) {
  if (!ctx || !ctx->active) {
    LOG_ERROR("Image barrier on an inactive render context: nothing recorded");
    return;
  }
  std::vector<VkImageMemoryBarrier> images;
  for (int32_t id : texture_ids) {
    // One bad id does not stop the others: it is logged, adds nothing, and the loop goes on.
    image_barrier_for(id, kShaderMemoryAccess, images);
  }
  if (images.empty()) {
    return;
  }
  if (VkCommandBuffer cmd = render_context_barrier_command_buffer(ctx)) {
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
  if (VkCommandBuffer cmd = render_context_barrier_command_buffer(ctx)) {
    // The MEMORY bits cover every kind of access, shader access included, so the SHADER bits are
    // not needed beside them.
    record_barriers(cmd, {}, images, VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT);
  }
}
