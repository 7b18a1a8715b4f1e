#include "shell/prewarm.h"

#include <cstdio>

#include "engine/api/grd_compute.h"
#include "engine/api/grd_context.h"
#include "engine/graph/project.h"
#include "sequencer/sequence.h"
#include "sequencer/sequencer_time.h"
#include "shell/frame_driver.h"
#include "shell/main_loop.h"
#include "shell/startup_services.h"
#include "system/log.h"

namespace {

// Submits the frame's work and waits until the device has done it. On a software
// driver the device runs far behind the prewarm's recording; an interrupted program
// must wait for everything queued before the device may go, so no more than one
// frame's work is left queued. The wait is bounded (device_wait.h): a frame that
// never ends is named in the log, and an interrupt or the record and player modes'
// limit ends the run from inside it.
void wait_for_frame_work() {
  render_context_submit_pending();
  grdWaitQueueDone("a prewarm frame");
}

}  // namespace

std::vector<int32_t> prewarm_start_frames() {
  std::vector<int32_t> frames;
  Sequence& sequence = sequence_get();
  for (Project* project : project_list()) {
    SequenceItem* item = Sequencer::GetSequenceItemForProject(sequence, project);
    if (!item || item->ranges.empty()) {
      LOG_WARN("Project <%s> has no range on the timeline; prewarming it from frame 0", project->name.c_str());
      frames.push_back(0);
      continue;
    }
    frames.push_back(item->ranges.front().start);
  }
  return frames;
}

bool prewarm_projects() {
  const std::vector<int32_t> frames = prewarm_start_frames();
  sequencer_prewarm_switches();
  frame_driver_set_poll_enabled(false);

  std::printf("Prewarming fx. %d frames....\n", static_cast<int>(frames.size()));
  for (int32_t frame : frames) {
    std::printf("  . %d\n", frame);
  }
  for (int32_t frame : frames) {
    std::printf("Prewarming fx.... %d\n", frame);
    std::fflush(stdout);
    LOG_ERROR("Prewarming fx.... %d\\n", frame);
    const float start = static_cast<float>(frame) / 100.0f;
    // A frame that builds its shaders takes seconds on a software driver: an
    // interrupt is looked at before each one, so it ends the prewarm soon.
    for (const float seconds : {1.0f, 10.0f}) {
      if (eglut_interrupted()) {
        LOG_INFO("Prewarm stopped (interrupted) before the frame at %.2f s", start + seconds);
        std::fflush(stdout);
        return false;
      }
      frame_render_at_time(start + seconds, true);
      wait_for_frame_work();
    }
  }
  std::fflush(stdout);
  return true;
}

// Start-up step.
void startup_prewarm() { prewarm_projects(); }
