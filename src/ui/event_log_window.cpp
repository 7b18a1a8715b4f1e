#include "ui/event_log_window.h"

#include <imgui.h>

#include <cstring>

#include "system/event_log.h"
#include "system/process_state.h"

namespace {

// The window's filter text, empty at start.
struct EventLogWindowState {
  ImGuiTextFilter filter;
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
  ImGui::BeginChild("scrolling", ImVec2(0, 0), false, ImGuiWindowFlags_HorizontalScrollbar);
  if (copy) {
    // Logging ends with the child region: exactly the text drawn below is copied.
    ImGui::LogToClipboard();
  }
  for_each_shown([](const char* begin, const char* end) { ImGui::TextUnformatted(begin, end); });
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
