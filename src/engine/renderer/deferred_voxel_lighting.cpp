/*
 * Runs the voxel lighting of one frame: it checks the inputs, traces light and occlusion in one
 * compute dispatch, then blends the occlusion with the previous frame's. The programs, the
 * temporary targets and the record of the last run live in one process-wide state that setup fills
 * and release drops. The results go to the context's pair of framebuffers, whose members swap the
 * roles of current and previous with the parity of the depth index. Setup has to run before a
 * frame can be traced, because tracing needs the temporary targets.
 */
#include "engine/renderer/deferred_voxel_lighting.h"

#include <algorithm>
#include <string>

#include "engine/api/binding.h"
#include "engine/api/gpu_profiler.h"
#include "engine/api/grd_compute.h"
#include "engine/api/grd_framebuffer.h"
#include "engine/api/sampler.h"
#include "engine/api/texture.h"
#include "engine/api/barriers.h"
#include "engine/api/texture_transfer.h"
#include "engine/renderer/deferred_composite.h"
#include "engine/renderer/deferred_frame.h"
#include "engine/renderer/deferred_services.h"
#include "engine/renderer/deferred_targets.h"
#include "engine/renderer/frame_renderer.h"
#include "engine/renderer/pass_bindings.h"
#include "engine/shaders/program.h"
#include "system/process_state.h"
#include "system/timestep.h"

namespace {

constexpr int32_t kLightSlot = kFramebufferSlotColour0;
constexpr int32_t kOcclusionSlot = kFramebufferSlotColour0 + 1;

// Releases both textures before the framebuffer that holds their handles. The reference lets it
// null the caller's pointer, so a second call does nothing.
void release_temp(GFXAPI::Framebuffer*& temp) {
  if (!temp) {
    return;
  }
  for (int32_t i : {kLightSlot, kOcclusionSlot}) txtRelease(temp->slots[i].texture);
  delete temp;
  temp = nullptr;
}

// Owns the temporary framebuffer and its two textures, which is why it can't be copied: two copies
// would release the same textures twice.
struct VoxelLightingState {
  VoxelLightingPrograms programs;
  GFXAPI::Framebuffer* temp = nullptr;  // "deferred_voxel_lighting_temp"
  VoxelLightingRecord last;

