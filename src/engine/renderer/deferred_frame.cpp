/*
 * Prepares a deferred frame: it clears the targets, begins rendering into them, resolves which
 * framebuffer a pass draws to, and bundles the context with the shared state for the later passes.
 * Most functions work on the context passed in. The particle framebuffer is the exception, held
 * once for the process and shared by all contexts.
 */
#include "engine/renderer/deferred_frame.h"

#include "engine/api/grd_compute.h"
#include "engine/api/grd_framebuffer.h"
#include "engine/api/texture.h"
#include "engine/api/texture_transfer.h"
#include "engine/renderer/deferred_targets.h"
#include "engine/renderer/frame_renderer.h"
#include "engine/renderer/render_pass.h"
#include "system/process_state.h"

namespace {

// Set by the deferred set-up (owned by its shared state) or by a test.
struct ParticleTarget {
  GFXAPI::Framebuffer* framebuffer = nullptr;
};

Texture* slot_texture(GFXAPI::Framebuffer* fb, int32_t slot) { return fb ? fb->slots[slot].texture : nullptr; }

void clear_colour(RenderContext* ctx, Texture* texture, int32_t mip, VkClearColorValue value) {
  if (texture) texture_clear_color(ctx, texture->id, mip, &value);
}

}  // namespace

void deferred_frame_clear(RenderContext* ctx, DeferredContext* context) {
  if (!context) {
    return;
  }
  GFXAPI::Framebuffer* deep = context->deep;
  clear_colour(ctx, slot_texture(deep, kFramebufferSlotColour0), 0, VkClearColorValue{{0, 0, 0, 1}});
  // 1 is the depth the background pass takes as "no surface here", so the two must agree.
  if (Texture* depth = slot_texture(deep, kFramebufferSlotDepth)) {
    texture_clear_depth(ctx, depth->id, 1.0f);
  }
  clear_colour(ctx, slot_texture(deferred_particles_framebuffer(), kFramebufferSlotColour0), 0, VkClearColorValue{{0, 0, 0, 1}});
  clear_colour(ctx, slot_texture(deep, kFramebufferSlotColour0 + 3), 0, VkClearColorValue{{0, 0, 0, 0}});
  VkClearColorValue top_bit{};
  // Set through the integer member of the union: the float 2147483648 would store a different bit
  // pattern.
  top_bit.uint32[0] = 2147483648u;  // only the top bit: "no normal written"
  clear_colour(ctx, slot_texture(deep, kFramebufferSlotColour0 + 1), -1, top_bit);
  clear_colour(ctx, slot_texture(deep, kFramebufferSlotColour0 + 2), -1, VkClearColorValue{});
  clear_colour(ctx, slot_texture(context->deep_shadow, kFramebufferSlotColour0), 0, VkClearColorValue{{0, 0, 0, 0}});
  // Clears this frame's half of the pair and leaves the other, which holds the previous result.
  clear_colour(ctx, slot_texture(context->raytrace[context->depth_index & 1], kFramebufferSlotColour0), 0,
               VkClearColorValue{{0, 0, 0, 1}});
}

bool deferred_frame_begin(DeferredContext* context) {
  if (!context || !context->deep_shadow) {
    return false;
  }
  return deferred_render_begin(context, context->deep_shadow);
}

// The particle target does not depend on the context, so it is returned even when that is null.
GFXAPI::Framebuffer* deferred_frame_target(DeferredContext* context, int32_t selector) {
  if (selector == kRenderTargetParticles) {
    return deferred_particles_framebuffer();
  }
  return context ? context->deep : nullptr;
}

// Returns the pointer itself by reference, so the set-up can assign it; nothing here frees the
// framebuffer.
GFXAPI::Framebuffer*& deferred_particles_framebuffer() { return process_state<ParticleTarget>().framebuffer; }

// The set-up block is copied, but context and shared state are borrowed and must outlive the
// frame. `shown` keeps its default for the caller to change.
DeferredFrame deferred_frame_make(DeferredContext* context, const DeferredCompositeSetup& setup, bool ssr) {
  DeferredFrame frame;
  frame.context = context;
  frame.shared = &deferred_shared();
  frame.setup = setup;
  frame.ssr = ssr;
  return frame;
}
