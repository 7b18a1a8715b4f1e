// The editor modules keep what they remember in the process state: the release
// (the end of the program, every fixture's reset) puts each back to its start,
// with no reset of its own to call.
#include <gtest/gtest.h>

#include "support/process_state_cases.h"
#include "system/process_state.h"
#include "ui/editor_flags.h"
#include "ui/editor_layout.h"
#include "ui/gpu_queries_window.h"
#include "ui/gradient_manager.h"
#include "ui/gradient_widget.h"
#include "ui/node_canvas.h"
#include "ui/node_config_editor.h"
#include "ui/node_deletion.h"
#include "ui/node_editor.h"
#include "ui/param_editor.h"
#include "ui/path_prompt.h"
#include "ui/renderer_window.h"
#include "ui/resource_manager.h"
#include "ui/shader_editor.h"
#include "ui/timeline_widget.h"
#include "ui/timeline_window.h"

namespace {

// Only its address matters here: the link's case below stores it and compares the pointer with
// null, without looking at the result.
uint64_t no_target() { return 0; }
void ignore_button(int, int, int, int) {}

// Each row pairs a change to one module's state with a check of its start values. Changes and
// checks go through the same accessors, so an accessor also has to work again after a release.
TEST(UiProcessState, EveryModuleIsBackAtItsStartAfterTheRelease) {
  // Declared outside the table because the selection holds its address after the lambda returns.
  // The check compares that pointer with null and does not read the mark.
  ImGradientMark mark;
  // A change has to move the state off its start, otherwise its check would pass with no release
  // at all. Flags that start true are therefore set to false, and the others to true.
  const ProcessStateCase cases[] = {
      {"editor flags", [] { editor_flags().help = true; }, [] { return !editor_flags().help; }},
      {"GPU queries filters", [] { gpu_queries_filters().filter_0_1ms = false; },
       [] { return gpu_queries_filters().filter_0_1ms; }},
      {"resource manager", [] { resource_manager_state().dropped_paths.push_back("a.png"); },
       [] { return resource_manager_state().dropped_paths.empty(); }},
      {"configuration editor pins", [] { pinned_component_uuids().insert(7); },
       [] { return pinned_component_uuids().empty(); }},
      {"shader editor",
       [] {
         shader_editor_target(shader_editor_state(), 5, 3, "void main() {}");
         shader_editor_state().focused = true;
       },
       [] {
         // The start is not all zeros: the component id goes back to -1 while the target uuid goes
         // back to 0.
         const ShaderEditorState& s = shader_editor_state();
         return s.target_uuid == 0 && s.target_component_id == -1 && !s.focused && s.editor.GetText().empty();
       }},
      {"path prompt", [] { path_prompt_open("Save", "x.json", [](const std::string&) {}); },
       [] { return !path_prompt_pending() && path_prompt_text().empty(); }},
      {"renderer window", [] { renderer_window_visible() = false; }, [] { return renderer_window_visible(); }},
      {"viewport mouse hooks", [] { viewport_mouse_hooks().button = ignore_button; },
       [] { return viewport_mouse_hooks().button == nullptr; }},
      {"viewport key hooks", [] { viewport_key_hooks().held_seconds = [](int) { return 1.0; }; },
       [] { return viewport_key_hooks().held_seconds == nullptr; }},
      {"shader editor link", [] { param_editor_text_link().current_target = no_target; },
       [] { return param_editor_text_link().current_target == nullptr; }},
      {"sequencer window", [] { sequencer_window_visible() = false; }, [] { return sequencer_window_visible(); }},
      {"timeline widget", [] { timeline::widget_state().initialised = true; },
       [] { return !timeline::widget_state().initialised; }},
      {"gradient manager",
       [] {
         // The two values start opposite ways, open true and flag false, so a release that merely
         // zeroed both would fail this row.
         gradient_manager_open() = false;
         gradient_manager_state().flag = true;
       },
       [] { return gradient_manager_open() && !gradient_manager_state().flag; }},
      {"gradient mark selection", [&mark] { gradient_mark_selection().selected = &mark; },
       [] { return gradient_mark_selection().selected == nullptr; }},
      {"node deletion listeners", [] { node_deletion_listener_add([](EngineComponent*) {}); },
       [] { return node_deletion_listeners().empty(); }},
      {"node editor and its canvas context", [] { node_editor_create(); },
       [] { return node_editor() == nullptr && !node_canvas::ContextExists(); }},
      {"window raises", [] { editor_window_raise("Sequencer"); },
       [] { return editor_window_raises_pending().empty(); }},
  };
  // Tests run earlier in the same process may have left state behind, so the changes begin from a
  // released state.
  process_state_release();
  // A fatal failure inside a helper only returns from that helper. The macro ends the test here,
  // before a release is judged on state that was not changed.
  ASSERT_NO_FATAL_FAILURE(process_state_cases_change(cases));
  process_state_release();
  process_state_cases_expect_at_start(cases);
}

}  // namespace