  VoxelLightingState() = default;
  VoxelLightingState(const VoxelLightingState&) = delete;
  VoxelLightingState& operator=(const VoxelLightingState&) = delete;
  ~VoxelLightingState() { release_temp(temp); }
};

VoxelLightingState& state() { return process_state<VoxelLightingState>(); }

// A non-null program isn't enough, since a program object can exist and still be marked invalid.
bool usable(const Program* program) { return program && !program->invalid; }

// A null framebuffer gives a null texture, so callers can fetch several slots first and test them
// all together.
Texture* slot(GFXAPI::Framebuffer* fb, int32_t index) { return fb ? fb->slots[index].texture : nullptr; }

// The low bit of the depth index picks the current member and the exclusive or picks the other
// one. At depth index 7 the current member is 1 and the previous is 0; at 8 they swap, so what was
// written last becomes the history without a copy.
Texture* pair_slot(const DeferredContext* c, int32_t index, bool previous) {
  return slot(c->voxel_lighting[(c->depth_index & 1) ^ (previous ? 1 : 0)], index);
}

bool volume_texture(const Texture* t) { return t && t->id != 0 && t->kind == kTextureKind3D; }

// A volume this frame's voxelization filled, with both 3D textures and the scene box.
bool traceable(const VoxelVolume* v) {
  return v && v->filled != 0 && volume_texture(v->colors) && volume_texture(v->occupancy) &&
         v->buffers.bounding_boxes;
}

// A failed creation passes through as null or as a texture with id 0, and the clear is skipped for
// both.
Texture* make_cleared(const char* name, uint32_t w, uint32_t h, const VkClearColorValue& value) {
  Texture* t = txtCreate(name, kTextureKind2D, static_cast<int32_t>(w), static_cast<int32_t>(h), IMAGE_TYPE_RGBA16F);
  if (t && t->id != 0) texture_clear_color_now(t, value);
  return t;
}

void release_temp() { release_temp(state().temp); }

// Records the clear in a context of its own. The barrier follows the clear so that later passes
// reading the target see black.
void clear_black(Texture* target) {
  RenderContext ctx;
  if (!render_context_begin(&ctx)) {
    return;
  }
  debug_marker_begin(&ctx, "RenderVoxelizationLighting:Off");
  const VkClearColorValue black{};
  texture_clear_color(&ctx, target->id, 0, &black);
  render_context_image_barrier(&ctx, target->id);
  debug_marker_end(&ctx);
  render_context_end(&ctx);
  render_context_destroy(&ctx);
}

// One temporal resolve of a temporary target into the current member of its pair.
bool resolve(const DeferredContext* c, Program* program, const char* timing, Texture* current, Texture* history,
             Texture* into, Texture* debug, Texture* depth, Texture* depth_previous, const TaaResolveParams& params,
             const VoxelLightingRecord& record) {
  RenderContext ctx;
  // False means nothing was recorded and the target keeps its old content; the caller stores the
  // result in the frame's record.
  if (!usable(program) || !BeginRenderCompute(&ctx, program)) {
    return false;
  }
  debug_marker_begin(&ctx, "TAA Resolve");
  {
    ProfileScope scope(&ctx, timing);
    TextureBindingMap textures;
    // Depth is sampled nearest so that no value mixes two surfaces across an edge, while the
    // history colour is filtered linearly.
    binding_descriptor_init_mip0(&textures["sTextureDepth"], depth, 0, kSamplerNearestClamp);
    binding_descriptor_init_mip0(&textures["sTextureDepthPrevious"], depth_previous, 0, kSamplerNearestClamp);
    binding_descriptor_init_mip0(&textures["sTargetPrevious"], history, 0, kSamplerLinearClamp);
    binding_descriptor_init_level(&textures["sTargetCurrent"], current, 0);
    binding_descriptor_init_level(&textures["imTarget"], into, 0);
    binding_descriptor_init_level(&textures["imDebug"], debug, 0);
    BindingMap buffers = global_property_bindings();
    buffers["TAAResolveParamsBuffer"] = buffer_binding_inline(&params, sizeof(params));
    deferred_params_bind(ctx, c, record.width, record.height, record.groups[0], record.groups[1], nullptr, textures,
                         buffers, true);
    // The resolved target is read by later passes, so its writes must be finished and visible
    // before they start.
    render_context_image_barrier(&ctx, into->id);
  }
  debug_marker_end(&ctx);
  render_context_end(&ctx);
  return true;
}

}  // namespace

const VoxelLightingPrograms& voxel_lighting_programs() { return state().programs; }
const VoxelLightingRecord& voxel_lighting_last() { return state().last; }
GFXAPI::Framebuffer* voxel_lighting_temp_framebuffer() { return state().temp; }

void voxel_lighting_group_counts(uint32_t width, uint32_t height, uint32_t groups[2]) {
  // A partly covered group still counts, so the right and bottom edges are processed: 1366 x 768
  // gives 171 x 96 groups, since 1366 / 8 is 170.75.
  groups[0] = deferred_group_count(width, 8);
  groups[1] = deferred_group_count(height, 8);
}

void voxel_lighting_setup() {
  VoxelLightingState& s = state();
  VoxelLightingPrograms& p = s.programs;
  p.blur = program_build_compute("shaders/deferred/basic_voxellight_defered_blur.comp",
                                 DefineMap{{"SEARCH_RANGE", "2"}, {"SEARCH_STEP", "1"}});
  // The highest filled mip level is passed as a define, so changing kVoxelTopLevel changes the
  // program with it and the two can't disagree.
  p.lighting =
      program_build_compute("shaders/deferred/basic_voxellight_defered.comp",
                            DefineMap{{kVoxelTopLevelDefine, ShaderText::shipped(std::to_string(kVoxelTopLevel))}});
  if (p.blur) p.blur->name = "Deferred: Voxel Lighting Blur";
  if (p.lighting) p.lighting->name = "Deferred: Voxel Lighting";

  // The temporary targets at the render size the shared targets were made at;
  // both hold "no light, unoccluded" until the first trace writes them.
  const DeferredShared& shared = deferred_shared();
  const uint32_t w = shared.width;
  const uint32_t h = shared.height;
  Texture* light = slot(s.temp, kLightSlot);
  // The targets are kept when a repeated setup finds the same size; the programs above are built
  // again either way.
  if (s.temp && light && static_cast<uint32_t>(light->width) == w && static_cast<uint32_t>(light->height) == h) {
    return;
  }
  // The old targets go before the zero-size test. With a zero size none are left, and
  // RenderVoxelizationLighting then stops at its check for missing textures instead of tracing at
  // a stale size.
  release_temp();
  if (w == 0 || h == 0) {
    return;
  }
  s.temp = fbCreate("deferred_voxel_lighting_temp");
  fbAttach(s.temp, kLightSlot, make_cleared("VXLightingTemp", w, h, VkClearColorValue{}));
  fbAttach(s.temp, kOcclusionSlot, make_cleared("VXOcclusionTemp", w, h, VkClearColorValue{{1, 1, 1, 1}}));
  fbBind(s.temp);
}

