// Memory barriers between passes: for everything a context wrote, for listed
// buffers, for listed textures. Each one is recorded on the context's command
// buffer (the frame's root command buffer when it has one), all commands to all
// commands unless noted, and ends dynamic rendering first when it is open there.
// Nothing is recorded on an inactive context. Layouts are kept as they are.
//
// Main thread only.
#pragma once

#include <vulkan/vulkan.h>

#include <cstdint>
#include <vector>

struct RenderContext;
struct BufferBinding;

// The command buffer of an active context with any open dynamic rendering ended
// (barriers and transfers cannot be recorded inside it); null when the context is
// not active.
VkCommandBuffer render_context_barrier_command_buffer(RenderContext* ctx);

// Barriers for every buffer and texture the context bound for writing, then forgets
// them. Buffers: MEMORY_READ | MEMORY_WRITE over the whole buffer. Textures: SHADER
// and MEMORY read and write, layout unchanged (a texture still UNDEFINED is skipped
// with a logged error). One pipeline barrier, when there is anything.
void render_context_barrier_written(RenderContext* ctx);
// The buffer half of the above.
void render_context_barrier_written_buffers(RenderContext* ctx);
// One barrier per binding over its range (MEMORY_READ | MEMORY_WRITE | TRANSFER_WRITE);
// recorded even for an empty list (an execution barrier).
void render_context_buffer_barriers(RenderContext* ctx, const std::vector<BufferBinding>& bindings);
// SHADER and MEMORY read and write on the whole image, layout unchanged. On an
// inactive context nothing is recorded (logged as a caller error).
void render_context_image_barrier(RenderContext* ctx, int32_t texture_id);
// The same for each id in one pipeline barrier; nothing for an empty list.
void render_context_image_barriers(RenderContext* ctx, const std::vector<int32_t>& texture_ids);
// MEMORY_READ | MEMORY_WRITE, compute-shader stages on both sides.
void render_context_image_barrier_compute(RenderContext* ctx, int32_t texture_id);
