/*
 * Collects the gizmo and preview requests that components push during a frame, refusing
 * duplicates, and keeps a copy of an earlier list for readers. Each push first brings two lookup
 * maps up to date with the list, then searches them, then appends. The list itself is handed out
 * for change, so the maps are repaired lazily at the next push. A snapshot has to be taken before
 * the list is emptied, or it copies nothing.
 */
#include "engine/renderer/ui_requests.h"

#include <algorithm>
#include <cstring>

#include "engine/graph/component.h"
#include "engine/graph/project.h"
#include "system/hash_map.h"
#include "system/log.h"
#include "system/process_state.h"
#include "system/strings.h"

namespace {

// Appending to a deque leaves references to its elements valid, so a request pointer returned by
// one push survives later pushes. The maps store positions, which hold only while nothing is
// removed from the middle.
struct UiRequestLists {
  std::deque<UiRequest> current;
  std::deque<UiRequest> previous;
  // Where the first request of each (component, sub-part) and of each component
  // stands in `current`, for the first `indexed` requests: a push looks its
  // duplicate up there instead of searching every request of the frame (each
  // node of a large scene pushes one).
  HashMap<uint64_t, size_t> by_part;
  HashMap<int32_t, size_t> by_component;
  // Trails `current` after a push: the new request enters the maps at the next call of
  // indexed_lists.
  size_t indexed = 0;
};

UiRequestLists& lists() { return process_state<UiRequestLists>(); }

uint64_t part_key(int32_t component_id, int32_t subcomponent) {
  // The inner casts keep a negative sub-part out of the upper half: component 5 with sub-part -1
  // gives 0x00000005FFFFFFFF. Sign extension would give every component the same key for -1.
  return (static_cast<uint64_t>(static_cast<uint32_t>(component_id)) << 32) | static_cast<uint32_t>(subcomponent);
}

// Brings the maps in step with `current`: the frame driver empties the list
// between frames, and requests are only appended otherwise (the removal of a
// project's requests starts the maps again).
UiRequestLists& indexed_lists() {
  UiRequestLists& l = lists();
  // Only the length is compared, so the first push after an emptying must come while the list is
  // still shorter than `indexed`.
  if (l.indexed > l.current.size()) {
    l.by_part.clear();
    l.by_component.clear();
    l.indexed = 0;
  }
  for (; l.indexed < l.current.size(); ++l.indexed) {
    const UiRequest& r = l.current[l.indexed];
    // try_emplace leaves an existing entry alone, so the earliest request keeps the key.
    l.by_part.try_emplace(part_key(r.component_id, r.subcomponent), l.indexed);
    l.by_component.try_emplace(r.component_id, l.indexed);
  }
  return l;
}

// Needs a non-null component, which the push functions check. The project and the selection are
// recorded as they stand at the push; null bounds leave the request's default ones.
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

// For a duplicate, the request already in the list is returned and the new matrices, bounds and
// mode are dropped. That request can be a preview, because previews are stored under sub-part -1.
// Null comes back only for a null component.
UiRequest* uiPushActiveTransformationForComponentForSubcomponent(EngineComponent* component, int32_t subcomponent,
                                                                 void* user_data, const Matrix& local_matrix,
                                                                 const Matrix& world_matrix, const float bounds[6],
                                                                 int32_t mode) {
  if (!component) return nullptr;
  UiRequestLists& l = indexed_lists();
  std::deque<UiRequest>& list = l.current;
  if (auto it = l.by_part.find(part_key(component->id, subcomponent)); it != l.by_part.end()) {
    LOG_WARN("Component %s trying to push duplicate gizmo\\n", text_shown(component->name).c_str());
    return &list[it->second];
  }
  list.push_back(
      make_request(component, subcomponent, user_data, local_matrix, world_matrix, bounds, mode, kUiRequestGizmo));
  return &list.back();
}

UiRequest* uiPushActiveTransformationForComponent(EngineComponent* component, void* user_data,
                                                  const Matrix& local_matrix, const Matrix& world_matrix,
                                                  const float bounds[6], int32_t mode) {
  // Sub-part -1 stands for the component as a whole.
  return uiPushActiveTransformationForComponentForSubcomponent(component, -1, user_data, local_matrix, world_matrix,
                                                               bounds, mode);
}

void uiPushScenePreviewForComponent(EngineComponent* component, void* user_data, const Matrix& local_matrix,
                                    const Matrix& world_matrix, const float bounds[6]) {
  if (!component) return;
  UiRequestLists& l = indexed_lists();
  std::deque<UiRequest>& list = l.current;
  // Stricter than the gizmo check: a request for any sub-part blocks the preview. In the other
  // order, a gizmo for sub-part 3 is still accepted after a preview, since its key differs.
  if (auto it = l.by_component.find(component->id); it != l.by_component.end()) {
    const UiRequest& existing = list[it->second];
    LOG_WARN("Component %s trying to push duplicate gizmo:%s\\n", text_shown(component->name).c_str(),
             existing.kind == kUiRequestGizmo ? "gizmo" : "preview");
    return;
  }
  list.push_back(make_request(component, -1, user_data, local_matrix, world_matrix, bounds, 0, kUiRequestPreview));
}

// Keeps the remaining requests in order but moves them, so request pointers obtained earlier must
// not be used afterwards.
void ui_requests_remove_project(const Project* project) {
  UiRequestLists& l = lists();
  l.current.erase(
      std::remove_if(l.current.begin(), l.current.end(), [&](const UiRequest& r) { return r.project == project; }),
      l.current.end());
  // The length test in indexed_lists could miss this removal: with three requests and `indexed` at
  // 2, removing one leaves a size of 2, and the maps would keep outdated positions.
  l.by_part.clear();
  l.by_component.clear();
  l.indexed = 0;
}
