#include "ui/timeline_lanes.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "engine/graph/component.h"
#include "engine/graph/cvar.h"
#include "sequencer/keyframes.h"
#include "sequencer/sequence.h"
#include "system/hash_map.h"
#include "system/process_state.h"
#include "ui/timeline_widget.h"
#include "ui/ui_text.h"

namespace timeline {

namespace {

constexpr float kSphericalArcEnd = 5.4977875f;

bool clicked_in(const ImRect& rect, bool hovered) {
  return hovered && ImGui::IsMouseClicked(0) && rect.Contains(ImGui::GetIO().MousePos);
}

// x of a key frame across the lane rectangle.
float key_x(const Sequence& sequence, const ImRect& rect, int32_t frame) {
  const int span = sequence.GetFrameMax() - sequence.GetFrameMin();
  if (span == 0) {
    return rect.Min.x;
  }
  return rect.Min.x + rect.GetWidth() * static_cast<float>(frame - sequence.GetFrameMin()) / static_cast<float>(span);
}

// The lane's keys by screen x. The track is sorted by frame and key_x never
// falls as the frame rises (float arithmetic keeps the order), so the keys
// about any x are found by a binary search.
class KeysOnScreen {
 public:
  KeysOnScreen(const Sequence& sequence, const ImRect& rect, const std::vector<Keyframe>& keys)
      : sequence_(sequence), rect_(rect), keys_(keys) {}
  float x(size_t i) const { return key_x(sequence_, rect_, keys_[i].frame); }
  // The first key from `from` on whose x is at or past x_min.
  size_t first_at(size_t from, float x_min) const {
    const auto it = std::partition_point(keys_.begin() + static_cast<std::ptrdiff_t>(from), keys_.end(),
                                         [&](const Keyframe& k) { return key_x(sequence_, rect_, k.frame) < x_min; });
    return static_cast<size_t>(it - keys_.begin());
  }
  // The first key from `from` on whose x is past x_max.
  size_t first_past(size_t from, float x_max) const {
    const auto it = std::partition_point(keys_.begin() + static_cast<std::ptrdiff_t>(from), keys_.end(),
                                         [&](const Keyframe& k) { return key_x(sequence_, rect_, k.frame) <= x_max; });
    return static_cast<size_t>(it - keys_.begin());
  }
  // Calls tick(first, end) once per drawn tick from x_min to x_max: the keys
  // [first, end) lie within a pixel of the first one's x, so a lane draws at
  // most one tick per pixel column whatever its keys, and keys a pixel or more
  // apart each get their own.
  template <class Tick>
  void for_each_tick(float x_min, float x_max, Tick&& tick) const {
    size_t i = first_at(0, x_min);
    while (i < keys_.size()) {
      const float at = x(i);
      if (at > x_max) {
        break;
      }
      const size_t end = first_at(i + 1, at + 1.0f);
      tick(i, end);
      i = end;
    }
  }

