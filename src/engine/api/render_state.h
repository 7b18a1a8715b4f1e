// The fixed-function state of a graphics pass. Every byte of it takes part in the
// pipeline cache key, so the layout is fixed (56 bytes, no padding) and records are
// always made from render_state_default before fields are changed.
#pragma once

#include <cstdint>

// Compare enum: 0 never, 1 always, 2 greater, 3 less, 4 greater-or-equal,
// 5 less-or-equal, 6 equal.
enum RenderCompare : int32_t {
  kCompareNever = 0,
  kCompareAlways = 1,
  kCompareGreater = 2,
  kCompareLess = 3,
  kCompareGreaterOrEqual = 4,
  kCompareLessOrEqual = 5,
  kCompareEqual = 6,
};

// Stencil operations 0..7: keep, zero, replace, increment and clamp, decrement and
// clamp, invert, increment and wrap, decrement and wrap (the Vulkan values 0..7).
enum RenderStencilOp : int32_t {
  kStencilKeep = 0,
  kStencilZero = 1,
  kStencilReplace = 2,
  kStencilIncrementClamp = 3,
  kStencilDecrementClamp = 4,
  kStencilInvert = 5,
  kStencilIncrementWrap = 6,
  kStencilDecrementWrap = 7,
};

// Blend factors: 0 zero, 1 one, 2 source colour, 3 one minus source colour.
enum RenderBlendFactor : int32_t {
  kBlendZero = 0,
  kBlendOne = 1,
  kBlendSrcColor = 2,
  kBlendOneMinusSrcColor = 3,
};

// Blend operation: 0 blending off, 1 add, 2 subtract, 3 reverse subtract, 4 min, 5 max.
enum RenderBlendOp : int32_t {
  kBlendOff = 0,
  kBlendAdd = 1,
  kBlendSubtract = 2,
  kBlendReverseSubtract = 3,
  kBlendMin = 4,
  kBlendMax = 5,
};

// Cull mode: 0 cull front faces, 1 cull back faces, 2 no culling (front faces are
// counter-clockwise).
enum RenderCull : int32_t {
  kCullFront = 0,
  kCullBack = 1,
  kCullNone = 2,
};

struct RenderState {
  int32_t cull_mode;
  int32_t depth_compare;
  int32_t blend_src;
  int32_t blend_dst;
  int32_t blend_op;
  int32_t depth_range;  // 1: clip-space depth runs from -1 to 1; else 0 to 1
  int32_t stencil_fail_op;
  int32_t stencil_depth_fail_op;
  int32_t stencil_pass_op;
  int32_t stencil_compare;
  uint32_t stencil_reference;
  uint32_t stencil_mask;  // compare mask and write mask
  uint8_t shading_rate;   // fragment shading rate as dynamic state (when the device has it)
  uint8_t depth_write;
  uint8_t depth_test;
  uint8_t stencil_test;
  uint8_t stencil_state;  // stencil settings go to the pipeline even without the test
  uint8_t conservative;   // overestimating conservative rasterization (when offered)
  uint8_t colour_write;   // 1: R, G, B and A; 0: nothing
  uint8_t depth_clamp;
};
static_assert(sizeof(RenderState) == 56, "the render state is part of the pipeline key byte for byte");

// Fills the defaults: cull back, depth compare less-or-equal, blend one/one with
// blending off, depth range 0..1, stencil keep/keep/keep compare always, reference 0,
// mask all bits, depth write and test on, colour write on, everything else off.
void render_state_default(RenderState* state);

// The one static default record.
const RenderState& render_state_default_record();
