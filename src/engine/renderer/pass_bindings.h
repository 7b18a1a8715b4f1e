// Binding helpers of the deferred passes: the frame's material textures and light
// samplers as image arrays, and the textured quad that full-screen and overlay passes
// draw with its default parameter block.
//
// Main thread only.
#pragma once

#include <cstdint>
#include <initializer_list>

#include "system/mathlib.h"

struct DeferredContext;
struct RenderContext;
struct Texture;
struct LightTable;
struct MaterialTextureTable;

// "material_textures": one element per entry of the table, in table order (sampler
// type 6, all mips, an sRGB view for sRGB entries), unused elements white. More
// entries than the shader's array holds: the bind fails with a logged error.
void bind_material_textures(RenderContext* ctx, const MaterialTextureTable& table);
// "LightProjectorSamplers" (sampler type 3), "LightShadowmapCmpSamplers" (type 9,
// depth compare) and "LightShadowmapSamplers" (type 3): the projected textures and the
// cascades' shadow-map depth textures at the elements the light records name;
// unused elements get white (projectors) or depth 1.0 (shadow maps). Elements past
// the shader's array are left out with one logged warning each.
void bind_light_samplers(RenderContext* ctx, const LightTable& table);

// "BasicDeferredParamsBuffer" (304 bytes): the block of the deferred lighting and
// composite passes (basic_deferred_params_build, deferred_targets.h) and of the
// textured quad (basic_deferred_params_default).
struct BasicDeferredParams {
  Matrix world{};        // 0: the camera's world matrix (identity without camera)
  Matrix plane{};        // 64: moves the quad's plane to z = -1; the quad's model matrix
  Matrix world_again{};  // 128: the camera's world matrix again
  Matrix projection{};   // 192: orthographic (-0.5, 0.5, 0.5, -0.5, 100, -100)
  float frustum[4] = {};      // 256: 2t * A, 2t, t * A, t (t = tan(fov / 2), A = render aspect)
  float depth_range[4] = {};  // 272: near, far, 2 * near * far, far - near
  float position[3] = {};     // 288: the camera entity's position
  float has_camera = 0.0f;    // 300: 1 with a camera, else 0
};
static_assert(sizeof(BasicDeferredParams) == 304);

// The default block: the model matrix is the identity, the projection the
// orthographic projection of (-0.5, 0.5, 0.5, -0.5, 100, -100) whose rows 0 and 1 of
// the third column come from `camera_projection` when given (the current deferred
// context's camera); every other byte 0.
BasicDeferredParams basic_deferred_params_default(const Matrix* camera_projection);

// Draws the shared 1 x 1 quad mesh (made on first use) with the textures bound as
// "s_texture0", "s_texture1", ... (level 0, sampler type 4; a null entry ends the
// list; at most ten, more are refused with a logged error), the frame's property
// bindings, the quad's geometry and the default single instance. Unless the context
// or the caller already bound "BasicDeferredParamsBuffer", the default block of
// `deferred`'s camera is bound (of no camera when null). Nothing on an inactive
// context. Further buffers of the pass are bound with BindBuffers before the call.
void render_context_draw_quad(RenderContext* ctx, const DeferredContext* deferred,
                              std::initializer_list<Texture*> textures);
