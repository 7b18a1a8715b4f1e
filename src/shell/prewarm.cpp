#include "shell/prewarm.h"

#include <cstdio>

#include "sequencer/sequence.h"
#include "sequencer/sequencer_time.h"
#include "shell/frame_driver.h"
#include "system/log.h"
#include "engine/graph/project.h"
#include "shell/startup_services.h"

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

void prewarm_projects() {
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
    frame_render_at_time(start + 1.0f, true);
    frame_render_at_time(start + 10.0f, true);
  }
  std::fflush(stdout);
}

// Start-up step.
void startup_prewarm() { prewarm_projects(); }
