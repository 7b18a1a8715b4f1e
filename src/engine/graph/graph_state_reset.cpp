#include "engine/graph/graph_state_reset.h"

#include "engine/api/gpu_state_reset.h"
#include "engine/graph/cvar.h"
#include "engine/graph/project.h"
#include "engine/graph/resources_file.h"

void graph_layer_test_reset() {
  // The projects' components are the caller's to delete first (they are the nodes
  // of the layers above); the component id counters keep counting.
  project_test_reset();
  CvarTreeTestReset();
  cvar_material_hooks() = {};  // installed by the wiring
  resources_file_test_reset();
  // The layers below go after this one: its modules still release into them.
  gpu_layer_test_reset();
}
