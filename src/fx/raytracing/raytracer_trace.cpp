/*
 * Records the raytracer's trace passes on the GPU: a depth copy, a stencil-tested full-screen
 * trace that stores hits, a stencil refinement and a compute pass that shades the hits.
 * rt_depth_copy has to come first, because rt_primitive_id_pass reads the copy from the shared
 * TraceState and does nothing while there is none. rt_refine_to_stencil reads the hit textures and
 * writes the stencil marks that a following primitive-id pass tests. A pass that lacks a required
 * input or cannot begin returns without drawing or dispatching.
 */
#include "fx/raytracing/raytracer_trace.h"

#include <fmt/format.h>

#include "engine/api/gpu_profiler.h"
#include "engine/api/grd_compute.h"
#include "engine/api/grd_framebuffer.h"
#include "engine/api/image/image_type.h"
#include "engine/api/render_state.h"
#include "engine/api/sampler.h"
#include "engine/api/texture.h"
#include "engine/api/barriers.h"
#include "engine/api/texture_transfer.h"
#include "engine/api/standard_textures.h"
#include "engine/renderer/deferred_services.h"
#include "engine/renderer/deferred_targets.h"
#include "engine/renderer/frame_renderer.h"
#include "engine/renderer/node_bindings.h"
#include "engine/renderer/pass_bindings.h"
#include "engine/renderer/raytracer_partition.h"
#include "engine/shaders/program.h"
#include "fx/raytracing/raytracerfx.h"
#include "system/log.h"
#include "system/process_state.h"

namespace {

constexpr const char* kDepthCopyProgram = "shaders/materials/raytrace_depth_copy.comp";

// The program belongs to the shader pipeline: it is forgotten, not destroyed.
struct TraceState {
  GFXAPI::Framebuffer* temp_fb = nullptr;  // "temp_fb" of the refinement
  Texture* depth_copy = nullptr;           // "RaytraceDepthCopy", r32f
  Program* depth_copy_program = nullptr;

  TraceState() = default;
  // The state owns the framebuffer and the texture through raw pointers, so a copy would release
  // both twice.
  TraceState(const TraceState&) = delete;
  TraceState& operator=(const TraceState&) = delete;
  ~TraceState() {
    delete temp_fb;
    txtRelease(depth_copy);
  }
};

// One state serves every node, so the depth copy and temp_fb are shared between them.
TraceState& raytracer_trace_state() { return process_state<TraceState>(); }

// A node without a partition gets the empty one, so the voxel occlusion bindings are still built
// from a buffer set.
const RaytracerPartitionBuffers* partition_buffers(const raytracerfx* node) {
  if (node && node->partition) return &node->partition->buffers;
  return transformed_geometry_empty_partition();
}

Texture* grid_markers(const raytracerfx* node) {
  if (node && node->partition && node->partition->grid_markers) return node->partition->grid_markers;
  return texture_fallback(nullptr, kFallbackWhite3D);
}

// The blocks and buffers every trace pass binds.
BindingMap trace_buffers(const raytracerfx* node, const RTSetup& setup, const RTTransformParams& transform,
                         const BindingMap& globals) {
  // The two blocks are assigned after the merges, so they replace any entry of the same name that
  // the global, partition or caller bindings brought in.
  BindingMap buffers = global_property_bindings();
  binding_map_merge(&buffers, voxel_occlusion_bindings(partition_buffers(node)));
  binding_map_merge(&buffers, globals);
  buffers["RTSetupBuffer"] = buffer_binding_inline(&setup, sizeof(setup));
  buffers["TransformParamsBuffer"] = buffer_binding_inline(&transform, sizeof(transform));
  return buffers;
}

// A program object can exist and still be flagged invalid, so a null test alone is not enough
// before a dispatch.
bool raytracer_trace_usable(const Program* program) { return program && program->invalid == 0; }

// Reads the group size from the compute stage so that the dispatch follows the shader. A missing
// stage or a size of 0 becomes 8, which keeps a zero divisor out of the group count.
uint32_t local_size(const Program* program, bool y) {
  const Shader* stage = program ? program->compute : nullptr;
  const uint32_t size = stage ? (y ? stage->local_size_y : stage->local_size_x) : 0u;
  return size > 0 ? size : 8u;
}

}  // namespace

