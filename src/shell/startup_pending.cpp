// Start-up services whose modules are not built yet. Each logs once that it was
// skipped, so a run shows plainly what the program cannot do yet.
#include "engine/api/gpu_heap.h"
#include "engine/api/gpu_profiler.h"
#include "engine/api/indirect_args.h"
#include "engine/renderer/deferred_targets.h"
#include "system/log.h"
#include "shell/startup_services.h"

#define skipped(what) LOG_WARN("Start-up step not available in this build: %s", what)

void startup_create_renderer_resources() {
  deferred_framebuffers_create();
  // The GPU layer's own programs and services.
  indirect_args_setup();
  gpu_profiler_setup();
}
