/*
 * Combines the separate results of a frame into one picture and, given a usable history, blends it
 * with the previous one. deferred_composite_setup builds the programs the passes take from the
 * shared state, so it must run first. deferred_composite collects its inputs into name-keyed maps,
 * dispatches into the final target or an intermediate, and in the second case reuses the maps for
 * the resolve. CompositeState carries the debug view, the last record and the history of each
 * context between frames. deferred_copy_material_to_stencil is a separate graphics pass that uses
 * that state just for its framebuffer.
 */
#include "engine/renderer/deferred_composite.h"

#include <map>

#include "engine/api/binding.h"
#include "engine/api/gpu_profiler.h"
#include "engine/api/grd_compute.h"
#include "engine/api/grd_framebuffer.h"
#include "engine/api/render_state.h"
#include "engine/api/sampler.h"
#include "engine/api/texture.h"
#include "engine/api/barriers.h"
#include "engine/api/texture_transfer.h"
#include "engine/graph/project.h"
#include "engine/renderer/deferred_frame.h"
#include "engine/renderer/deferred_lighting.h"
#include "engine/renderer/deferred_targets.h"
#include "engine/renderer/frame_renderer.h"
#include "engine/renderer/node_bindings.h"
#include "engine/renderer/pass_bindings.h"
#include "engine/shaders/program.h"
#include "system/cmdline.h"
#include "system/process_state.h"

namespace {

struct CompositeState {
  int32_t debug_view = 0;
  CompositeRecord last;
  GFXAPI::Framebuffer* temp_fb = nullptr;  // "temp_fb"
  // Per context, the final composite its last composite wrote: the history the next
  // frame's temporal resolve may blend with.
  std::map<const DeferredContext*, const Texture*> written;

  CompositeState() = default;
  // Not copyable: the destructor deletes temp_fb, so a copy would free the same framebuffer twice.
  CompositeState(const CompositeState&) = delete;
  CompositeState& operator=(const CompositeState&) = delete;
  ~CompositeState() { delete temp_fb; }
};

CompositeState& state() { return process_state<CompositeState>(); }

// A null texture leaves the name out of the map, so callers can pass optional targets unchecked.
// In a map that is used again, an entry already under that name then stays.
void sampled(TextureBindingMap& map, const char* name, const Texture* texture, int32_t sampler) {
  if (texture) binding_descriptor_init_mip0(&map[name], texture, 0, sampler);
}

Texture* slot(GFXAPI::Framebuffer* fb, int32_t index) { return fb ? fb->slots[index].texture : nullptr; }

}  // namespace

// Hands out a reference into the process state, so fetch it again after deferred_composite_release
// has dropped that state.
int32_t& viewport_debug_view() { return state().debug_view; }
const CompositeRecord& deferred_composite_last() { return state().last; }

// Composite and resolve are each built twice from one source, with and without a define, so a
// change to either shader has to hold for both variants.
void deferred_composite_setup() {
  DeferredPrograms* p = deferred_programs_for_setup();
  if (!p) return;
  p->composite = program_build_compute("shaders/deferred/composite.fsh", empty_define_map);
  p->composite_simple = program_build_compute("shaders/deferred/composite.fsh", DefineMap{{"COMPOSITE_SIMPLE", "1"}});
  p->taa_luminance =
      program_build_compute("shaders/deferred/taa_resolve.comp", DefineMap{{"TAA_LUMINANCE_WEIGHTING", "1"}});
  p->taa = program_build_compute("shaders/deferred/taa_resolve.comp", empty_define_map);
  p->copy_to_stencil =
      program_build_vs_fs("shaders/basic_composite.vsh", "shaders/deferred/copy_rt_to_stencil.fsh", empty_define_map);
  const std::pair<Program*, const char*> named[] = {{p->composite, "Deferred: Composite"},
                                                    {p->composite_simple, "Deferred: Composite Simple"},
                                                    {p->taa_luminance, "Deferred: TAA Luminance"},
                                                    {p->taa, "Deferred: TAA"},
                                                    {p->copy_to_stencil, "Deferred: Copy To Stencil"}};
  // A build may yield null, so the name is set just on the programs that exist.
  for (const auto& [program, name] : named) {
    if (program) program->name = name;
  }
}

