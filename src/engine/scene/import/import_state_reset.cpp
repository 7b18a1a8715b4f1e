#include "engine/scene/import/import_state_reset.h"

#include "engine/api/image/image_state_reset.h"

void import_layer_test_reset() {
  // The model readers keep no process-wide state of their own.
  image_layer_test_reset();
}
