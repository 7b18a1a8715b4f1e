#include "ui/timeline_lanes.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "engine/graph/component.h"
#include "engine/graph/cvar.h"
#include "sequencer/keyframes.h"
#include "sequencer/sequence.h"
#include "ui/timeline_widget.h"
#include "ui/ui_text.h"

namespace timeline {

namespace {

constexpr float kSphericalArcEnd = 5.4977875f;

bool clicked_in(const ImRect& rect, bool hovered) {
  return hovered && ImGui::IsMouseClicked(0) && rect.Contains(ImGui::GetIO().MousePos);
}

bool is_selected(const Sequence& sequence, const Cvar* cvar, int32_t frame) {
  return std::any_of(sequence.selected_keys.begin(), sequence.selected_keys.end(),
                     [&](const SelectedKey& k) { return k.cvar == cvar && k.frame == frame; });
}

// x of a key frame across the lane rectangle.
float key_x(const Sequence& sequence, const ImRect& rect, int32_t frame) {
  const int span = sequence.GetFrameMax() - sequence.GetFrameMin();
  if (span == 0) {
    return rect.Min.x;
  }
  return rect.Min.x + rect.GetWidth() * static_cast<float>(frame - sequence.GetFrameMin()) / static_cast<float>(span);
}

void draw_legend_line(Sequence& sequence, Cvar* cvar, KeyframeTrack& track, ImDrawList* draw_list,
                      const ImRect& legend_rect, int lane, bool hovered) {
  const ImGuiIO& io = ImGui::GetIO();
  const float y = legend_rect.Min.y + kLaneHeight * static_cast<float>(lane);
  const float right = legend_rect.Max.x;
  const ImU32 text_color = track.highlighted ? 0xFFFFFFFF : 0x80FFFFFF;

  // Name, ending 120 pixels left of the legend's right edge; a click on it (not
  // on the switches right of it) highlights it.
  const float name_width = ui_text_size(cvar->name, -1.0f, kUiLabelShownBytes).x;
  ui_text_add(draw_list, ImVec2(right - 120 - name_width, y), text_color, cvar->name);
  if (clicked_in(ImRect(right - 120 - name_width, y, right - 120, y + kLaneHeight), hovered)) {
    track.highlighted = !track.highlighted;
  }

  // "Value Evaluation".
  const ImRect active_box(right - 110, y + 2, right - 100, y + 12);
  if (track.active) {
    draw_list->AddRectFilled(active_box.Min, active_box.Max, 0xFFFFFFFF);
  } else {
    draw_list->AddRect(active_box.Min, active_box.Max, 0xFFFFFFFF);
  }
  if (active_box.Contains(io.MousePos)) {
    ImGui::SetTooltip(track.active ? "Value Evaluation: Enabled" : "Value Evaluation: Disabled");
  }
  if (clicked_in(active_box, hovered)) {
    track.active = !track.active;
  }

  // Interpolation: None -> Spline -> Linear -> None.
  const ImRect interp_box(right - 95, y + 2, right - 85, y + 12);
  const char* interp_tip = "Interpolation: None";
  if (track.interpolated) {
    draw_list->AddRectFilled(interp_box.Min, interp_box.Max, 0xFF00FF00);
    interp_tip = "Interpolation: Spline";
  } else if (track.linear) {
    draw_list->AddRectFilled(interp_box.Min, interp_box.Max, 0xFF0000FF);
    interp_tip = "Interpolation: Linear";
  } else {
    draw_list->AddRect(interp_box.Min, interp_box.Max, 0xFFFFFFFF);
  }
  if (interp_box.Contains(io.MousePos)) {
    ImGui::SetTooltip("%s", interp_tip);
  }
  if (clicked_in(interp_box, hovered)) {
    if (track.interpolated) {
      track.interpolated = false;
      track.linear = true;
    } else if (track.linear) {
      track.linear = false;
    } else {
      track.interpolated = true;
      track.linear = false;
    }
  }

  // Spherical blending, for rotations only.
  const bool rotation = is_rotation_parameter(*cvar);
  if (rotation) {
    const float x = right - 80;
    const ImVec2 center(x + 5, y + 7);
    if (track.spherical) {
      draw_list->PathArcTo(center, 5.0f, 0.0f, kSphericalArcEnd, 7);
      draw_list->PathFillConvex(0xFF00FF00);
    } else {
      draw_list->PathArcTo(center, 4.5f, 0.0f, kSphericalArcEnd, 7);
      draw_list->PathStroke(0xFF00FF00, 0, 1.0f);
    }
    const ImRect box(x, y + 2, x + 10, y + 12);
    if (box.Contains(io.MousePos)) {
      ImGui::SetTooltip(track.spherical ? "Spherical: Enabled" : "Spherical: Disabled");
    }
    if (clicked_in(box, hovered)) {
      track.spherical = !track.spherical;
    }
  }

  // The parameter's value.
  std::string value;
  if (cvar->type == CvarType::Float) {
    value = fmt::format("[{:.3f}]", cvar->value[0]);
  } else if (cvar->type == CvarType::Bool) {
    value = fmt::format("[{}]", cvar->value[0] > 0.5f ? "On" : "Off");
  }
  if (!value.empty()) {
    draw_list->AddText(ImVec2(right - (rotation ? 65.0f : 80.0f), y), text_color, value.c_str());
  }
}

void draw_lane(Sequence& sequence, Cvar* cvar, const KeyframeTrack& track, ImDrawList* draw_list, const ImRect& rect,
               int lane, bool hovered, bool& key_clicked) {
  const ImGuiIO& io = ImGui::GetIO();
  const float top = rect.Min.y + kLaneHeight * static_cast<float>(lane);
  const float bottom = top + kLaneHeight;
  for (const Keyframe& key : track.keys) {
    const float x = key_x(sequence, rect, key.frame);
    draw_list->AddLine(ImVec2(x, top), ImVec2(x, bottom),
                       is_selected(sequence, cvar, key.frame) ? kSelectedKeyColor : kKeyColor, 4.0f);
    if (!clicked_in(ImRect(x - 2, top, x + 6, bottom), hovered)) {
      continue;
    }
    key_clicked = true;
    sequence.clear_selection_pending = false;
    if (!io.KeyCtrl && !io.KeyShift) {
      sequence.selected_keys.clear();
    }
    if (!io.KeyShift) {
      auto it = std::find_if(sequence.selected_keys.begin(), sequence.selected_keys.end(),
                             [&](const SelectedKey& k) { return k.cvar == cvar && k.frame == key.frame; });
      if (io.KeyCtrl) {
        if (it != sequence.selected_keys.end()) {
          sequence.selected_keys.erase(it);
        } else {
          sequence.selected_keys.push_back({cvar, key.frame});
        }
      } else if (it == sequence.selected_keys.end()) {
        sequence.selected_keys.push_back({cvar, key.frame});
      }
    }
    sequence.drag_anchor[0] = io.MousePos.x;
    sequence.drag_anchor[1] = io.MousePos.y;
    sequence.key_drag_start = {};
    if (!io.KeyCtrl) {
      sequence.key_drag_active = true;
    }
  }
}

// Moves every selected key by `delta` frames, track by track; the selection
// entries follow their keys.
void move_selected_keys(Sequence& sequence, int32_t delta) {
  std::map<Cvar*, std::vector<size_t>> by_track;
  for (size_t i = 0; i < sequence.selected_keys.size(); ++i) {
    by_track[sequence.selected_keys[i].cvar].push_back(i);
  }
  for (auto& [cvar, entries] : by_track) {
    std::vector<int32_t> frames;
    for (size_t i : entries) {
      frames.push_back(sequence.selected_keys[i].frame);
    }
    const std::vector<int32_t> moved = MoveKeyframes(cvar, frames, delta);
    for (size_t j = 0; j < entries.size(); ++j) {
      sequence.selected_keys[entries[j]].frame = moved[j];
    }
  }
  sequence.dedupe_selection();
}

// Keeps the keys of the selected keys' tracks, the selection and the mouse x
// where the drag began.
void start_key_drag(Sequence& sequence) {
  KeyDragStart& start = sequence.key_drag_start;
  start = {};
  start.taken = true;
  start.mouse_x = sequence.drag_anchor[0];
  start.selection = sequence.selected_keys;
  for (const SelectedKey& key : sequence.selected_keys) {
    const bool kept = std::any_of(start.tracks.begin(), start.tracks.end(),
                                  [&](const auto& entry) { return entry.first == key.cvar; });
    const KeyframeTrack* track = keyframe_track_find(key.cvar);
    if (!kept && track) start.tracks.emplace_back(key.cvar, track->keys);
  }
}

}  // namespace

bool is_rotation_parameter(const Cvar& cvar) { return cvar.name == "rotation" || cvar.name == "Rotation"; }

void lanes_begin(Sequence& sequence, ImDrawList*, const ImRect&, bool) {
  const ImGuiIO& io = ImGui::GetIO();
  if (ImGui::IsMouseClicked(0) && !io.KeyCtrl && !io.KeyShift) {
    sequence.clear_selection_pending = true;
  }
}

void lanes_end(Sequence& sequence, ImDrawList*, const ImRect&, bool) {
  if (sequence.clear_selection_pending) {
    sequence.selected_keys.clear();
  }
}

void lanes_draw(Sequence& sequence, int row, ImDrawList* draw_list, const ImRect& rect, const ImRect& legend_rect,
                const ImRect& clip_rect, const ImRect& legend_clip_rect, bool hovered) {
  SequenceItem* item = sequence.row(row);
  if (!item || !item->component) {
    return;
  }
  const ImGuiIO& io = ImGui::GetIO();
  CvarTreeNode* tree = item->component->GetCvarTree();

  draw_list->PushClipRect(legend_clip_rect.Min, legend_clip_rect.Max, true);
  sequence.row_being_drawn = row;
  int lane = 0;
  CvarTreeVisit(tree, [&](Cvar* cvar) {
    if (HasKeyframes(cvar)) {
      draw_legend_line(sequence, cvar, *keyframe_track_find(cvar), draw_list, legend_rect, lane++, hovered);
    }
    return false;
  });
  draw_list->PopClipRect();

  draw_list->PushClipRect(clip_rect.Min, clip_rect.Max, true);
  lane = 0;
  bool key_clicked = false;
  if (!io.MouseDown[0]) {
    sequence.key_drag_active = false;
    sequence.key_drag_start = {};
  }
  CvarTreeVisit(tree, [&](Cvar* cvar) {
    if (HasKeyframes(cvar)) {
      draw_lane(sequence, cvar, *keyframe_track_find(cvar), draw_list, rect, lane++, hovered, key_clicked);
    }
    return false;
  });
  draw_list->PopClipRect();

  // Delete removes the selected keys while the mouse is over this row's lanes.
  if (hovered && rect.Contains(io.MousePos) && ImGui::IsKeyPressed(ImGui::GetKeyIndex(ImGuiKey_Delete), true)) {
    for (const SelectedKey& key : sequence.selected_keys) {
      RemoveKeyframe(key.cvar, key.frame);
    }
    sequence.selected_keys.clear();
  }

  if (!hovered) {
    return;
  }
  if (!sequence.key_drag_active) {
    const ImVec2 drag = ImGui::GetMouseDragDelta(0, 0.0f);
    if (!(key_clicked && io.MouseDown[0] && drag.x * drag.x + drag.y * drag.y >= 0.01f)) {
      return;
    }
    sequence.key_drag_active = true;
  }
  if (sequence.selected_keys.empty() || rect.GetWidth() <= 0.0f) {
    return;
  }
  KeyDragStart& start = sequence.key_drag_start;
  if (!start.taken) {
    start_key_drag(sequence);
  }
  if (std::fabs(io.MousePos.x - sequence.drag_anchor[0]) <= 2.0f) {
    return;
  }
  const float frame_max = static_cast<float>(sequence.GetFrameMax());
  const int new_frame = to_frame((io.MousePos.x - rect.Min.x) / rect.GetWidth() * frame_max);
  const int start_frame = to_frame((start.mouse_x - rect.Min.x) / rect.GetWidth() * frame_max);
  if (new_frame == INT32_MIN || start_frame == INT32_MIN) {
    return;
  }
  const int32_t offset = new_frame - start_frame;
  if (offset == start.applied) {
    return;
  }
  // From the keys as they were: a key replaced at an earlier step is back
  // unless the keys land on it again.
  for (const auto& [cvar, keys] : start.tracks) {
    if (KeyframeTrack* track = keyframe_track_find(cvar)) track->keys = keys;
  }
  sequence.selected_keys = start.selection;
  if (offset != 0) {
    move_selected_keys(sequence, offset);
  }
  start.applied = offset;
  sequence.drag_anchor[0] = io.MousePos.x;
  sequence.drag_anchor[1] = io.MousePos.y;
}

void lanes_draw_compact(Sequence& sequence, int row, ImDrawList* draw_list, const ImRect& rect,
                        const ImRect& clip_rect, bool) {
  SequenceItem* item = sequence.row(row);
  if (!item || !item->component) {
    return;
  }
  draw_list->PushClipRect(clip_rect.Min, clip_rect.Max, true);
  CvarTreeVisit(item->component->GetCvarTree(), [&](Cvar* cvar) {
    if (!HasKeyframes(cvar)) {
      return false;
    }
    for (const Keyframe& key : keyframe_track_find(cvar)->keys) {
      const bool inside = std::any_of(item->ranges.begin(), item->ranges.end(), [&](const FrameRange& r) {
        return r.start <= key.frame && key.frame <= r.end;
      });
      if (inside) {
        const float x = key_x(sequence, rect, key.frame);
        draw_list->AddLine(ImVec2(x, rect.Min.y + 6), ImVec2(x, rect.Max.y - 4), kCompactKeyColor, 4.0f);
      }
    }
    return false;
  });
  draw_list->PopClipRect();
}

}  // namespace timeline
