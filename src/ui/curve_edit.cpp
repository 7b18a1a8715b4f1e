#include "ui/curve_edit.h"

#include <imgui_internal.h>

#include <algorithm>
#include <cmath>
#include <set>
#include <utility>

#include "engine/scene/curve_eval.h"
#include "system/process_state.h"
#include "ui/curve_plot.h"

// ---------------------------------------------------------------------------
// CurveEdit

CurveEdit::CurveEdit(CvarCurve* curve, CurveEditView* view) : curve_(curve), view_(view ? view : &own_view_) {}

size_t CurveEdit::GetPointCount(size_t) { return predefined() ? 2 : curve_->keys.size(); }

uint32_t CurveEdit::GetCurveColor(size_t curve) {
  static const uint32_t kColors[3] = {IM_COL32(255, 0, 0, 255), IM_COL32(0, 255, 0, 255), IM_COL32(0, 0, 255, 255)};
  return kColors[std::min<size_t>(curve, 2)];
}

ImVec2 CurveEdit::GetPoint(size_t, size_t point) {
  if (predefined()) return fixed_[std::min<size_t>(point, 1)];
  const CvarCurve::Key& key = curve_->keys[point];
  return ImVec2(key.x, key.y);
}

int CurveEdit::EditPoint(size_t, int point, ImVec2 value) {
  if (predefined() || point < 0 || static_cast<size_t>(point) >= curve_->keys.size()) return point;
  std::vector<CvarCurve::Key>& keys = curve_->keys;
  const size_t at = static_cast<size_t>(point);
  // The key keeps its place among the others: a key that could reach or pass a
  // neighbour would share its x, and the sort that followed could hand the drag
  // over to the neighbour, which the next step then overwrites.
  float lo = 0.0f, hi = 1.0f;
  if (at > 0) lo = std::max(lo, keys[at - 1].x + kCurveKeyGap);
  if (at + 1 < keys.size()) hi = std::min(hi, keys[at + 1].x - kCurveKeyGap);
  // Neighbours closer than two gaps (as a file may hold them) leave no room: x stays.
  const float x = lo <= hi ? std::clamp(value.x, lo, hi) : keys[at].x;
  const float y = std::clamp(value.y, 0.0f, 1.0f);
  keys[at] = {x, y};
  reach_known_ = false;
  return point;
}

void CurveEdit::AddPoint(size_t, ImVec2 value) {
  if (predefined()) return;
  std::vector<CvarCurve::Key>& keys = curve_->keys;
  // The curve between two keys is decided by how far the keys up to each reach
  // (engine/scene/curve_eval.h). Put where that reach passes the new key's x,
  // the key splits the one segment that holds its x, and every other segment
  // keeps its keys; sorting keys out of order would change the curve far from
  // it. Keys in order reach their own x: the key goes after those at or before
  // its x.
  const std::vector<float> reach = curve_keys_reach(keys.data(), keys.size());
  const size_t at =
      curve_key_search(keys.size(), [&](size_t i) { return !(value.x < (reach.empty() ? keys[i].x : reach[i])); });
  keys.insert(keys.begin() + static_cast<std::ptrdiff_t>(at), {value.x, value.y});
  reach_known_ = false;
}

void CurveEdit::DeletePoint(size_t, int point) {
  if (predefined() || point <= 0) return;
  if (static_cast<size_t>(point) + 1 >= curve_->keys.size()) return;
  curve_->keys.erase(curve_->keys.begin() + point);
  reach_known_ = false;
}

void CurveEdit::DeletePoints(size_t, const std::vector<int>& points) {
  if (predefined()) return;
  std::vector<CvarCurve::Key>& keys = curve_->keys;
  // One pass however many go: an erase per point moved the rest of the keys each time.
  std::vector<bool> gone(keys.size(), false);
  for (int point : points) {
    if (point > 0 && static_cast<size_t>(point) + 1 < keys.size()) gone[static_cast<size_t>(point)] = true;
  }
  size_t kept = 0;
  for (size_t i = 0; i < keys.size(); ++i) {
    if (!gone[i]) keys[kept++] = keys[i];
  }
  keys.resize(kept);
  reach_known_ = false;
}

float CurveEdit::Evaluate(size_t, float x) {
  const std::vector<CvarCurve::Key>& keys = curve_->keys;
  // Whether the keys are in order is looked at once per delegate (a frame) and
  // again after an edit through it, not per sample.
  if (curve_mode_keyed(curve_->interpolation) && !keys.empty() && (!reach_known_ || reach_keys_ != keys.size())) {
    reach_ = curve_keys_reach(keys.data(), keys.size());
    reach_known_ = true;
    reach_keys_ = keys.size();
  }
  return curve_evaluate(curve_->interpolation, keys.data(), keys.size(), reach_.empty() ? nullptr : reach_.data(), x);
}

