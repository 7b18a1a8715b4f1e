#include "ui/event_log_window.h"

#include <imgui.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "system/event_log.h"
#include "system/process_state.h"
#include "ui/ui_text.h"

namespace {

// The shown lines (those the filter lets through) and where each starts,
// wrapped at a width, from the top of the text. Wrapping a line is measuring it
// glyph by glyph and the log holds megabytes, so the layout is kept from frame
// to frame: a frame with nothing new costs the lines in view, one after a post
// lays out the lines added (and the last line again, which the post may have
// continued); only a trim of the log's start, Clear, the filter or the width
// lay it all out again.
struct WrappedLayout {
  uint64_t trims = 0;
  size_t text_size = 0;
  size_t line_count = 0;  // the log's lines laid out
  float width = -1.0f;
  std::string filter;
  std::vector<int32_t> lines;  // the log's line number of each shown line
  std::vector<float> tops;     // one per shown line, then the end of the last
};

// The window's filter text, empty at start, and the layout of the lines shown.
struct EventLogWindowState {
  ImGuiTextFilter filter;
  WrappedLayout layout;
};

ImGuiTextFilter& filter() { return process_state<EventLogWindowState>().filter; }

// Calls `draw(begin, end)` for every piece of text the window shows.
template <typename Draw>
void for_each_shown(Draw&& draw) {
  const EventLogBuffer& log = event_log_buffer();
  ImGuiTextFilter& f = filter();
  if (!f.IsActive()) {
    if (!log.text.empty()) draw(log.text.data(), log.text.data() + log.text.size());
    return;
  }
  event_log_for_each_line(log.text, log.line_offsets, [&](const char* begin, const char* end) {
    if (f.PassFilter(begin, end)) draw(begin, end);
  });
}

// The log's lines as event_log_for_each_line walks them: one per newline, and
// the text after the last newline when there is any.
size_t log_line_count(const EventLogBuffer& log) {
  const size_t after_last = log.line_offsets.empty() ? 0 : static_cast<size_t>(log.line_offsets.back()) + 1;
  return log.line_offsets.size() + (log.text.size() > after_last ? 1 : 0);
}

std::string_view log_line(const EventLogBuffer& log, size_t k) {
  const size_t begin = k == 0 ? 0 : static_cast<size_t>(log.line_offsets[k - 1]) + 1;
  const size_t end = k < log.line_offsets.size() ? static_cast<size_t>(log.line_offsets[k]) : log.text.size();
  return std::string_view(log.text).substr(begin, end - begin);
}

const WrappedLayout& shown_layout(float width) {
  WrappedLayout& layout = process_state<EventLogWindowState>().layout;
  const EventLogBuffer& log = event_log_buffer();
  ImGuiTextFilter& f = filter();
  const char* const filter_text = f.InputBuf;
  const bool grown = !layout.tops.empty() && layout.trims == log.trims && log.text.size() >= layout.text_size &&
                     layout.width == width && layout.filter == filter_text;
  if (grown && log.text.size() == layout.text_size) return layout;
  size_t from = 0;
  if (grown) {
    // The last line laid out may have been continued: laid out again.
    from = layout.line_count > 0 ? layout.line_count - 1 : 0;
    while (!layout.lines.empty() && static_cast<size_t>(layout.lines.back()) >= from) {
      layout.lines.pop_back();
      layout.tops.pop_back();
    }
  } else {
    layout.trims = log.trims;
    layout.width = width;
    layout.filter = filter_text;
    layout.lines.clear();
    layout.tops.assign(1, 0.0f);
  }
  const size_t count = log_line_count(log);
  const float spacing = ImGui::GetStyle().ItemSpacing.y;
  // Summed in double: millions of lines pass the range where a float holds
  // every whole pixel, and rounding at each step would drift.
  double top = layout.tops.back();
  layout.tops.pop_back();
  for (size_t k = from; k < count; ++k) {
    const std::string_view line = log_line(log, k);
    if (f.IsActive() && !f.PassFilter(line.data(), line.data() + line.size())) continue;
    layout.lines.push_back(static_cast<int32_t>(k));
    layout.tops.push_back(static_cast<float>(top));
    top += static_cast<double>(ui_text_size(line, width).y + spacing);
  }
  layout.tops.push_back(static_cast<float>(top));
  layout.text_size = log.text.size();
  layout.line_count = count;
  return layout;
}

// Every shown line wrapped at the region's width, so a message is read whole
// up to the length the UI draws of one text (a longer one is cut for display,
// saying its length); only the lines in view are drawn (all of them while
// copying, which takes what is drawn).
void draw_wrapped_lines(bool all) {
  const float width = ImGui::GetContentRegionAvail().x;
  const WrappedLayout& layout = shown_layout(width);
  const std::vector<float>& tops = layout.tops;
  if (layout.lines.empty()) return;
  const float origin = ImGui::GetCursorPosY();
  size_t first = 0, last = layout.lines.size();
  if (!all) {
    const float view_top = ImGui::GetScrollY() - origin;
    const float view_bottom = view_top + ImGui::GetWindowHeight();
    first = static_cast<size_t>(std::upper_bound(tops.begin(), tops.end() - 1, view_top) - tops.begin());
    first = first > 0 ? first - 1 : 0;
    last = static_cast<size_t>(std::lower_bound(tops.begin(), tops.end() - 1, view_bottom) - tops.begin());
  }
  const EventLogBuffer& log = event_log_buffer();
  ImGui::PushTextWrapPos(0.0f);
  for (size_t k = first; k < last; ++k) {
    ImGui::SetCursorPosY(origin + tops[k]);
    ui_text(log_line(log, static_cast<size_t>(layout.lines[k])));
  }
  ImGui::PopTextWrapPos();
  // The scrolled extent is the whole text's.
  ImGui::SetCursorPosY(origin + tops.back());
  ImGui::Dummy(ImVec2(0.0f, 0.0f));
}

}  // namespace

void ui_event_log_window(bool* open) {
  // Its first-use place and size come from the editor's layout.
  ImGui::PushStyleColor(ImGuiCol_WindowBg, ImVec4(0.0f, 0.0f, 0.0f, 0.2f));
  // The contents go out every frame, also while the window is collapsed.
  ImGui::Begin("Event log", open);
  if (ImGui::Button("Clear")) {
    EventLog::Clear();
  }
  ImGui::SameLine();
  const bool copy = ImGui::Button("Copy");
  ImGui::SameLine();
  filter().Draw("Filter", -100.0f);
  ImGui::Separator();
  ImGui::BeginChild("scrolling", ImVec2(0, 0), false, 0);
  if (copy) {
    // Logging ends with the child region: exactly the text drawn below is copied.
    ImGui::LogToClipboard();
  }
  draw_wrapped_lines(copy);
  if (event_log_buffer().scroll_to_bottom) {
    ImGui::SetScrollHereY(1.0f);
  }
  event_log_scrolled();
  ImGui::EndChild();
  ImGui::End();
  ImGui::PopStyleColor();
}

std::vector<std::string> event_log_window_shown_lines() {
  std::vector<std::string> shown;
  for_each_shown([&](const char* begin, const char* end) { shown.emplace_back(begin, end); });
  return shown;
}

void event_log_window_set_filter(const char* text) {
  ImGuiTextFilter& f = filter();
  std::strncpy(f.InputBuf, text, sizeof(f.InputBuf) - 1);
  f.InputBuf[sizeof(f.InputBuf) - 1] = '\0';
  f.Build();
}