std::string rt_pass_label(const std::string& step) { return fmt::format("Raytracer:{0}", step); }

Texture* rt_depth_copy(DeferredContext* c) {
  Texture* depth = c ? deferred_depth(c) : nullptr;
  if (!depth) return nullptr;
  TraceState& s = raytracer_trace_state();
  // The copy is kept from frame to frame and made again only when the depth target changes size;
  // its contents are rewritten on each successful call.
  if (!s.depth_copy || s.depth_copy->width != depth->width || s.depth_copy->height != depth->height) {
    txtRelease(s.depth_copy);
    s.depth_copy = txtCreate("RaytraceDepthCopy", kTextureKind2D, depth->width, depth->height, IMAGE_TYPE_R32F);
    if (!s.depth_copy || s.depth_copy->id == 0) {
      LOG_ERROR("%s", "Raytracer: the depth copy could not be made");
      return nullptr;
    }
  }
  // Built on first use and kept until the state is dropped.
  if (!s.depth_copy_program) s.depth_copy_program = program_build_compute(kDepthCopyProgram, empty_define_map);
  RenderContext ctx;
  if (!BeginRenderCompute(&ctx, s.depth_copy_program)) {
    LOG_ERROR("Raytracer: no depth copy program <%s>", kDepthCopyProgram);
    return nullptr;
  }
  debug_marker_begin(&ctx, "Raytracer:DepthCopy");
  TextureBindingMap textures;
  binding_descriptor_init_mip0(&textures["sTextureDepth"], depth, 0, kSamplerNearestClamp);
  binding_descriptor_init_level(&textures["imTarget"], s.depth_copy, 0);
  BindTextures(&ctx, &textures);
  // The counts assume groups of 8 x 8 pixels: a 1920 x 1080 depth takes 240 x 135 groups.
  render_context_dispatch(&ctx, deferred_group_count(static_cast<uint32_t>(depth->width), 8),
                          deferred_group_count(static_cast<uint32_t>(depth->height), 8), 1);
  // The trace passes sample this copy next, so the image writes have to be visible to them before
  // the context ends.
  render_context_barrier_written(&ctx);
  debug_marker_end(&ctx);
  render_context_end(&ctx);
  return s.depth_copy;
}

