// Start-up and shutdown of the program.
#pragma once

// Runs the whole program and returns its exit code: app_startup, the main loop
// until the window closes, the player's end or an interrupt (SIGINT, SIGTERM),
// then app_shutdown and the window shell's shutdown. An interrupt during start-up
// ends the program there with status 0: no main loop, queued work finished and the
// GPU idle, no project file written, the components loaded so far deleted. Nothing
// is left for exit handlers: main returns with the device and the window gone.
int app_main(int argc, char** argv);

// The longest the device may work on one frame in record and player modes before
// the run ends (with kStatusDeviceFailed and a message naming the project and the
// frame). The bundled production's slowest wait on the software driver at 1920 x
// 1080 is a prewarm frame of prism (its programs' first use): 3 to 4 s with warm
// caches and 8 s with empty ones on an 8-core machine at a load of 40. Two
// minutes is 15 times that, and still ends a run that a project's text holds for
// good. docs/performance.md has the figures.
inline constexpr double kFrameDeviceLimitSeconds = 120.0;
// A wait on the device longer than this says in the log what it waits on (every
// mode; the editor keeps waiting).
inline constexpr double kDeviceWaitReportSeconds = 15.0;

// What app_startup returns when an interrupt ended the start-up (not an exit code).
inline constexpr int kStartupInterrupted = -1;
// Every start-up step up to the main loop. 0 when the program can go on, else the
// exit code it ends with, or kStartupInterrupted: an interrupt that arrived while
// interrupts are caught (catch_interrupts) is looked at between the steps, between
// the projects as they load, by the project loaders between their entries
// (system/load_stop.h: a load of minutes stops within seconds, what it built is
// released unsaved) and between the prewarm frames, and the steps left are
// skipped ("Start-up ended (interrupted) ..." in the log).
int app_startup(int argc, char** argv);
// The normal end after the main loop: queued work finished and the GPU idle, then,
// in an editor run ("-ui") only, the exit saves of every project, then every
// project's components deleted (project_graphs_release). Player and record runs
// write no project file. Returns the run's exit status: 0, or
// kStatusExitSavesFailed when an exit save failed (said on standard error).
int app_shutdown();

// Test hook: the render size the next start-ups fix in place of 1920 x 1080, so a
// whole run can render small frames; 0 x 0 gives the program's own size back.
void app_test_render_size(int width, int height);

#include <string>
#include <vector>

// The built-in project list selected by "-pelwin", "-corvash", "-sorvek" or none.
const std::vector<std::string>& builtin_project_list();
// Step 4 of start-up: builds the project list from the command line; false when
// "-project" has no value (the caller then ends with exit code 10).
bool build_project_list();
// Steps 5 and 6: the asset base path and the window size (startup_checks.h says
// what is reported). False when the "-assets" value cannot be the asset base path
// (too long): said on stderr and in the log, and the start-up then ends with exit
// code 10 before the window opens; the base path is left as it was.
bool apply_base_path_and_window_size();
