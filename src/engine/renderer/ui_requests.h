// Viewport overlay requests: while a frame renders, nodes announce a transformation
// gizmo (for the whole component or one numbered sub-part) or a scene preview to
// the editor's renderer viewport. The frame driver copies the list to the
// previous-frame list and empties it at the start of every frame; the viewport and
// the wireframe overlay read it after the frame.
//
// The records live in stable storage: a pointer a push returns stays valid for the
// whole frame, whatever is pushed after it.
//
// Main thread only.
#pragma once

#include <cstdint>
#include <deque>
#include <string>

#include "system/mathlib.h"

class EngineComponent;
struct Project;

struct UiRequest {
  std::string label;         // empty when pushed; the pushing node may set it
  int32_t component_id = 0;  // the component's sequential id
  int32_t subcomponent = -1;  // the sub-part the gizmo edits; -1 the whole component
  Project* project = nullptr;  // current when pushed
  void* user_data = nullptr;
  Matrix local_matrix{};  // from the component's own transform parameters
  Matrix world_matrix{};  // as rendered, after its parents
  float bounds[6] = {0, 0, 0, 0, 0, 0};  // min x, y, z, max x, y, z in the component's space
  int32_t mode = 0;  // wire shape: 0 box, 1 sphere, 2 cone, otherwise a camera frustum
  uint8_t active = 0;  // the component is selected
  uint8_t kind = 0;    // 1 transformation gizmo, 0 scene preview
};

inline constexpr uint8_t kUiRequestPreview = 0;
inline constexpr uint8_t kUiRequestGizmo = 1;

// This frame's requests in push order, and the previous frame's.
std::deque<UiRequest>& ui_requests();
const std::deque<UiRequest>& ui_requests_previous();
// Copies this frame's list into the previous-frame list (the frame driver then empties it).
void ui_requests_snapshot();

// A gizmo for the component's sub-part. A request with the same component and
// sub-part (of either kind) already this frame: "Component %s trying to push
// duplicate gizmo" is logged and that first record is returned unchanged.
UiRequest* uiPushActiveTransformationForComponentForSubcomponent(EngineComponent* component, int32_t subcomponent,
                                                                 void* user_data, const Matrix& local_matrix,
                                                                 const Matrix& world_matrix, const float bounds[6],
                                                                 int32_t mode);
// The same for the whole component (sub-part -1).
UiRequest* uiPushActiveTransformationForComponent(EngineComponent* component, void* user_data,
                                                  const Matrix& local_matrix, const Matrix& world_matrix,
                                                  const float bounds[6], int32_t mode);
// A scene preview; refused (logged) when the component has any request this frame.
void uiPushScenePreviewForComponent(EngineComponent* component, void* user_data, const Matrix& local_matrix,
                                    const Matrix& world_matrix, const float bounds[6]);
// Removes the project's requests, keeping the others in order.
void ui_requests_remove_project(const Project* project);
