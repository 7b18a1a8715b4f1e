#include "ui/path_prompt.h"

#include <imgui.h>
#include <imgui_stdlib.h>

#include <utility>

#include "system/process_state.h"
#include "ui/ui_text.h"

namespace {

struct PromptState {
  bool pending = false;
  bool shown = false;  // the popup was opened for the pending prompt
  std::string title;
  std::string text;
  PathPromptAccept accept;
};

PromptState& path_prompt_state() { return process_state<PromptState>(); }

}  // namespace

void path_prompt_open(const std::string& title, const std::string& initial, PathPromptAccept accept) {
  PromptState& s = path_prompt_state();
  s.pending = true;
  s.shown = false;
  s.title = title;
  s.text = initial;
  s.accept = std::move(accept);
}

bool path_prompt_pending() { return path_prompt_state().pending; }

const std::string& path_prompt_title() { return path_prompt_state().title; }

std::string& path_prompt_text() { return path_prompt_state().text; }

void path_prompt_accept(const std::string& path) {
  PromptState& s = path_prompt_state();
  if (!s.pending) {
    return;
  }
  // Closed before the function runs: it may open another prompt. The path is
  // copied first, as it may be the prompt's own text.
  const std::string chosen = path;
  PathPromptAccept accept = std::move(s.accept);
  s = PromptState{};
  if (accept) {
    accept(chosen);
  }
}

void path_prompt_cancel() { path_prompt_state() = PromptState{}; }

void path_prompt_draw() {
  PromptState& s = path_prompt_state();
  if (!s.pending) {
    return;
  }
  // The title is the popup's identifier; "###" keeps it stable while it shows.
  // It may carry a node's name: cut for display as every such text.
  const std::string id = ui_text_shown(s.title, kUiLabelShownBytes) + "###PathPrompt";
  if (!s.shown) {
    ImGui::OpenPopup(id.c_str());
    s.shown = true;
  }
  if (!ImGui::BeginPopupModal(id.c_str(), nullptr, ImGuiWindowFlags_AlwaysAutoResize)) {
    // Closed from outside (Escape or the navigation): the same as cancelling.
    path_prompt_cancel();
    return;
  }
  ImGui::TextUnformatted("Path:");
  ImGui::SetNextItemWidth(480.0f);
  if (ImGui::IsWindowAppearing()) {
    ImGui::SetKeyboardFocusHere();
  }
  const bool entered = ui_input_text("##path", &s.text, ImGuiInputTextFlags_EnterReturnsTrue);
  const bool save = ImGui::Button("Save") || entered;
  ImGui::SameLine();
  const bool cancel = ImGui::Button("Cancel");
  if (save || cancel) {
    ImGui::CloseCurrentPopup();
  }
  ImGui::EndPopup();
  if (save) {
    path_prompt_accept(s.text);
  } else if (cancel) {
    path_prompt_cancel();
  }
}
