#include "engine/shaders/shaders_state_reset.h"

#include "engine/scene/import/import_state_reset.h"
#include "engine/shaders/program.h"

void shaders_layer_test_reset() {
  shader_pipeline_test_reset();  // also the file watcher and the compiler
  // The layers below go after this one: its modules still release into them.
  import_layer_test_reset();
}
