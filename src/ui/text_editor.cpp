#include "ui/text_editor.h"

#include <imgui_stdlib.h>

void TextEditor::SetText(const std::string& text) {
  text_ = text;
  text_changed_ = false;
}

void TextEditor::Render(const char* title, const ImVec2& size, bool border) {
  text_changed_ = false;
  if (!child_ignored_ && !ImGui::BeginChild(title, size, border, ImGuiWindowFlags_HorizontalScrollbar)) {
    ImGui::EndChild();
    return;
  }
  // The text box takes the whole region left (a zero component of the size means
  // "the rest" for the child, but a text box needs it spelled out).
  const ImVec2 avail = ImGui::GetContentRegionAvail();
  const ImVec2 box(child_ignored_ && size.x > 0 ? size.x : avail.x, child_ignored_ && size.y > 0 ? size.y : avail.y);
  ImGui::PushID(title);
  text_changed_ = ImGui::InputTextMultiline("##text", &text_, box, ImGuiInputTextFlags_AllowTabInput);
  ImGui::PopID();
  if (!child_ignored_) ImGui::EndChild();
}
