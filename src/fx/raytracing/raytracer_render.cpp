/*
 * Draws one frame of the raytracer: blanks its images, traces rays by one of two paths and hands
 * the result on to the deferred renderer. raytracer_render is the entry point; it fills a
 * FrameInputs once and passes it to the steps, which must run in order because each reads images
 * the one before wrote. The legacy path draws into two colour images and merges them into the
 * composite, while the compute path shades two separate images and publishes them through
 * deferred_raytracer_images. Both end in taa_resolve. Each step notes what it did in a
 * process-wide record, which also steers control, since compute_path counts its shading passes
 * there.
 */
#include "fx/raytracing/raytracer_render.h"

#include <fmt/format.h>

#include <vector>

#include "engine/api/gpu_profiler.h"
#include "engine/api/grd_compute.h"
#include "engine/api/grd_framebuffer.h"
#include "engine/api/render_state.h"
#include "engine/api/sampler.h"
#include "engine/api/texture.h"
#include "engine/api/barriers.h"
#include "engine/api/texture_transfer.h"
#include "engine/api/transient_pools.h"
#include "engine/graph/resource.h"
#include "engine/graph/resource_registry.h"
#include "engine/renderer/deferred_composite.h"
#include "engine/renderer/deferred_frame.h"
#include "engine/renderer/deferred_lighting.h"
#include "engine/renderer/deferred_services.h"
#include "engine/renderer/deferred_targets.h"
#include "engine/renderer/frame_renderer.h"
#include "engine/renderer/node_bindings.h"
#include "engine/renderer/pass_bindings.h"
#include "engine/renderer/raytracer_partition.h"
#include "engine/renderer/ui_requests.h"
#include "engine/scene/camera.h"
#include "engine/scene/materials.h"
#include "engine/shaders/program.h"
#include "fx/raytracing/raytracer_setup.h"
#include "fx/raytracing/raytracer_trace.h"
#include "fx/raytracing/raytracerfx.h"
#include "system/log.h"
#include "system/process_state.h"

