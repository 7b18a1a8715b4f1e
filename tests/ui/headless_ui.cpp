/*
 * Runs Dear ImGui frames with no window or renderer: the constructor sets up the context, the
 * setters write input into ImGui's IO, and frame() consumes it. The methods reach the context
 * through ImGui's current-context global, so it has to stay current. The free functions work
 * inside a frame's body: one captures drawn text, one picks a line of it, and two bracket a plain
 * window.
 */
#include "headless_ui.h"

#include <chrono>

#include "support/work_clock_drive.h"

namespace uitest {

HeadlessUi::HeadlessUi(ImVec2 display) {
  context_ = ImGui::CreateContext();
  ImGuiIO& io = ImGui::GetIO();
  io.IniFilename = nullptr;
  io.LogFilename = nullptr;
  io.DisplaySize = display;
  io.DeltaTime = 1.0f / 60.0f;
  unsigned char* pixels = nullptr;
  int width = 0, height = 0;
  // NewFrame needs a built atlas; the pixels go unused because nothing uploads them.
  io.Fonts->GetTexDataAsRGBA32(&pixels, &width, &height);
  for (int k = 0; k < ImGuiKey_COUNT; ++k) {
    io.KeyMap[k] = k;
  }
  ImGuiStyle& style = ImGui::GetStyle();
  style.WindowPadding = ImVec2(0, 0);
  style.FramePadding = ImVec2(0, 0);
  style.ItemSpacing = ImVec2(0, 0);
  style.WindowBorderSize = 0.0f;
  style.ChildBorderSize = 0.0f;
  style.FrameBorderSize = 0.0f;
}

HeadlessUi::~HeadlessUi() { ImGui::DestroyContext(context_); }

void HeadlessUi::frame(const std::function<void()>& body) {
  // Integer division gives 16,666,666 ns, slightly under 1/60 s.
  testenv::advance_work_clock(std::chrono::nanoseconds(1'000'000'000 / 60));
  ImGui::NewFrame();
  body();
  ImGui::Render();
  // A wheel amount lasts one frame, while position, buttons and modifiers stay until set again.
  ImGui::GetIO().MouseWheel = 0.0f;
}

void HeadlessUi::modifiers(bool ctrl, bool shift, bool alt) {
  ImGuiIO& io = ImGui::GetIO();
  io.KeyCtrl = ctrl;
  io.KeyShift = shift;
  io.KeyAlt = alt;
}

void HeadlessUi::click(float x, float y, const std::function<void()>& body) {
  mouse(x, y);
  button(0, true);
  frame(body);
  button(0, false);
  frame(body);
}

std::string logged_text(const std::function<void()>& body) {
  ImGui::LogToClipboard();
  body();
  // LogFinish moves the collected text to the clipboard, so the read must follow it.
  ImGui::LogFinish();
  const char* text = ImGui::GetClipboardText();
  return text ? std::string(text) : std::string();
}

// Uses the first match: in "ab\ncd\nef", part "d" is at 4, begin is 3, end is 5, giving "cd".
std::string logged_line(const std::string& text, const std::string& part) {
  const size_t at = text.find(part);
  if (at == std::string::npos) return {};
  const size_t start = text.rfind('\n', at);
  const size_t begin = start == std::string::npos ? 0 : start + 1;
  const size_t end = text.find('\n', at);
  return text.substr(begin, end == std::string::npos ? std::string::npos : end - begin);
}

void begin_test_window(const char* name, ImVec2 size) {
  ImGui::SetNextWindowPos(ImVec2(0, 0));
  ImGui::SetNextWindowSize(size);
  ImGui::Begin(name, nullptr,
               ImGuiWindowFlags_NoTitleBar | ImGuiWindowFlags_NoResize | ImGuiWindowFlags_NoMove |
                   ImGuiWindowFlags_NoScrollbar | ImGuiWindowFlags_NoSavedSettings);
}

void end_test_window() { ImGui::End(); }

}  // namespace uitest
