#include "ui/viewport_gizmos.h"

#include <imgui.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "engine/graph/component.h"
#include "engine/graph/cvar.h"
#include "engine/graph/finite_values.h"
#include "engine/graph/graph_manager.h"
#include "engine/graph/identity.h"
#include "engine/graph/node_types.h"
#include "engine/graph/project.h"
#include "engine/renderer/frame_renderer.h"
#include "engine/renderer/ui_requests.h"
#include "engine/scene/camera.h"
#include "sequencer/keyframes.h"
#include "sequencer/sequence.h"
#include "sequencer/sequencer_time.h"
#include "system/hash_map.h"
#include "system/process_state.h"
#include "system/timer.h"
#include "ui/node_config_editor.h"
#include "ui/transform_gizmo.h"
#include "ui/ui_text.h"

namespace {

namespace tg = transform_gizmo;

constexpr int32_t kCameraTypeIndex = node_type_index("Camera");

Matrix viewport_gizmos_mul(const Matrix& a, const Matrix& b) {
  Matrix out;
  for (int r = 0; r < 4; ++r) {
    for (int c = 0; c < 4; ++c) {
      float v = 0.0f;
      for (int k = 0; k < 4; ++k) v += a.m[4 * r + k] * b.m[4 * k + c];
      out.m[4 * r + c] = v;
    }
  }
  return out;
}

vec3 track_vec3(const Cvar* cvar, int32_t frame, vec3 fallback) {
  if (!cvar) return fallback;
  const KeyValue v = EvaluateTrack(cvar, static_cast<float>(frame));
  return {v[0], v[1], v[2]};
}

// Whether the parameter's track has a key at exactly the frame (found by its order).
bool keyed_at(const Cvar* cvar, int32_t frame) {
  const KeyframeTrack* track = cvar ? keyframe_track_find(cvar) : nullptr;
  if (!track) return false;
  const auto at = std::lower_bound(track->keys.begin(), track->keys.end(), frame,
                                   [](const Keyframe& k, int32_t f) { return k.frame < f; });
  return at != track->keys.end() && at->frame == frame;
}

bool same_matrix(const Matrix& a, const Matrix& b) { return std::memcmp(a.m, b.m, sizeof(a.m)) == 0; }

// The key gizmos chosen for one (component, sub-part), kept while nothing they
// were chosen from changed: the position track (its keys and every edit of a
// track), the parent part, the view and the picture rectangle, and the frame the
// timeline stands on.
struct KeyGizmoChoice {
  const KeyframeTrack* track = nullptr;
  const Keyframe* keys = nullptr;
  std::size_t key_count = 0;
  uint64_t edits = 0;
  Matrix parent{};
  tg::ScreenView view;
  int32_t current = 0;
  std::vector<int32_t> frames;
  uint64_t pass = 0;  // the pass that last used it
};

// The key gizmo being dragged: drawn while the drag lasts, wherever its key goes.
struct HeldKeyGizmo {
  bool held = false;
  int32_t component_id = 0;
  int32_t subcomponent = 0;
  int32_t frame = 0;
};

struct ViewportGizmoState {
  HashMap<uint64_t, KeyGizmoChoice> choices;  // by component id and sub-part
  HeldKeyGizmo held;
  uint64_t pass = 0;
};

ViewportGizmoState& gizmo_state() { return process_state<ViewportGizmoState>(); }

uint64_t choice_key(int32_t component_id, int32_t subcomponent) {
  return (static_cast<uint64_t>(static_cast<uint32_t>(component_id)) << 32) | static_cast<uint32_t>(subcomponent);
}

bool same_view(const tg::ScreenView& a, const tg::ScreenView& b) {
  return same_matrix(a.view, b.view) && same_matrix(a.projection, b.projection) && a.x == b.x && a.y == b.y &&
         a.width == b.width && a.height == b.height;
}

bool transform_cvars(EngineComponent* c, int32_t subcomponent, Cvar** position, Cvar** rotation, Cvar** scale) {
  *position = *rotation = *scale = nullptr;
  return subcomponent == -1 ? c->GetTransformCvars(position, rotation, scale)
                            : c->GetInstanceTransformCvars(subcomponent, position, rotation, scale);
}

// The camera the picture was rendered through: the request's own camera when it
// has one (a light's shadow camera would put the gizmo elsewhere, so only a
// camera counts), else the project's deferred context's.
const Camera* gizmo_camera(const UiRequest& r, const Project* project) {
  const Camera* camera = static_cast<const Camera*>(r.user_data);
  if (camera && camera->kind == EntityKind::Camera) return camera;
  return project && project->deferred_context ? &project->deferred_context->camera : nullptr;
}

// The label at the projection of the gizmo's origin, when it lies in front.
void draw_label(const std::string& label, const Matrix& view, const Matrix& projection, const Matrix& gizmo, float x0,
                float y0, float dw, float dh) {
  const vec4 clip =
      matrix_transform_vec4(vec4{gizmo.m[3], gizmo.m[7], gizmo.m[11], 1.0f}, viewport_gizmos_mul(projection, view));
  // w > 0 as well: behind the camera z / w can be positive too.
  if (!(clip.w > 0.0f) || !(clip.z / clip.w > 0.001f)) return;
  const ImVec2 at(x0 + (clip.x / clip.w * 0.5f + 0.5f) * dw, y0 + (1.0f - (clip.y / clip.w * 0.5f + 0.5f)) * dh);
  if (!std::isfinite(at.x) || !std::isfinite(at.y)) return;
  ui_text_add(ImGui::GetWindowDrawList(), ImGui::GetFont(), ImGui::GetFontSize(), at, IM_COL32(255, 255, 255, 255),
              label);
}

// gizmo_operations with whether the position track has a key at the frame.
int operations_at(const Cvar* position, const Cvar* rotation, const Cvar* scale, bool world_space, bool current,
                  bool position_keyed) {
  int operations = 0;
  if (position && (current || position_keyed)) operations |= tg::TRANSLATE;
  if (rotation && current) operations |= tg::ROTATE;
  if (scale && current && !world_space) operations |= tg::SCALE;
  return operations;
}

// Whether any of the component's own Position, Rotation and Scale has a key at
// the frame (a sub-part's key gizmos are drawn at those frames only).
bool own_transform_keyed_at(EngineComponent* component, int32_t frame) {
  Cvar *position = nullptr, *rotation = nullptr, *scale = nullptr;
  if (!component->GetTransformCvars(&position, &rotation, &scale)) return false;
  return keyed_at(position, frame) || keyed_at(rotation, frame) || keyed_at(scale, frame);
}

// Whether any of the component's own Position, Rotation and Scale has keys.
bool own_transform_keyed(EngineComponent* component) {
  Cvar *position = nullptr, *rotation = nullptr, *scale = nullptr;
  if (!component->GetTransformCvars(&position, &rotation, &scale)) return false;
  return HasKeyframes(position) || HasKeyframes(rotation) || HasKeyframes(scale);
}

// The frames of the key gizmos of one request this pass: chosen anew only when
// what they are chosen from changed since the last pass that drew them.
const std::vector<int32_t>& key_gizmo_frames_kept(const UiRequest& r, EngineComponent* component,
                                                  const Cvar* position, const Matrix& parent,
                                                  const tg::ScreenView& view, int32_t current) {
  ViewportGizmoState& s = gizmo_state();
  KeyGizmoChoice& choice = s.choices[choice_key(r.component_id, r.subcomponent)];
  choice.pass = s.pass;
  const KeyframeTrack* track = position ? keyframe_track_find(position) : nullptr;
  const Keyframe* keys = track && !track->keys.empty() ? track->keys.data() : nullptr;
  const std::size_t count = track ? track->keys.size() : 0;
  if (choice.track == track && choice.keys == keys && choice.key_count == count &&
      choice.edits == keyframe_tracks_edits() && choice.current == current && same_matrix(choice.parent, parent) &&
      same_view(choice.view, view)) {
    return choice.frames;
  }
  choice.track = track;
  choice.keys = keys;
  choice.key_count = count;
  choice.edits = keyframe_tracks_edits();
  choice.current = current;
  choice.parent = parent;
  choice.view = view;
  choice.frames.clear();
  if (track) {
    const bool sub_part = r.subcomponent != -1;
    choice.frames = key_gizmo_frames(track->keys, parent, view, current, [&](int32_t frame) {
      return !sub_part || own_transform_keyed_at(component, frame);
    });
  }
  return choice.frames;
}

}  // namespace