namespace {

using namespace RaytracerParam;

constexpr const char* kLabelFormat = "Raytracer:{0} {1}";
constexpr const char* kScopeFormat = "Raytracer:Render:{0} {1}";
// Copy-to-stencil values: the material flags a pixel must carry (reflective 0x1,
// transparent 0x20).
constexpr int32_t kStencilReflective = 1;
// The material-table flags of a reflective material and of a transparency above 0.
constexpr uint32_t kMaterialReflective = 0x1;
constexpr uint32_t kMaterialTransparency = 0x20;

// One record per process rather than per node: with several raytracer nodes it describes whichever
// was rendered last.
struct RaytracerRenderLast {
  RaytracerRenderRecord record;
};

RaytracerRenderRecord& last() { return process_state<RaytracerRenderLast>().record; }

// Reads a parameter as a switch: above 0.5 is on, and a missing row counts as off.
bool on(const raytracerfx* node, int32_t row) {
  const Cvar* c = node->param(row);
  return c && c->value[0] > 0.5f;
}

// Reads a parameter's first component. A missing row gives 0, so a missing subsampling row selects
// mode 0 and a missing debug row lets the trace run.
float value(const raytracerfx* node, int32_t row) {
  const Cvar* c = node->param(row);
  return c ? c->value[0] : 0.0f;
}

// Lists the images that clear_targets clears, so that one barrier call can cover them together.
// Entries may be null and the two "Raytrace" images are absent without a context, so the caller
// has to filter. A target added to the clears has to be added here too, or its clear gets no
// barrier.
std::vector<Texture*> cleared_textures(DeferredContext* c) {
  const RaytracerTextures& t = raytracer_textures();
  std::vector<Texture*> list = {t.raytrace, t.glass_reflection, t.composite};
  if (c) {
    list.push_back(deferred_pair_slot(c->raytrace, c, kFramebufferSlotColour0));
    list.push_back(deferred_pair_slot(c->raytrace, c, kFramebufferSlotColour0 + 1));
  }
  list.push_back(t.reflection_hits);
  list.push_back(t.transparency_hits);
  return list;
}

// Steps 1 to 5 of every call: the targets cleared, the hit images to "no hit".
void clear_targets(raytracerfx* node, DeferredContext* c) {
  const RaytracerTextures& t = raytracer_textures();
  RenderContext ctx;
  // Without a context nothing is cleared and the record's cleared flag stays false, yet
  // raytracer_render carries on.
  if (!render_context_begin(&ctx)) return;
  debug_marker_begin(&ctx, "Raytracer:Clears");
  const VkClearColorValue zero{};
  for (Texture* texture : {t.raytrace, t.glass_reflection, t.composite}) {
    if (texture && texture->id) texture_clear_color(&ctx, texture->id, 0, &zero);
  }
  if (c) {
    // Clears the two colour images of the current half of the pair only. The other half is the
    // history that taa_resolve looks up, so it must keep its contents.
    for (int32_t slot : {kFramebufferSlotColour0, kFramebufferSlotColour0 + 1}) {
      Texture* texture = deferred_pair_slot(c->raytrace, c, slot);
      if (texture && texture->id) texture_clear_color(&ctx, texture->id, 0, &zero);
    }
  }
  VkClearColorValue no_hit{};
  // Only the fourth channel carries the "no hit" mark, all 32 bits set; the other three stay 0.
  // The marker is written as an unsigned integer, so a plain zero clear would not do for these
  // images.
  no_hit.uint32[3] = 0xFFFFFFFFu;
  for (Texture* texture : {t.reflection_hits, t.transparency_hits}) {
    if (texture && texture->id) texture_clear_color(&ctx, texture->id, 0, &no_hit);
  }
  std::vector<int32_t> ids;
  for (Texture* texture : cleared_textures(c)) {
    if (texture && texture->id) ids.push_back(texture->id);
  }
  // Makes the clears finish before later passes read or write the images. Null textures and those
  // without an id were dropped above.
  render_context_image_barriers(&ctx, ids);
  // The clears above do not touch these two buffers; the barrier orders other work on the
  // partition's face lists against the tracing that follows.
  if (node->partition) {
    render_context_buffer_barriers(&ctx, {buffer_binding_whole(node->partition->face_list_buffer),
                                          buffer_binding_whole(node->partition->face_list_tails_buffer)});
  }
  debug_marker_end(&ctx);
  render_context_end(&ctx);
  last().cleared = true;
}

// Queues the partition's bounds as a preview box. The bounds come from the readback and go out
// with identity matrices, so no further placement is applied. The six floats are the minimum
// corner and then the maximum: corners (-1, 0, -1) and (1, 2, 1) become -1, 0, -1, 1, 2, 1.
void show_box(raytracerfx* node) {
  if (!node->partition) return;
  const PartitionReadback& r = node->partition->readback;
  const float bounds[6] = {r.bbox_min[0], r.bbox_min[1], r.bbox_min[2], r.bbox_max[0], r.bbox_max[1], r.bbox_max[2]};
  Matrix identity{};
  matrix_identity(identity);
  uiPushScenePreviewForComponent(node, nullptr, identity, identity, bounds);
  last().box_shown = true;
}

// The node's raytrace framebuffer with `colour` in slot 2 and the current
// depth-stencil target as depth and stencil, made current; its size goes into the
// deferred context. False when there is no depth target.
bool raytrace_framebuffer_use(raytracerfx* node, DeferredContext* c, Texture* colour) {
  Texture* depth = deferred_depth(c);
  // Checked before the first attach, so a failed call leaves the framebuffer's attachments and the
  // context's size as they were.
  if (!node->raytrace_framebuffer || !depth || !colour) return false;
  GFXAPI::Framebuffer* fb = node->raytrace_framebuffer;
  // The one framebuffer is shared by all the passes here, so slots above the first colour slot are
  // emptied first; otherwise an attachment left by an earlier pass could still be written.
  for (int32_t slot = kFramebufferSlotColour0 + 1; slot < kFramebufferSlotCount; ++slot) fbAttach(fb, slot, nullptr);
  fbAttach(fb, kFramebufferSlotColour0, colour);
  fbAttach(fb, kFramebufferSlotDepth, depth);
  fbAttach(fb, kFramebufferSlotStencil, depth);
  fbMakeCurrent(fb);
  fbBind(fb);
  // The size stays in the context after the caller pops the framebuffer stack, so later passes
  // that size themselves from the context see this framebuffer's size.
  c->width = static_cast<uint32_t>(fbGetWidth(fb));
  c->height = static_cast<uint32_t>(fbGetHeight(fb));
  return true;
}

// A material whose program is absent or failed its last reload is skipped; its target then keeps
// the cleared value.
bool material_drawable(Material* material) {
  const Program* program = material_program_for_pass(material, kMaterialPassMain);
  return program && program->reload_error == 0;
}

// What the steps of one call share. The pointers are borrowed, not owned, and the struct lives
// only as long as the raytracer_render call that fills it.
struct FrameInputs {
  raytracerfx* node = nullptr;
  DeferredContext* c = nullptr;
  Camera* camera = nullptr;
  Texture* environment = nullptr;
  Texture* depth_copy = nullptr;
  // Used by the legacy path only; compute_path builds its own setup for each ray kind.
  RTSetup setup{};
  RTTransformParams transform{};
  BindingMap globals;
};

// Draws one full-screen quad with the given material into the glass-reflection image or the main
// raytrace image. The stencil limits it to the marked pixels, and the rest keep the cleared zero
// that the merge then reads.
void legacy_variant(const FrameInputs& in, Material* material, bool glass) {
  raytracerfx* node = in.node;
  DeferredContext* c = in.c;
  const RaytracerTextures& t = raytracer_textures();
  Texture* colour = glass ? t.glass_reflection : t.raytrace;
  // The depth is compared around the push because a push may not take effect; popping without one
  // would remove the caller's framebuffer.
  const int32_t depth_before = fbStackDepth();
  fbPush();
  const bool pushed = fbStackDepth() > depth_before;
  if (raytrace_framebuffer_use(node, c, colour)) {
    RenderState rs = render_state_default_record();
    rs.cull_mode = kCullNone;
    rs.depth_compare = kCompareLessOrEqual;
    // Passes pixels whose lowest stencil bit is set, which raytracer_render marked from the
    // material tags beforehand. A stencil of 0x21 masked by 1 gives 1 and passes; 0x20 gives 0 and
    // fails. Depth testing and writing are off, so the depth target is attached here for its
    // stencil.
    rs.stencil_test = 1;
    rs.stencil_state = 1;
    rs.stencil_compare = kCompareEqual;
    rs.stencil_reference = 1;
    rs.stencil_mask = 1;
    rs.depth_test = 0;
    rs.depth_write = 0;
    rs.colour_write = 1;
    rs.shading_rate = 1;
    RenderContext ctx;
    if (material_drawable(material) &&
        BeginRenderGfx(&ctx, material, kMaterialPassMain, node->raytrace_framebuffer, &rs)) {
      const std::string text = glass ? "RT" : "RTReflections";
      debug_marker_begin(&ctx, raytracer_label(kLabelFormat, Renderer::Deferred, text));
      {
        ProfileScope scope(&ctx, raytracer_label(kScopeFormat, Renderer::Deferred, text));
        TextureBindingMap textures;
        binding_descriptor_init(&textures["s_reflection"], in.environment, kSamplerLinearMipsClampAniso);
        Texture* markers = node->partition ? node->partition->grid_markers : nullptr;
        if (markers) binding_descriptor_init(&textures["s_grid_marker"], markers, kSamplerNearestMipsBorder);
        binding_descriptor_init_level(&textures["imNormalMaterial"], c->normal, 0);
        binding_descriptor_init_level(&textures["imMetalnessRoughnessMaterialTags"], c->material_tags, 0);
        binding_descriptor_init_level(&textures["imAlbedo"], deferred_colour(c), 0);
        // Samples the copy, not the depth target itself, because that target is attached to the
        // framebuffer being drawn.
        binding_descriptor_init_mip0(&textures["sTextureDepth"], in.depth_copy, 0, kSamplerNearestClamp);
        BindingMap buffers = global_property_bindings();
        // An empty partition stands in when the node has none, so the shader's buffers are still
        // bound.
        binding_map_merge(&buffers,
                          voxel_occlusion_bindings(node->partition ? &node->partition->buffers
                                                                   : transformed_geometry_empty_partition()));
        binding_map_merge(&buffers, in.globals);
        buffers["RTSetupBuffer"] = buffer_binding_inline(&in.setup, sizeof(in.setup));
        buffers["TransformParamsBuffer"] = buffer_binding_inline(&in.transform, sizeof(in.transform));
        BindBuffers(&ctx, &buffers);
        BindTextures(&ctx, &textures);
        bind_material_textures(&ctx, material_texture_table());
        bind_light_samplers(&ctx, light_table());
        // The glass variant needs the primary-ray Fresnel switch. With it off the state is bound
        // but no quad is drawn, so the glass image stays zero and the draw count does not rise.
        const bool draw = !glass || on(node, PrimaryRayFresnel);
        if (draw) {
          const int32_t mode = static_cast<int32_t>(value(node, glass ? ReflectionSubsampling : TransparencySubsampling));
          const ShadingRate rate = raytracer_subsampling_rate(mode);
          render_context_set_shading_rate(&ctx, rate.width, rate.height);
          render_context_draw_quad(&ctx, c, {});
          // Back to one shading sample per pixel, so the coarse rate does not carry over to later
          // work in this context.
          render_context_set_shading_rate(&ctx, 1, 1);
          ++last().draws;
        }
      }
      debug_marker_end(&ctx);
      render_context_end(&ctx);
    }
  }
  if (pushed) fbPop();
}

// Combines the raytrace and glass-reflection images into the composite with a compute program that
// also reads the material tags and normals. Without a composite or a usable program the composite
// keeps its cleared zero.
void merge_glass_reflections(const FrameInputs& in) {
  const RaytracerTextures& t = raytracer_textures();
  Program* program = raytracer_merge_program();
  RenderContext ctx;
  if (!t.composite || !BeginRenderCompute(&ctx, program)) return;
  debug_marker_begin(&ctx, "Merge Glass Reflections");
  TextureBindingMap textures;
  binding_descriptor_init_level(&textures["imTarget"], t.composite, 0);
  binding_descriptor_init_level(&textures["imRaytrace"], t.raytrace, 0);
  binding_descriptor_init_level(&textures["imRaytraceGlassReflection"], t.glass_reflection, 0);
  binding_descriptor_init_level(&textures["imMetalnessRoughnessMaterialTags"], in.c->material_tags, 0);
  binding_descriptor_init_level(&textures["imNormalMaterial"], in.c->normal, 0);
  BindingMap buffers = global_property_bindings();
  binding_map_merge(&buffers, in.globals);
  BindTextures(&ctx, &textures);
  BindBuffers(&ctx, &buffers);
  const Shader* stage = program->compute;
  // The group size comes from the compiled shader, with 8 as the fallback. A composite 1922 wide
  // with groups of 8 needs 241 of them, the last one partly outside the image.
  const uint32_t lx = stage && stage->local_size_x ? stage->local_size_x : 8u;
  const uint32_t ly = stage && stage->local_size_y ? stage->local_size_y : 8u;
  // Rounded up; the shader returns outside the image.
  render_context_dispatch(&ctx, deferred_group_count(static_cast<uint32_t>(t.composite->width), lx),
                          deferred_group_count(static_cast<uint32_t>(t.composite->height), ly), 1);
  // taa_resolve reads the composite next, so the shader's writes must be finished and visible by
  // then.
  render_context_barrier_written(&ctx);
  debug_marker_end(&ctx);
  render_context_end(&ctx);
}

// A copy of the material-tags target into the transient tags copy.
void copy_tags(DeferredContext* c, Texture* copy) {
  RenderContext ctx;
  if (!render_context_begin(&ctx)) return;
  debug_marker_begin(&ctx, "Raytracer:CopyMaterialTags");
  texture_copy(&ctx, c->material_tags->id, copy->id);
  render_context_image_barriers(&ctx, {copy->id});
  debug_marker_end(&ctx);
  render_context_end(&ctx);
}

// True when both ray kinds were traced and shaded.
bool compute_path(const FrameInputs& in) {
  raytracerfx* node = in.node;
  DeferredContext* c = in.c;
  const RaytracerTextures& t = raytracer_textures();
  const int32_t depth_before = fbStackDepth();
  fbPush();
  const bool pushed = fbStackDepth() > depth_before;
  Texture* tags = c->material_tags;
  // Borrowed from the transient cache with the size and format of the tags, and handed back below
  // whether or not the trace ran. Without tags there is no copy and nothing is traced.
  Texture* copy = tags ? cached_texture_acquire(tags->width, tags->height, tags->image_type) : nullptr;
  if (copy && raytrace_framebuffer_use(node, c, t.reflection_hits)) {
    {
      debug_marker_begin_now("Reflections");
      ProfileScope scope("Reflections");
      copy_tags(c, copy);
      // Marks in the stencil the pixels this ray kind applies to; the passes below rely on that
      // marking, so it has to come before them.
      deferred_copy_material_to_stencil(deferred_frame_make(c), copy, kRayKindReflection);
      // Bound again because the stencil copy is not relied on to leave this framebuffer current.
      raytrace_framebuffer_use(node, c, t.reflection_hits);
      const RTSetup reflection = rt_setup_build_reflection(node, in.camera);
      rt_primitive_id_pass(node, c, t.reflection_hits, copy, reflection, in.transform, true, in.globals);
      ++last().primitive_id_passes;
      // Refinement only applies when the first pass was subsampled. The stencil is then narrowed
      // to the pixels worth tracing again, and a second pass writes into the same hit image. Its
      // flag is false where the first pass has true. Shading comes after both, so it reads the
      // refined hits.
      if (static_cast<int32_t>(value(node, ReflectionSubsampling)) > 0 && on(node, RefineReflectionSubsampling)) {
        rt_refine_to_stencil(node, c, copy);
        ++last().refinements;
        raytrace_framebuffer_use(node, c, t.reflection_hits);
        const RTSetup again = rt_setup_build_reflection(node, in.camera);
        rt_primitive_id_pass(node, c, t.reflection_hits, copy, again, in.transform, false, in.globals);
        ++last().primitive_id_passes;
      }
      rt_shade_hit_pass(node, c, t.shaded_reflection, reflection, t.reflection_hits, copy, in.transform, in.environment,
                        in.globals);
      ++last().shade_passes;
      debug_marker_end_now();
    }
    {
      debug_marker_begin_now("Transparency");
      ProfileScope scope("Transparency");
      // Copied afresh so that the transparency passes start from the real tags, whatever the
      // reflection passes did with the copy.
      copy_tags(c, copy);
      debug_marker_begin_now("Pass 0");
      deferred_copy_material_to_stencil(deferred_frame_make(c), copy, kRayKindTransparency);
      raytrace_framebuffer_use(node, c, t.transparency_hits);
      // Starts from the general setup and turns it into a transparency one by hand. The same setup
      // serves the first trace and the shading; only the refinement pass builds its own.
      RTSetup base = rt_setup_build(node, in.camera);
      base.ray_kind = kRayKindTransparency;
      base.reflection = 0;
      rt_primitive_id_pass(node, c, t.transparency_hits, copy, base, in.transform, true, in.globals);
      ++last().primitive_id_passes;
      if (value(node, TransparencySubsampling) > 0.0f && on(node, RefineTransparencySubsampling)) {
        rt_refine_to_stencil(node, c, copy);
        ++last().refinements;
        raytrace_framebuffer_use(node, c, t.transparency_hits);
        rt_primitive_id_pass(node, c, t.transparency_hits, copy, rt_setup_build_transparency(node, in.camera),
                             in.transform, false, in.globals);
        ++last().primitive_id_passes;
      }
      rt_shade_hit_pass(node, c, t.shaded_transparency, base, t.transparency_hits, copy, in.transform, in.environment,
                        in.globals);
      ++last().shade_passes;
      debug_marker_end_now();
      debug_marker_end_now();
    }
  }
  // The count was reset at the start of this raytracer_render call, so 2 means that both kinds
  // were shaded now. If the framebuffer could not be set up it is 0 and the caller publishes no
  // images.
  const bool shaded = copy && last().shade_passes == 2;
  if (copy) cached_texture_release(copy);
  if (pushed) fbPop();
  return shaded;
}

void taa_resolve(const FrameInputs& in, Timestep timestep) {
  DeferredContext* c = in.c;
  const RaytracerTextures& t = raytracer_textures();
  Texture* current = deferred_pair_slot(c->raytrace, c, kFramebufferSlotColour0);
  // Swapping the two framebuffers makes the same slot lookup return the other half of the pair,
  // which holds the previous frame's result.
  GFXAPI::Framebuffer* const previous_pair[2] = {c->raytrace[1], c->raytrace[0]};
  Texture* previous = deferred_pair_slot(previous_pair, c, kFramebufferSlotColour0);
  Texture* debug = deferred_debug(c);
  // All four images are required up front, even though the copy below uses only the composite and
  // the current target.
  if (!t.composite || !current || !previous || !debug) return;
  // The resolve weighs the new frame by 1: its result is the composite itself (the
  // history's weight is 0), so where the two images match it is a plain copy, not a
  // full-screen program.
  const float params[4] = {1.0f, 0.87f, 0.0f, 0.0f};
  // An image copy needs equal sizes and formats. Should any of them differ, the compute resolve
  // further down does the work instead.
  if (params[0] >= 1.0f && t.composite->width == current->width && t.composite->height == current->height &&
      t.composite->image_type == current->image_type) {
    RenderContext ctx;
    if (!render_context_begin(&ctx)) return;
    debug_marker_begin(&ctx, "RT TAA Resolve");
    {
      ProfileScope scope(&ctx, "RT TAA Resolve");
      texture_copy(&ctx, t.composite->id, current->id);
      render_context_image_barriers(&ctx, {current->id});
      last().resolved = true;
      last().resolve_copied = true;
    }
    debug_marker_end(&ctx);
    render_context_end(&ctx);
    render_context_destroy(&ctx);
    return;
  }
  // Reached when the copy above does not apply, for example when the composite and the target
  // differ in size.
  RenderContext ctx;
  if (!BeginRenderCompute(&ctx, deferred_shared().programs.taa)) return;
  debug_marker_begin(&ctx, "RT TAA Resolve");
  {
    ProfileScope scope(&ctx, "RT TAA Resolve");
    BindingMap buffers = global_property_bindings();
    global_variables_bindings(&buffers, timestep);
    buffers["TAAResolveParamsBuffer"] = buffer_binding_inline(params, sizeof(params));
    TextureBindingMap textures;
    binding_descriptor_init_mip0(&textures["sTextureDepth"], deferred_depth(c), 0, kSamplerNearestClamp);
    binding_descriptor_init_mip0(&textures["sTextureDepthPrevious"], deferred_depth(c, true), 0, kSamplerNearestClamp);
    binding_descriptor_init_mip0(&textures["sTargetPrevious"], previous, 0, kSamplerLinearClamp);
    binding_descriptor_init_mip0(&textures["sTargetCurrent"], t.composite, 0, t.composite->sampler_type);
    binding_descriptor_init_level(&textures["imTarget"], current, 0);
    binding_descriptor_init_level(&textures["imDebug"], debug, 0);
    render_context_image_barriers(&ctx, {t.composite->id});
    const uint32_t w = static_cast<uint32_t>(t.composite->width);
    const uint32_t h = static_cast<uint32_t>(t.composite->height);
    // Group counts are rounded up to whole 8 by 8 tiles: a width of 1921 gives (1921 + 7) / 8 =
    // 241 groups, where plain division would leave the last column out.
    deferred_params_bind(ctx, c, w, h, (w + 7) / 8, (h + 7) / 8, in.camera, textures, buffers, true);
    render_context_image_barriers(&ctx, {current->id});
    last().resolved = true;
  }
  debug_marker_end(&ctx);
  render_context_end(&ctx);
}

}  // namespace

