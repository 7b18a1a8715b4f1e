// The background of the deferred renderer: one compute pass over the G-buffer that
// fills the pixels no surface covered (depth 1) with the environment map, blended
// towards the fog colour, in the colour target of the frame context's
// "deferred_deep".
//
// Main thread only.
#pragma once

struct DeferredFrame;
struct Program;
struct Texture;

// "RenderBackgroundParamsBuffer" (32 bytes).
struct RenderBackgroundParams {
  float fog_color[3] = {};
  float fog_color_blend = 0.0f;
  float unused[4] = {};
};
static_assert(sizeof(RenderBackgroundParams) == 32);

// Records the background of the frame's context with `program`; `environment`
// null binds the fallback cube (deferred_envmap_fallback). False (nothing recorded)
// without context, G-buffer, colour or depth target, or a usable program.
bool deferred_background_render(const DeferredFrame& frame, Program* program, Texture* environment,
                                const RenderBackgroundParams& params);
