// Test support: every process-wide singleton of the image layer and every layer below
// it back to its start, through the modules' own test hooks, in one call. A module
// that adds a singleton adds its hook here. Tests call it as
// process_state_test_reset() (tests/support/process_state.h), which picks the
// highest layer their program links. The modules' single hooks keep working.
#pragma once

void image_layer_test_reset();
