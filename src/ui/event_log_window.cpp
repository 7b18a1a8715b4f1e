#include "ui/event_log_window.h"

#include <imgui.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "system/event_log.h"
#include "system/process_state.h"
#include "ui/ui_text.h"

namespace {

// Where each shown line starts, wrapped at a width, from the top of the text;
// laid out again only when the text, the filter or the width changed.
struct WrappedLayout {
  size_t text_size = 0;
  size_t line_count = 0;
  float width = -1.0f;
  std::string filter;
  std::vector<float> tops;  // one per shown line, then the end of the last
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

struct Line {
  const char* begin;
  const char* end;
};

// The lines the window shows, each drawn as its own item: the whole text split
// at its newlines, or the lines the filter lets through.
std::vector<Line> shown_lines() {
  std::vector<Line> lines;
  const EventLogBuffer& log = event_log_buffer();
  ImGuiTextFilter& f = filter();
  event_log_for_each_line(log.text, log.line_offsets, [&](const char* begin, const char* end) {
    if (!f.IsActive() || f.PassFilter(begin, end)) lines.push_back(Line{begin, end});
  });
  return lines;
}

// Wrapping a line is measuring it glyph by glyph; the log holds megabytes, so
// the tops are kept until the text, the filter or the width changes.
const std::vector<float>& line_tops(const std::vector<Line>& lines, float width) {
  WrappedLayout& layout = process_state<EventLogWindowState>().layout;
  const size_t size = event_log_buffer().text.size();
  const char* const filter_text = filter().InputBuf;
  if (layout.text_size == size && layout.line_count == lines.size() && layout.width == width &&
      layout.filter == filter_text) {
    return layout.tops;
  }
  layout.text_size = size;
  layout.line_count = lines.size();
  layout.width = width;
  layout.filter = filter_text;
  layout.tops.clear();
  layout.tops.reserve(lines.size() + 1);
  const float spacing = ImGui::GetStyle().ItemSpacing.y;
  float top = 0.0f;
  for (const Line& line : lines) {
    layout.tops.push_back(top);
    top += ui_text_size(std::string_view(line.begin, static_cast<size_t>(line.end - line.begin)), width).y + spacing;
  }
  layout.tops.push_back(top);
  return layout.tops;
}

// Every shown line wrapped at the region's width, so a message is read whole
// up to the length the UI draws of one text (a longer one is cut for display,
// saying its length); only the lines in view are drawn (all of them while
// copying, which takes what is drawn).
void draw_wrapped_lines(bool all) {
  const std::vector<Line> lines = shown_lines();
  if (lines.empty()) return;
  const float width = ImGui::GetContentRegionAvail().x;
  const std::vector<float>& tops = line_tops(lines, width);
  const float origin = ImGui::GetCursorPosY();
  size_t first = 0, last = lines.size();
  if (!all) {
    const float view_top = ImGui::GetScrollY() - origin;
    const float view_bottom = view_top + ImGui::GetWindowHeight();
    first = static_cast<size_t>(std::upper_bound(tops.begin(), tops.end() - 1, view_top) - tops.begin());
    first = first > 0 ? first - 1 : 0;
    last = static_cast<size_t>(std::lower_bound(tops.begin(), tops.end() - 1, view_bottom) - tops.begin());
  }
  ImGui::PushTextWrapPos(0.0f);
  for (size_t k = first; k < last; ++k) {
    ImGui::SetCursorPosY(origin + tops[k]);
    ui_text(std::string_view(lines[k].begin, static_cast<size_t>(lines[k].end - lines[k].begin)));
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
