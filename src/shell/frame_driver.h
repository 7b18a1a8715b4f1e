// The frame driver: once per main-loop iteration it picks the production time,
// renders every project active at that time in list order, hands the finished
// picture of each project to the projects rendered after it in the same frame
// (as layer records in their registries), and in editor mode polls for changed
// files and writes timed backups; in player mode it asks the main loop to end
// after the production's last second.
//
// Main thread only.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "system/timestep.h"

struct DeferredContext;
struct LayerResource;
struct Project;
struct Texture;
struct TextureResource;

// The size record that project loading returns for the frame driver.
struct FrameSize {
  int32_t width = 1920;
  int32_t height = 1080;
};

// What a frame hands to the main loop.
struct FrameResult {
  // The frame's picture: the colour target of the last visible layer of the last
  // project rendered (the one the player shows and records); null when it shows
  // no layer.
  Texture* picture = nullptr;
  // The player's end was reached: nothing was rendered and the loop ends.
  bool finished = false;
};

// How the driver runs, fixed at start-up.
struct FrameDriverOptions {
  // "-record": the active projects follow the frame time x 100 (frame-number
  // time), not the timeline's shown frame.
  bool record = false;
};
void frame_driver_set_options(const FrameDriverOptions& options);
const FrameDriverOptions& frame_driver_options();

// The shell's per-frame callback.
FrameResult frame_callback();

// Renders every project active at `time`. A forced frame has delta 0 whatever
// the time. `finished` only for the player's end (player mode, time past the
// production's last second, not forced): then "Finished!" is printed and
// nothing is rendered.
FrameResult frame_render_at_time(float time, bool force);

// The per-frame work on the projects active at `time`; returns the picture of
// the last of them (see FrameResult).
Texture* process_projects_frame(const FrameSize& size, float time);

// What the device is given for a frame, as the waits on it name it: "project
// <finale> at timeline frame 3500 (35.00 s)", "projects <a>, <b> at ...", "no
// project at ...". The frame counts the timeline's 100 a second.
std::string frame_work_description(const std::vector<Project*>& active, int32_t frame);

// The colour target of the last visible layer (in registry order) of the current
// project; null when there is none or it has no colour target. Searched once per
// project and frame: its picture, offered to the projects after it and returned
// for the last one.
Texture* current_project_picture();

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
// the largest number of projects ever active in one frame on the current device.
// The contexts go when the device goes (the next device's frames make new ones);
// empty without a device, whose frames render without a context (logged).
const std::vector<DeferredContext*>& frame_driver_deferred_contexts();

// The size record given by project loading.
void frame_driver_set_frame_size(const FrameSize& size);
const FrameSize& frame_driver_frame_size();

// File-change polling in editor mode; on at start, off after a prewarm and in
// player mode.
void frame_driver_set_poll_enabled(bool enabled);
bool frame_driver_poll_enabled();

// Set when a frame reached the player's end; the main loop stops on it and the
// program ends the normal way (a player run saves nothing).
bool frame_driver_quit_requested();