 private:
  const Sequence& sequence_;
  const ImRect& rect_;
  const std::vector<Keyframe>& keys_;
};

// The frames of the selected keys of one parameter, sorted: a visible lane
// asks it per tick.
std::vector<int32_t> selected_frames(const Sequence& sequence, const Cvar* cvar) {
  std::vector<int32_t> frames;
  for (const SelectedKey& key : sequence.selected_keys) {
    if (key.cvar == cvar) {
      frames.push_back(key.frame);
    }
  }
  std::sort(frames.begin(), frames.end());
  return frames;
}

// A selected frame from `from` to `to` (inclusive).
bool any_selected(const std::vector<int32_t>& selected, int32_t from, int32_t to) {
  const auto it = std::lower_bound(selected.begin(), selected.end(), from);
  return it != selected.end() && *it <= to;
}

// The lanes' process state: the frames the ranges of collapsed rows cover,
// with the list they were made from.
struct TimelineLanesModule {
  std::vector<FrameRange> source;
  std::vector<FrameRange> cover;
};

// The frames a list of ranges covers, as sorted ranges that neither overlap
// nor touch (a range that ends before it starts covers nothing). Collapsed
// rows ask it each frame: the list it was made from is kept and compared (one
// pass), so it is sorted again only after the ranges changed.
const std::vector<FrameRange>& covered_frames(const std::vector<FrameRange>& ranges) {
  TimelineLanesModule& kept = process_state<TimelineLanesModule>();
  const bool same =
      std::equal(ranges.begin(), ranges.end(), kept.source.begin(), kept.source.end(),
                 [](const FrameRange& a, const FrameRange& b) { return a.start == b.start && a.end == b.end; });
  if (same) {
    return kept.cover;
  }
  kept.source = ranges;
  std::vector<FrameRange> sorted;
  sorted.reserve(ranges.size());
  for (const FrameRange& r : ranges) {
    if (r.start <= r.end) {
      sorted.push_back(r);
    }
  }
  std::sort(sorted.begin(), sorted.end(), [](const FrameRange& a, const FrameRange& b) { return a.start < b.start; });
  kept.cover.clear();
  for (const FrameRange& r : sorted) {
    // Widened: a range may end at the last 32-bit frame.
    if (!kept.cover.empty() && static_cast<int64_t>(r.start) <= static_cast<int64_t>(kept.cover.back().end) + 1) {
      kept.cover.back().end = std::max(kept.cover.back().end, r.end);
    } else {
      kept.cover.push_back(r);
    }
  }
  return kept.cover;
}

// The most ranges a collapsed row's tick looks past for a key inside one. A
// tick stands for the keys within one pixel; only where keys and gaps between
// ranges alternate more often than this inside one pixel is a key inside a
// range left without its tick.
constexpr int kCoverProbes = 8;

// The first of the keys [first, end) that lies inside the cover, or end. Keys
// and cover are both sorted: each probe finds the first range that does not
// end before the key, and then the first key that does not come before that
// range.
size_t first_key_inside(const std::vector<Keyframe>& keys, size_t first, size_t end,
                        const std::vector<FrameRange>& cover) {
  size_t k = first;
  for (int probe = 0; probe < kCoverProbes && k < end; ++probe) {
    const int32_t frame = keys[k].frame;
    const auto range =
        std::lower_bound(cover.begin(), cover.end(), frame, [](const FrameRange& r, int32_t f) { return r.end < f; });
    if (range == cover.end()) {
      return end;
    }
    if (range->start <= frame) {
      return k;
    }
    k = static_cast<size_t>(std::lower_bound(keys.begin() + static_cast<std::ptrdiff_t>(k),
                                             keys.begin() + static_cast<std::ptrdiff_t>(end), range->start,
                                             [](const Keyframe& key, int32_t f) { return key.frame < f; }) -
                            keys.begin());
  }
  return end;
}

// Whether anything from y0 to y1 shows in the draw list's current clip
// rectangle (which is empty for a row pushed outside the rows area).
bool rows_visible(const ImDrawList* draw_list, float y0, float y1) {
  const ImVec2 clip_min = draw_list->GetClipRectMin();
  const ImVec2 clip_max = draw_list->GetClipRectMax();
  return clip_min.x < clip_max.x && clip_min.y < clip_max.y && y1 > clip_min.y && y0 < clip_max.y;
}

void draw_legend_line(Sequence& sequence, Cvar* cvar, KeyframeTrack& track, ImDrawList* draw_list,
                      const ImRect& legend_rect, int lane, bool hovered) {
  const ImGuiIO& io = ImGui::GetIO();
  const float y = legend_rect.Min.y + kLaneHeight * static_cast<float>(lane);
  const float right = legend_rect.Max.x;
  const ImU32 text_color = track.highlighted ? 0xFFFFFFFF : 0x80FFFFFF;

  // Name, ending 120 pixels left of the legend's right edge, cut to the room
  // left of that (a long name shows its start and its length there); a click
  // on it (not on the switches right of it) highlights it.
  const UiShownText name(cvar->name, UiFitWidth{std::max(0.0f, legend_rect.GetWidth() - 120 - 4)});
  const float name_width = ui_text_size(name.view(), -1.0f, name.view().size()).x;
  ui_text_add(draw_list, ImVec2(right - 120 - name_width, y), text_color, name.view(), name.view().size());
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

// A click on the lane takes every key whose tick holds the mouse (the tick's
// hit box runs from 2 pixels left of the key to 6 right of it), in frame
// order, as if each were clicked in turn: a plain click selects the last of
// them alone, Ctrl toggles each, Shift leaves the selection as it is.
void click_lane(Sequence& sequence, Cvar* cvar, const std::vector<Keyframe>& track_keys, const KeysOnScreen& keys,
                float top, float bottom, bool hovered, bool& key_clicked) {
  const ImGuiIO& io = ImGui::GetIO();
  const ImVec2 mouse = io.MousePos;
  if (!hovered || !ImGui::IsMouseClicked(0) || !(mouse.y >= top && mouse.y < bottom)) {
    return;
  }
  // x - 2 <= mouse.x < x + 6.
  const size_t first = keys.first_past(0, mouse.x - 6.0f);
  const size_t end = keys.first_past(first, mouse.x + 2.0f);
  if (first >= end) {
    return;
  }
  key_clicked = true;
  sequence.clear_selection_pending = false;
  const int32_t last_frame = track_keys[end - 1].frame;
  if (!io.KeyCtrl && !io.KeyShift) {
    sequence.selected_keys.assign(1, SelectedKey{cvar, last_frame});
  } else if (io.KeyCtrl && !io.KeyShift) {
    // Each clicked key toggles once: the selected ones leave (the rest keep
    // their order), the others join at the end in frame order.
    std::vector<bool> was_selected(end - first, false);
    std::erase_if(sequence.selected_keys, [&](const SelectedKey& k) {
      if (k.cvar != cvar) {
        return false;
      }
      const auto clicked_end = track_keys.begin() + static_cast<std::ptrdiff_t>(end);
      const auto it = std::lower_bound(track_keys.begin() + static_cast<std::ptrdiff_t>(first), clicked_end, k.frame,
                                       [](const Keyframe& key, int32_t f) { return key.frame < f; });
      if (it == clicked_end || it->frame != k.frame) {
        return false;
      }
      was_selected[static_cast<size_t>(it - track_keys.begin()) - first] = true;
      return true;
    });
    for (size_t i = first; i < end; ++i) {
      if (!was_selected[i - first]) {
        sequence.selected_keys.push_back({cvar, track_keys[i].frame});
      }
    }
  }
  sequence.drag_anchor[0] = mouse.x;
  sequence.drag_anchor[1] = mouse.y;
  sequence.key_drag_start = {};
  if (!io.KeyCtrl) {
    sequence.key_drag_active = true;
  }
}

void draw_lane(Sequence& sequence, Cvar* cvar, const KeyframeTrack& track, ImDrawList* draw_list, const ImRect& rect,
               int lane, bool hovered, bool& key_clicked) {
  const float top = rect.Min.y + kLaneHeight * static_cast<float>(lane);
  const float bottom = top + kLaneHeight;
  const KeysOnScreen keys(sequence, rect, track.keys);
  click_lane(sequence, cvar, track.keys, keys, top, bottom, hovered, key_clicked);
  if (!rows_visible(draw_list, top, bottom)) {
    return;
  }
  // Only the keys in view: a tick is 4 pixels wide about its key.
  const std::vector<int32_t> selected = selected_frames(sequence, cvar);
  keys.for_each_tick(draw_list->GetClipRectMin().x - 2.0f, draw_list->GetClipRectMax().x + 2.0f,
                     [&](size_t first, size_t end) {
                       const float x = keys.x(first);
                       const bool lit = any_selected(selected, track.keys[first].frame, track.keys[end - 1].frame);
                       draw_list->AddLine(ImVec2(x, top), ImVec2(x, bottom), lit ? kSelectedKeyColor : kKeyColor, 4.0f);
                     });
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
  HashSet<const Cvar*> kept;
  for (const SelectedKey& key : sequence.selected_keys) {
    const KeyframeTrack* track = keyframe_track_find(key.cvar);
    if (track && kept.insert(key.cvar).second) start.tracks.emplace_back(key.cvar, track->keys);
  }
}

// Delete: the selected keys, each track edited once.
void delete_selected_keys(Sequence& sequence) {
  std::map<Cvar*, std::vector<int32_t>> by_track;
  for (const SelectedKey& key : sequence.selected_keys) {
    by_track[key.cvar].push_back(key.frame);
  }
  for (auto& [cvar, frames] : by_track) {
    keyframe_track_remove_frames(cvar, std::move(frames));
  }
  sequence.selected_keys.clear();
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
  bool key_clicked = false;
  if (!io.MouseDown[0]) {
    sequence.key_drag_active = false;
    sequence.key_drag_start = {};
  }

  // A row scrolled out of the rows area draws nothing and takes no click (the
  // mouse is never over it), but still follows a key drag below.
  draw_list->PushClipRect(clip_rect.Min, clip_rect.Max, true);
  const bool shown = rows_visible(draw_list, rect.Min.y, rect.Max.y);
  draw_list->PopClipRect();
  sequence.row_being_drawn = row;
  if (shown) {
    draw_list->PushClipRect(legend_clip_rect.Min, legend_clip_rect.Max, true);
    int lane = 0;
    CvarTreeVisit(tree, [&](Cvar* cvar) {
      if (HasKeyframes(cvar)) {
        const float top = legend_rect.Min.y + kLaneHeight * static_cast<float>(lane);
        // Lines out of view are not drawn; their switches cannot be clicked there.
        if (rows_visible(draw_list, top, top + kLaneHeight)) {
          draw_legend_line(sequence, cvar, *keyframe_track_find(cvar), draw_list, legend_rect, lane, hovered);
        }
        ++lane;
      }
      return false;
    });
    draw_list->PopClipRect();

    draw_list->PushClipRect(clip_rect.Min, clip_rect.Max, true);
    lane = 0;
    CvarTreeVisit(tree, [&](Cvar* cvar) {
      if (HasKeyframes(cvar)) {
        draw_lane(sequence, cvar, *keyframe_track_find(cvar), draw_list, rect, lane++, hovered, key_clicked);
      }
      return false;
    });
    draw_list->PopClipRect();
  }

  // Delete removes the selected keys while the mouse is over this row's lanes.
  if (hovered && rect.Contains(io.MousePos) && ImGui::IsKeyPressed(ImGui::GetKeyIndex(ImGuiKey_Delete), true)) {
    delete_selected_keys(sequence);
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
    keyframe_track_set_keys(cvar, keys);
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
  if (!rows_visible(draw_list, rect.Min.y, rect.Max.y)) {
    draw_list->PopClipRect();
    return;
  }
  const std::vector<FrameRange>& cover = covered_frames(sequence.shown_ranges(row));
  const float x_min = draw_list->GetClipRectMin().x - 2.0f;
  const float x_max = draw_list->GetClipRectMax().x + 2.0f;
  CvarTreeVisit(item->component->GetCvarTree(), [&](Cvar* cvar) {
    if (!HasKeyframes(cvar)) {
      return false;
    }
    const std::vector<Keyframe>& track = keyframe_track_find(cvar)->keys;
    const KeysOnScreen keys(sequence, rect, track);
    keys.for_each_tick(x_min, x_max, [&](size_t first, size_t end) {
      const size_t inside = first_key_inside(track, first, end, cover);
      if (inside < end) {
        const float x = keys.x(inside);
        draw_list->AddLine(ImVec2(x, rect.Min.y + 6), ImVec2(x, rect.Max.y - 4), kCompactKeyColor, 4.0f);
      }
    });
    return false;
  });
  draw_list->PopClipRect();
}

}  // namespace timeline