uint64_t gizmo_mix(uint64_t v) {
  v ^= v >> 33;
  v *= 0xff51afd7ed558ccdULL;
  v ^= v >> 33;
  v *= 0xc4ceb9fe1a85ec53ULL;
  v ^= v >> 33;
  return v;
}

uint64_t gizmo_combine(uint64_t seed, uint64_t h) {
  return seed ^ (h + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2));
}

uint64_t gizmo_id(int32_t component_id, int32_t subcomponent, int32_t frame) {
  const auto widen = [](int32_t v) { return static_cast<uint64_t>(static_cast<uint32_t>(v)); };
  return gizmo_combine(gizmo_combine(gizmo_mix(widen(component_id)), gizmo_mix(widen(subcomponent))),
                       gizmo_mix(widen(frame)));
}

std::vector<int32_t> key_gizmo_frames(std::span<const Keyframe> keys, const Matrix& parent,
                                      const tg::ScreenView& view, int32_t current,
                                      const std::function<bool(int32_t)>& shown_at) {
  std::vector<int32_t> chosen;
  if (keys.empty() || !(view.width >= 1.0f) || !(view.height >= 1.0f)) return chosen;
  const auto cells_along = [](float extent) {
    return static_cast<int32_t>(std::min(std::ceil(extent / kKeyGizmoCellPixels), static_cast<float>(kKeyGizmoCellsMax)));
  };
  const int32_t columns = std::max(1, cells_along(view.width));
  const int32_t rows = std::max(1, cells_along(view.height));
  std::vector<uint8_t> taken(static_cast<std::size_t>(columns) * static_cast<std::size_t>(rows), 0);
  // Outwards from the current frame, the nearer key first (the earlier of two as
  // near): the keys next to the frame the user stands on keep their gizmos.
  const auto at = std::lower_bound(keys.begin(), keys.end(), current,
                                   [](const Keyframe& k, int32_t f) { return k.frame < f; });
  std::ptrdiff_t left = (at - keys.begin()) - 1;
  std::ptrdiff_t right = at - keys.begin();
  const std::ptrdiff_t end = static_cast<std::ptrdiff_t>(keys.size());
  while (chosen.size() < kMaxKeyGizmos && (left >= 0 || right < end)) {
    std::ptrdiff_t k;
    if (left < 0) {
      k = right++;
    } else if (right >= end) {
      k = left--;
    } else if (static_cast<int64_t>(current) - keys[left].frame <= static_cast<int64_t>(keys[right].frame) - current) {
      k = left--;
    } else {
      k = right++;
    }
    const Keyframe& key = keys[static_cast<std::size_t>(k)];
    if (key.frame == current || (shown_at && !shown_at(key.frame))) continue;
    const vec4 origin = matrix_transform_vec4(vec4{key.v[0], key.v[1], key.v[2], 1.0f}, parent);
    ImVec2 screen;
    if (!tg::world_to_screen(view, vec3{origin.x, origin.y, origin.z}, &screen)) continue;
    const float x = screen.x - view.x;
    const float y = screen.y - view.y;
    if (!(x >= 0.0f && x < view.width && y >= 0.0f && y < view.height)) continue;
    const int32_t column = std::min(columns - 1, static_cast<int32_t>(x / kKeyGizmoCellPixels));
    const int32_t row = std::min(rows - 1, static_cast<int32_t>(y / kKeyGizmoCellPixels));
    uint8_t& cell = taken[static_cast<std::size_t>(row) * static_cast<std::size_t>(columns) +
                          static_cast<std::size_t>(column)];
    if (cell) continue;
    cell = 1;
    chosen.push_back(key.frame);
  }
  std::sort(chosen.begin(), chosen.end());
  return chosen;
}