// Works in the order clear, gather, composite, resolve. The final target is written directly when
// no resolve follows; otherwise the composite lands in temp_rgba16f and the resolve carries it
// over.
void deferred_composite(const DeferredFrame& frame) {
  DeferredContext* c = frame.context;
  Texture* final_target = deferred_final_composite(c);
  if (!c || !final_target || !frame.shared) {
    return;  // no targets to composite
  }
  CompositeState& s = state();
  const DeferredShared& shared = *frame.shared;
  const DeferredCompositeSetup& setup = frame.setup;
  // The dispatch size follows the final target, not the G-buffer, and both dispatches share it. At
  // 1920 x 1080 the group counts below come to 240 x 135.
  const uint32_t width = static_cast<uint32_t>(final_target->width);
  const uint32_t height = static_cast<uint32_t>(final_target->height);

  // This outer context holds the debug marker around the whole pass, while each dispatch opens and
  // ends a context of its own inside it.
  RenderContext marker;
  if (!render_context_begin(&marker)) {
    return;
  }
  debug_marker_begin(&marker, "DeferredComposite");
  RenderState composite_state = render_state_default_record();
  composite_state.cull_mode = kCullNone;
  composite_state.depth_test = 0;
  composite_state.depth_write = 0;
  // Paired with the pop at the end of the function. Nothing returns in between, and a new early
  // exit would have to pop first or the state would leak into later passes.
  render_state_push(&composite_state);

  if (c->hbao_target) fbBind(c->hbao_target);
  if (shared.ssr_dest) fbBind(shared.ssr_dest);
  Texture* ssr = slot(shared.ssr_dest, kFramebufferSlotColour0);
  // "sSSR" is bound whether or not reflections ran, so without this clear the shader would sample
  // whatever the image held before. The barrier orders the clear ahead of that read.
  if (!frame.ssr && ssr) {
    const VkClearColorValue zero{{0, 0, 0, 0}};
    texture_clear_color(&marker, ssr->id, 0, &zero);
    render_context_image_barrier(&marker, ssr->id);
  }

  CompositeParams params;
  params.debug_view = frame.shown ? s.debug_view : 0;
  const int32_t deep_width = fbGetWidth(c->deep);
  // The low bit of depth_index picks this frame's half of the pair. A raytrace target 960 wide
  // under a G-buffer 1920 wide gives a scale of 0.5; a width of 0 gives 0 instead of a division by
  // zero.
  GFXAPI::Framebuffer* raytrace = c->raytrace[c->depth_index & 1];
  params.raytrace_scale =
      deep_width > 0 ? static_cast<float>(fbGetWidth(raytrace)) / static_cast<float>(deep_width) : 0.0f;
  BasicDeferredParams basic;  // zero-filled
  basic_deferred_params_build(&basic, &c->camera);
  { ProfileScope empty("Deferred Composite"); }

  TextureBindingMap textures;
  // Passing true to the deferred_ getters asks for the previous frame's target, which is how the
  // current and the earlier colour and depth are bound side by side.
  sampled(textures, "sCompositePrevious", deferred_colour(c, true), kSamplerLinearClamp);
  sampled(textures, "sAlbedo", deferred_colour(c), kSamplerNearestClamp);
  sampled(textures, "sEmissive", shared.emissive, kSamplerLinearClamp);
  sampled(textures, "sTextureDepth", deferred_depth(c), kSamplerNearestClamp);
  sampled(textures, "sTextureDepthPrevious", deferred_depth(c, true), kSamplerNearestClamp);
  sampled(textures, "sNormalMaterial", c->normal, kSamplerNearestClamp);
  sampled(textures, "sMetalnessRoughnessMaterialTags", c->material_tags, kSamplerNearestClamp);
  sampled(textures, "sShadow", c->global_shadows, kSamplerNearestClamp);
  sampled(textures, "sScreenSpaceOcclusion", c->hbao, kSamplerNearestClamp);
  sampled(textures, "sSSR", ssr, kSamplerNearestClamp);
  sampled(textures, "sVoxelLighting", deferred_pair_slot(c->voxel_lighting, c, kFramebufferSlotColour0),
          kSamplerNearestClamp);
  sampled(textures, "sVoxelOcclusion", deferred_pair_slot(c->voxel_lighting, c, kFramebufferSlotColour0 + 1),
          kSamplerNearestClamp);
  sampled(textures, "sWireframeColor", slot(shared.wireframe, kFramebufferSlotColour0), kSamplerNearestClamp);
  sampled(textures, "sWireframeDepth", slot(shared.wireframe, kFramebufferSlotDepth), kSamplerNearestClamp);
  sampled(textures, "sRaytrace", deferred_pair_slot(c->raytrace, c, kFramebufferSlotColour0), kSamplerLinearClamp);
  sampled(textures, "sVolumetricFog", deferred_pair_slot(c->volumetric_fog, c, kFramebufferSlotColour0),
          kSamplerNearestClamp);
  Texture* particles = slot(deferred_particles_framebuffer(), kFramebufferSlotColour0);
  sampled(textures, "sParticles", particles, kSamplerNearestClamp);
  sampled(textures, "sDebug", deferred_debug(c), kSamplerNearestClamp);
  // The raytracer's shared images, when it made them this frame.
  const RaytracerImages& rt = deferred_raytracer_images();
  const std::pair<const char*, Texture*> rt_images[] = {
      {"imRaytraceHitDirectionPrimitiveIdReflection", rt.reflection_hits},
      {"imRaytraceShadedReflection", rt.shaded_reflection},
      {"imRaytraceHitDirectionPrimitiveIdTransparency", rt.transparency_hits},
      {"imRaytraceShadedTransparency", rt.shaded_transparency}};
  // These are bound as storage images at level 0, and the ones the raytracer did not make stay out
  // of the map.
  for (const auto& [name, image] : rt_images) {
    if (image) binding_descriptor_init_level(&textures[name], image, 0);
  }
  Texture* previous_final = deferred_final_composite(c, true);
  sampled(textures, "sTargetPrevious", previous_final, kSamplerLinearClamp);

  BindingMap buffers = global_property_bindings();
  global_variables_bindings(&buffers, Timestep{});
  buffers["CompositeParamsBuffer"] = buffer_binding_inline(&params, sizeof(params));
  buffers["DeferredCompositeSetupBuffer"] = buffer_binding_inline(&setup, sizeof(setup));
  buffers["BasicDeferredParamsBuffer"] = buffer_binding_inline(&basic, sizeof(basic));

  // Until the context has a resolved picture of its own (its first frame, new
  // targets), the history holds nothing but its clear: the frame is its own history.
  const bool history = previous_final && s.written[c] == previous_final;
  // With a blend of 0.1, a valid history and the intermediate present, the composite goes to
  // temp_rgba16f. A blend of 1 or more, or either of the others lacking, sends it straight to the
  // final target.
  const bool resolve = history && setup.new_frame_blend() < 1.0f && shared.temp_rgba16f;
  // Must follow the history test, which reads the entry this line overwrites.
  s.written[c] = final_target;
  Texture* target = resolve ? shared.temp_rgba16f : final_target;
  binding_descriptor_init_level(&textures["imTarget"], target, 0);

  // The command line picks the variant: with "-ui" the full program runs, without it the
  // COMPOSITE_SIMPLE one.
  const bool editor = cmdlineHasOption("-ui");
  const uint32_t groups_x = deferred_group_count(width, 8);  // rounded up: every row and column
  const uint32_t groups_y = deferred_group_count(height, 8);
  {
    RenderContext ctx;
    if (BeginRenderCompute(&ctx, editor ? shared.programs.composite : shared.programs.composite_simple)) {
      // Both images are sampled by the dispatch, so their barriers have to be recorded before it.
      // Absent ones are left out of the list.
      std::vector<int32_t> inputs;
      if (c->hbao) inputs.push_back(c->hbao->id);
      if (particles) inputs.push_back(particles->id);
      render_context_image_barriers(&ctx, inputs);
      deferred_params_bind(ctx, c, width, height, groups_x, groups_y, nullptr, textures, buffers, true);
      render_context_image_barrier(&ctx, target->id);
      render_context_end(&ctx);
    }
  }
  // `target` is the composite's own output, so with a resolve the record names the intermediate
  // and not the final target.
  s.last = CompositeRecord{resolve, target, params.debug_view, !editor};

  // The maps still hold the composite's bindings, "sTargetPrevious" among them, so just the
  // differences are set. "imTarget" may be redirected only now, after the first dispatch has bound
  // it.
  if (resolve) {
    TaaResolveParams taa;
    taa.new_frame_blend = setup.new_frame_blend();
    taa.clamp_gamma = setup.clamp_gamma();
    buffers["TAAResolveParamsBuffer"] = buffer_binding_inline(&taa, sizeof(taa));
    sampled(textures, "sTargetCurrent", shared.temp_rgba16f, kSamplerLinearClamp);
    binding_descriptor_init_level(&textures["imTarget"], final_target, 0);
    binding_descriptor_init_level(&textures["imDebug"], deferred_debug(c), 0);
    RenderContext ctx;
    if (BeginRenderCompute(&ctx, shared.programs.taa_luminance)) {
      deferred_params_bind(ctx, c, width, height, groups_x, groups_y, nullptr, textures, buffers, true);
      render_context_image_barrier(&ctx, final_target->id);
      render_context_end(&ctx);
    }
  }

  render_state_pop();
  debug_marker_end(&marker);
  render_context_end(&marker);
}

