#include "ui/timeline_widget.h"

#include <imgui.h>
#include <imgui_internal.h>

#include <algorithm>
#include <array>
#include <cfloat>
#include <climits>
#include <cmath>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "engine/graph/component.h"
#include "engine/graph/project.h"
#include "sequencer/sequence.h"
#include "system/hash_map.h"
#include "system/process_state.h"
#include "ui/timeline_lanes.h"
#include "ui/ui_text.h"

namespace timeline {

namespace {

struct CustomDraw {
  int row = 0;
  ImRect rect, legend_rect, clip_rect, legend_clip_rect;
};

struct CompactDraw {
  int row = 0;
  ImRect rect, clip_rect;
};

// Frame arithmetic is done in 64 bits: the first visible frame and the frame
// range come from the timeline file and may sit anywhere in the 32-bit range,
// where sums and differences of two of them overflow. Results are brought back
// into the 32-bit range at the end.
int narrow(int64_t value) { return static_cast<int>(std::clamp<int64_t>(value, INT32_MIN, INT32_MAX)); }

int clamp_frame(int64_t value, int64_t low, int64_t high) { return narrow(std::max(low, std::min(value, high))); }

// Where a row's bars lie on screen: frame f starts at x0 + f * w, and a bar
// ends one frame past its range's end. The view is the rows area right of the
// legend.
struct BarGeometry {
  float x0 = 0.0f;
  float w = 1.0f;
  float view_left = 0.0f;
  float view_right = 0.0f;
  float left(const FrameRange& r) const { return x0 + static_cast<float>(r.start) * w; }
  float right(const FrameRange& r) const { return x0 + static_cast<float>(r.end) * w + w; }
  bool in_view(const FrameRange& r) const { return left(r) <= view_right && right(r) >= view_left; }
};

// How a list of ranges is drawn this frame. While no more of them are in view
// than the view has pixel columns, each is drawn as a bar of its own (with its
// tail, outline and frames); past that, the columns they cover are drawn as
// runs, so that a row costs a few draw calls per column however many ranges
// it holds.
struct BarPlan {
  bool merged = false;
  std::vector<int> shown;                     // the ranges in view, in list order (not merged)
  std::vector<std::pair<float, float>> runs;  // screen x from and to of each covered run (merged)
};

BarPlan plan_bars(const std::vector<FrameRange>& ranges, const BarGeometry& g) {
  BarPlan plan;
  const int columns = std::max(1, static_cast<int>(std::ceil(g.view_right - g.view_left)));
  size_t in_view = 0;
  for (const FrameRange& r : ranges) {
    in_view += g.in_view(r) ? 1 : 0;
  }
  if (in_view <= static_cast<size_t>(columns)) {
    plan.shown.reserve(in_view);
    for (size_t k = 0; k < ranges.size(); ++k) {
      if (g.in_view(ranges[k])) {
        plan.shown.push_back(static_cast<int>(k));
      }
    }
    return plan;
  }
  plan.merged = true;
  // One more at the column where a range's cover begins, one less after the
  // column where it ends.
  std::vector<int> change(static_cast<size_t>(columns) + 1, 0);
  for (const FrameRange& r : ranges) {
    if (!g.in_view(r)) {
      continue;
    }
    const float from = std::max(g.left(r), g.view_left) - g.view_left;
    const float to = std::min(g.right(r), g.view_right) - g.view_left;
    if (!(to > from)) {
      continue;  // ends before it starts: covers nothing
    }
    const int first_column = std::clamp(static_cast<int>(from), 0, columns - 1);
    const int last_column = std::clamp(static_cast<int>(std::ceil(to)) - 1, first_column, columns - 1);
    ++change[first_column];
    --change[last_column + 1];
  }
  int depth = 0;
  int run_start = -1;
  for (int c = 0; c <= columns; ++c) {
    depth += change[c];
    if (depth > 0 && run_start < 0) {
      run_start = c;
    } else if (depth <= 0 && run_start >= 0) {
      plan.runs.emplace_back(g.view_left + static_cast<float>(run_start), g.view_left + static_cast<float>(c));
      run_start = -1;
    }
  }
  return plan;
}

}  // namespace

WidgetState& widget_state() { return process_state<WidgetState>(); }

float rows_min_height() {
  // The rows area is a child frame: the frame padding above and below its rows.
  return static_cast<float>(kMinShownRows) * kRowHeight + 2.0f * ImGui::GetStyle().FramePadding.y;
}

float widget_min_height() { return kRowHeight + rows_min_height() + kScrollBarHeight + 8.0f; }

int to_frame(double value) {
  if (!(value >= static_cast<double>(INT32_MIN) && value <= static_cast<double>(INT32_MAX))) {
    return INT32_MIN;
  }
  return static_cast<int>(value);
}

RulerStep ruler_step(float pixel_width) {
  RulerStep step;
  // A zoom that is not positive would never reach the spacing; the widget keeps
  // its zoom inside its limits, this guards other callers.
  if (!(pixel_width > 0.0f)) {
    return step;
  }
  while (static_cast<float>(step.major) * pixel_width < kMinLabelSpacing && step.major < (1 << 28)) {
    step.major *= 2;
    step.minor *= 2;
  }
  return step;
}

std::string ruler_label(int frame) {
  const int minutes = frame / 6000;
  return fmt::format("{} [{}:{:02}]", frame, minutes, frame / 100 - minutes * 60);
}

RangeDrag apply_range_drag(int start, int end, int diff, int part) {
  int64_t s = start;
  int64_t e = end;
  if (part == kPartStart || part == kPartWhole) {
    s += diff;
  }
  if (part == kPartEnd || part == kPartWhole) {
    e += diff;
  }
  int64_t applied = diff;
  if (s < 0) {
    if (part == kPartEnd || part == kPartWhole) {
      e -= s;
    }
    applied = static_cast<int64_t>(diff) - s;
    s = 0;
  }
  if ((part == kPartStart || part == kPartWhole) && s > e) {
    s = e;
  }
  if ((part == kPartEnd || part == kPartWhole) && e < s) {
    e = s;
  }
  auto narrow = [](int64_t v) { return static_cast<int>(std::clamp<int64_t>(v, INT32_MIN, INT32_MAX)); };
  return {narrow(s), narrow(e), narrow(applied)};
}

}  // namespace timeline

