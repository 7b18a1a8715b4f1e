// The frame renderer: one frame of the current project into the current deferred
// context, once per active project and frame.
//
// project_frame_render, in order: the frame-wide resets (raytracer look-up, draw
// count, curve rows), the G-buffer clears, the tag map, the update pass in which
// every component's Process queues its requests, the scene hierarchy, the
// collection of pass instances (the scene player's BuildScenePasses plus one per
// function request), their ordering (pass_order.h), the pass log and the execution
// by pass kind. Without a scene player no drawing request runs; function requests
// without dependencies still do.
//
// Main thread only.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "engine/renderer/render_pass.h"
#include "engine/scene/camera.h"
#include "system/mathlib.h"
#include "system/timestep.h"

struct Texture;
struct Project;
class EngineComponent;
namespace GFXAPI {
struct Framebuffer;
}

// The deferred renderer's state for one position in the list of active projects.
struct DeferredContext {
  // Which of the two depth targets is in use (0 or 1).
  int32_t depth_index = 0;
  // The two depth targets the index selects from; null until the deferred
  // targets are built.
  std::array<Texture*, 2> depth_targets{nullptr, nullptr};
  // The camera the context last rendered with.
  Camera camera;
  // The framebuffers a frame renders into; null until the deferred targets are
  // built for the context (the frame then skips what needs them).
  GFXAPI::Framebuffer* deep = nullptr;         // "deferred_deep": the G-buffer
  GFXAPI::Framebuffer* deep_shadow = nullptr;  // "deferred_deep_shadow": global shadows
  GFXAPI::Framebuffer* raytrace[2] = {nullptr, nullptr};  // "deferred_raytrace0/1", by depth_index
};

// A new deferred context. Its render-size targets are not created yet (null).
DeferredContext* deferred_context_create();

// The deferred context that the frame renderer and the deferred passes use now;
// the frame driver sets it before every project render.
DeferredContext* current_deferred_context();
void current_deferred_context_set(DeferredContext* context);

// One line of the pass log: "RPI:{owner} / {pass}   {x} {y} {z}" for a request
// instance (the translation of its matrix), "RFI:{owner} / {pass}" for a function.
struct RenderPassLogEntry {
  EngineComponent* component = nullptr;  // the request's owner; null for functions
  std::string text;
};
// The log of the last project rendered.
const std::vector<RenderPassLogEntry>& render_pass_log();

// The first component of the current project of the "Raytracer" node type, found
// at the start of every project frame; null when there is none.
EngineComponent* frame_raytracer();
// The per-draw material index the next renderer takes (1 at the start of every
// project frame, so 0 is never handed out).
int32_t& frame_draw_count();

// Renders the current project into the current deferred context.
void project_frame_render(Timestep timestep);

// The collected and ordered instances of the frame: BuildScenePasses of every
// component of the list, then one "Function" instance per function request.
std::vector<RenderPassInstance> render_passes_collect(const std::vector<EngineComponent*>& components,
                                                      RenderPassRequestList* list);
// Executes the ordered instances by kind: functions are called; Shadowmap renders
// each cascade of a shadow-casting light into its shadow target; Deferred renders
// into the G-buffer (or the particle target for target 2); Geometry just calls;
// other kinds do not run. The framebuffer and render-state stacks end as they began.
void render_passes_execute(std::vector<RenderPassInstance>& instances, Timestep timestep);

// Test hook: no current deferred context, empty log.
// Contexts made by deferred_context_create are owned by their callers.
void frame_renderer_test_reset();
