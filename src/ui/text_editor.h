// The editor's code editor widget: a multi-line text box (the UI library's
// InputTextMultiline) holding the whole text, with the calls the shader editor
// makes of it. Tabs are typed into the text rather than moving the focus.
//
// The text is kept exactly as set or typed: GetText returns SetText's text
// unchanged until the user edits it (no line-ending or tab conversion, no
// trailing newline added). There is no syntax colouring.
//
// Main thread only; Render runs between the UI library's NewFrame and Render.
#pragma once

#include <imgui.h>

#include <string>

class TextEditor {
 public:
  // Replaces the whole text; the change counts as no edit.
  void SetText(const std::string& text);
  const std::string& GetText() const { return text_; }
  // True when the last Render changed the text by user input.
  bool IsTextChanged() const { return text_changed_; }
  // When set, Render draws into the current window or child region; otherwise it
  // opens a child region of its own named by the title.
  void SetImGuiChildIgnored(bool ignored) { child_ignored_ = ignored; }
  bool IsImGuiChildIgnored() const { return child_ignored_; }
  // Draws the text box filling `size` (0 in a component: the rest of the region).
  void Render(const char* title, const ImVec2& size = ImVec2(0, 0), bool border = false);

 private:
  std::string text_;
  bool text_changed_ = false;
  bool child_ignored_ = false;
};
