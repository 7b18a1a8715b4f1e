/*
 * Fills a render state with the default fixed-function settings and keeps one shared, read-only
 * copy of them.
 */
#include "engine/api/render_state.h"

#include <cstring>

void render_state_default(RenderState* state) {
  if (!state) {
    return;
  }
  // Clears every byte first because the pipeline key covers all 56; fields not assigned below,
  // such as stencil_test, therefore stay off.
  std::memset(state, 0, sizeof(RenderState));
  state->cull_mode = kCullBack;
  state->depth_compare = kCompareLessOrEqual;
  state->blend_src = kBlendOne;
  state->blend_dst = kBlendOne;
  state->blend_op = kBlendOff;
  state->depth_range = 0;
  state->stencil_fail_op = kStencilKeep;
  state->stencil_depth_fail_op = kStencilKeep;
  state->stencil_pass_op = kStencilKeep;
  state->stencil_compare = kCompareAlways;
  state->stencil_reference = 0;
  state->stencil_mask = 0xFFFFFFFFu;
  state->depth_write = 1;
  state->depth_test = 1;
  state->colour_write = 1;
}

const RenderState& render_state_default_record() {
  static const RenderState record = [] {
    RenderState s;
    render_state_default(&s);
    return s;
  }();
  return record;
}
