#include "engine/renderer/deferred_ao.h"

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
#include "engine/renderer/node_bindings.h"
#include "engine/shaders/program.h"
#include "system/timestep.h"

namespace {

constexpr int32_t kPyramidLevelsWritten = 5;

struct GtaoState {
  GtaoPrograms programs;
  Texture* pyramid = nullptr;  // "GTAO Depth Mip Pyramid"
  Texture* spare = nullptr;    // 1 x 1 sink for the levels a small pyramid lacks
  GtaoRecord last;
};

GtaoState& state() {
  static GtaoState s;
  return s;
}

bool usable(const Program* program) { return program && !program->invalid; }

Texture* slot(GFXAPI::Framebuffer* fb, int32_t index) { return fb ? fb->slots[index].texture : nullptr; }

// The pyramid at w x h, made (cleared) when missing or of another size.
Texture* pyramid_for(uint32_t w, uint32_t h) {
  GtaoState& s = state();
  if (s.pyramid && (static_cast<uint32_t>(s.pyramid->width) != w || static_cast<uint32_t>(s.pyramid->height) != h)) {
    txtRelease(s.pyramid);
    s.pyramid = nullptr;
  }
  if (!s.pyramid) {
    s.pyramid = txtCreateWithMips("GTAO Depth Mip Pyramid", kTextureKind2D, static_cast<int32_t>(w),
                                  static_cast<int32_t>(h), IMAGE_TYPE_R32F);
    if (s.pyramid && s.pyramid->id != 0) texture_clear_color_all_mips_now(s.pyramid, VkClearColorValue{});
  }
  if (s.pyramid && s.pyramid->mip_count < kPyramidLevelsWritten && !s.spare) {
    s.spare = txtCreate("GTAO Depth Mip Spare", kTextureKind2D, 1, 1, IMAGE_TYPE_R32F);
    if (s.spare && s.spare->id != 0) texture_clear_color_now(s.spare, VkClearColorValue{});
  }
  return s.pyramid;
}

}  // namespace

const GtaoPrograms& gtao_programs() { return state().programs; }
const GtaoRecord& gtao_last() { return state().last; }
Texture* gtao_depth_pyramid() { return state().pyramid; }

void gtao_group_counts(uint32_t width, uint32_t height, uint32_t pyramid[2], uint32_t occlusion[2]) {
  pyramid[0] = deferred_group_count(width, 16);
  pyramid[1] = deferred_group_count(height, 16);
  occlusion[0] = deferred_group_count(width, 8);
  occlusion[1] = deferred_group_count(height, 8);
}

void gtao_setup() {
  GtaoPrograms& p = state().programs;
  p.depth_mip_chain = program_build_compute("shaders/deferred/gtao_depth_mip_chain.comp", empty_define_map);
  p.occlusion = program_build_compute("shaders/deferred/gtao.comp", empty_define_map);
  if (p.depth_mip_chain) p.depth_mip_chain->name = "Deferred: GTAO Depth Pyramid";
  if (p.occlusion) p.occlusion->name = "Deferred: GTAO";
}

void RenderGTAO(const DeferredFrame& frame, GFXAPI::Framebuffer* deep, Texture* target, float radius) {
  GtaoState& s = state();
  Texture* depth = slot(deep, kFramebufferSlotDepth);
  Texture* albedo = slot(deep, kFramebufferSlotColour0);
  Texture* normal = slot(deep, kFramebufferSlotColour0 + 1);
  if (!deep || !target || !depth || !albedo || !normal) {
    return;
  }
  RenderContext marker;
  if (!render_context_begin(&marker)) {
    return;
  }
  debug_marker_begin(&marker, "RenderGTAO");

  GtaoRecord record;
  record.width = static_cast<uint32_t>(std::max(fbGetWidth(deep), 0));
  record.height = static_cast<uint32_t>(std::max(fbGetHeight(deep), 0));
  gtao_group_counts(static_cast<uint32_t>(albedo->width), static_cast<uint32_t>(albedo->height),
                    record.pyramid_groups, record.occlusion_groups);
  record.params.radius = radius;
  Texture* pyramid = record.width && record.height ? pyramid_for(record.width, record.height) : nullptr;

  if (pyramid && pyramid->id != 0) {
    // The depth pyramid.
    RenderContext ctx;
    if (usable(s.programs.depth_mip_chain) && BeginRenderCompute(&ctx, s.programs.depth_mip_chain)) {
      {
        ProfileScope timing(&ctx, "Render GTAO: Depth Pyramid");
        TextureBindingMap textures;
        binding_descriptor_init_mip0(&textures["sTextureDepth"], depth, 0, kSamplerNearestClamp);
        for (int32_t level = 0; level < kPyramidLevelsWritten; ++level) {
          const std::string name = "imOutputDepthMip" + std::to_string(level);
          if (level < pyramid->mip_count) {
            binding_descriptor_init_level(&textures[name], pyramid, level);
          } else {
            binding_descriptor_init_level(&textures[name], s.spare, 0);
          }
        }
        GtaoDepthMipsParams mips;
        BindingMap buffers = global_property_bindings();
        buffers["GTAOGenerateDepthMipsParamsBuffer"] = buffer_binding_inline(&mips, sizeof(mips));
        deferred_params_bind(ctx, frame.context, record.width, record.height, record.pyramid_groups[0],
                             record.pyramid_groups[1], nullptr, textures, buffers, true);
        render_context_image_barrier_compute(&ctx, pyramid->id);
      }
      render_context_end(&ctx);
      record.pyramid_ran = true;
    }
  }

  if (pyramid && pyramid->id != 0) {
    // The occlusion.
    RenderContext ctx;
    if (usable(s.programs.occlusion) && BeginRenderCompute(&ctx, s.programs.occlusion)) {
      {
        ProfileScope timing(&ctx, "Render GTAO: Main");
        TextureBindingMap textures;
        binding_descriptor_init(&textures["sTextureDepthPyramid"], pyramid, kSamplerNearestMipsBorder);
        binding_descriptor_init_level(&textures["imTarget"], target, 0);
        binding_descriptor_init_mip0(&textures["sNormalMaterial"], normal, 0, kSamplerNearestClamp);
        BindingMap buffers = global_property_bindings();
        global_variables_bindings(&buffers, Timestep{});
        buffers["GTAOParamsBuffer"] = buffer_binding_inline(&record.params, sizeof(record.params));
        deferred_params_bind(ctx, frame.context, record.width, record.height, record.occlusion_groups[0],
                             record.occlusion_groups[1], nullptr, textures, buffers, true);
        render_context_barrier_written(&ctx);
        render_context_image_barrier(&ctx, target->id);
      }
      render_context_end(&ctx);
      record.occlusion_ran = true;
    }
  }

  s.last = record;
  debug_marker_end(&marker);
  render_context_end(&marker);
}

void gtao_test_reset() {
  GtaoState& s = state();
  txtRelease(s.pyramid);
  txtRelease(s.spare);
  s = GtaoState{};
}
