// The GPU layer's modules keep what they remember in the process state, and their
// GPU objects in device states tied to it: the release (the end of the program,
// every fixture's reset) lets each go back to its start while the device stays,
// with no reset of its own to call.
#include <gtest/gtest.h>

#include "engine/api/gpu_heap.h"
#include "engine/api/gpu_profiler.h"
#include "engine/api/standard_textures.h"
#include "engine/api/texture.h"
#include "engine/api/transient_pools.h"
#include "support/gpu_extras_env.h"
#include "support/process_state_cases.h"
#include "system/data.h"
#include "system/process_state.h"

namespace {

class GpuProcessStateTest : public GpuExtrasTest {
 protected:
  // The release alone (not the fixture's reset), then what the test needs to go on:
  // its asset folder and the test render size.
  void release() {
    process_state_release();
    dataSetBasePath(dir_.str() + "/assets/");
    gputest::use_test_render_size();
  }
};

TEST_F(GpuProcessStateTest, EveryModuleIsBackAtItsStartAfterTheReleaseWhileTheDeviceStays) {
  RenderContext root;       // registered as the frame's root while it runs
  int32_t fallback_id = 0;  // the white fallback's texture while it exists
  const ProcessStateCase cases[] = {
      {"profiler and its query pools",
       [] {
         gpu_profiler_setup();
         ProfileScope scope("Work");
       },
       [] { return !gpu_profiler_active() && gpu_profiler().written.empty(); }},
      {"GPU-side allocator's buffers", [] { gpu_heap_setup(); }, [] { return gpu_heap_info_buffer() == nullptr; }},
      {"transient pools",
       [] {
         cached_buffer_release(cached_buffer_acquire());
         cached_texture_acquire(8, 8, IMAGE_TYPE_RGBA8);
       },
       [] { return cached_buffer_count() == 0 && cached_texture_count() == 0; }},
      {"fallback textures",
       [&fallback_id] {
         Texture* white = texture_fallback_white();
         fallback_id = white ? white->id : -1;
       },
       [&fallback_id] {
         // A released texture's record goes once its frame slot comes round again.
         gputest::advance_frames(static_cast<int>(kFrameSlotCount));
         return texture_record_find(fallback_id) == nullptr;
       }},
      {"registered root context", [&root] { render_context_begin(&root); },
       [] { return render_context_root() == nullptr; }},
  };
  release();
  ASSERT_NO_FATAL_FAILURE(process_state_cases_change(cases));
  release();
  process_state_cases_expect_at_start(cases);
  gputest::wait_idle();
}

}  // namespace
