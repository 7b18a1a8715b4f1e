#include "system/system_state_reset.h"

#include "system/asset_use.h"
#include "system/audio_capture.h"
#include "system/data.h"
#include "system/event_log.h"
#include "system/frame_stages.h"
#include "system/render_size.h"
#include "system/timer.h"

void system_layer_test_reset() {
  // The log is left open: it belongs to whoever captures it (a test's log folder),
  // and log_test_reset closes it for them.
  audio_capture_test_reset();  // the capture device, if a test opened one, stops
  event_log_test_reset();
  resource_used_test_reset();
  frame_stages_test_reset();
  render_size_test_reset();
  System::Timer::timerTestReset();
  dataTestReset();
}
