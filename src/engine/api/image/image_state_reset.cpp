#include "engine/api/image/image_state_reset.h"

#include "system/system_state_reset.h"

void image_layer_test_reset() {
  // The image codecs and CPU images keep no process-wide state of their own.
  system_layer_test_reset();
}