// Draws one quad for each depth target, with the depth test and depth writes off so that stored
// depth is left alone. The shader gets the wanted value and the mode through a small block, and
// the stencil state supplies the reference 1.
void deferred_copy_material_to_stencil(const DeferredFrame& frame, Texture* material_tags, int32_t value) {
  DeferredContext* c = frame.context;
  if (!c || !frame.shared || !material_tags || !deferred_depth(c)) {
    return;
  }
  const DeferredShared& shared = *frame.shared;
  CompositeState& s = state();
  // Created on first use and kept across frames; the loop below points it at a different depth
  // target on each turn.
  if (!s.temp_fb) s.temp_fb = fbCreate("temp_fb");

  BasicDeferredParams basic;
  basic_deferred_params_build(&basic, nullptr);
  CopyToStencilParams params;
  params.value = value;
  BindingMap buffers = global_property_bindings();
  buffers["BasicDeferredParamsBuffer"] = buffer_binding_inline(&basic, sizeof(basic));
  TextureBindingMap textures;
  binding_descriptor_init_mip0(&textures["imMetalnessRoughnessMaterialTags"], material_tags, 0, kSamplerNearestClamp);

  // A copy of the current top state, so the changes below apply to these draws and leave the state
  // stack as it was.
  RenderState stencil = *render_state_top();
  stencil.cull_mode = kCullNone;
  stencil.depth_test = 0;
  stencil.depth_write = 0;
  stencil.stencil_test = 1;
  stencil.stencil_fail_op = 2;
  stencil.stencil_depth_fail_op = 2;
  stencil.stencil_pass_op = 2;
  stencil.stencil_reference = 1;
  stencil.stencil_mask = 1;

  struct Step {
    Texture* depth;
    const char* marker;
    int32_t mode;
  };
  // The half-size target comes from the pair by the same low bit of depth_index as elsewhere, so
  // both steps mark targets of the same frame.
  const Step steps[] = {{deferred_depth(c), "CopyRTMaterialPropertyToStencil::FullRes", 1},
                        {c->half_depth_targets[c->depth_index & 1], "CopyRTMaterialPropertyToStencil::HalfRes", 2}};
  for (const Step& step : steps) {
    if (!step.depth) continue;
    // The same texture goes into both slots, because depth and stencil live in one image;
    // attaching the pair anew replaces the previous step's target.
    fbAttach(s.temp_fb, kFramebufferSlotDepth, step.depth);
    fbAttach(s.temp_fb, kFramebufferSlotStencil, step.depth);
    fbBind(s.temp_fb);
    RenderContext ctx;
    // A step that cannot begin is skipped and the other one is still tried.
    if (!BeginRenderGfx(&ctx, shared.programs.copy_to_stencil, s.temp_fb, &stencil)) continue;
    debug_marker_begin(&ctx, step.marker);
    params.mode = step.mode;
    buffers["CopyRTMaterialPropertyToStencilParamsBuffer"] = buffer_binding_inline(&params, sizeof(params));
    BindBuffers(&ctx, &buffers);
    BindTextures(&ctx, &textures);
    // Cleared before the draw, so that marks from an earlier call do not survive on pixels that no
    // longer match.
    texture_clear_stencil(&ctx, step.depth->id);
    render_context_draw_quad(&ctx, c, {});
    debug_marker_end(&ctx);
    render_context_end(&ctx);
  }
}

// Dropping the state runs its destructor, which frees temp_fb. The history goes with it, so the
// next composite of each context runs without a resolve.
void deferred_composite_release() { process_state_drop<CompositeState>(); }