void rt_primitive_id_pass(raytracerfx* node, DeferredContext* c, Texture* hits, Texture* tags, const RTSetup& setup,
                          const RTTransformParams& transform, bool subsampled, const BindingMap& globals) {
  // This is the copy as rt_depth_copy last left it; the pass does not refresh it.
  Texture* depth = raytracer_trace_state().depth_copy;
  if (!node || !hits || !tags || !c || !depth) return;
  RenderState rs = render_state_default_record();
  rs.cull_mode = kCullNone;
  rs.depth_compare = kCompareLessOrEqual;
  rs.blend_op = kBlendOff;
  rs.depth_test = 0;
  rs.depth_write = 0;
  // Only pixels whose stencil matches reference 1 under mask 1 are traced. The keep operations
  // leave the marks as they were, so another pass can test the same ones.
  rs.stencil_test = 1;
  rs.stencil_state = 1;
  rs.stencil_compare = kCompareEqual;
  rs.stencil_reference = 1;
  rs.stencil_mask = 1;
  rs.stencil_fail_op = kStencilKeep;
  rs.stencil_depth_fail_op = kStencilKeep;
  rs.stencil_pass_op = kStencilKeep;
  rs.colour_write = 1;
  rs.depth_range = 0;
  // Must agree with the branch below, which sets a coarse rate only when subsampled is true.
  rs.shading_rate = subsampled ? 1 : 0;
  RenderContext ctx;
  if (!BeginRenderGfx(&ctx, node->primitive_id_program, fbGetCurrent(), &rs)) return;
  debug_marker_begin(&ctx, rt_pass_label(kRtPrimitiveIdLabel));
  {
    // The inner block ends the profiler scope while the context is still open; it holds a pointer
    // to ctx and has to close before render_context_end.
    ProfileScope scope(&ctx, fmt::format("Raytracer:Render:{0}", kRtPrimitiveIdLabel));
    TextureBindingMap textures;
    binding_descriptor_init(&textures["s_grid_marker"], grid_markers(node), kSamplerNearestMipsBorder);
    binding_descriptor_init_level(&textures["imNormalMaterial"], c->normal, 0);
    binding_descriptor_init_level(&textures["imMetalnessRoughnessMaterialTags"], tags, 0);
    binding_descriptor_init_level(&textures["imAlbedo"], deferred_colour(c), 0);
    binding_descriptor_init_mip0(&textures["sTextureDepth"], depth, 0, kSamplerNearestClamp);
    const BindingMap buffers = trace_buffers(node, setup, transform, globals);
    BindBuffers(&ctx, &buffers);
    BindTextures(&ctx, &textures);
    if (subsampled) {
      // With mode 3 the rate is 2 x 2, so one fragment invocation covers four pixels and they
      // share one traced ray result.
      const ShadingRate rate = raytracer_subsampling(node);
      render_context_set_shading_rate(&ctx, rate.width, rate.height);
      render_context_draw_quad(&ctx, c, {});
      // The rate is set on the context, so it goes back to 1 x 1 before anything else is drawn
      // with it.
      render_context_set_shading_rate(&ctx, 1, 1);
    } else {
      render_context_draw_quad(&ctx, c, {});
    }
  }
  debug_marker_end(&ctx);
  render_context_end(&ctx);
}

// Draws a full-screen quad that writes 1 into the stencil for every fragment that survives. The
// depth test is off and all stencil outcomes replace, so the choice of pixels rests with the
// fragment shader, which reads both hit textures, the normals and the tags.
void rt_refine_to_stencil(raytracerfx* node, DeferredContext* c, Texture* tags) {
  Texture* depth = c ? deferred_depth(c) : nullptr;
  const RaytracerTextures& t = raytracer_textures();
  if (!node || !tags || !depth) return;
  TraceState& s = raytracer_trace_state();
  if (!s.temp_fb) s.temp_fb = fbCreate("temp_fb");
  // One depth-stencil image fills both slots. They are attached on each call, so temp_fb follows
  // the context when its depth target is replaced.
  fbAttach(s.temp_fb, kFramebufferSlotDepth, depth);
  fbAttach(s.temp_fb, kFramebufferSlotStencil, depth);
  // The previous framebuffer is not restored here. A caller that goes on to rt_primitive_id_pass
  // must make its own current again, because that pass draws into fbGetCurrent().
  fbMakeCurrent(s.temp_fb);
  fbBind(s.temp_fb);

  // Starts from the caller's state, unlike the primitive-id pass, which starts from the defaults.
  // Fields not set here are inherited, among them the stencil compare; its outcome does not matter
  // because pass and fail both replace.
  RenderState rs = *render_state_top();
  rs.cull_mode = kCullNone;
  rs.depth_test = 0;
  rs.depth_write = 0;
  rs.stencil_test = 1;
  rs.stencil_fail_op = kStencilReplace;
  rs.stencil_pass_op = kStencilReplace;
  rs.stencil_depth_fail_op = kStencilReplace;
  rs.stencil_reference = 1;
  rs.stencil_mask = 1;

  const uint32_t params[4] = {0, 0, 0, 0};
  BindingMap buffers = global_property_bindings();
  binding_map_merge(&buffers, voxel_occlusion_bindings(partition_buffers(node)));
  buffers["RaytraceRefinementToStencilParamsBuffer"] = buffer_binding_inline(params, sizeof(params));
  TextureBindingMap textures;
  binding_descriptor_init_level(&textures["imMetalnessRoughnessMaterialTags"], tags, 0);
  binding_descriptor_init_level(&textures["imHitDirectionPrimitiveIDReflection"], t.reflection_hits, 0);
  binding_descriptor_init_level(&textures["imHitDirectionPrimitiveIDTransparency"], t.transparency_hits, 0);
  binding_descriptor_init_level(&textures["imNormalMaterial"], c->normal, 0);

  RenderContext ctx;
  if (!BeginRenderGfx(&ctx, raytracer_refinement_program(), s.temp_fb, &rs)) return;
  debug_marker_begin(&ctx, "RaytraceRefinementToStencil");
  BindBuffers(&ctx, &buffers);
  BindTextures(&ctx, &textures);
  // Has to precede the quad: the draw only adds marks, so old ones would otherwise survive and
  // their pixels would be traced again.
  texture_clear_stencil(&ctx, depth->id);
  render_context_draw_quad(&ctx, c, {});
  debug_marker_end(&ctx);
  render_context_end(&ctx);
}

