// process_state_test_reset(): every process-wide singleton of the layers this test
// program links, back to its start, in one call, so a fixture cannot forget one and
// leak state into the next test. Each layer keeps its list next to its modules
// (<layer>_state_reset.h under src/); the build tells each test program which
// layer is its highest (KESTRUNE_TEST_LAYER_RESET, tests/CMakeLists.txt).
//
// Deleting the projects' components is left to the caller (they are nodes of the
// layers above the graph); what a fixture needs afterwards (node classes, a base
// path, a render size) it sets up again.
#pragma once

#include "system/process_state.h"

#ifdef KESTRUNE_TEST_LAYER_RESET
void KESTRUNE_TEST_LAYER_RESET();
#endif

// Modules that keep their state in process_state<T>() go back to their start in
// process_state_release(); the layer lists hold the hooks of those that do not yet
// (the lowest layers have none: their test programs get no list).
inline void process_state_test_reset() {
  process_state_release();
#ifdef KESTRUNE_TEST_LAYER_RESET
  KESTRUNE_TEST_LAYER_RESET();
#endif
}
