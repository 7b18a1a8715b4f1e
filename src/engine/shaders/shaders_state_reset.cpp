#include "engine/shaders/shaders_state_reset.h"

#include "engine/shaders/program.h"
#include "system/system_state_reset.h"

void shaders_layer_test_reset() {
  shader_pipeline_test_reset();  // also the file watcher and the compiler
  // The layers below go after this one: its modules still release into them.
  system_layer_test_reset();
}
