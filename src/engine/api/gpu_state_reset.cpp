#include "engine/api/gpu_state_reset.h"

#include "engine/api/binding.h"
#include "engine/api/gpu_hashmap.h"
#include "engine/api/gpu_heap.h"
#include "engine/api/gpu_profiler.h"
#include "engine/api/grd_compute.h"
#include "engine/api/grd_framebuffer.h"
#include "engine/api/image_textures.h"
#include "engine/api/indirect_args.h"
#include "engine/api/envmap_filter.h"
#include "engine/api/standard_textures.h"
#include "engine/api/transient_pools.h"
#include "engine/shaders/shaders_state_reset.h"

void gpu_layer_test_reset() {
  render_context_test_reset();
  fb_stack_test_reset();
  indirect_args_test_reset();
  transient_pools_test_reset();
  image_textures_test_reset();
  standard_textures_test_reset();
  envmap_filter_test_reset();
  gpu_hashmap_test_reset();
  gpu_heap_test_reset();
  gpu_profiler_test_reset();
  binding_test_reset();
  // The layers below go after this one: its modules still release into them.
  shaders_layer_test_reset();
}
