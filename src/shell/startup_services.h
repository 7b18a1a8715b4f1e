// The services that start-up and shutdown call in order. Each is built by the
// module that owns it; src/system/startup_pending.cpp holds the ones that are
// not built yet, each of which says so in the log when called.
#pragma once

// Opens the window, the Vulkan instance and device, the swapchain and the UI
// library, and runs the editor set-up. False when that failed.
bool startup_open_window();
// The shell's per-frame, mouse-button and motion callbacks.
void startup_install_callbacks(bool editor);
// The deferred renderer's shared targets and programs, then the indirect-argument programs.
void startup_create_renderer_resources();
// Loads every project in list order; an interrupt ends it between two projects.
void startup_load_projects();
// With "-load_backup", points each listed project's load_path at its newest
// whole backup (engine/graph/backups.h), said for each; nothing otherwise.
void startup_choose_backups();
// Renders the prewarm frames; an interrupt ends it between two frames.
void startup_prewarm();
// Player mode: file-change polling off, the frame driver's record option, the
// timeline switches and, without "-record", the music (with it, the frame clock
// is already in frame-number time).
void startup_player_mode(bool record);
// Runs the main loop until the window closes.
void startup_main_loop();
// Finishes queued work and waits for the GPU before the exit callbacks run.
void shutdown_before_exit_callbacks();