int gizmo_operations(const Cvar* position, const Cvar* rotation, const Cvar* scale, bool world_space, bool current,
                     int32_t frame) {
  return operations_at(position, rotation, scale, world_space, current, keyed_at(position, frame));
}

Matrix gizmo_local_matrix(const Cvar* position, const Cvar* rotation, const Cvar* scale, int32_t frame) {
  const vec3 p = track_vec3(position, frame, {0, 0, 0});
  const vec3 r = track_vec3(rotation, frame, {0, 0, 0});
  const vec3 s = track_vec3(scale, frame, {1, 1, 1});
  Matrix m = matrix_from_euler(r.x, r.y, r.z);
  const float axis_scale[3] = {s.x, s.y, s.z};
  for (int row = 0; row < 3; ++row) {
    for (int c = 0; c < 3; ++c) m.m[4 * row + c] *= axis_scale[c];
  }
  m.m[3] = p.x;
  m.m[7] = p.y;
  m.m[11] = p.z;
  return m;
}

Matrix gizmo_parent_matrix(const UiRequest& request, const EngineComponent* component, const Cvar* position,
                           const Cvar* rotation) {
  Matrix world = request.world_matrix;
  if (component && component->type_index == kCameraTypeIndex) {
    if (rotation) {
      world = matrix_from_euler(rotation->value[0], rotation->value[1], rotation->value[2]);
    } else {
      matrix_identity(world);
    }
    world.m[3] = position ? position->value[0] : 0.0f;
    world.m[7] = position ? position->value[1] : 0.0f;
    world.m[11] = position ? position->value[2] : 0.0f;
  }
  Matrix local_inverse;
  matrix_inverse_affine(request.local_matrix, local_inverse);
  return viewport_gizmos_mul(world, local_inverse);
}

