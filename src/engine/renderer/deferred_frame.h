// What the frame renderer needs of the deferred renderer's targets, in one place:
// starting a frame on a context's targets, the clears of a new frame, and the
// framebuffer a "Deferred" request draws into. A context without targets (the
// deferred targets not built for it) starts nothing, clears nothing and gives no
// framebuffer, so the frame renders everything that needs no G-buffer.
//
// Main thread only.
#pragma once

#include <cstdint>

struct DeferredContext;
struct RenderContext;
namespace GFXAPI {
struct Framebuffer;
}

// Starts the deferred frame on the context (deferred_render_begin into its
// "deferred_deep_shadow", which stays pushed and current on success); false
// (nothing pushed, nothing flipped) when the context has no targets.
bool deferred_frame_begin(DeferredContext* context);
// The clears of a new frame on the context's targets that exist: colour (0, 0, 0, 1)
// and depth 1 of the G-buffer, the particle target (0, 0, 0, 1), the emissive
// target 0, every mip of the normal-attribute target to 2147483648 (no normal) and
// of the material-tags target to 0, the global shadows 0 and the raytrace target of
// the current index (0, 0, 0, 1).
void deferred_frame_clear(RenderContext* ctx, DeferredContext* context);
// The framebuffer a "Deferred" request with this target selector draws into: the
// shared particle framebuffer for kRenderTargetParticles, else the context's
// G-buffer; null when it does not exist.
GFXAPI::Framebuffer* deferred_frame_target(DeferredContext* context, int32_t selector);

// The shared blended-particle framebuffer "deferred_particles", or null.
GFXAPI::Framebuffer*& deferred_particles_framebuffer();
