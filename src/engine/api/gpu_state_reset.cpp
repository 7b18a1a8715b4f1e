#include "engine/api/gpu_state_reset.h"

#include "engine/api/gpu_heap.h"
#include "engine/api/gpu_profiler.h"
#include "engine/api/grd_compute.h"
#include "engine/api/image_textures.h"
#include "engine/api/standard_textures.h"
#include "engine/api/transient_pools.h"

void gpu_layer_test_reset() {
  render_context_test_reset();
  transient_pools_test_reset();
  image_textures_test_reset();
  standard_textures_test_reset();
  gpu_heap_test_reset();
  gpu_profiler_test_reset();
  // The layers below keep their state in the process state, which the caller
  // releases.
}
