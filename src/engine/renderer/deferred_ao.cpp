/*
 * Turns a framebuffer's depth and normals into an occlusion texture by recording compute passes,
 * with programs, textures and the resolution choice held in one process-wide state. gtao_setup has
 * to fill in the programs first, since a pass without a usable program is skipped. RenderGTAO then
 * takes the half or full variant, makes or resizes the textures it needs, and records the passes
 * so that each reads what the one before it wrote. What it ran is kept as a record for the
 * getters, until gtao_release drops the whole state.
 */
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
#include "system/process_state.h"
#include "system/timestep.h"

namespace {

// The pyramid pass binds this many outputs, "imOutputDepthMip0" to "imOutputDepthMip4", and
// pyramid_for compares the same number with the mip count to decide whether the spare is needed.
constexpr int32_t kPyramidLevelsWritten = 5;

// Owns its three textures and releases them in the destructor, so copying is deleted: a second
// copy would release them again. The programs are plain pointers that are not released here.
struct GtaoState {
  GtaoPrograms programs;
  bool half_resolution = true;
  Texture* pyramid = nullptr;  // "GTAO Depth Mip Pyramid"
  Texture* spare = nullptr;    // 1 x 1 sink for the levels a small pyramid lacks
  Texture* half = nullptr;     // "GTAO Half Occlusion"
  GtaoRecord last;

  GtaoState() = default;
  GtaoState(const GtaoState&) = delete;
  GtaoState& operator=(const GtaoState&) = delete;
  ~GtaoState() {
    txtRelease(pyramid);
    txtRelease(spare);
    txtRelease(half);
  }
};

GtaoState& state() { return process_state<GtaoState>(); }

// gtao_setup may leave a program null or flagged invalid; either one makes its pass be skipped.
bool usable(const Program* program) { return program && !program->invalid; }

// Accepts a null framebuffer, which lets RenderGTAO fetch its inputs first and test them all
// together. The index is not checked.
Texture* slot(GFXAPI::Framebuffer* fb, int32_t index) { return fb ? fb->slots[index].texture : nullptr; }

bool has_size(const Texture* t, uint32_t w, uint32_t h) {
  return static_cast<uint32_t>(t->width) == w && static_cast<uint32_t>(t->height) == h;
}

// The texture held in `held` at w x h: made, every level cleared to `clear`, when
// missing or of another size (the old one released).
Texture* texture_at_size(Texture*& held, const char* name, bool mips, int32_t image_type, uint32_t w, uint32_t h,
                         const VkClearColorValue& clear) {
  // `held` refers to the state's own pointer, so a resize replaces the texture there. A pointer
  // taken earlier through a getter should not be kept across a size change.
  if (held && !has_size(held, w, h)) {
    txtRelease(held);
    held = nullptr;
  }
  if (!held) {
    const int32_t width = static_cast<int32_t>(w), height = static_cast<int32_t>(h);
    held = mips ? txtCreateWithMips(name, kTextureKind2D, width, height, image_type)
                : txtCreate(name, kTextureKind2D, width, height, image_type);
    // A texture without an id is not cleared but still returned; RenderGTAO tests the id before it
    // records anything.
    if (held && held->id != 0) texture_clear_color_all_mips_now(held, clear);
  }
  return held;
}

// The pyramid at w x h (cleared when made), with the spare level sink when it has
// fewer levels than the pass writes.
Texture* pyramid_for(uint32_t w, uint32_t h) {
  GtaoState& s = state();
  texture_at_size(s.pyramid, "GTAO Depth Mip Pyramid", true, IMAGE_TYPE_R32F, w, h, VkClearColorValue{});
  // Five levels need a larger side of at least 16 (16, 8, 4, 2, 1). An 8 x 8 pyramid has four, so
  // level 4 needs the sink. Its size never depends on the pyramid, so it is made once and kept.
  if (s.pyramid && s.pyramid->mip_count < kPyramidLevelsWritten && !s.spare) {
    s.spare = txtCreate("GTAO Depth Mip Spare", kTextureKind2D, 1, 1, IMAGE_TYPE_R32F);
    if (s.spare && s.spare->id != 0) texture_clear_color_now(s.spare, VkClearColorValue{});
  }
  return s.pyramid;
}

// Rounds up so that an odd last row or column still gets a texel: 1081 gives 541, and 1 gives 1.
uint32_t half_of(uint32_t size) { return (size + 1) / 2; }

}  // namespace

