// The release of the process state for fixtures that keep the suite's headless device.
//
// The release takes with it what the modules made on the device and tied to their
// process state (textures, buffers, programs, the profiler's query pools, which it
// makes again for the same device) and leaves the device context itself alone, so a
// fixture may release between tests while the device made by gputest::ensure_device
// stays. The release also clears the render size and the device figures the model
// importers were told; this puts both back.
#pragma once

#include "support/gpu_test_env.h"
#include "system/process_state.h"

namespace gputest {

inline void process_state_reset() {
  process_state_release();
  use_test_render_size();
  use_device_figures();
}

}  // namespace gputest