// ---------------------------------------------------------------------------
// The widget

namespace ImCurveEdit {
namespace {

struct EditState {
  bool quad_selection = false;
  ImVec2 quad_anchor{0, 0};
  int over_curve = -1;
  int moving_curve = -1;
  bool scrolling_v = false;
  std::set<std::pair<int, int>> selection;
  bool over_selected_point = false;
  bool points_moved = false;
  ImVec2 mouse_origin{0, 0};
  // The points a drag moves, as the delegate last numbered them, and their
  // positions when it started, in the same order.
  std::vector<std::pair<int, int>> dragged;
  // Where the left button went down on a point, while it stays down: a drag
  // measures the movement from there, not from its first moving frame.
  bool point_grabbed = false;
  ImVec2 grab_origin{0, 0};
  std::vector<ImVec2> original_points;
};

EditState& curve_edit_state() { return process_state<EditState>(); }

float curve_edit_distance_to_segment(ImVec2 p, ImVec2 a, ImVec2 b) {
  const ImVec2 ab(b.x - a.x, b.y - a.y);
  const float len2 = ab.x * ab.x + ab.y * ab.y;
  float t = len2 > 0.0f ? ((p.x - a.x) * ab.x + (p.y - a.y) * ab.y) / len2 : 0.0f;
  t = std::clamp(t, 0.0f, 1.0f);
  const float dx = a.x + ab.x * t - p.x, dy = a.y + ab.y * t - p.y;
  return std::sqrt(dx * dx + dy * dy);
}

// Sets every (curve, point) to its target through the delegate and returns the
// pairs with the indexes the delegate gave back. A delegate may hold a point back
// at a neighbour, so the points (given in increasing order) are set from the one
// ahead in the direction they move in on the whole: it makes room for the one
// behind it before that one moves, and one pass places them all. Points packed
// tighter than the delegate lets them be may still hold each other back: they
// are set again, up to kMovePasses passes in all, and the next frame goes on
// from where these leave them. (Setting them in their order until none changed
// took a pass per point of a row moved against that order: points x points.) A
// point already at its target is not edited at all.
constexpr int kMovePasses = 4;

std::vector<std::pair<int, int>> curve_edit_move_points(Delegate& delegate, std::vector<std::pair<int, int>> points,
                                                        const std::vector<ImVec2>& targets) {
  const size_t count = std::min(points.size(), targets.size());
  double movement = 0.0;
  for (size_t i = 0; i < count; ++i) {
    const auto [curve, point] = points[i];
    if (point >= 0 && static_cast<size_t>(point) < delegate.GetPointCount(curve)) {
      movement += targets[i].x - delegate.GetPoint(curve, static_cast<size_t>(point)).x;
    }
  }
  const bool rightwards = movement > 0.0;
  for (int pass = 0; pass < kMovePasses; ++pass) {
    bool changed = false;
    for (size_t step = 0; step < count; ++step) {
      const size_t i = rightwards ? count - 1 - step : step;
      auto& [curve, point] = points[i];
      if (point < 0 || static_cast<size_t>(point) >= delegate.GetPointCount(curve)) continue;
      const ImVec2 before = delegate.GetPoint(curve, static_cast<size_t>(point));
      if (before.x == targets[i].x && before.y == targets[i].y) continue;
      point = delegate.EditPoint(curve, point, targets[i]);
      if (point < 0 || static_cast<size_t>(point) >= delegate.GetPointCount(curve)) continue;
      const ImVec2 after = delegate.GetPoint(curve, static_cast<size_t>(point));
      if (after.x != before.x || after.y != before.y) changed = true;
    }
    if (!changed) break;
  }
  return points;
}

}  // namespace

std::vector<std::pair<int, int>> Selection() {
  return {curve_edit_state().selection.begin(), curve_edit_state().selection.end()};
}

int Edit(Delegate& delegate, const ImVec2& size, unsigned int id) {
  EditState& st = curve_edit_state();
  int ret = 0;
  ImGuiIO& io = ImGui::GetIO();
  ImGui::PushStyleVar(ImGuiStyleVar_FramePadding, ImVec2(0, 0));
  ImGui::PushStyleColor(ImGuiCol_Border, 0);
  ImGui::BeginChildFrame(id, size);
  delegate.focused = ImGui::IsWindowFocused();
  ImDrawList* draw = ImGui::GetWindowDrawList();

  const ImVec2 cursor = ImGui::GetCursorScreenPos();
  const ImVec2 offset(cursor.x, cursor.y + size.y);
  const ImRect container(cursor, ImVec2(cursor.x + size.x, cursor.y + size.y));
  const ImVec2 view(size.x, -size.y);
  ImVec2& min = delegate.GetMin();
  ImVec2& max = delegate.GetMax();
  ImVec2 range(max.x - min.x, max.y - min.y);

  const bool inside = container.Contains(io.MousePos);
  if (inside) {
    if (std::fabs(io.MouseWheel) > 1.1920929e-7f) {
      const float r = (io.MousePos.y - offset.y) / -size.y;
      const float pivot = min.y + (max.y - min.y) * r;
      const float scale = 1.0f - io.MouseWheel * 0.05f;
      min.y = pivot + (min.y - pivot) * scale;
      max.y = pivot + (max.y - pivot) * scale;
    }
    if (!st.scrolling_v && ImGui::IsMouseDown(2)) st.scrolling_v = true;
  }
  range = ImVec2(max.x - min.x, max.y - min.y);
  if (st.scrolling_v) {
    const float step = io.MouseDelta.y * range.y / -size.y;
    min.y -= step;
    max.y -= step;
    if (!ImGui::IsMouseDown(2)) st.scrolling_v = false;
  }

  auto to_screen = [&](ImVec2 p) {
    return ImVec2((p.x - min.x) / range.x * size.x + offset.x, (p.y - min.y) / range.y * -size.y + offset.y);
  };

  draw->AddRectFilled(offset, ImVec2(offset.x + size.x, offset.y - size.y), delegate.GetBackgroundColor());
  const float zero_y = offset.y + (-min.y / range.y) * -size.y;
  draw->AddLine(ImVec2(offset.x - size.x, zero_y), ImVec2(offset.x + size.x, zero_y), IM_COL32(0, 0, 0, 255), 1.5f);

  const size_t curve_count = delegate.GetCurveCount();
  std::vector<size_t> order;
  for (size_t c = 0; c < curve_count; ++c) {
    if (static_cast<int>(c) != st.over_curve) order.push_back(c);
  }
  if (st.over_curve >= 0 && static_cast<size_t>(st.over_curve) < curve_count) order.push_back(st.over_curve);

  const CurveView curve_view{min, range, offset, size};
  bool over_curve_or_point = false;
  int local_over_curve = -1;
  for (size_t drawn = 0; drawn < order.size(); ++drawn) {
    const size_t c = order[drawn];
    if (!delegate.IsVisible(c)) continue;
    const size_t count = delegate.GetPointCount(c);
    if (count == 0) continue;
    uint32_t color = delegate.GetCurveColor(c);
    if ((static_cast<int>(c) == st.over_curve && st.selection.empty() && !st.quad_selection) ||
        st.moving_curve == static_cast<int>(c)) {
      color = IM_COL32(255, 255, 255, 255);
    }
    const CurvePlot plot = curve_plot(delegate, c, curve_view);
    for (const CurveLine& line : plot.lines) {
      if (curve_edit_distance_to_segment(io.MousePos, line.a, line.b) < 8.0f && !st.scrolling_v) {
        local_over_curve = static_cast<int>(c);
        st.over_curve = static_cast<int>(c);
        over_curve_or_point = true;
      }
      draw->AddLine(line.a, line.b, color, 1.3f);
    }
    // The handles the plot shows and every key under the pointer, in the keys'
    // order. A key under the pointer that the plot does not show is drawn only
    // when it is the last of them: the one drawn on top, which a click selects.
    const auto [near_first, near_end] = curve_plot_keys_near(delegate, c, curve_view, io.MousePos.x, 5.0f);
    auto key_hovered = [&](size_t p) {
      const ImVec2 c2 = to_screen(delegate.GetPoint(c, p));
      return ImRect(ImVec2(c2.x - 5, c2.y - 5), ImVec2(c2.x + 5, c2.y + 5)).Contains(io.MousePos);
    };
    size_t last_hovered = near_end;
    for (size_t p = near_end; p-- > near_first;) {
      if (key_hovered(p)) {
        last_hovered = p;
        break;
      }
    }
    size_t shown = 0, near = near_first;
    while (shown < plot.handles.size() || near < near_end) {
      size_t p;
      bool draw_handle = true;
      if (shown < plot.handles.size() && (near >= near_end || plot.handles[shown] <= near)) {
        p = plot.handles[shown++];
        if (near < near_end && near == p) ++near;
      } else {
        p = near++;
        draw_handle = p == last_hovered;
      }
      const ImVec2 c2 = to_screen(delegate.GetPoint(c, p));
      const bool hovered = ImRect(ImVec2(c2.x - 5, c2.y - 5), ImVec2(c2.x + 5, c2.y + 5)).Contains(io.MousePos);
      if (!draw_handle && !hovered) continue;
      const bool selected = st.selection.count({static_cast<int>(c), static_cast<int>(p)}) > 0;
      if (draw_handle) {
        const ImVec2 diamond[4] = {ImVec2(c2.x + 4.5f, c2.y), ImVec2(c2.x, c2.y + 4.5f), ImVec2(c2.x - 4.5f, c2.y),
                                   ImVec2(c2.x, c2.y - 4.5f)};
        draw->AddConvexPolyFilled(diamond, 4, IM_COL32(0, 0, 0, 119));
        if (selected && st.moving_curve == -1 && !st.scrolling_v) {
          draw->AddPolyline(diamond, 4, IM_COL32(255, 255, 255, 119), ImDrawFlags_Closed, 3.0f);
        } else if (hovered) {
          draw->AddPolyline(diamond, 4, IM_COL32(255, 176, 128, 119), ImDrawFlags_Closed, 2.0f);
        } else {
          draw->AddPolyline(diamond, 4, IM_COL32(255, 128, 0, 119), ImDrawFlags_Closed, 2.0f);
        }
      }
      if (hovered && st.moving_curve == -1 && !st.quad_selection) {
        over_curve_or_point = true;
        st.over_curve = -1;
        st.over_selected_point = true;
        // A press selects the key whose handle it shows on top under the
        // pointer, not every key under it (hundreds where keys crowd a pixel
        // column, most of them not drawn), and a drag under way keeps its keys.
        if (ImGui::IsMouseDown(0) && p == last_hovered && !st.points_moved) {
          if (!io.KeyShift && !selected) st.selection.clear();
          st.selection.insert({static_cast<int>(c), static_cast<int>(p)});
          if (!st.point_grabbed) {
            st.point_grabbed = true;
            st.grab_origin = io.MousePos;
          }
        }
      }
    }
  }
  if (local_over_curve == -1) st.over_curve = -1;

  // Delete: the selected points of the hovered curve, all in one call.
  if (inside && ImGui::IsKeyPressed(ImGui::GetKeyIndex(ImGuiKey_Delete), false)) {
    delegate.BeginEdit(st.over_curve);
    std::vector<int> indexes;
    for (const auto& [curve, point] : st.selection) indexes.push_back(point);
    std::sort(indexes.begin(), indexes.end());
    delegate.DeletePoints(st.over_curve < 0 ? 0 : st.over_curve, indexes);
    delegate.EndEdit();
    // The remaining indexes may name other points now, or none at all.
    st.selection.clear();
    ret = 1;
  }

  // Dragging the selected points: once the pointer left the place where the
  // button went down on a point, they follow it from there in every frame up to
  // and including the release, so the grabbed key ends under the pointer.
  if (st.over_selected_point && !st.selection.empty() && (ImGui::IsMouseDown(0) || st.points_moved)) {
    const bool away = st.point_grabbed && (io.MousePos.x != st.grab_origin.x || io.MousePos.y != st.grab_origin.y);
    if (!st.points_moved && away) {
      delegate.BeginEdit(0);
      st.mouse_origin = st.grab_origin;
      st.dragged.assign(st.selection.begin(), st.selection.end());
      st.original_points.clear();
      for (const auto& [curve, point] : st.dragged) {
        const size_t count = delegate.GetPointCount(curve);
        st.original_points.push_back(point >= 0 && static_cast<size_t>(point) < count
                                         ? delegate.GetPoint(curve, static_cast<size_t>(point))
                                         : ImVec2(0, 0));
      }
      st.points_moved = true;
    }
    if (st.points_moved) {
      ret = 1;
      const ImVec2 delta((io.MousePos.x - st.mouse_origin.x) / view.x * range.x,
                         (io.MousePos.y - st.mouse_origin.y) / view.y * range.y);
      std::vector<ImVec2> targets;
      for (const ImVec2& start : st.original_points) targets.emplace_back(start.x + delta.x, start.y + delta.y);
      std::vector<std::pair<int, int>> moved = curve_edit_move_points(delegate, st.dragged, targets);
      if (moved != st.dragged) {
        st.dragged = std::move(moved);
        st.selection = std::set<std::pair<int, int>>(st.dragged.begin(), st.dragged.end());
      }
    }
  }
  if (st.over_selected_point && !ImGui::IsMouseDown(0)) {
    st.over_selected_point = false;
    if (st.points_moved) {
      st.points_moved = false;
      delegate.EndEdit();
    }
  }
  if (!ImGui::IsMouseDown(0)) st.point_grabbed = false;

  // Adding a point on the hovered curve.
  if (st.over_curve != -1 && ImGui::IsMouseDoubleClicked(0)) {
    const ImVec2 p((io.MousePos.x - offset.x) / view.x * range.x + min.x,
                   (io.MousePos.y - offset.y) / view.y * range.y + min.y);
    delegate.BeginEdit(st.over_curve);
    delegate.AddPoint(st.over_curve, p);
    delegate.EndEdit();
    ret = 1;
  }

  // Moving a whole curve, from where the button went down on it.
  if (st.moving_curve != -1) {
    const size_t count = delegate.GetPointCount(st.moving_curve);
    // A point added while the curve moves (a double-click) starts the move
    // again from here: the recorded positions would name other points now.
    if (st.original_points.size() != count) {
      st.mouse_origin = io.MousePos;
      st.original_points.clear();
      for (size_t p = 0; p < count; ++p) st.original_points.push_back(delegate.GetPoint(st.moving_curve, p));
    }
    if (count > 0) {
      const ImVec2 delta((io.MousePos.x - st.mouse_origin.x) / view.x * range.x,
                         (io.MousePos.y - st.mouse_origin.y) / view.y * range.y);
      std::vector<std::pair<int, int>> all;
      std::vector<ImVec2> targets;
      for (size_t p = 0; p < count; ++p) {
        all.emplace_back(st.moving_curve, static_cast<int>(p));
        targets.emplace_back(st.original_points[p].x + delta.x, st.original_points[p].y + delta.y);
      }
      curve_edit_move_points(delegate, all, targets);
      ret = 1;
    }
    if (!ImGui::IsMouseDown(0)) {
      st.moving_curve = -1;
      st.points_moved = false;
      delegate.EndEdit();
    }
  }
  if (st.moving_curve == -1 && st.over_curve != -1 && ImGui::IsMouseClicked(0) && st.selection.empty() &&
      !st.quad_selection) {
    st.moving_curve = st.over_curve;
    delegate.BeginEdit(st.over_curve);
    const size_t count = delegate.GetPointCount(st.moving_curve);
    st.mouse_origin = io.MousePos;
    st.original_points.clear();
    for (size_t p = 0; p < count; ++p) st.original_points.push_back(delegate.GetPoint(st.moving_curve, p));
    st.points_moved = true;
  }

  // Rubber-band selection.
  if (st.quad_selection) {
    const ImVec2 a(std::min(st.quad_anchor.x, io.MousePos.x), std::min(st.quad_anchor.y, io.MousePos.y));
    const ImVec2 b(std::max(st.quad_anchor.x, io.MousePos.x), std::max(st.quad_anchor.y, io.MousePos.y));
    draw->AddRectFilled(a, b, IM_COL32(0, 0, 255, 64));
    draw->AddRect(a, b, IM_COL32(0, 0, 255, 255), 1.0f, 0, 1.0f);
    if (!ImGui::IsMouseDown(0)) {
      if (!io.KeyShift) st.selection.clear();
      const ImRect rect(a, b);
      for (size_t c = 0; c < curve_count; ++c) {
        if (!delegate.IsVisible(c)) continue;
        const size_t count = delegate.GetPointCount(c);
        for (size_t p = 0; p < count; ++p) {
          if (rect.Contains(to_screen(delegate.GetPoint(c, p)))) {
            st.selection.insert({static_cast<int>(c), static_cast<int>(p)});
          }
        }
      }
      st.quad_selection = false;
    }
  }
  if (!over_curve_or_point && ImGui::IsMouseClicked(0) && !st.quad_selection && st.moving_curve == -1 &&
      !st.over_selected_point && inside) {
    st.quad_selection = true;
    st.quad_anchor = io.MousePos;
  }

  ImGui::EndChildFrame();
  ImGui::PopStyleColor();
  ImGui::PopStyleVar();
  return ret;
}

}  // namespace ImCurveEdit