using namespace timeline;

bool timeline_widget_draw(Sequence& sequence, int* current_frame, bool* expanded, int* selected_entry,
                          int* first_frame, float* frame_pixel_width) {
  ImGuiIO& io = ImGui::GetIO();
  WidgetState& st = widget_state();
  bool result = false;

  const int item_count = sequence.GetItemCount();
  if (item_count == 0) {
    return false;
  }
  if (!st.initialised) {
    const float start = frame_pixel_width ? *frame_pixel_width : 0.3f;
    // A zoom read from a file may be anything; the widget starts inside its limits.
    st.pixel_width = std::isfinite(start) ? std::clamp(start, kZoomMin, kZoomMax) : 0.3f;
    st.pixel_width_target = st.pixel_width;
    st.initialised = true;
  }

  const int first = first_frame ? *first_frame : 0;
  const int frame_min = sequence.GetFrameMin();
  const int frame_max = sequence.GetFrameMax();
  const ImVec2 mouse = io.MousePos;

  ImGui::BeginGroup();
  ImDrawList* draw_list = ImGui::GetWindowDrawList();
  const ImVec2 canvas_pos = ImGui::GetCursorScreenPos();
  const ImVec2 canvas_size = ImGui::GetContentRegionAvail();
  st.canvas_x = canvas_pos.x;
  st.canvas_y = canvas_pos.y;
  const float canvas_width = std::max(canvas_size.x, 1.0f);
  const float content_width = canvas_width - kLegendWidth;

  // Row heights: 20 pixels plus the custom height (keyframe lanes) of each row.
  std::vector<float> row_top(item_count + 1, 0.0f);
  std::vector<float> custom_height(item_count, 0.0f);
  for (int r = 0; r < item_count; ++r) {
    custom_height[r] = static_cast<float>(sequence.GetCustomHeight(r));
    row_top[r + 1] = row_top[r] + kRowHeight + custom_height[r];
  }
  const float control_height = row_top[item_count];
  const int64_t frame_count = std::max<int64_t>(static_cast<int64_t>(frame_max) - frame_min, 1);
  float w = st.pixel_width;
  const int visible_frames = to_frame(std::floor(content_width / w));
  const float thumb_width =
      std::min(static_cast<float>(visible_frames) / static_cast<float>(frame_count), 1.0f) * content_width;

  // Alt + middle button pans.
  if (ImGui::IsWindowFocused() && io.KeyAlt && io.MouseDown[2]) {
    if (!st.panning) {
      st.pan_source_x = mouse.x;
      st.pan_source_y = mouse.y;
      st.pan_frame = first;
      st.panning = true;
    }
    int64_t f = static_cast<int64_t>(st.pan_frame) - to_frame((mouse.x - st.pan_source_x) / w);
    f = std::max<int64_t>(f, frame_min);
    f = std::min<int64_t>(f, static_cast<int64_t>(frame_max) - visible_frames);
    if (first_frame) {
      *first_frame = narrow(f);
    }
  }
  if (st.panning && !io.MouseDown[2]) {
    st.panning = false;
  }

  // Zoom smoothing towards the target.
  st.pixel_width_target = std::clamp(st.pixel_width_target, kZoomMin, kZoomMax);
  st.pixel_width += (st.pixel_width_target - st.pixel_width) * kZoomSmoothing;
  if (frame_pixel_width) {
    *frame_pixel_width = st.pixel_width_target;
  }
  w = st.pixel_width;

  bool hovered = false;
  if (!expanded || *expanded) {
    ImGui::InvisibleButton("topBar", ImVec2(canvas_width, kRowHeight));
    const bool ruler_hovered = ImGui::IsItemHovered();
    draw_list->AddRectFilled(canvas_pos, ImVec2(canvas_pos.x + canvas_width, canvas_pos.y + kRowHeight), 0xFFFF0000);

    // Never so short that no row shows: the window scrolls to a taller one.
    const ImVec2 child_size(canvas_width,
                            std::max(canvas_size.y - 8.0f - kRowHeight - kScrollBarHeight, rows_min_height()));
    ImGui::PushStyleColor(ImGuiCol_FrameBg, 0);
    ImGui::BeginChildFrame(889, child_size, io.KeyCtrl ? ImGuiWindowFlags_NoScrollWithMouse : 0);
    sequence.focused = ImGui::IsWindowFocused();
    const ImVec2 child_min = ImGui::GetWindowPos();
    const ImVec2 child_max(child_min.x + ImGui::GetWindowSize().x, child_min.y + ImGui::GetWindowSize().y);

    // As wide as the region shows (its padding and scroll bar taken off): nothing
    // of it lies past the region's right edge.
    ImGui::InvisibleButton("contentBar", ImVec2(std::max(std::min(canvas_width, ImGui::GetContentRegionAvail().x), 1.0f),
                                                std::max(control_height, 1.0f)));
    const ImVec2 content_min = ImGui::GetItemRectMin();
    const ImVec2 content_max = ImGui::GetItemRectMax();
    hovered = ImGui::IsItemHovered();
    st.content_y = content_min.y;
    draw_list->AddRectFilled(canvas_pos, ImVec2(canvas_pos.x + canvas_width, canvas_pos.y + canvas_size.y), 0xFF242424);

    // Scrubbing in the ruler.
    if (!st.scrubbing && !st.moving_scroll_bar && !st.sizing_left && !st.sizing_right && st.moving_row < 0 &&
        current_frame && *current_frame >= 0 && ImGui::IsMouseClicked(0) && ruler_hovered) {
      const ImRect ruler_right(canvas_pos.x + kLegendWidth, canvas_pos.y, canvas_pos.x + canvas_width,
                               canvas_pos.y + kRowHeight);
      if (ruler_right.Contains(mouse) && io.MouseDown[0]) {
        st.scrubbing = true;
      }
    }
    if (st.scrubbing) {
      if (frame_max != frame_min && current_frame) {
        const int step = to_frame((mouse.x - canvas_pos.x - kLegendWidth) / w);
        int64_t f = step == INT32_MIN ? frame_min : static_cast<int64_t>(step) + first;
        f = std::max<int64_t>(f, frame_min);
        if (f >= frame_max) {
          f = frame_max;
        }
        *current_frame = narrow(f);
      }
      if (!io.MouseDown[0]) {
        st.scrubbing = false;
      }
    }

    // Ruler.
    draw_list->AddRectFilled(canvas_pos, ImVec2(canvas_pos.x + canvas_width, canvas_pos.y + kRowHeight), 0xFF3D3837);
    const RulerStep step = ruler_step(w);
    const int half = step.major / 2;
    auto mark_x = [&](int i) {
      return std::floor(canvas_pos.x) + std::trunc(static_cast<float>(i) * w) + kLegendWidth -
             std::trunc(static_cast<float>(first) * w);
    };
    auto visible_x = [&](float px) { return px >= canvas_pos.x + kLegendWidth && px <= canvas_pos.x + canvas_width; };
    auto ruler_mark = [&](int i) {
      const bool major = i % step.major == 0 || i == frame_min || i == frame_max;
      const float px = mark_x(i);
      if (!visible_x(px)) {
        return;
      }
      const float t = major ? 4.0f : (half > 0 && i % half == 0 ? 10.0f : 14.0f);
      draw_list->AddLine(ImVec2(px, canvas_pos.y + t), ImVec2(px, canvas_pos.y + kRowHeight - 1), 0xFF606060, 1.0f);
      if (major && px > canvas_pos.x + kLegendWidth) {
        draw_list->AddText(ImVec2(px + 3, canvas_pos.y), 0xFFBBBBBB, ruler_label(i).c_str());
      }
    };
    // Only the marks that can be visible are visited: from one step before the
    // first visible frame to one step after the last.
    auto for_each_mark = [&](auto&& fn) {
      const int64_t lo = std::max<int64_t>(frame_min, static_cast<int64_t>(first) - step.minor);
      const int64_t hi = std::min<int64_t>(frame_max, static_cast<int64_t>(first) + std::max(visible_frames, 0) +
                                                          step.minor);
      int64_t i = frame_min + ((lo - frame_min) / step.minor) * step.minor;
      for (; i <= hi; i += step.minor) {
        fn(static_cast<int>(i));
      }
      fn(frame_min);
      fn(frame_max);
    };
    for_each_mark(ruler_mark);

    draw_list->PushClipRect(child_min, child_max, true);
    // Whether any of the row (its lanes included) lies in the rows area: rows
    // scrolled out of it are not drawn.
    auto row_in_view = [&](int r) {
      return content_min.y + row_top[r + 1] >= child_min.y && content_min.y + row_top[r] <= child_max.y;
    };
    // Row labels.
    for (int r = 0; r < item_count; ++r) {
      const ImU32 color = sequence.GetItemColor(r);
      if ((color & 0xFF000000u) == 0 || !row_in_view(r)) {
        continue;
      }
      const float indent = 3 + 8.0f * static_cast<float>(sequence.GetItemIndent(r));
      const ImVec2 at(content_min.x + indent, content_min.y + row_top[r] + 2);
      // The row's label ("[NN] name") cut to the legend, so a long name shows its
      // start and its whole length there (the label GetItemLabel gives holds at
      // most 511 bytes of the name, too few to say its length).
      const SequenceItem* item = sequence.row(r);
      const std::string_view name = !item             ? std::string_view()
                                    : item->component ? std::string_view(item->component->name)
                                    : item->project   ? std::string_view(item->project->name)
                                                      : std::string_view();
      const std::string label =
          ui_text_shown_between(fmt::format("[{:02d}] ", r), name, "", UiFitWidth{kLegendWidth - indent - 3});
      ui_text_add(draw_list, at, color, label, label.size());
    }
    // A click on a row's label (its line of the legend, not the lanes below it)
    // selects the row without a range.
    if (selected_entry && hovered && ImGui::IsMouseClicked(0) && st.moving_row < 0 && !st.scrubbing &&
        !st.moving_scroll_bar && !st.sizing_left && !st.sizing_right && mouse.x >= content_min.x &&
        mouse.x < content_min.x + kLegendWidth) {
      for (int r = 0; r < item_count; ++r) {
        const float y = content_min.y + row_top[r] + 1;
        if (mouse.y >= y && mouse.y < y + kRowHeight) {
          selected_entry[0] = r;
          selected_entry[1] = -1;
        }
      }
    }
    // Row backgrounds; the hovered row is lit, legend included.
    for (int r = 0; r < item_count; ++r) {
      if (!row_in_view(r)) {
        continue;
      }
      const float y = content_min.y + row_top[r] + 1;
      ImU32 color = (r & 1) ? 0xFF3A3636 : 0xFF413D3D;
      float left = content_min.x + kLegendWidth;
      if (st.moving_row < 0 && hovered && mouse.x > content_min.x && mouse.x < content_min.x + canvas_width &&
          mouse.y >= y && mouse.y < y + kRowHeight + custom_height[r]) {
        color += 0x80201008;
        left = content_min.x;
      }
      draw_list->AddRectFilled(ImVec2(left, y), ImVec2(canvas_pos.x + canvas_width, y + kRowHeight - 1 + custom_height[r]),
                               color);
    }

    draw_list->PushClipRect(ImVec2(child_min.x + kLegendWidth, child_min.y), child_max, true);
    // Frame lines.
    for_each_mark([&](int i) {
      const float px = mark_x(i);
      if (visible_x(px)) {
        draw_list->AddLine(ImVec2(px, content_min.y), ImVec2(px, content_max.y), 0x30606060, 1.0f);
      }
    });
    // The selected row.
    if (selected_entry && selected_entry[0] >= 0 && selected_entry[0] < item_count) {
      const float y = content_min.y + row_top[selected_entry[0]];
      draw_list->AddRectFilled(ImVec2(content_min.x, y), ImVec2(content_min.x + canvas_width, y + kRowHeight),
                               0x801080FF, 1.0f);
    }

    // Range bars. A row's ranges are read where they are (a component row's
    // are its project's); which of them are in view is planned once per list
    // and frame, and only rows the rows area shows are drawn. Hover and clicks
    // test the one row under the mouse against its ranges in list order.
    std::vector<CustomDraw> custom_draws;
    std::vector<CompactDraw> compact_draws;
    const float x0 = content_min.x + kLegendWidth - static_cast<float>(first) * w;
    const BarGeometry geometry{x0, w, content_min.x + kLegendWidth, content_min.x + canvas_width};
    const bool row_selected = selected_entry && selected_entry[0] >= 0;
    const ImRect child_rect(child_min, child_max);
    HashMap<const std::vector<FrameRange>*, BarPlan> plans;
    for (int r = 0; r < item_count; ++r) {
      const std::vector<FrameRange>& ranges = sequence.shown_ranges(r);
      const float y = content_min.y + row_top[r] + 1;
      uint32_t color = 0;
      sequence.GetRange(r, 0, nullptr, nullptr, nullptr, &color);
      const uint32_t rgb = color & 0xFFFFFFu;
      const bool this_row_selected = selected_entry && selected_entry[0] == r;
      const int selected_range = this_row_selected ? selected_entry[1] : -1;
      const ImU32 tail_color = rgb | 0x40000000u;
      auto bar_of = [&](const FrameRange& range) {
        return ImRect(geometry.left(range), y + 2, geometry.right(range), y + 18);
      };
      // k is -1 for the runs of a merged row, which are never the selected range.
      auto bar_color_of = [&](int k) {
        ImU32 c = rgb | (k >= 0 && k == selected_range ? 0xFF000000u : 0x88000000u);
        return this_row_selected ? c | 0x0000CC00u : c;
      };
      auto draw_bar = [&](int k, bool with_tail) {
        const ImRect bar = bar_of(ranges[k]);
        if (with_tail) {
          draw_list->AddRectFilled(bar.Min, ImVec2(bar.Max.x, y + 18 + custom_height[r]), tail_color);
        }
        draw_list->AddRectFilled(bar.Min, bar.Max, bar_color_of(k));
        draw_list->AddRect(ImVec2(bar.Min.x + 0.5f, bar.Min.y + 0.5f), ImVec2(bar.Max.x - 0.5f, bar.Max.y - 0.5f),
                           0xBB000000, 0.0f, 0, 2.0f);
        if (bar.GetWidth() > 150.0f) {
          const std::string text = fmt::format("{} - {}", ranges[k].start, ranges[k].end);
          draw_list->AddText(ImVec2(bar.GetCenter().x, bar.Min.y), 0xBB000000, text.c_str());
        }
      };
      // Handles: a third of the bar at most, 10 pixels at least where the bar allows.
      auto parts_of = [&](const ImRect& bar) {
        const float max_handle = bar.GetWidth() / 3.0f;
        const float min_handle = std::min(10.0f, max_handle);
        const float handle = std::clamp(w / 2.0f, min_handle, max_handle);
        return std::array<ImRect, 3>{ImRect(bar.Min, ImVec2(bar.Min.x + handle, bar.Max.y)),
                                     ImRect(ImVec2(bar.Max.x - handle, bar.Min.y), bar.Max), bar};
      };
      auto draw_hover = [&](int k) {
        const ImRect bar = bar_of(ranges[k]);
        draw_list->AddRectFilled(bar.Min, bar.Max, bar_color_of(k) + (row_selected ? 0u : 0x202020u), 2.0f);
        const std::array<ImRect, 3> parts = parts_of(bar);
        for (int p = 0; p < 2; ++p) {
          if (parts[p].Contains(mouse)) {
            draw_list->AddRectFilled(parts[p].Min, parts[p].Max, 0xFFFFFFFF, 2.0f);
          }
        }
      };

      // The range under the mouse: the first in list order whose bar holds it.
      int hit = -1;
      if (mouse.y >= y + 2 && mouse.y < y + 18) {
        for (size_t k = 0; k < ranges.size(); ++k) {
          if (bar_of(ranges[k]).Contains(mouse)) {
            hit = static_cast<int>(k);
            break;
          }
        }
      }
      const bool hover_shown = st.moving_row < 0 && hovered;

      if (row_in_view(r) && !ranges.empty()) {
        auto [entry, planned] = plans.try_emplace(&ranges);
        if (planned) {
          entry->second = plan_bars(ranges, geometry);
        }
        const BarPlan& plan = entry->second;
        if (!plan.merged) {
          for (const int k : plan.shown) {
            draw_bar(k, true);
            if (hover_shown && bar_of(ranges[k]).Contains(mouse)) {
              draw_hover(k);
            }
          }
        } else {
          // Too many ranges in view to tell apart: the columns they cover, as
          // runs, with the selected range and the one under the mouse on top.
          for (const auto& [left, right] : plan.runs) {
            draw_list->AddRectFilled(ImVec2(left, y + 2), ImVec2(right, y + 18 + custom_height[r]), tail_color);
            draw_list->AddRectFilled(ImVec2(left, y + 2), ImVec2(right, y + 18), bar_color_of(-1));
            draw_list->AddRect(ImVec2(left + 0.5f, y + 2.5f), ImVec2(right - 0.5f, y + 17.5f), 0xBB000000, 0.0f, 0,
                               2.0f);
          }
          if (selected_range >= 0 && selected_range < static_cast<int>(ranges.size()) &&
              geometry.in_view(ranges[selected_range])) {
            draw_bar(selected_range, false);
          }
          if (hover_shown && hit >= 0) {
            draw_hover(hit);
          }
        }
      }

      // A double click on a bar expands or collapses the row.
      if (hit >= 0 && ImGui::IsMouseDoubleClicked(0)) {
        sequence.ToggleExpanded(r);
      }
      if (hover_shown && hit >= 0 && child_rect.Contains(mouse) && ImGui::IsMouseClicked(0) && !st.scrubbing &&
          !st.moving_scroll_bar && !st.sizing_left && !st.sizing_right) {
        const std::array<ImRect, 3> parts = parts_of(bar_of(ranges[hit]));
        const int part = parts[0].Contains(mouse) ? 0 : (parts[1].Contains(mouse) ? 1 : 2);
        st.moving_row = r;
        st.moving_range = hit;
        st.moving_position = to_frame(mouse.x);
        st.moving_part = part + 1;
        sequence.BeginEdit(r, hit);
      }

      if (!ranges.empty()) {
        const float top = y;
        const float h = custom_height[r];
        const float left =
            canvas_pos.x + kLegendWidth - (static_cast<float>(static_cast<int64_t>(first) - frame_min) - 0.5f) * w;
        const float right = canvas_pos.x + kLegendWidth +
                            (static_cast<float>(static_cast<int64_t>(frame_max) - first) - 0.5f + 2.0f) * w;
        if (h > 0) {
          custom_draws.push_back(
              {r, ImRect(left, top + kRowHeight, right, top + kRowHeight + h),
               ImRect(canvas_pos.x, top + kRowHeight, canvas_pos.x + kLegendWidth, top + kRowHeight + h),
               ImRect(canvas_pos.x + kLegendWidth, top + kRowHeight, canvas_pos.x + canvas_width, top + kRowHeight + h),
               ImRect(canvas_pos.x, top + kRowHeight, canvas_pos.x + kLegendWidth, top + kRowHeight + h)});
        } else {
          compact_draws.push_back(
              {r, ImRect(left, top, right, top + kRowHeight),
               ImRect(canvas_pos.x + kLegendWidth, top, canvas_pos.x + canvas_width, top + kRowHeight)});
        }
      }
    }

    // Moving a range.
    if (st.moving_row >= 0) {
      ImGui::CaptureMouseFromApp();
      const int diff = to_frame((mouse.x - static_cast<float>(st.moving_position)) / w);
      if (selected_entry && st.moving_row == selected_entry[0] && diff != 0) {
        int start = 0, end = 0;
        sequence.GetRange(st.moving_row, st.moving_range, &start, &end, nullptr, nullptr);
        selected_entry[0] = st.moving_row;
        selected_entry[1] = st.moving_range;
        const RangeDrag moved = apply_range_drag(start, end, diff, st.moving_part);
        sequence.SetRangeStart(st.moving_row, st.moving_range, moved.start);
        sequence.SetRangeEnd(st.moving_row, st.moving_range, moved.end);
        sequence.OnRangeMoved(st.moving_row, st.moving_range, moved.applied, io.KeyShift);
        st.moving_position = to_frame(mouse.x);
      }
      if (!io.MouseDown[0]) {
        if (diff == 0 && st.moving_part != kPartNone) {
          if (selected_entry) {
            selected_entry[0] = st.moving_row;
            selected_entry[1] = st.moving_range;
          }
          result = true;
        }
        st.moving_row = -1;
        st.moving_range = -1;
        st.moving_part = kPartNone;
        sequence.EndEdit();
      }
    }

    // The current-frame cursor.
    if (current_frame && first_frame && first <= *current_frame && *current_frame <= frame_max) {
      const float x = content_min.x + kLegendWidth +
                      static_cast<float>(static_cast<int64_t>(*current_frame) - first) * w + w / 2 - 1;
      draw_list->AddLine(ImVec2(x, canvas_pos.y), ImVec2(x, content_max.y), 0xA02A2AFF, 2.0f);
      draw_list->AddText(ImVec2(x + 10, canvas_pos.y + 2), 0xFF2A2AFF, fmt::format("{}", *current_frame).c_str());
    }

    draw_list->PopClipRect();
    const ImRect lanes_area(ImVec2(child_min.x + kLegendWidth, child_min.y), child_max);
    lanes_begin(sequence, draw_list, lanes_area, hovered);
    for (const CustomDraw& d : custom_draws) {
      lanes_draw(sequence, d.row, draw_list, d.rect, d.legend_rect, d.clip_rect, d.legend_clip_rect, hovered);
    }
    for (const CompactDraw& d : compact_draws) {
      lanes_draw_compact(sequence, d.row, draw_list, d.rect, d.clip_rect, hovered);
    }
    lanes_end(sequence, draw_list, lanes_area, hovered);
    draw_list->PopClipRect();
    ImGui::EndChildFrame();
    ImGui::PopStyleColor();

    // Scroll bar with zoom grips.
    ImGui::InvisibleButton("scrollBar", ImVec2(canvas_width, kScrollBarHeight));
    const bool scroll_hovered = ImGui::IsItemHovered();
    const ImVec2 s_min = ImGui::GetItemRectMin();
    const ImVec2 s_max = ImGui::GetItemRectMax();
    // The thumb is shown and grabbed at least kMinThumbWidth wide, so on a long
    // production it keeps a middle between its two 14-pixel zoom grips; the
    // first frames it can show map onto the track it can travel (for a thumb of
    // its own width that is the same place as frames over the whole track).
    const float shown_width = std::min(std::max(thumb_width, kMinThumbWidth), content_width);
    const float travel = std::max(content_width - shown_width, 0.0f);
    const int64_t last_first = std::max<int64_t>(static_cast<int64_t>(frame_max) - visible_frames, frame_min);
    const int64_t scroll_frames = last_first - frame_min;
    const float start_offset =
        scroll_frames > 0
            ? std::clamp(static_cast<float>(static_cast<int64_t>(first) - frame_min) / static_cast<float>(scroll_frames),
                         0.0f, 1.0f) *
                  travel
            : 0.0f;
    const ImRect track(s_min.x + kLegendWidth, s_min.y - 2, s_min.x + canvas_width, s_max.y - 1);
    draw_list->AddRectFilled(track.Min, track.Max, 0xFF222222);
    draw_list->AddRectFilled(track.Min, track.Max, 0xFF101010, 8.0f);
    const ImRect thumb(s_min.x + kLegendWidth + start_offset, s_min.y,
                       s_min.x + kLegendWidth + start_offset + shown_width, s_max.y - 2);
    const bool in_track = scroll_hovered && track.Contains(mouse);
    draw_list->AddRectFilled(thumb.Min, thumb.Max, (in_track || st.moving_scroll_bar) ? 0xFF606060 : 0xFF505050, 6.0f);
    const ImRect left_grip(thumb.Min, ImVec2(thumb.Min.x + 14, thumb.Max.y));
    const ImRect right_grip(ImVec2(thumb.Max.x - 14, thumb.Min.y), thumb.Max);
    const bool on_left = left_grip.Contains(mouse);
    const bool on_right = right_grip.Contains(mouse);
    draw_list->AddRectFilled(left_grip.Min, left_grip.Max, (on_left || st.sizing_left) ? 0xFFAAAAAA : 0xFF666666, 6.0f);
    draw_list->AddRectFilled(right_grip.Min, right_grip.Max, (on_right || st.sizing_right) ? 0xFFAAAAAA : 0xFF666666,
                             6.0f);

    if (st.sizing_right) {
      if (io.MouseDown[0]) {
        if (shown_width > 0.0f) {
          const float ratio = std::max(shown_width + io.MouseDelta.x, kMinThumbWidth) / shown_width;
          st.pixel_width = st.pixel_width_target = std::clamp(st.pixel_width / ratio, kZoomMin, kZoomMax);
        }
        // The view never reaches past the last frame; with no frames left after
        // the first visible one there is nothing to fit.
        const int64_t after_first = static_cast<int64_t>(frame_max) - first;
        if (after_first > 0 && to_frame(content_width / st.pixel_width) + static_cast<int64_t>(first) > frame_max) {
          st.pixel_width = st.pixel_width_target = content_width / static_cast<float>(after_first);
        }
      } else {
        st.sizing_right = false;
      }
    } else if (st.sizing_left) {
      if (io.MouseDown[0]) {
        if (std::fabs(io.MouseDelta.x) > FLT_EPSILON && shown_width > 0.0f) {
          const float ratio = std::max(shown_width - io.MouseDelta.x, kMinThumbWidth) / shown_width;
          const float remembered = st.pixel_width_target;
          st.pixel_width = st.pixel_width_target = std::clamp(st.pixel_width / ratio, kZoomMin, kZoomMax);
          const int new_first = clamp_frame(
              static_cast<int64_t>(first) + to_frame(static_cast<float>(visible_frames) / ratio) - visible_frames,
              frame_min, last_first);
          if (new_first == first) {
            st.pixel_width = st.pixel_width_target = remembered;
          } else if (first_frame) {
            *first_frame = new_first;
          }
        }
      } else {
        st.sizing_left = false;
      }
    } else if (st.moving_scroll_bar) {
      if (io.MouseDown[0]) {
        if (scroll_frames > 0 && travel > 0.0f && first_frame) {
          const float pixels_per_frame = travel / static_cast<float>(scroll_frames);
          const int f = to_frame((mouse.x - st.pan_source_x) / pixels_per_frame);
          *first_frame =
              clamp_frame(f == INT32_MIN ? frame_min : static_cast<int64_t>(f) + st.pan_frame, frame_min, last_first);
        }
      } else {
        st.moving_scroll_bar = false;
      }
    } else if (scroll_hovered && ImGui::IsMouseClicked(0)) {
      if (thumb.Contains(mouse) && first_frame && !st.scrubbing && st.moving_row < 0) {
        st.moving_scroll_bar = true;
        st.pan_source_x = mouse.x;
        st.pan_source_y = mouse.y;
        st.pan_frame = first;
      }
      if (on_right) {
        st.sizing_right = true;
      }
      if (on_left) {
        st.sizing_left = true;
      }
    }
  } else {
    // The summary strip.
    ImGui::InvisibleButton("canvas", ImVec2(canvas_width, kRowHeight));
    draw_list->AddRectFilled(canvas_pos, ImVec2(canvas_pos.x + canvas_width, canvas_pos.y + kRowHeight), 0xFF3D3837);
    const std::string text =
        fmt::format("{} Frames / {} entries", static_cast<int64_t>(frame_max) - frame_min, item_count);
    draw_list->AddText(ImVec2(canvas_pos.x + 26, canvas_pos.y + 2), 0xFFFFFFFF, text.c_str());
  }
  ImGui::EndGroup();

  // Ctrl + wheel zooms about the mouse, a step per notch: a frame that holds
  // several notches (a slow frame, a quick turn of the wheel) zooms by all of
  // them. The view is kept from reaching past the last frame.
  if (hovered && io.KeyCtrl && content_width > 0.0f) {
    const float wheel = std::fabs(io.MouseWheel);
    const bool zoom_in = io.MouseWheel > 0.0f;
    // A part of a notch (a smooth wheel) still zooms a step; past the zoom's
    // limits more steps change nothing.
    const int notches = wheel > FLT_EPSILON ? static_cast<int>(std::clamp(std::round(wheel), 1.0f, kZoomMaxNotches)) : 0;
    int64_t step_first = first;
    int step_visible = visible_frames;
    for (int n = 0; n < std::max(notches, 1); ++n) {
      const int o = to_frame((mouse.x - kLegendWidth - canvas_pos.x) / content_width * static_cast<float>(step_visible));
      const int64_t offset = o == INT32_MIN ? 0 : o;
      const int64_t f = step_first + offset;
      int64_t new_first = step_first;
      if (notches > 0) {
        st.pixel_width = st.pixel_width_target =
            std::clamp(st.pixel_width * (zoom_in ? 1.1f : 0.9f), kZoomMin, kZoomMax);
        new_first = f + to_frame(static_cast<double>(-offset) * (zoom_in ? 0.9 : 1.1));
      }
      new_first = narrow(std::max<int64_t>(new_first, 0));
      const float whole_width = std::trunc(content_width);
      const int64_t after_first = static_cast<int64_t>(frame_max) - new_first;
      if (after_first > 0 && to_frame(whole_width / st.pixel_width + static_cast<float>(new_first)) >= frame_max) {
        st.pixel_width = st.pixel_width_target = whole_width / static_cast<float>(after_first);
      }
      step_first = new_first;
      step_visible = to_frame(std::floor(content_width / st.pixel_width));
    }
    if (first_frame) {
      *first_frame = static_cast<int>(step_first);
    }
  }

  // The expand toggle.
  if (expanded) {
    const ImVec2 box_min(canvas_pos.x + 2, canvas_pos.y + 2);
    const ImVec2 box_max(box_min.x + 16, box_min.y + 16);
    const bool over = ImRect(box_min, box_max).Contains(mouse);
    draw_list->AddRect(box_min, box_max, over ? 0xFFAAAAAA : 0x50000000, 4.0f);
    const float mid = box_min.y + 8;
    draw_list->AddLine(ImVec2(box_min.x + 3, mid), ImVec2(box_min.x + 13, mid), 0xFFFFFFFF, 2.0f);
    if (!*expanded) {
      draw_list->AddLine(ImVec2(box_min.x + 8, box_min.y + 3), ImVec2(box_min.x + 8, box_min.y + 13), 0xFFFFFFFF, 2.0f);
    }
    if (over && ImGui::IsMouseReleased(0)) {
      *expanded = !*expanded;
    }
  }
  return result;
}
