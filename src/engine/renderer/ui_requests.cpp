#include "engine/renderer/ui_requests.h"

#include <algorithm>
#include <cstring>

#include "engine/graph/component.h"
#include "engine/graph/project.h"
#include "system/log.h"
#include "system/process_state.h"

namespace {

struct UiRequestLists {
  std::deque<UiRequest> current;
  std::deque<UiRequest> previous;
};

UiRequestLists& lists() { return process_state<UiRequestLists>(); }

UiRequest make_request(EngineComponent* component, int32_t subcomponent, void* user_data, const Matrix& local,
                       const Matrix& world, const float bounds[6], int32_t mode, uint8_t kind) {
  UiRequest r;
  r.component_id = component->id;
  r.subcomponent = subcomponent;
  r.project = rendered_project();
  r.user_data = user_data;
  r.local_matrix = local;
  r.world_matrix = world;
  if (bounds) std::memcpy(r.bounds, bounds, sizeof(r.bounds));
  r.mode = mode;
  r.active = component->selected ? 1 : 0;
  r.kind = kind;
  return r;
}

}  // namespace

std::deque<UiRequest>& ui_requests() { return lists().current; }
const std::deque<UiRequest>& ui_requests_previous() { return lists().previous; }
void ui_requests_snapshot() { lists().previous = lists().current; }

UiRequest* uiPushActiveTransformationForComponentForSubcomponent(EngineComponent* component, int32_t subcomponent,
                                                                 void* user_data, const Matrix& local_matrix,
                                                                 const Matrix& world_matrix, const float bounds[6],
                                                                 int32_t mode) {
  if (!component) return nullptr;
  std::deque<UiRequest>& list = lists().current;
  for (UiRequest& existing : list) {
    if (existing.component_id == component->id && existing.subcomponent == subcomponent) {
      LOG_WARN("Component %s trying to push duplicate gizmo\\n", component->name.c_str());
      return &existing;
    }
  }
  list.push_back(
      make_request(component, subcomponent, user_data, local_matrix, world_matrix, bounds, mode, kUiRequestGizmo));
  return &list.back();
}

UiRequest* uiPushActiveTransformationForComponent(EngineComponent* component, void* user_data,
                                                  const Matrix& local_matrix, const Matrix& world_matrix,
                                                  const float bounds[6], int32_t mode) {
  return uiPushActiveTransformationForComponentForSubcomponent(component, -1, user_data, local_matrix, world_matrix,
                                                               bounds, mode);
}

void uiPushScenePreviewForComponent(EngineComponent* component, void* user_data, const Matrix& local_matrix,
                                    const Matrix& world_matrix, const float bounds[6]) {
  if (!component) return;
  std::deque<UiRequest>& list = lists().current;
  for (const UiRequest& existing : list) {
    if (existing.component_id == component->id) {
      LOG_WARN("Component %s trying to push duplicate gizmo:%s\\n", component->name.c_str(),
               existing.kind == kUiRequestGizmo ? "gizmo" : "preview");
      return;
    }
  }
  list.push_back(make_request(component, -1, user_data, local_matrix, world_matrix, bounds, 0, kUiRequestPreview));
}

void ui_requests_remove_project(const Project* project) {
  std::deque<UiRequest>& list = lists().current;
  list.erase(std::remove_if(list.begin(), list.end(), [&](const UiRequest& r) { return r.project == project; }),
             list.end());
}
