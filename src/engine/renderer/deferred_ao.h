// Screen-space ambient occlusion of the deferred renderer (ground-truth ambient
// occlusion, GTAO), written into the frame context's occlusion target
// ("txtDeferredHBAO", r16f; 1 = unoccluded), read by the lighting passes and the
// composite as "sScreenSpaceOcclusion".
//
// At half resolution (the default) three compute passes: a depth pyramid of half
// the render size (level 0 the linear view depth of the top-left pixel of each
// 2 x 2 block, levels 1 to 4 the nearest depth of the pixels below each texel), the
// occlusion of those top-left pixels into the half-size "GTAO Half Occlusion"
// (r16f), and a depth-aware upsample into the target. At full resolution two: a
// full-size pyramid (level 0 every pixel's linear depth) and the occlusion of every
// pixel straight into the target.
//
// The pyramid "GTAO Depth Mip Pyramid" (r32f, full mip chain) and the half-size
// occlusion are process-wide textures made at the first call that needs them with
// the size the "deferred_deep" framebuffer gives then; they are remade when a later
// call brings another size or resolution. Every call overwrites the levels and
// texels it reads.
//
// Main thread only.
#pragma once

#include <cstdint>

struct DeferredFrame;
struct Program;
struct Texture;
namespace GFXAPI {
struct Framebuffer;
}

// "GTAOGenerateDepthMipsParamsBuffer" (12 bytes).
struct GtaoDepthMipsParams {
  float effect_radius = 0.5f;
  float effect_falloff_range = 0.615f;
  float radius_multiplier = 1.457f;
};
static_assert(sizeof(GtaoDepthMipsParams) == 12);

// "GTAOParamsBuffer" (16 bytes): the caller's radius, then three zeros.
struct GtaoParams {
  float radius = 0.0f;
  float reserved[3] = {};
};
static_assert(sizeof(GtaoParams) == 16);

struct GtaoPrograms {
  Program* depth_mip_chain = nullptr;  // "shaders/deferred/gtao_depth_mip_chain.comp"
  Program* occlusion = nullptr;        // "shaders/deferred/gtao.comp"
  // The same two with GTAO_HALF_RESOLUTION, and the upsample
  // ("shaders/deferred/gtao_upsample.comp").
  Program* depth_mip_chain_half = nullptr;
  Program* occlusion_half = nullptr;
  Program* upsample = nullptr;
};
const GtaoPrograms& gtao_programs();

// Builds the programs (called by deferred_setup).
void gtao_setup();

// Records the passes for the given "deferred_deep" framebuffer (slot 0 depth,
// slot 2 albedo, slot 3 packed normal) into `target`, seen through the cameras of
// the frame's context (identity without one); the scene player hands its frame
// context's own G-buffer and occlusion target. A pass whose program does not begin
// is skipped; the others still run.
void RenderGTAO(const DeferredFrame& frame, GFXAPI::Framebuffer* deep, Texture* target, float radius);

// Half resolution (the default) or full; the next RenderGTAO uses it.
void gtao_set_half_resolution(bool half);
bool gtao_half_resolution();

// The groups of each pass for an albedo of width x height, rounded up: the pyramid
// in 16 x 16 and the occlusion in 8 x 8 over the size it writes (half of it rounded
// up at half resolution), the upsample in 8 x 8 over that half size too, each
// invocation writing 2 x 2 pixels (zero at full resolution, which has none).
struct GtaoGroupCounts {
  uint32_t pyramid[2] = {};
  uint32_t occlusion[2] = {};
  uint32_t upsample[2] = {};
};
GtaoGroupCounts gtao_group_counts(uint32_t width, uint32_t height, bool half_resolution);

// What the last RenderGTAO recorded (for statistics and tests).
struct GtaoRecord {
  bool half_resolution = false;
  bool pyramid_ran = false;
  bool occlusion_ran = false;
  bool upsample_ran = false;
  uint32_t width = 0;  // the render size w x h
  uint32_t height = 0;
  uint32_t occlusion_width = 0;  // the size the occlusion pass wrote
  uint32_t occlusion_height = 0;
  GtaoGroupCounts groups;
  GtaoParams params;
};
const GtaoRecord& gtao_last();

// The depth pyramid and the half-size occlusion; null before a RenderGTAO made them.
Texture* gtao_depth_pyramid();
Texture* gtao_half_occlusion();

// Releases the textures, forgets the programs and goes back to half resolution
// (the deferred renderer's shutdown).
void gtao_release();