void rt_shade_hit_pass(raytracerfx* node, DeferredContext* c, Texture* target, const RTSetup& setup, Texture* hits,
                       Texture* tags, const RTTransformParams& transform, Texture* environment,
                       const BindingMap& globals) {
  // The deferred depth is read directly here, as a compute pass has no depth-stencil attachment
  // that would conflict with sampling it.
  Texture* depth = c ? deferred_depth(c) : nullptr;
  Program* program = raytracer_shade_hit_program();
  if (!node || !target || !hits || !tags || !depth || !raytracer_trace_usable(program)) return;
  RenderContext ctx;
  if (!BeginRenderCompute(&ctx, program)) return;
  debug_marker_begin(&ctx, rt_pass_label(rt_shade_hit_label));
  {
    ProfileScope scope(&ctx, fmt::format("Raytracer:Render:{0}", rt_shade_hit_label));
    TextureBindingMap textures;
    // The environment is optional: null only leaves out this binding, and the pass still runs.
    if (environment) binding_descriptor_init(&textures["s_reflection"], environment, kSamplerLinearMipsClampAniso);
    binding_descriptor_init(&textures["s_grid_marker"], grid_markers(node), kSamplerNearestMipsBorder);
    binding_descriptor_init_level(&textures["imHitDirectionPrimitiveID"], hits, 0);
    binding_descriptor_init_level(&textures["imNormalMaterial"], c->normal, 0);
    binding_descriptor_init_level(&textures["imMetalnessRoughnessMaterialTags"], tags, 0);
    binding_descriptor_init_mip0(&textures["sTextureDepth"], depth, 0, kSamplerNearestClamp);
    binding_descriptor_init_level(&textures["imTarget"], target, 0);
    const BindingMap buffers = trace_buffers(node, setup, transform, globals);
    BindBuffers(&ctx, &buffers);
    BindTextures(&ctx, &textures);
    // Neighbouring pixels can hit different surfaces, so the whole material table and the light
    // samplers are bound, not the textures of a single material.
    bind_material_textures(&ctx, material_texture_table());
    bind_light_samplers(&ctx, light_table());
    // The dispatch covers the render size stored in the setup block, not the size of the target,
    // so the two have to match for the whole image to be shaded.
    const uint32_t width = static_cast<uint32_t>(setup.width);
    const uint32_t height = static_cast<uint32_t>(setup.height);
    render_context_dispatch(&ctx, deferred_group_count(width, local_size(program, false)),
                            deferred_group_count(height, local_size(program, true)), 1);
    render_context_barrier_written(&ctx);
  }
  debug_marker_end(&ctx);
  render_context_end(&ctx);
}

// Dropping the state runs its destructor; a later pass starts from an empty state and makes its
// objects again.
void raytracer_trace_release() { process_state_drop<TraceState>(); }