// The format is only known at run time, so the compiler cannot check it: one that asks for more
// than the two arguments makes fmt throw.
std::string raytracer_label(const char* format, Renderer::Pass pass, const std::string& text) {
  return fmt::format(fmt::runtime(format), render_pass_name(pass), text);
}

// Looks the resource up by name on each call, so a changed parameter or a cubemap that arrives
// later is picked up without a reload. The name is also stored on the node. An unknown name, a
// resource of another type or a cubemap without an id all end in the fallback.
Texture* raytracer_environment(raytracerfx* node) {
  if (!node) return nullptr;
  const Cvar* envmap = node->param(Envmap);
  node->envmap_name = envmap ? envmap->text : std::string();
  auto* record = dynamic_cast<EnvmapResource*>(get_by_name_type(node->envmap_name, ResourceType::EnvironmentMap));
  if (record && record->cubemap && record->cubemap->id != 0) return record->cubemap;
  return node->fallback_envmap;
}

// Refers to the live record, which the next raytracer_render call resets; copy it to compare two
// calls.
const RaytracerRenderRecord& raytracer_render_last() { return last(); }

void raytracer_render(raytracerfx* node, const DeferredFrame* frame, Camera* camera, const Matrix*, Renderer::Pass pass,
                      Timestep timestep) {
  last() = RaytracerRenderRecord{};
  if (!node) return;
  DeferredContext* c = deferred_frame_context(frame);
  // Comes before the Enabled test, so a node that is switched off leaves blank images instead of
  // its last picture.
  clear_targets(node, c);
  // The lighting's merge reads the shaded images only when the compute path
  // shades them this frame: the legacy path and the calls that trace nothing leave
  // them as an earlier frame wrote them (or cleared), and the merge would add
  // nothing or a stale picture.
  deferred_raytracer_images() = RaytracerImages{};
  if (!on(node, Enabled)) return;
  if (pass == Renderer::Geometry) show_box(node);
  FrameInputs in;
  in.node = node;
  in.c = c;
  in.camera = camera;
  in.environment = raytracer_environment(node);
  // Other passes and the debug display stop here, with the targets cleared but neither traced nor
  // resolved.
  if (pass != Renderer::Deferred || value(node, RenderDebug) >= 1.0f) return;
  if (!c || !c->material_tags || !c->normal || !deferred_depth(c)) return;

  const uint32_t bounces = static_cast<uint32_t>(raytracer_bounce_count(node));
  Material* glass = node->glass_material;
  Material* bounce = get_material_for_max_bounces(node, bounces);
  in.setup = rt_setup_build(node, camera);
  in.transform = rt_transform_params_build(camera);
  global_variables_bindings(&in.globals, timestep);
  // Taken before any tracing, while the depth target is not yet attached to the raytrace
  // framebuffer. Without the copy neither path traces.
  in.depth_copy = rt_depth_copy(c);
  // This marking serves the legacy path's stencil test; compute_path marks the stencil again for
  // each ray kind.
  deferred_copy_material_to_stencil(*frame, c->material_tags, kStencilReflective);

  const bool has_surfaces = node->partition && node->partition->surface_count > 0;
  if (on(node, UseLegacyCodepath)) {
    last().legacy = true;
    if (in.depth_copy && has_surfaces) {
      if (bounce) legacy_variant(in, bounce, false);
      // The glass variant draws on the reflective pixels and keeps those whose
      // material is transparent; when no record of the frame's material table is
      // both, it would discard every pixel and leave its cleared target as it is.
      const uint32_t flags = deferred_material_flags_bound();
      // Flags of 0x21 hold both bits and let the glass variant draw; 0x01 has no transparency, so
      // it is skipped.
      const bool glass_pixels = (flags & kMaterialReflective) != 0 && (flags & kMaterialTransparency) != 0;
      if (glass && glass_pixels) legacy_variant(in, glass, true);
      last().glass_skipped = glass && !glass_pixels;
      last().traced = true;
    }
    // Runs even when nothing was traced: its inputs are then the cleared images.
    merge_glass_reflections(in);
  } else if (has_surfaces && in.depth_copy) {
    const bool shaded = compute_path(in);
    last().traced = true;
    // The images are published together or not at all, so the lighting's merge does not pair a
    // fresh image with an old one.
    if (shaded) {
      const RaytracerTextures& t = raytracer_textures();
      deferred_raytracer_images() = RaytracerImages{t.reflection_hits, t.transparency_hits, t.shaded_reflection,
                                                    t.shaded_transparency};
    }
  }
  // Runs even when there was nothing to trace. On the compute path no step here writes the
  // composite, so the resolve passes on its cleared zero and the picture travels through the
  // published images instead.
  taa_resolve(in, timestep);
}
