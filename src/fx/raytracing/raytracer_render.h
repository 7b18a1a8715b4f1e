// The raytracer's render callback: every call clears the raytracer's targets; the
// Geometry pass shows the partition's box; the Deferred pass (after the G-buffer
// exists) traces reflections and transparency, by the legacy raster path or the
// compute path (raytracer_trace.h), and resolves the result over time into the
// deferred context's current "Raytrace" target, which the composite adds in.
//
// Main thread only.
#pragma once

#include <string>

#include "engine/renderer/render_pass.h"
#include "system/timestep.h"

class raytracerfx;
class Camera;
struct Texture;

// "Raytracer:{0} {1}" (labels) and "Raytracer:Render:{0} {1}" (profiler scopes)
// with the pass kind's name and a text.
std::string raytracer_label(const char* format, Renderer::Pass pass, const std::string& text);

// The environment the traces sample: the texture of the environment-map resource
// named by "envmap", else the node's fallback cube.
Texture* raytracer_environment(raytracerfx* node);

// What the last call did (tests and statistics).
struct RaytracerRenderRecord {
  bool cleared = false;
  bool traced = false;           // a trace path ran
  bool legacy = false;           // which one
  bool box_shown = false;        // the Geometry pass queued the box display
  bool resolved = false;         // the TAA resolve ran
  bool resolve_copied = false;   // as a copy of the composite (the new frame weighed 1)
  int32_t draws = 0;             // legacy full-screen draws
  bool glass_skipped = false;    // the legacy glass variant was left out: no material can show it
  int32_t primitive_id_passes = 0;
  int32_t refinements = 0;
  int32_t shade_passes = 0;
};
const RaytracerRenderRecord& raytracer_render_last();

// The node's render request callback, on the frame its Process was handed (null:
// no G-buffer to trace into).
void raytracer_render(raytracerfx* node, const DeferredFrame* frame, Camera* camera, const Matrix* model,
                      Renderer::Pass pass, Timestep timestep);