GizmoTransform gizmo_decompose(const Matrix& local) {
  GizmoTransform t;
  t.translation = {local.m[3], local.m[7], local.m[11]};
  t.scale = {vec3_length({local.m[0], local.m[4], local.m[8]}), vec3_length({local.m[1], local.m[5], local.m[9]}),
             vec3_length({local.m[2], local.m[6], local.m[10]})};
  const std::array<float, 3> euler = MatrixToEulerDegrees(local);
  t.rotation = {euler[0], euler[1], euler[2]};
  return t;
}

void gizmo_write_back(EngineComponent* component, Cvar* parameter, const vec3& value, int32_t key_frame) {
  if (!component || !parameter) return;
  // A drag toward the horizon can take the gizmo past the float range: what it
  // stores and keys is finite.
  KeyValue dragged{value.x, value.y, value.z, 0.0f};
  cvar_keep_finite(parameter, dragged.data(), component, FiniteSource::kEdit);
  if (sequencer_time().auto_keyframes && System::Timer::frame_clock().paused && parameter->keyable &&
      HasKeyframes(parameter)) {
    if (parameter->uuid == 0) parameter->uuid = uuid_counter_next();
    AddKeyframeValue(parameter, key_frame, dragged, component);
  }
  if (HasKeyframes(parameter)) {
    KeyValue v = EvaluateTrack(parameter, static_cast<float>(sequence_get().current_frame));
    cvar_keep_finite(parameter, v.data(), component, FiniteSource::kTimeline);
    for (int i = 0; i < 3; ++i) parameter->value[i] = v[i];
  } else {
    for (int i = 0; i < 3; ++i) parameter->value[i] = dragged[i];
  }
  CvarTreeNotifyOwner(component->GetCvarTree(), parameter);
}

