// What the frame renderer needs of the deferred renderer's targets, in one place:
// starting a frame on a context's targets, the clears of a new frame, and the
// framebuffer a "Deferred" request draws into. A context without targets (the
// deferred targets not built for it) starts nothing, clears nothing and gives no
// framebuffer, so the frame renders everything that needs no G-buffer.
//
// And the frame value the deferred passes work on (DeferredFrame): they read the
// view, the shared targets and the set-up block from it, never from process-wide
// "current" state, so a pass renders exactly the view it is handed.
//
// Main thread only.
#pragma once

#include <cstdint>

#include "engine/renderer/deferred_lighting.h"

struct DeferredContext;
struct DeferredShared;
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

// One view's frame as the deferred passes see it. The frame does not own anything:
// the context and the shared state outlive every pass that is handed the frame.
struct DeferredFrame {
  // The view rendered: its G-buffer, history pairs and cameras. Null: every pass
  // that is handed the frame does nothing.
  DeferredContext* context = nullptr;
  // The targets and programs every view shares (deferred_shared()); null: the
  // passes that need them do nothing.
  const DeferredShared* shared = nullptr;
  // The set-up block of the frame ("DeferredCompositeSetupBuffer": ambient, fog,
  // strengths, TAA blend and the sub-pixel jitter).
  DeferredCompositeSetup setup;
  // Screen-space reflections on; while off the composite reads an all-zero
  // "SSRDest".
  bool ssr = false;
  // The project rendered is the one the timeline shows: the editor's debug view
  // and picking apply to it alone. The frame driver says so; no pass asks the
  // timeline.
  bool shown = false;
};

// The frame's context; null for a null frame.
inline DeferredContext* deferred_frame_context(const DeferredFrame* frame) { return frame ? frame->context : nullptr; }

// A frame of the context with the process's shared deferred state.
DeferredFrame deferred_frame_make(DeferredContext* context, const DeferredCompositeSetup& setup = {}, bool ssr = false);
