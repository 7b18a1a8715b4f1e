/*
 * Records a single compute dispatch that reads the G-buffer and writes back into its first colour
 * attachment. The function checks the context, program and targets first, then gathers buffers and
 * textures into maps keyed by shader name, and only then opens a compute context to bind, dispatch
 * and issue the barrier. It keeps no state of its own between calls and builds on what earlier
 * passes left in the G-buffer.
 */
#include "engine/renderer/deferred_background.h"

#include <algorithm>

#include "engine/api/barriers.h"
#include "engine/api/binding.h"
#include "engine/api/gpu_profiler.h"
#include "engine/api/grd_compute.h"
#include "engine/api/grd_framebuffer.h"
#include "engine/api/sampler.h"
#include "engine/api/texture.h"
#include "engine/renderer/deferred_frame.h"
#include "engine/renderer/deferred_lighting.h"
#include "engine/renderer/deferred_targets.h"
#include "engine/renderer/frame_renderer.h"
#include "engine/renderer/node_bindings.h"
#include "engine/shaders/program.h"

namespace {

Texture* slot_texture(GFXAPI::Framebuffer* fb, int32_t slot) { return fb ? fb->slots[slot].texture : nullptr; }

}  // namespace

bool deferred_background_render(const DeferredFrame& frame, Program* program, Texture* environment,
                                const RenderBackgroundParams& params) {
  DeferredContext* c = frame.context;
  if (!c || !c->deep || !program || program->invalid) {
    return false;
  }
  Texture* target = slot_texture(c->deep, kFramebufferSlotColour0);
  Texture* depth = deferred_depth(c);
  if (!target || !depth) {
    return false;
  }
  BindingMap buffers = global_property_bindings();
  buffers["RenderBackgroundParamsBuffer"] = buffer_binding_inline(&params, sizeof(params));

  if (!environment) environment = deferred_envmap_fallback();

  TextureBindingMap textures;
  // With neither a given map nor a fallback, the name stays out of the map and the dispatch is
  // still recorded.
  if (environment)
    binding_descriptor_init_mip0(&textures["sEnviromentMap"], environment, 0, kSamplerLinearMipsClampAniso);
  binding_descriptor_init_level(&textures["imNormalMaterial"], slot_texture(c->deep, kFramebufferSlotColour0 + 1), 0);
  binding_descriptor_init_level(&textures["imMetalnessRoughnessMaterialTags"],
                                slot_texture(c->deep, kFramebufferSlotColour0 + 2), 0);
  binding_descriptor_init_mip0(&textures["sTextureDepth"], depth, 0, kSamplerNearestClamp);
  binding_descriptor_init_level(&textures["imTarget"], target, 0);

  // The clamp to 0 comes before the cast, since a negative size would wrap to a huge unsigned one.
  // A height of 1085 gives 136 groups of 8, covering 1088 rows.
  const uint32_t width = static_cast<uint32_t>(std::max(0, fbGetWidth(c->deep)));
  const uint32_t height = static_cast<uint32_t>(std::max(0, fbGetHeight(c->deep)));
  bool ran = false;
  RenderContext ctx;
  if (BeginRenderCompute(&ctx, program)) {
    debug_marker_begin(&ctx, "RenderBackground::EnvMap");
    { ProfileScope scope("RenderBackground"); }
    // Rounded up: the shader leaves the invocations past the edge.
    deferred_params_bind(ctx, c, width, height, deferred_group_count(width, 8), deferred_group_count(height, 8),
                         nullptr, textures, buffers, true);
    render_context_image_barrier(&ctx, target->id);
    debug_marker_end(&ctx);
    render_context_end(&ctx);
    ran = true;
  }
  // Reached whether or not the begin succeeded; `ran` carries the outcome past the destroy.
  render_context_destroy(&ctx);
  return ran;
}