const GtaoPrograms& gtao_programs() { return state().programs; }
const GtaoRecord& gtao_last() { return state().last; }
Texture* gtao_depth_pyramid() { return state().pyramid; }
Texture* gtao_half_occlusion() { return state().half; }
// Only the flag changes here. At 1920 x 1080 the next RenderGTAO after a switch to full replaces
// the 960 x 540 pyramid by a full-size one, while the half-size occlusion texture stays allocated
// until gtao_release.
void gtao_set_half_resolution(bool half) { state().half_resolution = half; }
bool gtao_half_resolution() { return state().half_resolution; }

// For 1920 x 1080 at half resolution the size is 960 x 540: 60 x 34 pyramid groups (540 / 16 =
// 33.75, rounded up) and 120 x 68 for both the occlusion and the upsample.
GtaoGroupCounts gtao_group_counts(uint32_t width, uint32_t height, bool half_resolution) {
  GtaoGroupCounts g;
  const uint32_t w = half_resolution ? half_of(width) : width;
  const uint32_t h = half_resolution ? half_of(height) : height;
  g.pyramid[0] = deferred_group_count(w, 16);
  g.pyramid[1] = deferred_group_count(h, 16);
  g.occlusion[0] = deferred_group_count(w, 8);
  g.occlusion[1] = deferred_group_count(h, 8);
  if (half_resolution) {
    // One invocation per half-size texel, writing its 2 x 2 pixels.
    g.upsample[0] = deferred_group_count(w, 8);
    g.upsample[1] = deferred_group_count(h, 8);
  }
  return g;
}

// The two shared shaders are built both with and without the define, so changing the resolution
// later only selects other programs and rebuilds nothing.
void gtao_setup() {
  GtaoPrograms& p = state().programs;
  DefineMap half;
  half.insert_or_assign("GTAO_HALF_RESOLUTION", ShaderText("1"));
  p.depth_mip_chain = program_build_compute("shaders/deferred/gtao_depth_mip_chain.comp", empty_define_map);
  p.occlusion = program_build_compute("shaders/deferred/gtao.comp", empty_define_map);
  p.depth_mip_chain_half = program_build_compute("shaders/deferred/gtao_depth_mip_chain.comp", half);
  p.occlusion_half = program_build_compute("shaders/deferred/gtao.comp", half);
  p.upsample = program_build_compute("shaders/deferred/gtao_upsample.comp", empty_define_map);
  if (p.depth_mip_chain) p.depth_mip_chain->name = "Deferred: GTAO Depth Pyramid";
  if (p.occlusion) p.occlusion->name = "Deferred: GTAO";
  if (p.depth_mip_chain_half) p.depth_mip_chain_half->name = "Deferred: GTAO Depth Pyramid (half)";
  if (p.occlusion_half) p.occlusion_half->name = "Deferred: GTAO (half)";
  if (p.upsample) p.upsample->name = "Deferred: GTAO Upsample";
}

