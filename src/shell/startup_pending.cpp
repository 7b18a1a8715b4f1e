// The renderer's start-up resources: the deferred renderer's shared targets and
// programs at the render size, then the GPU layer's own programs and services.
#include "engine/api/gpu_heap.h"
#include "engine/api/gpu_profiler.h"
#include "engine/api/indirect_args.h"
#include "engine/renderer/deferred_targets.h"
#include "fx/scene/scene_pass_table.h"
#include "shell/startup_services.h"

void startup_create_renderer_resources() {
  deferred_framebuffers_create();
  // The deferred passes make their programs through their rows.
  scene_passes_make_programs();
  // The GPU layer's own programs and services.
  indirect_args_setup();
  gpu_profiler_setup();
}
