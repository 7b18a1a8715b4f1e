// The frame renderer: renders the current project into the current deferred
// context, once per active project and frame.
//
// What exists so far is the part the frame driver needs: the update pass over
// the current project's components (each component's Process runs and may queue
// work), the deferred-context record with the fields the driver reads, the
// process-wide current deferred context, and the per-frame UI request lists.
// Not here yet: the render-pass requests and their execution, the G-buffer and
// its clears, the deferred passes, the scene hierarchy, the curve texture rows.
// None of those is pretended: a project render draws nothing until they exist,
// and a deferred context holds no targets (its texture pointers stay null).
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "engine/scene/camera.h"
#include "system/mathlib.h"
#include "system/timestep.h"

struct Texture;
struct Project;

// The per-frame lists a component's Process appends its render-pass requests to.
// The request kinds and their lists come with the render-pass scheduler; until
// then the update pass hands an empty record through.
struct RenderPassRequestList {};

// The deferred renderer's state for one position in the list of active projects.
struct DeferredContext {
  // Which of the two depth targets is in use (0 or 1).
  int32_t depth_index = 0;
  // The two depth targets the index selects from; null until the deferred
  // targets are built.
  std::array<Texture*, 2> depth_targets{nullptr, nullptr};
  // The camera the context last rendered with.
  Camera camera;
};

// A new deferred context. Its render-size targets are not created yet (null).
DeferredContext* deferred_context_create();

// The deferred context that the frame renderer and the deferred passes use now;
// the frame driver sets it before every project render.
DeferredContext* current_deferred_context();
void current_deferred_context_set(DeferredContext* context);

// A request of a component to the editor's viewport (a transform gizmo or a
// scene preview), made while the component updates. The push operations come
// with the viewport overlays; the lists below exist so the frame driver can
// turn them over every frame.
struct UiRequest {
  std::string label;
  int32_t component_id = 0;
  int32_t subcomponent = -1;
  Project* project = nullptr;
  void* user_data = nullptr;
  Matrix local_matrix{};
  Matrix world_matrix{};
  float bounds[6] = {0, 0, 0, 0, 0, 0};
  int32_t mode = 0;
  uint8_t active = 0;
  uint8_t kind = 0;
};

// This frame's requests, in push order, and the previous frame's.
std::vector<UiRequest>& ui_requests();
const std::vector<UiRequest>& ui_requests_previous();
// Copies this frame's requests into the previous-frame list. The frame driver
// calls it at the start of every frame and then empties this frame's list.
void ui_requests_snapshot();

// Renders the current project into the current deferred context: a new frame
// stamp, then the update pass over every component of the current list that does
// not skip per-frame updates (upstream first, each once per stamp).
void project_frame_render(Timestep timestep);

// Test hook: no current deferred context, empty request lists. Contexts made by
// deferred_context_create are owned by their callers and are not touched.
void frame_renderer_test_reset();
