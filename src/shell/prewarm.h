// Prewarm: before the player starts, two frames per project are rendered (one
// and ten seconds after the start of the project's first timeline range), so
// shaders and targets are built before the music plays.
#pragma once

#include <cstdint>
#include <vector>

// The start frame of every listed project's first timeline range, in list
// order; a project without a timeline item gets one (range 0 to 300), and an
// item without ranges counts as starting at frame 0.
std::vector<int32_t> prewarm_start_frames();

// Turns on the timeline's "Export Time To Global", "Export Variables" and
// "Sync To Audio", switches file-change polling off for the rest of the run and
// renders, for every start frame s in order, the frames at s / 100 + 1 and
// s / 100 + 10 seconds, forced (delta 0), each frame's GPU work submitted and
// done before the next frame. An interrupt caught while it runs
// (eglut_interrupted) ends it between two frames; false then, else true.
bool prewarm_projects();
