/*
 * Produces the fog image that the composite later applies, either by a compute dispatch through
 * the voxel volume or by a plain white clear. RenderVolumetricFog picks the route from the
 * settings and the state of the volume, and writes one half of a pair of targets while reading the
 * other as history. The programs come from volumetric_fog_setup, which has to run before a
 * dispatch is possible. Programs and the record of the last call share one process-wide state,
 * which volumetric_fog_release drops.
 */
#include "engine/renderer/deferred_fog.h"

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
#include "engine/renderer/deferred_frame.h"
#include "engine/renderer/deferred_targets.h"
#include "engine/renderer/frame_renderer.h"
#include "engine/shaders/program.h"
#include "system/process_state.h"
#include "system/timestep.h"

namespace {

struct FogState {
  VolumetricFogPrograms programs;
  VolumetricFogRecord last;
};

FogState& state() { return process_state<FogState>(); }

// A failed build can show up as null or as a program flagged invalid; both count as absent.
bool usable(const Program* program) { return program && !program->invalid; }

// The two targets swap roles with the low bit of depth_index. At depth_index 5 the current one is
// index 1, and the previous one is 1 ^ 1 = 0.
Texture* fog_target(const DeferredContext* c, bool previous) {
  GFXAPI::Framebuffer* fb = c->volumetric_fog[(c->depth_index & 1) ^ (previous ? 1 : 0)];
  return fb ? fb->slots[kFramebufferSlotColour0].texture : nullptr;
}

// An id of 0 counts as no image, and the kind check keeps a 2D texture away from the shader's 3D
// samplers.
bool volume_texture(const Texture* t) { return t && t->id != 0 && t->kind == kTextureKind3D; }

// A volume the fog can trace: filled by this frame's voxelization, with both 3D
// textures and the scene box.
bool traceable(const VoxelVolume* v) {
  return v && v->filled != 0 && volume_texture(v->colors) && volume_texture(v->occupancy) &&
         v->buffers.bounding_boxes;
}

// Opens and closes its own context, so it must not rely on one from the caller. The barrier after
// the clear readies the target for the composite's read.
void clear_white(Texture* target) {
  RenderContext ctx;
  if (!render_context_begin(&ctx)) {
    return;
  }
  debug_marker_begin(&ctx, "RenderVolumetricFog:Off");
  const VkClearColorValue white{{1.0f, 1.0f, 1.0f, 1.0f}};
  texture_clear_color(&ctx, target->id, 0, &white);
  render_context_image_barrier(&ctx, target->id);
  debug_marker_end(&ctx);
  render_context_end(&ctx);
  render_context_destroy(&ctx);
}

}  // namespace

const VolumetricFogPrograms& volumetric_fog_programs() { return state().programs; }
const VolumetricFogRecord& volumetric_fog_last() { return state().last; }

// A 1920 x 1080 target gives 120 x 68 groups: 1080 / 16 is 67.5, and the partial last row still
// needs a group.
void volumetric_fog_group_counts(uint32_t width, uint32_t height, uint32_t groups[2]) {
  groups[0] = deferred_group_count(width, 16);
  groups[1] = deferred_group_count(height, 16);
}

void volumetric_fog_setup() {
  VolumetricFogPrograms& p = state().programs;
  // kVoxelTopLevel is compiled into the shader as a define, so a changed constant takes effect
  // only once the program is built again.
  p.fog = program_build_compute("shaders/deferred/basic_volumetric_fog_defered.comp",
                                DefineMap{{kVoxelTopLevelDefine, ShaderText::shipped(std::to_string(kVoxelTopLevel))}});
  p.volume_traversal = program_build_compute("shaders/test/volume_texture_traversal.comp", empty_define_map);
  if (p.fog) p.fog->name = "Deferred: Volumetric Fog";
  if (p.volume_traversal) p.volume_traversal->name = "Deferred: Volume Texture Traversal";
}

