#include "ui/editor_frame.h"

#include <imgui.h>

#include "engine/graph/project.h"
#include "sequencer/sequence.h"
#include "sequencer/sequencer_time.h"
#include "ui/path_prompt.h"
#include "ui/renderer_window.h"
#include "ui/timeline_window.h"

namespace {

// The renderer window's switches live for the whole run.
ViewportToggles& viewport_toggles() {
  static ViewportToggles toggles;
  return toggles;
}

}  // namespace

void uiFrame() {
  sequence_get();
  ImGuiIO& io = ImGui::GetIO();
  // Space pauses and resumes playback unless a text field has the keyboard.
  if (!io.WantTextInput && ImGui::IsKeyPressed(ImGui::GetKeyIndex(ImGuiKey_Space), false)) {
    sequencer_toggle_pause();
  }
  // The windows work in the context of the project shown now.
  Project* const previous = current_project();
  if (Project* shown = GetCurrentProject()) {
    project_set_current(shown);
  }
  ui_renderer_window(viewport_toggles(), "Renderer");
  SequencerWindow();
  project_set_current(previous);
  // A pending path prompt (a file to write) shows over every window.
  path_prompt_draw();
}
