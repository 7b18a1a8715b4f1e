#include "ui/viewport_gizmos.h"

#include <imgui.h>

#include <cmath>
#include <deque>
#include <string>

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

// The frames the parameter has keys at, once per component and frame: a gizmo
// is drawn per key, and asking the track at each would search it per key.
std::set<int32_t> key_frames_of(const Cvar* cvar) {
  std::set<int32_t> frames;
  if (const KeyframeTrack* track = cvar ? keyframe_track_find(cvar) : nullptr) {
    for (const Keyframe& k : track->keys) frames.insert(k.frame);
  }
  return frames;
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

// gizmo_operations with the position's key frames at hand.
int operations_at(const Cvar* position, const Cvar* rotation, const Cvar* scale, bool world_space, bool current,
                  int32_t frame, const std::set<int32_t>& position_keys) {
  int operations = 0;
  if (position && (current || position_keys.count(frame) > 0)) operations |= tg::TRANSLATE;
  if (rotation && current) operations |= tg::ROTATE;
  if (scale && current && !world_space) operations |= tg::SCALE;
  return operations;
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

std::set<int32_t> transform_key_frames(EngineComponent* component) {
  std::set<int32_t> frames;
  Cvar *position = nullptr, *rotation = nullptr, *scale = nullptr;
  if (!component || !component->GetTransformCvars(&position, &rotation, &scale)) return frames;
  for (const Cvar* cvar : {position, rotation, scale}) {
    if (const KeyframeTrack* track = cvar ? keyframe_track_find(cvar) : nullptr) {
      for (const Keyframe& k : track->keys) frames.insert(k.frame);
    }
  }
  return frames;
}

int gizmo_operations(const Cvar* position, const Cvar* rotation, const Cvar* scale, bool world_space, bool current,
                     int32_t frame) {
  return operations_at(position, rotation, scale, world_space, current, frame, key_frames_of(position));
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
  // Gizmos, grid and labels stay on the picture, off the window's header.
  ImDrawList* draw_list = ImGui::GetWindowDrawList();
  draw_list->PushClipRect(ImVec2(x0, y0), ImVec2(x0 + dw, y0 + dh), true);
  for (const UiRequest& r : requests) {
    if (r.kind != kUiRequestGizmo || r.project != project) continue;
    // Looked up in the graph's index: a request per node of a large scene.
    EngineComponent* component = project && project->components ? component_find_by_id(r.component_id) : nullptr;
    if (!component || !(r.active || component_pinned(component))) continue;

    std::set<int32_t> frames = transform_key_frames(component);
    int32_t current = kGizmoNoKeyFrames;
    if (frames.empty()) {
      frames.insert(kGizmoNoKeyFrames);
    } else {
      frames.insert(timeline_frame);
      current = timeline_frame;
    }
    Cvar *position = nullptr, *rotation = nullptr, *scale = nullptr;
    if (!transform_cvars(component, r.subcomponent, &position, &rotation, &scale)) continue;
    const std::set<int32_t> position_keys = key_frames_of(position);
    for (int32_t j : frames) {
      tg::SetID(gizmo_id(r.component_id, r.subcomponent, j));
      const int operations = operations_at(position, rotation, scale, world_space, j == current, j, position_keys);
      if (operations == 0) continue;

      tg::SetDrawlist(draw_list);
      tg::SetRect(x0, y0, dw, dh);
      const Camera* camera = gizmo_camera(r, project);
      Matrix view, projection;
      if (camera) {
        view = camera->view;
        projection = camera->projection;
      } else {
        matrix_identity(view);
        matrix_identity(projection);
      }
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
      const Matrix parent = gizmo_parent_matrix(r, component, position, rotation);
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
      if (using_now && moved != 0) {
        if (moved == tg::TRANSLATE) gizmo_write_back(component, position, t.translation, j);
        if (moved == tg::ROTATE) gizmo_write_back(component, rotation, t.rotation, j);
        if (moved == tg::SCALE) gizmo_write_back(component, scale, t.scale, j);
      }
      any_using = any_using || using_now;
    }
  }
  draw_list->PopClipRect();
  return any_using;
}
