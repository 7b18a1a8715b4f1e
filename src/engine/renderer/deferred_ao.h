// Screen-space ambient occlusion of the deferred renderer (ground-truth ambient
// occlusion, GTAO): a compute pass that builds a depth pyramid of the current depth
// (linear view depth in level 0, the nearest depth of each 2 x 2 block in levels 1
// to 4), then a compute pass that writes the visibility (1 = unoccluded) into the
// current context's occlusion target ("txtDeferredHBAO", r16f), read by the
// lighting passes and the composite as "sScreenSpaceOcclusion".
//
// The pyramid "GTAO Depth Mip Pyramid" (r32f, full mip chain) is one process-wide
// texture made at the first call with the size of the "deferred_deep" framebuffer
// given then; it is remade when a later call brings another size. Every call
// overwrites levels 0 to 4 before reading them.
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
};
const GtaoPrograms& gtao_programs();

// Builds the two programs (called by deferred_setup).
void gtao_setup();

// Records the pyramid pass and the occlusion pass for the given "deferred_deep"
// framebuffer (slot 0 depth, slot 2 albedo, slot 3 packed normal) into `target`,
// seen through the cameras of the frame's context (identity without one); the
// scene player hands its frame context's own G-buffer and occlusion target. A pass
// whose program does not begin is skipped; the other still runs.
void RenderGTAO(const DeferredFrame& frame, GFXAPI::Framebuffer* deep, Texture* target, float radius);

// What the last RenderGTAO recorded (for statistics and tests).
struct GtaoRecord {
  bool pyramid_ran = false;
  bool occlusion_ran = false;
  uint32_t width = 0;  // the dispatch size w x h
  uint32_t height = 0;
  uint32_t pyramid_groups[2] = {};
  uint32_t occlusion_groups[2] = {};
  GtaoParams params;
};
const GtaoRecord& gtao_last();

// The pyramid groups (16 x 16) and occlusion groups (8 x 8) for an albedo of
// width x height, rounded up.
void gtao_group_counts(uint32_t width, uint32_t height, uint32_t pyramid[2], uint32_t occlusion[2]);

// The depth pyramid; null before the first RenderGTAO.
Texture* gtao_depth_pyramid();

// Test hook: releases the pyramid and forgets the programs.
void gtao_test_reset();
