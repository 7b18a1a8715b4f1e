// The frame driver: once per main-loop iteration it picks the production time,
// renders every project active at that time in list order, hands the finished
// picture of each project to the projects rendered after it in the same frame
// (as layer records in their registries), and in editor mode polls for changed
// files and writes timed backups; in player mode it ends the program after the
// production's last second.
//
// Main thread only.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "system/timestep.h"

struct DeferredContext;
struct LayerResource;
struct Project;
struct TextureResource;

// The size record that project loading returns for the frame driver.
struct FrameSize {
  int32_t width = 1920;
  int32_t height = 1080;
};

// The shell's per-frame callback.
void frame_callback();

// Renders every project active at `time`. A forced frame has delta 0 whatever
// the time. Returns true only for the player's end (player mode, time past the
// production's last second, not forced): then "Finished!" is printed and
// nothing is rendered.
bool frame_render_at_time(float time, bool force);

// The per-frame work on the projects active at `time`.
void process_projects_frame(const FrameSize& size, float time);

// The step from the previous frame's time to `time`: with `reset` delta 0 and
// not backwards; otherwise delta = time - min(time, last_time) and backwards
// when last_time > time.
Timestep timestep_make(float time, float last_time, bool reset);

// Player mode reaches its end when the time, compared in double precision, is
// past kProductionSeconds. Never in editor mode.
bool player_end_reached(bool editor, float time);

// The three records through which a finished project offers its picture to the
// projects rendered after it in the same frame: the hidden layer "layer/{0}"
// and the textures "layer/{0}/color" and "layer/{0}/depth" ({0} = the project's
// name). Made the first time the project is active; kept for the run.
struct ProjectLayerRecords {
  LayerResource* layer = nullptr;
  TextureResource* color = nullptr;
  TextureResource* depth = nullptr;
};
// The project's records, or null while it was never active.
const ProjectLayerRecords* frame_driver_layer_records(const Project* project);

// One deferred context per position in the list of active projects; grows to
// the largest number of projects ever active in one frame.
const std::vector<DeferredContext*>& frame_driver_deferred_contexts();

// The size record given by project loading.
void frame_driver_set_frame_size(const FrameSize& size);
const FrameSize& frame_driver_frame_size();

// File-change polling in editor mode; on at start, off after a prewarm and in
// player mode.
void frame_driver_set_poll_enabled(bool enabled);
bool frame_driver_poll_enabled();

// Set when a frame reached the player's end; the main loop stops on it.
bool frame_driver_quit_requested();

// Work that must finish before the player's end ends the process (queued
// recorded frames); installed by the main loop. Replaces the previous one.
void frame_driver_set_before_exit(std::function<void()> before_exit);
// Ends the process with `code` after the before-exit work; the project exit
// callbacks do not run and nothing is saved.
[[noreturn]] void frame_driver_exit(int code);

// Test hook: the driver's state as at start (the layer records and contexts
// it made are released).
void frame_driver_test_reset();
