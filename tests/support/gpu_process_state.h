// process_state_test_reset() for fixtures that keep the suite's headless device.
//
// The layer lists release what their modules made on the device (textures, buffers,
// programs, the profiler's query pools, which it makes again for the same device)
// and leave the device context itself alone, so a fixture may reset between tests
// while the device made by gputest::ensure_device stays. The reset also clears the
// render size; this puts the test size back.
#pragma once

#include "support/gpu_test_env.h"
#include "support/process_state.h"

namespace gputest {

inline void process_state_reset() {
  process_state_test_reset();
  use_test_render_size();
}

}  // namespace gputest