void RenderVoxelizationLighting(const DeferredFrame& frame, const VoxelVolume* volume,
                                const VoxelPassSettings* settings) {
  VoxelLightingState& s = state();
  // The record is reset first, so a frame that returns early reports that nothing ran rather than
  // repeating the previous frame's result.
  s.last = VoxelLightingRecord{};
  DeferredContext* c = frame.context;
  if (!c || !frame.shared || !c->voxel_lighting[0] || !c->voxel_lighting[1]) {
    return;
  }
  // Fetched ahead of the other textures because the off state below needs only this one.
  Texture* light = pair_slot(c, kLightSlot, false);
  if (!light || light->id == 0) {
    return;
  }
  // The settings are tested for null before their switch is read, and the volume must have been
  // filled this frame, so old voxels are never traced.
  if (!settings || !settings->voxel_enabled || !traceable(volume)) {
    clear_black(light);
    s.last.cleared = true;
    return;
  }
  Texture* light_temp = slot(s.temp, kLightSlot);
  Texture* occlusion_temp = slot(s.temp, kOcclusionSlot);
  Texture* occlusion = pair_slot(c, kOcclusionSlot, false);
  Texture* light_previous = pair_slot(c, kLightSlot, true);
  Texture* occlusion_previous = pair_slot(c, kOcclusionSlot, true);
  Texture* depth = deferred_depth(c);
  Texture* depth_previous = deferred_depth(c, true);
  Texture* albedo = deferred_colour(c);
  Texture* debug = deferred_debug(c);
  // Every input is checked before any recording starts, so the dispatches below can bind them
  // without further tests.
  if (!light_temp || !occlusion_temp || !occlusion || !light_previous || !occlusion_previous || !depth ||
      !depth_previous || !albedo || !debug || !c->normal || !c->material_tags || !c->global_shadows) {
    return;
  }

  // The lighting resolve weighs the new frame by 1: its result is the new trace
  // itself (the history's weight is 0), so the trace writes the current
  // "VXLighting" directly and the full-screen resolve that would only copy it is
  // not run. The occlusion resolve, which runs after, writes the debug target.
  TaaResolveParams lighting_taa;
  lighting_taa.new_frame_blend = 1.0f;
  lighting_taa.clamp_gamma = 0.57f;
  // With a weight of 1 the test holds and the trace writes the final target. Lowering the weight
  // to 0.125, for example, would send the trace to light_temp and turn on the lighting resolve
  // below; no other line needs to change.
  const bool trace_into_target = lighting_taa.new_frame_blend >= 1.0f;
  Texture* light_trace_target = trace_into_target ? light : light_temp;

  VoxelLightingRecord record;
  record.params = voxel_lighting_params_fill(*settings);
  // The size comes from the temporary target, and both the trace and the resolves use it, so they
  // cover the same pixels.
  record.width = static_cast<uint32_t>(light_temp->width);
  record.height = static_cast<uint32_t>(light_temp->height);
  voxel_lighting_group_counts(record.width, record.height, record.groups);

  RenderContext marker;
  // This outer context only carries the debug group around the pass; the trace and each resolve
  // open and close their own contexts inside it.
  if (!render_context_begin(&marker)) {
    return;
  }
  debug_marker_begin(&marker, "RenderVoxelizationLighting");

  {
    RenderContext ctx;
    // When the program can't be used the trace is skipped and lighting_ran stays false. The
    // occlusion resolve below still runs, on whatever occlusion_temp held before.
    if (usable(s.programs.lighting) && BeginRenderCompute(&ctx, s.programs.lighting)) {
      debug_marker_begin(&ctx, "VX Render Lighting");
      {
        ProfileScope timing(&ctx, "VX Render Lighting");
        TextureBindingMap textures;
        binding_descriptor_init_level(&textures["imAlbedo"], albedo, 0);
        binding_descriptor_init_mip0(&textures["imNormalMaterial"], c->normal, 0, kSamplerNearestClamp);
        binding_descriptor_init_level(&textures["imShadows"], c->global_shadows, 0);
        binding_descriptor_init_mip0(&textures["imMetalnessRoughnessMaterialTags"], c->material_tags, 0,
                                     kSamplerNearestClamp);
        // The volume textures are bound with their mip chains, unlike the single-level bindings
        // around them, because a cone reads coarser levels as it widens.
        binding_descriptor_init(&textures["s_voxel_colors_filtered"], volume->colors, kSamplerLinearMipsBorder);
        binding_descriptor_init(&textures["s_voxel_occupancy_filtered"], volume->occupancy,
                                kSamplerLinearMipsBorder);
        binding_descriptor_init_mip0(&textures["sTextureDepth"], depth, 0, kSamplerNearestClamp);
        binding_descriptor_init_mip0(&textures["sTextureDepthPrevious"], depth_previous, 0, kSamplerNearestClamp);
        // The previous light is bound under two names; both refer to the same texture.
        binding_descriptor_init_mip0(&textures["sTargetPrevious"], light_previous, 0, kSamplerLinearClamp);
        binding_descriptor_init_mip0(&textures["sTargetLightingPrevious"], light_previous, 0, kSamplerLinearClamp);
        binding_descriptor_init_level(&textures["imDebug"], debug, 0);
        binding_descriptor_init_level(&textures["imTargetLighting"], light_trace_target, 0);
        binding_descriptor_init_level(&textures["imTargetOcclusion"], occlusion_temp, 0);
        BindingMap buffers = global_property_bindings();
        // The map is filled in steps, and a later entry replaces an earlier one of the same name,
        // so the volume's buffers win over the global bindings.
        for (const auto& [name, binding] : voxel_light_bindings(&volume->buffers)) buffers[name] = binding;
        global_variables_bindings(&buffers, Timestep{});
        buffers["VoxelLightingParams"] = buffer_binding_inline(&record.params, sizeof(record.params));
        bind_light_samplers(&ctx, light_table());
        deferred_params_bind(ctx, c, record.width, record.height, record.groups[0], record.groups[1], nullptr, textures,
                             buffers, true);
        // The occlusion resolve reads occlusion_temp next, so the trace's writes must be complete.
        // Both possible light targets are listed, which keeps the barrier right whichever one the
        // trace used.
        render_context_image_barriers(&ctx, {light_temp->id, occlusion_temp->id, light->id});
      }
      debug_marker_end(&ctx);
      render_context_end(&ctx);
      record.lighting_ran = true;
      record.lighting_into_target = trace_into_target;
    }
  }

  const DeferredPrograms& shared = frame.shared->programs;
  if (!trace_into_target) {
    record.lighting_resolved = resolve(c, shared.taa_luminance, "VX TAA", light_temp, light_previous, light, debug,
                                       depth, depth_previous, lighting_taa, record);
  }
  TaaResolveParams occlusion_taa;
  // The new frame counts for one eighth and the history for seven eighths. Leaving the clamp
  // aside, a pixel that jumps from 0 to 1 shows 0.125 after one frame and about 0.66 after eight,
  // so noise fades while changes arrive with a delay.
  occlusion_taa.new_frame_blend = 0.125f;
  occlusion_taa.clamp_gamma = 0.75f;
  record.occlusion_resolved = resolve(c, shared.taa, "VX TAA", occlusion_temp, occlusion_previous, occlusion, debug,
                                      depth, depth_previous, occlusion_taa, record);

  // The record is published only at the end, so readers get the size, parameters and results of
  // one run together.
  s.last = record;
  debug_marker_end(&marker);
  render_context_end(&marker);
}

// Dropping the state also forgets the programs, so voxel_lighting_setup has to run again before
// the next trace.
void voxel_lighting_release() { process_state_drop<VoxelLightingState>(); }