bool viewport_gizmos_draw(float x0, float y0, float dw, float dh, bool world_space, bool grid) {
  tg::BeginFrame();
  tg::AllowAxisFlip(false);
  Project* project = rendered_project();
  bool any_using = false;
  bool grid_drawn = false;
  const int32_t timeline_frame = sequence_get().current_frame;
  // Write-backs notify nodes, which may push requests: walk a copy.
  const std::deque<UiRequest> requests = ui_requests();
  ViewportGizmoState& state = gizmo_state();
  ++state.pass;
  HeldKeyGizmo& held = state.held;
  if (!tg::IsUsingAny()) held.held = false;
  // Gizmos, grid and labels stay on the picture, off the window's header.
  ImDrawList* draw_list = ImGui::GetWindowDrawList();
  draw_list->PushClipRect(ImVec2(x0, y0), ImVec2(x0 + dw, y0 + dh), true);
  for (const UiRequest& r : requests) {
    if (r.kind != kUiRequestGizmo || r.project != project) continue;
    // Looked up in the graph's index: a request per node of a large scene.
    EngineComponent* component = project && project->components ? component_find_by_id(r.component_id) : nullptr;
    if (!component || !(r.active || component_pinned(component))) continue;

    Cvar *position = nullptr, *rotation = nullptr, *scale = nullptr;
    if (!transform_cvars(component, r.subcomponent, &position, &rotation, &scale)) continue;
    // Keyed: the gizmo at the timeline's frame, and one at each key of the
    // position that can be told apart on the picture; unkeyed: one gizmo.
    const bool keyed = own_transform_keyed(component);
    const int32_t current = keyed ? timeline_frame : kGizmoNoKeyFrames;
    const Camera* camera = gizmo_camera(r, project);
    Matrix view, projection;
    if (camera) {
      view = camera->view;
      projection = camera->projection;
    } else {
      matrix_identity(view);
      matrix_identity(projection);
    }
    const Matrix parent = gizmo_parent_matrix(r, component, position, rotation);
    std::vector<int32_t> frames;
    if (keyed) {
      tg::ScreenView screen_view;
      screen_view.view = view;
      screen_view.projection = projection;
      screen_view.x = x0;
      screen_view.y = y0;
      screen_view.width = dw;
      screen_view.height = dh;
      frames = key_gizmo_frames_kept(r, component, position, parent, screen_view, current);
      if (held.held && held.component_id == r.component_id && held.subcomponent == r.subcomponent &&
          held.frame != current) {
        frames.push_back(held.frame);
      }
    }
    frames.push_back(current);
    std::sort(frames.begin(), frames.end());
    frames.erase(std::unique(frames.begin(), frames.end()), frames.end());
    for (int32_t j : frames) {
      tg::SetID(gizmo_id(r.component_id, r.subcomponent, j));
      const int operations =
          operations_at(position, rotation, scale, world_space, j == current, j != current && keyed_at(position, j));
      if (operations == 0) continue;

      tg::SetDrawlist(draw_list);
      tg::SetRect(x0, y0, dw, dh);
      float view_cm[16], projection_cm[16];
      tg::to_column_major(view, view_cm);
      tg::to_column_major(projection, projection_cm);
      if (grid && !grid_drawn) {
        Matrix identity;
        matrix_identity(identity);
        float identity_cm[16];
        tg::to_column_major(identity, identity_cm);
        tg::DrawGrid(view_cm, projection_cm, identity_cm, 10000.0f, 100.0f, 0.25f);
      }
      grid_drawn = true;

      // An unkeyed parameter gives its current value at any frame, the sentinel too.
      const Matrix local = gizmo_local_matrix(position, rotation, scale, j);
      float gizmo_cm[16];
      tg::to_column_major(viewport_gizmos_mul(parent, local), gizmo_cm);
      const int moved =
          tg::Manipulate(view_cm, projection_cm, operations, world_space ? tg::WORLD : tg::LOCAL, gizmo_cm);
      const Matrix moved_matrix = tg::from_column_major(gizmo_cm);
      if (j == current && !r.label.empty()) draw_label(r.label, view, projection, moved_matrix, x0, y0, dw, dh);

      Matrix parent_inverse;
      matrix_inverse_affine(parent, parent_inverse);
      const GizmoTransform t = gizmo_decompose(viewport_gizmos_mul(parent_inverse, moved_matrix));
      const bool using_now = tg::IsUsing();
      if (using_now && j != current) held = HeldKeyGizmo{true, r.component_id, r.subcomponent, j};
      if (using_now && moved != 0) {
        if (moved == tg::TRANSLATE) gizmo_write_back(component, position, t.translation, j);
        if (moved == tg::ROTATE) gizmo_write_back(component, rotation, t.rotation, j);
        if (moved == tg::SCALE) gizmo_write_back(component, scale, t.scale, j);
      }
      any_using = any_using || using_now;
    }
  }
  draw_list->PopClipRect();
  // The choices of requests not drawn in this pass go.
  for (auto it = state.choices.begin(); it != state.choices.end();) {
    if (it->second.pass != state.pass) {
      state.choices.erase(it++);
    } else {
      ++it;
    }
  }
  return any_using;
}
