// What passes record besides dispatches and draws: memory barriers between passes
// (for everything a context wrote, for listed buffers, for listed textures), clears,
// copies and read-backs of textures, buffer fills, debug labels, cube-map
// prefiltering, the fallback textures and the fragment shading rate.
//
// Operations taking a RenderContext record on it (into the frame's root command
// buffer when it has one); they do nothing on an inactive context. The one-shot
// operations ("now", texture_upload_region, texture_readback) make their own plain
// context, so their commands join the root command buffer when a root exists and are
// submitted at once otherwise. Every texture operation keeps the texture's tracked
// layout and access up to date.
//
// The one-shot clears and uploads themselves (texture_clear_color_now,
// texture_clear_color_all_mips_now, texture_clear_depth_now, texture_upload_region,
// txtUpdate) live in texture_transfer.h and follow the same rule.
//
// Main thread only.
#pragma once

#include <vulkan/vulkan.h>

#include <cstdint>
#include <string>
#include <vector>

struct RenderContext;
struct Texture;
struct BufferBinding;

// ----- barriers (all commands to all commands unless noted; each ends dynamic
// rendering first when it is open on the context's command buffer)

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

// ----- texture and buffer operations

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
// as the last row of `destination`. One-shot, waits for the GPU. False (logged) for a
// texture without image, an integer or depth format, or a null destination.
bool texture_readback(const Texture* texture, void* destination);

// Prefilters the mips of a cube texture from its mip 0 with the compute program
// "shaders/blurcube.comp" (roughness of mip e = e x roughness_step): one dispatch of
// 8 x 8 groups per face and mip, none for mips under 8 texels. A cube with one mip
// logs "Cubemap didn't have mips assigned to it" and nothing is filtered.
void txtFilterCubemap(Texture* cube, float roughness_step);

// ----- fallbacks

enum FallbackKind : int32_t {
  kFallbackWhite2D = 0,     // "txtFallbackWhite": 2 x 2 rgba8, every byte 0xFF
  kFallbackWhiteArray = 1,  // 2 x 2 x 2 layers, white
  kFallbackWhiteCube = 2,   // 2 x 2 cube, white
  kFallbackWhite3D = 3,     // 2 x 2 x 2 volume, white
  kFallbackDepth = 4,       // 2 x 2 depth at 1.0 (shadow maps)
};
inline constexpr int32_t kFallbackKindCount = 5;

// The shared white texture, made and uploaded on the first call (one-shot).
Texture* texture_fallback_white();
// The fallback of a kind, made on first use; its contents are recorded on `ctx` (or
// on a one-shot recording when ctx is null or inactive). Null (logged) when it cannot
// be made.
Texture* texture_fallback(RenderContext* ctx, int32_t kind);

// ----- shading rate and debug labels

// Fragment shading rate (width, height) with both combiners keeping; the context's
// render state must ask for it (logged otherwise); nothing without device support.
void render_context_set_shading_rate(RenderContext* ctx, uint32_t width, uint32_t height);

// A named label region (colour 1, 1, 1, 1) on the context's command buffer through
// VK_EXT_debug_utils; nothing without it. Regions nest; end closes the innermost.
void debug_marker_begin(RenderContext* ctx, const std::string& name);
void debug_marker_end(RenderContext* ctx);
// One-shot forms: a region begun and ended this way spans whatever the root command
// buffer records between them.
void debug_marker_begin_now(const std::string& name);
void debug_marker_end_now();

// Test hook: releases the fallback textures and forgets the cube-filter programs
// (programs belong to the shader pipeline's own reset).
void texture_ops_test_reset();
