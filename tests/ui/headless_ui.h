// A Dear ImGui context without a window or GPU for the editor's window tests:
// fixed display size, font atlas built in memory, a key map for the keys the
// tests press, and frames fed with synthetic mouse and keyboard input.
#pragma once

#include <imgui.h>

#include <functional>
#include <string>

namespace uitest {

class HeadlessUi {
 public:
  explicit HeadlessUi(ImVec2 display = ImVec2(1280, 720));
  ~HeadlessUi();
  HeadlessUi(const HeadlessUi&) = delete;
  HeadlessUi& operator=(const HeadlessUi&) = delete;

  // One frame: NewFrame, body, Render. Time advances by 1/60 s before it: the
  // UI library's, and the work clock's when the test drives it
  // (support/work_clock_drive.h).
  void frame(const std::function<void()>& body);

  void mouse(float x, float y) { ImGui::GetIO().MousePos = ImVec2(x, y); }
  void button(int index, bool down) { ImGui::GetIO().MouseDown[index] = down; }
  void wheel(float amount) { ImGui::GetIO().MouseWheel = amount; }
  void modifiers(bool ctrl, bool shift, bool alt = false);
  // Index into io.KeysDown of an ImGuiKey_ (the key map is the identity).
  void key(ImGuiKey key, bool down) { ImGui::GetIO().KeysDown[key] = down; }

  // Press, then release, of the left button at (x, y), one frame each.
  void click(float x, float y, const std::function<void()>& body);

 private:
  ImGuiContext* context_ = nullptr;
};

// The text `body` draws, as the UI library logs it (the items of a line joined
// by spaces, the lines by line breaks). Call it inside a frame.
std::string logged_text(const std::function<void()>& body);
// The line of a logged text that holds `part` (empty when none does).
std::string logged_line(const std::string& text, const std::string& part);

// A borderless window filling the display from (0, 0) with no padding or item
// spacing, so widget coordinates start at the origin.
void begin_test_window(const char* name, ImVec2 size);
void end_test_window();

}  // namespace uitest
