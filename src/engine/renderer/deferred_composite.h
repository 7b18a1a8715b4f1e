// The deferred composite: one compute dispatch that gathers the frame context's
// targets (lit image, emissive, voxel lighting, screen-space reflections, fog,
// blended particles, wireframe overlay, debug views) into its current final
// composite, optionally followed by a temporal resolve against the previous final
// composite. Also the copy of a material property into the stencil of the frame
// context's current depth targets, for the raytracer.
//
// Main thread only.
#pragma once

#include <cstdint>

struct DeferredFrame;
struct Texture;

// "CompositeParamsBuffer" (16 bytes).
struct CompositeParams {
  float one = 1.0f;
  int32_t debug_view = 0;        // the editor's debug view for the project shown, else 0
  float raytrace_scale = 0.0f;   // width of the raytrace target / width of "deferred_deep"
  float reserved = 0.0f;
};
static_assert(sizeof(CompositeParams) == 16);

// "TAAResolveParamsBuffer" (16 bytes).
struct TaaResolveParams {
  float new_frame_blend = 1.0f;
  float clamp_gamma = 1.0f;
  float reserved[2] = {};
};
static_assert(sizeof(TaaResolveParams) == 16);

// "CopyRTMaterialPropertyToStencilParamsBuffer" (16 bytes).
struct CopyToStencilParams {
  int32_t mode = 0;  // 1 full size, 2 half size
  int32_t value = 0;
  int32_t reserved[2] = {};
};
static_assert(sizeof(CopyToStencilParams) == 16);

// The editor's main-view debug index (0 "Composite" .. 19 "Debug Image"); the
// editor sets it. It reaches the shader only for a frame whose project is shown
// (DeferredFrame::shown).
int32_t& viewport_debug_view();

// What the last composite did (for statistics and tests).
struct CompositeRecord {
  bool resolved = false;           // the temporal resolve ran
  Texture* composite_target = nullptr;  // "imTarget" of the composite dispatch
  int32_t debug_view = 0;
  bool simple = false;             // the COMPOSITE_SIMPLE program was used
};
const CompositeRecord& deferred_composite_last();

// The composite of the frame's context with the frame's set-up block (and the
// editor's debug view when the frame's project is shown); with the
// frame's screen-space reflections off, "SSRDest" is cleared to zero first. A frame
// without context, shared state or final composite target does nothing.
void deferred_composite(const DeferredFrame& frame);

// Marks in the stencil of the frame context's current full- and half-size depth
// targets (value 1) the pixels whose material property in `material_tags` matches
// `value`.
void deferred_copy_material_to_stencil(const DeferredFrame& frame, Texture* material_tags, int32_t value);

// Builds the composite programs (the editor's, the player's COMPOSITE_SIMPLE, the
// two temporal resolves, the material-to-stencil copy) into the device's deferred
// programs; nothing without a device.
void deferred_composite_setup();

// The stencil framebuffer freed and the switches back to their defaults (the
// deferred renderer's shutdown).
void deferred_composite_release();
