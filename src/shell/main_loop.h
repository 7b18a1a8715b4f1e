// The main loop: once per shown frame it handles window events, rebuilds the
// swapchain when needed, runs the per-frame callback (the frame driver), which
// hands back the frame's picture, submits the frame's GPU work, then either draws
// the editor UI or, in player mode, has the presenter show the picture and, in
// record mode, the recorder capture it; presents; sleeps while the window is in
// the background when asked to; and advances the GPU layer to its next frame
// slot. A player frame without a picture shows (and records) black at the render
// size. Acquire, blit, submit and present are the presenter's (vk_presenter.h).
//
// Main thread only.
#pragma once

#include <cstdint>
#include <string>

#include "shell/frame_recorder.h"
#include "system/vulkan/device_wait.h"

struct ImDrawData;
struct Texture;
struct UiRenderer;

// What the loop does; eglutMainLoop reads it from the command line.
struct MainLoopOptions {
  bool editor = false;         // "-ui": the editor UI instead of the player's copy
  bool record = false;         // "-record": every frame the player shows goes to a PNG file
  bool limit_bg_high = false;  // "-limit_bg_activity_high": 99 ms of sleep per frame in the background
  bool limit_bg_low = false;   // "-limit_bg_activity_low": 66 ms
  uint32_t max_frames = 0;     // the loop ends after this many iterations; 0: when quit is asked
  FrameRecorderDesc recorder;  // where and how recorded frames are written
};
MainLoopOptions main_loop_options_from_cmdline();

// Runs the loop with the command line's options until the window closes, the
// player reaches its end (the frame driver's quit request; that frame shows and
// records nothing) or the process is interrupted (SIGINT, SIGTERM); then writes
// every recorded frame still queued and waits for the GPU.
void eglutMainLoop();
// The same with given options (tests run a few frames this way).
void main_loop_run(const MainLoopOptions& options);

// Ends the loop after the current iteration.
void eglutQuit();
// Whether the loop was asked to end: eglutQuit, the window's close request or an
// interrupt.
bool eglut_quit_requested();
// Whether SIGINT arrived while caught (see catch_interrupts).
bool eglut_interrupted();
// Whether it arrived before a main loop started: the start-up's loads then stop
// between their entries (the hook of system/load_stop.h).
bool eglut_startup_interrupted();

// A first SIGINT only sets a flag (eglut_interrupted) that the loop reads once per
// iteration (a loop started after one arrived renders nothing) and the start-up
// between its steps and its loads' entries; the run then ends the normal way. A second SIGINT, or
// SIGTERM, ends the process at once with status 128 + the signal's number, from
// the handler, whatever the program is doing: nothing more is saved or written.
// The loop catches them while it runs; the program catches them from start-up on.
// Returns the handlers that were installed before.
struct SignalHandlers {
  void (*interrupt)(int) = nullptr;
  void (*terminate)(int) = nullptr;
};
SignalHandlers catch_interrupts();
void restore_signal_handlers(const SignalHandlers& previous);

// The status a run ends with when a frame's device work passes the device limit
// (record and player modes) or the device is lost (every mode).
inline constexpr int kStatusDeviceFailed = 3;
// The status an editor run ends with when one of its exit saves failed (and no
// other end gave a status of its own).
inline constexpr int kStatusExitSavesFailed = 5;

// The editor's exit saves: every project's exit callbacks. Returns 0, or
// kStatusExitSavesFailed when a project file could not be written; then one line
// on standard error (and in the log) names every such file and says that the old
// files are kept, naming those that had no old version and were not written.
int run_exit_saves();

// The two hooks of the device waits (system/vulkan/device_wait.h), installed by
// the wiring. The stop hook: an interrupt or the window's close (the window's
// events are taken here, on the loop's thread, once a wait has lasted a second,
// since the loop cannot take them meanwhile). The end hook, when a wait
// gives up: the message on stderr and in the log when the end is a failure (in
// the log only for a close or an interrupt during a slow frame of the program's
// own shaders, the end that was asked for), then without waiting for the
// device: in record mode the frames whose read-back the device finished are
// written (the others cannot be had: dropped, and counted in the log); in the
// editor, once its main loop runs, every project's exit saves (they are the
// editor's own state; none waits for the device); then the process ends (_Exit,
// no teardown of the device, whose work cannot be cancelled) with status 0 for
// an interrupt or a close (kStatusExitSavesFailed when a save failed),
// kStatusDeviceFailed for the device limit or a lost device.
bool main_loop_device_wait_stop(double waited_seconds);
void main_loop_device_wait_end(DeviceWaitEnd how, const std::string& message, bool failure);

// Frames presented so far (incremented before every present).
uint32_t eglut_frame_counter();

// The editor's windows, built between the UI library's new frame and its draw
// data every editor-mode frame. None: an empty UI frame.
using UiFrameFunc = void (*)();
void eglutUiFrameFunc(UiFrameFunc func);
// The editor's UI frame function installed last (null: none).
UiFrameFunc eglut_ui_frame_func();

// A texture to show at the next eglutPostRedisplay (null: none).
void eglutSetPresentSource(Texture* texture);
Texture* eglut_present_source();
// Shows the present source at once (while projects load): rebuild when needed,
// submit pending work, copy, present, next frame slot; then forgets the source.
// Without one it logs "No present source override present. PostRedisplay() is a
// no-op in this case" and does nothing.
void eglutPostRedisplay();

// Player path: acquires a swapchain image and copies mip 0 of the texture into
// it, from (0, 0) over the part both images cover, unscaled. False when nothing
// was acquired (swapchain out of date, no window) or the texture has no image.
bool eglutBlitToScreen(Texture* texture);
// Editor path: acquires a swapchain image and draws the UI's draw data into it
// over the clear colour (0.45, 0.55, 0.6, 1). False when nothing was acquired.
bool eglutRenderUi(ImDrawData* draw_data);
// Presents the image acquired in this frame; nothing when none was acquired or
// the swapchain must be rebuilt.
void eglutPresent(uint32_t frame_number);
// Whether the main window has the input focus.
bool eglutIsForeground();

// Milliseconds of sleep per frame: 99 with the high option, plus 66 with the low
// one, when the window is not in the foreground; else 0.
int background_sleep_ms(bool foreground, bool limit_high, bool limit_low);

// The recorder of a running record-mode loop (null otherwise).
FrameRecorder* main_loop_recorder();
// The UI renderer of the editor loop (made at its first UI frame; null before).
UiRenderer* main_loop_ui_renderer();