void RenderGTAO(const DeferredFrame& frame, GFXAPI::Framebuffer* deep, Texture* target, float radius) {
  GtaoState& s = state();
  Texture* depth = slot(deep, kFramebufferSlotDepth);
  Texture* albedo = slot(deep, kFramebufferSlotColour0);
  Texture* normal = slot(deep, kFramebufferSlotColour0 + 1);
  // Returning here, or when the marker context does not begin, leaves the previous record in
  // place.
  if (!deep || !target || !depth || !albedo || !normal) {
    return;
  }
  RenderContext marker;
  if (!render_context_begin(&marker)) {
    return;
  }
  debug_marker_begin(&marker, "RenderGTAO");

  GtaoRecord record;
  record.half_resolution = s.half_resolution;
  // Clamped before the cast, because a negative size would turn into a huge unsigned one.
  record.width = static_cast<uint32_t>(std::max(fbGetWidth(deep), 0));
  record.height = static_cast<uint32_t>(std::max(fbGetHeight(deep), 0));
  record.occlusion_width = record.half_resolution ? half_of(record.width) : record.width;
  record.occlusion_height = record.half_resolution ? half_of(record.height) : record.height;
  // The groups come from the albedo's size but the textures from the framebuffer's, so the two
  // must agree for the dispatch to cover the textures.
  record.groups = gtao_group_counts(static_cast<uint32_t>(albedo->width), static_cast<uint32_t>(albedo->height),
                                    record.half_resolution);
  record.params.radius = radius;
  // With a zero side no texture is made, `ready` stays false and no pass runs, yet the record is
  // still stored with its flags false.
  const bool sized = record.width && record.height;
  Texture* pyramid = sized ? pyramid_for(record.occlusion_width, record.occlusion_height) : nullptr;
  Texture* occlusion_target = target;
  if (record.half_resolution) {
    // Cleared to unoccluded when made.
    occlusion_target =
        sized ? texture_at_size(s.half, "GTAO Half Occlusion", false, IMAGE_TYPE_R16F, record.occlusion_width,
                                record.occlusion_height, VkClearColorValue{{1.0f, 1.0f, 1.0f, 1.0f}})
              : nullptr;
  }
  // Chosen by the same copied flag as the texture sizes, so programs and textures match within a
  // call.
  Program* pyramid_program = record.half_resolution ? s.programs.depth_mip_chain_half : s.programs.depth_mip_chain;
  Program* occlusion_program = record.half_resolution ? s.programs.occlusion_half : s.programs.occlusion;
  const bool ready = pyramid && pyramid->id != 0 && occlusion_target && occlusion_target->id != 0;

  if (ready) {
    // The depth pyramid.
    RenderContext ctx;
    if (usable(pyramid_program) && BeginRenderCompute(&ctx, pyramid_program)) {
      {
        // The inner block destroys the timing scope while its context is still open, before
        // render_context_end.
        ProfileScope timing(&ctx, "Render GTAO: Depth Pyramid");
        TextureBindingMap textures;
        binding_descriptor_init_mip0(&textures["sTextureDepth"], depth, 0, kSamplerNearestClamp);
        // Each of the five outputs gets a binding even when the pyramid is too small to have that
        // level.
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
        deferred_params_bind(ctx, frame.context, record.width, record.height, record.groups.pyramid[0],
                             record.groups.pyramid[1], nullptr, textures, buffers, true);
        // The occlusion pass samples the pyramid next, so these writes must be visible to compute
        // first.
        render_context_image_barrier_compute(&ctx, pyramid->id);
      }
      render_context_end(&ctx);
      record.pyramid_ran = true;
    }
  }

  if (ready) {
    // The occlusion.
    RenderContext ctx;
    if (usable(occlusion_program) && BeginRenderCompute(&ctx, occlusion_program)) {
      {
        ProfileScope timing(&ctx, "Render GTAO: Main");
        TextureBindingMap textures;
        // Levels past the fifth are not written by the pyramid pass and keep their clear value of
        // zero: a 960 x 540 pyramid has ten levels, of which 5 to 9 stay so.
        binding_descriptor_init(&textures["sTextureDepthPyramid"], pyramid, kSamplerNearestMipsBorder);
        binding_descriptor_init_level(&textures["imTarget"], occlusion_target, 0);
        binding_descriptor_init_mip0(&textures["sNormalMaterial"], normal, 0, kSamplerNearestClamp);
        BindingMap buffers = global_property_bindings();
        global_variables_bindings(&buffers, Timestep{});
        buffers["GTAOParamsBuffer"] = buffer_binding_inline(&record.params, sizeof(record.params));
        deferred_params_bind(ctx, frame.context, record.width, record.height, record.groups.occlusion[0],
                             record.groups.occlusion[1], nullptr, textures, buffers, true);
        render_context_barrier_written(&ctx);
        // At half resolution this image is read by the upsample below; at full resolution it is
        // already the caller's target.
        render_context_image_barrier(&ctx, occlusion_target->id);
      }
      render_context_end(&ctx);
      record.occlusion_ran = true;
    }
  }

  // Does not ask whether the occlusion pass ran. If that was skipped, the upsample spreads what
  // the half-size texture already held: 1 when just made, otherwise an earlier result.
  if (ready && record.half_resolution) {
    // The depth-aware upsample into the target.
    RenderContext ctx;
    if (usable(s.programs.upsample) && BeginRenderCompute(&ctx, s.programs.upsample)) {
      {
        ProfileScope timing(&ctx, "Render GTAO: Upsample");
        TextureBindingMap textures;
        binding_descriptor_init_mip0(&textures["sTextureDepth"], depth, 0, kSamplerNearestClamp);
        binding_descriptor_init(&textures["sTextureDepthPyramid"], pyramid, kSamplerNearestMipsBorder);
        binding_descriptor_init_mip0(&textures["sOcclusionHalf"], occlusion_target, 0, kSamplerNearestClamp);
        binding_descriptor_init_level(&textures["imTarget"], target, 0);
        BindingMap buffers = global_property_bindings();
        deferred_params_bind(ctx, frame.context, record.width, record.height, record.groups.upsample[0],
                             record.groups.upsample[1], nullptr, textures, buffers, true);
        render_context_barrier_written(&ctx);
        render_context_image_barrier(&ctx, target->id);
      }
      render_context_end(&ctx);
      record.upsample_ran = true;
    }
  }

  // Stored whichever passes ran, so the flags tell a skipped pass from a recorded one.
  s.last = record;
  debug_marker_end(&marker);
  render_context_end(&marker);
}

// References from gtao_programs and gtao_last end with the state. Later calls start from a fresh
// one with null programs, so gtao_setup must run again before any pass can.
void gtao_release() { process_state_drop<GtaoState>(); }
