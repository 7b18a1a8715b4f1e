#include "engine/renderer/frame_renderer.h"

#include "engine/graph/graph_manager.h"
#include "system/log.h"
#include "engine/graph/project.h"

namespace {

struct FrameRendererState {
  DeferredContext* current = nullptr;
  std::vector<UiRequest> requests;
  std::vector<UiRequest> previous_requests;
};

FrameRendererState& state() {
  static FrameRendererState s;
  return s;
}

}  // namespace

DeferredContext* deferred_context_create() { return new DeferredContext; }

DeferredContext* current_deferred_context() { return state().current; }

void current_deferred_context_set(DeferredContext* context) { state().current = context; }

std::vector<UiRequest>& ui_requests() { return state().requests; }

const std::vector<UiRequest>& ui_requests_previous() { return state().previous_requests; }

void ui_requests_snapshot() { state().previous_requests = state().requests; }

void project_frame_render(Timestep timestep) {
  if (!current_project()) {
    LOG_ERROR("No current project to render");
    return;
  }
  // The request lists live for one project render; nothing executes them yet.
  RenderPassRequestList requests;
  graph_update_pass(&requests, timestep);
}

void frame_renderer_test_reset() {
  FrameRendererState& s = state();
  s.current = nullptr;
  s.requests.clear();
  s.previous_requests.clear();
}
