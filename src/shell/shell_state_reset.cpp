#include "shell/shell_state_reset.h"

#include "sequencer/sequencer_state_reset.h"
#include "shell/frame_driver.h"
#include "shell/main_loop.h"
#include "shell/window_shell.h"

void shell_layer_test_reset() {
  frame_driver_test_reset();  // first: it takes its records out of the projects' registries
  main_loop_test_reset();
  eglut_test_reset_input();
  // The layers below go after this one: its modules still release into them.
  // The ui, fx and renderer layers keep their state in process_state<T>().
  sequencer_layer_test_reset();
}
