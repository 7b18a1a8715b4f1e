// The record a post-effect node publishes on its "post" output (resource type 13):
// an update callback, run once per frame before the effect is applied, and an apply
// callback that renders the effect from the source framebuffer's colour into the
// destination framebuffer. Post-effect nodes always set both; consumers such as the
// output buffer call them in that order.
//
// The callbacks' arguments carry no frame: the chain that runs them hands the
// effect its frame (the view being rendered: deferred context and shared targets)
// in `frame` for the duration of the calls (PostFrameScope), null when it has none.
//
// `apply` returns whether it wrote the destination's colour. An effect that could
// not draw (no usable program, a missing file or image, no camera) returns false and
// leaves the destination as it was; a chain then keeps its current picture, since
// the destination's contents are undefined.
//
// Main thread only.
#pragma once

#include <functional>

#include "engine/api/grd_framebuffer.h"
#include "engine/graph/resource.h"
#include "engine/renderer/render_pass.h"
#include "system/timestep.h"

class Camera;
struct DeferredFrame;

struct PostEffectCallbacks : Resource {
  using UpdateCallback = std::function<void(Camera* camera, Timestep timestep)>;
  using ApplyCallback = std::function<bool(Camera* camera, GFXAPI::Framebuffer* source,
                                           GFXAPI::Framebuffer* destination, Renderer::Pass pass, Timestep timestep)>;

  UpdateCallback update;
  ApplyCallback apply;
  // The frame of the chain running the callbacks now; null between calls.
  const DeferredFrame* frame = nullptr;

  PostEffectCallbacks() : Resource(ResourceType::PostEffect, {}) {}
};

// Hands an effect the chain's frame for the scope and takes it back at its end.
class PostFrameScope {
 public:
  PostFrameScope(PostEffectCallbacks* effect, const DeferredFrame* frame) : effect_(effect) {
    if (effect_) effect_->frame = frame;
  }
  ~PostFrameScope() {
    if (effect_) effect_->frame = nullptr;
  }
  PostFrameScope(const PostFrameScope&) = delete;
  PostFrameScope& operator=(const PostFrameScope&) = delete;

 private:
  PostEffectCallbacks* effect_ = nullptr;
};