void RenderVolumetricFog(const DeferredFrame& frame, const VoxelVolume* volume, const VoxelPassSettings* settings) {
  FogState& s = state();
  // Reset before any check, so a call that returns early reports neither a clear nor a dispatch.
  s.last = VolumetricFogRecord{};
  DeferredContext* c = frame.context;
  // Both halves of the pair are required up front, as one is written and the other read.
  if (!c || !c->volumetric_fog[0] || !c->volumetric_fog[1]) {
    return;
  }
  Texture* target = fog_target(c, false);
  Texture* previous = fog_target(c, true);
  if (!target || target->id == 0) {
    return;
  }
  if (!settings || !settings->fog_enabled || !settings->voxel_enabled || !traceable(volume)) {
    // No fog to trace (fog or voxelizer off, no volume of this frame): white keeps
    // the picture as it is.
    clear_white(target);
    s.last.cleared = true;
    return;
  }

  // Filled locally and published at the end, so a failed marker context leaves the reset record in
  // place.
  VolumetricFogRecord record;
  record.params = voxel_fog_params_fill(*settings);
  GFXAPI::Framebuffer* fb = c->volumetric_fog[c->depth_index & 1];
  record.width = static_cast<uint32_t>(std::max(fbGetWidth(fb), 0));
  record.height = static_cast<uint32_t>(std::max(fbGetHeight(fb), 0));
  volumetric_fog_group_counts(static_cast<uint32_t>(target->width), static_cast<uint32_t>(target->height),
                              record.groups);
  Texture* depth = deferred_depth(c);
  Texture* depth_previous = deferred_depth(c, true);

  RenderContext marker;
  if (!render_context_begin(&marker)) {
    return;
  }
  debug_marker_begin(&marker, "RenderVolumetricFog");
  RenderContext ctx;
  // The begin comes last in the condition, so no compute context is opened when an input is
  // lacking. The record is still published then, with its sizes and parameters but `dispatched`
  // false.
  if (depth && depth_previous && usable(s.programs.fog) && BeginRenderCompute(&ctx, s.programs.fog)) {
    {
      ProfileScope timing(&ctx, "Render Volumetric Fog");
      TextureBindingMap textures;
      if (c->normal) binding_descriptor_init_level(&textures["imNormalMaterial"], c->normal, 0);
      if (c->material_tags) {
        binding_descriptor_init_level(&textures["imMetalnessRoughnessMaterialTags"], c->material_tags, 0);
      }
      binding_descriptor_init(&textures["s_voxel_colors_filtered"], volume->colors, kSamplerLinearMipsBorder);
      binding_descriptor_init(&textures["s_voxel_occupancy_filtered"], volume->occupancy, kSamplerLinearMipsBorder);
      binding_descriptor_init_mip0(&textures["sTextureDepth"], depth, 0, kSamplerNearestClamp);
      binding_descriptor_init_mip0(&textures["sTextureDepthPrevious"], depth_previous, 0, kSamplerNearestClamp);
      binding_descriptor_init_level(&textures["imTarget"], target, 0);
      // If the other framebuffer has no colour texture, the current target stands in, so the
      // sampler is bound in either case.
      binding_descriptor_init_mip0(&textures["sTargetPrevious"], previous ? previous : target, 0,
                                   kSamplerLinearClamp);
      BindingMap buffers = global_property_bindings();
      // Added after the global bindings, so a voxel entry replaces a global one of the same name.
      for (const auto& [name, binding] : voxel_light_bindings(&volume->buffers)) buffers[name] = binding;
      global_variables_bindings(&buffers, Timestep{});
      buffers["VoxelFogParams"] = buffer_binding_inline(&record.params, sizeof(record.params));
      deferred_params_bind(ctx, c, record.width, record.height, record.groups[0], record.groups[1], nullptr, textures,
                           buffers, false);
      // The composite samples the target next.
      render_context_image_barrier(&ctx, target->id);
    }
    render_context_end(&ctx);
    record.dispatched = true;
  }
  s.last = record;
  debug_marker_end(&marker);
  render_context_end(&marker);
}

void volumetric_fog_release() { process_state_drop<FogState>(); }
