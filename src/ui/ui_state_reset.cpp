/*
 * Returns the editor's UI state to a starting point for tests, through the modules' own reset
 * functions or by assigning to what an accessor refers to, then passes on to the fx layer's reset.
 */
#include "ui/ui_state_reset.h"

#include "fx/fx_state_reset.h"
#include "ui/curve_edit.h"
#include "ui/editor_frame.h"
#include "ui/gradient_manager.h"
#include "ui/gradient_widget.h"
#include "ui/node_config_editor.h"
#include "ui/node_deletion.h"
#include "ui/node_editor.h"
#include "ui/node_editor_window.h"
#include "ui/node_graph_canvas.h"
#include "ui/param_editor.h"
#include "ui/transform_gizmo.h"
#include "ui/path_prompt.h"
#include "ui/renderer_window.h"
#include "ui/resource_manager.h"
#include "ui/shader_editor.h"
#include "ui/timeline_widget.h"
#include "ui/timeline_window.h"

// State added to a UI module needs its reset reached from here, before the fx call, or it carries
// over into the next test.
void ui_layer_test_reset() {
  renderer_window_test_reset();
  timeline::widget_test_reset();
  path_prompt_test_reset();
  ImCurveEdit::TestReset();
  gradient_manager_test_reset();
  gradient_widget_test_reset();
  node_config_editor_test_reset();
  param_editor_text_link() = {};
  // Empty from here on: a test that needs these hooks must have them installed again first.
  viewport_mouse_hooks() = {};  // installed by the wiring
  // Starts as true, so clearing it like the two above would leave it hidden.
  sequencer_window_visible() = true;
  shader_editor_test_reset();
  resource_manager_test_reset();
  node_editor_window_test_reset();
  node_graph_canvas_test_reset();
  node_deletion_test_reset();
  node_editor_test_reset();
  editor_frame_test_reset();  // the editor's flags, presets and window filters
  transform_gizmo::test_reset();
  // The layers below go after this one: its modules still release into them.
  fx_layer_test_reset();
}
