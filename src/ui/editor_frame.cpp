#include "ui/editor_frame.h"

#include <imgui.h>

#include "engine/graph/component.h"
#include "engine/graph/project.h"
#include "fx/scene/sceneplayerfx.h"
#include "sequencer/sequence.h"
#include "sequencer/sequencer_time.h"
#include "ui/path_prompt.h"
#include "ui/timeline_window.h"

namespace {

// The renderer viewport's "Gizmos" switch, on by default, goes to the shown
// project's first scene player every editor frame; its wireframe overlay draws
// while it is on.
void viewport_gizmos_to_scene_player(Project* shown) {
  if (!shown->components) return;
  for (EngineComponent* c : *shown->components) {
    if (c && c->type_index == kScenePlayerTypeIndex) {
      if (auto* player = dynamic_cast<sceneplayerfx*>(c)) player->gizmos = 1;
      return;
    }
  }
}

}  // namespace

void uiFrame() {
  sequence_get();
  ImGuiIO& io = ImGui::GetIO();
  // Space pauses and resumes playback unless a text field has the keyboard.
  if (!io.WantTextInput && ImGui::IsKeyPressed(ImGui::GetKeyIndex(ImGuiKey_Space), false)) {
    sequencer_toggle_pause();
  }
  // The window works in the context of the project shown now.
  Project* const previous = current_project();
  if (Project* shown = GetCurrentProject()) {
    project_set_current(shown);
    viewport_gizmos_to_scene_player(shown);
  }
  SequencerWindow();
  project_set_current(previous);
  // A pending path prompt (a file to write) shows over every window.
  path_prompt_draw();
}
