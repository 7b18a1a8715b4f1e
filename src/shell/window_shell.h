// The window shell: the one main window "Rendering Window" (GLFW), the Vulkan set-up
// behind it, the window's own swapchain, the UI library context with its GLFW input
// back-end, and the mouse and file-drop input of the window. The function names carry
// the prefix "eglut" after the GLUT-like callback interface the shell offers.
//
// Main thread only.
#pragma once

#include <vulkan/vulkan.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

struct GLFWwindow;
struct Presenter;
struct Swapchain;

inline constexpr const char* kWindowTitle = "Rendering Window";
// The minimum swapchain image count asked for; the device context keeps one more
// frame slot than this.
inline constexpr uint32_t kMinImageCount = 2;

// Opens the window and everything behind it. False when GLFW, the window or Vulkan
// support is missing (GLFW's own error text is on standard error). A failure to
// create the Vulkan instance or device ends the process with a message on standard
// error.
bool eglutCreateWindow();
// Instance, GPU choice, device, queue, allocator and device context (ends the process
// on failure).
void eglutInitVulkan(const std::vector<std::string>& instance_extensions);
// Checks presentation support and builds the swapchain for the framebuffer size.
void eglutSetupSwapchain(VkSurfaceKHR surface, int width, int height);
// Rebuilds the swapchain for the current framebuffer size; false (nothing done) while
// the framebuffer is empty (a minimised window).
bool eglutRebuildSwapchain();
// Destroys the UI context, swapchain, surface, device, instance and window. Safe to
// call more than once. The program calls it on its way out of main, while every
// module whose device shutdown hook it runs still exists.
void eglutShutdown();

GLFWwindow* eglut_window();
Swapchain& eglut_swapchain();
// Set when the swapchain must be rebuilt (out of date, suboptimal, window resized).
bool& eglut_swapchain_rebuild();
// The presenter of the window's swapchain (acquire, blit or record, submit, present).
Presenter& eglut_presenter();

// Vulkan result checks of the shell: a non-zero result prints
// "[vulkan] Error: VkResult = %d"; a negative one ends the process.
void vk_check(VkResult result);
void vk_check_abort(VkResult result);

// Callbacks installed by the program. The display callback renders the frame and
// hands back its picture (frame_driver.h).
struct FrameResult;
using DisplayFunc = FrameResult (*)();
using MouseFunc = void (*)(int button, int state, int x, int y);
using MotionFunc = void (*)(float x, float y);
void eglutDisplayFunc(DisplayFunc func);
void eglutMouseFunc(MouseFunc func);
void eglutMotionFunc(MotionFunc func);
DisplayFunc eglut_display();
MouseFunc eglut_mouse();
MotionFunc eglut_motion();

// Mouse state codes of the callbacks.
inline constexpr int kMousePressed = 4;
inline constexpr int kMouseReleased = 3;

struct ShellButton {
  int code;   // 0 left, 2 right
  int state;  // kMousePressed or kMouseReleased
};
// A GLFW button event as the shell reports it; nothing for buttons other than the
// first two and for other actions.
std::optional<ShellButton> eglut_map_button(int glfw_button, int glfw_action);

struct ShellInput {
  int mouse_state = 0;
  int drag_mode = 0;  // 0 none, 1 left button held, 2 right button held
  float last_x = 0.0f;
  float last_y = 0.0f;
};
ShellInput& eglut_input();

// The editor's mouse and motion callbacks. While a button is held, moves steer the
// fly camera of the project shown on the timeline (fly_camera_drag: left button
// pitches and turns, right button rolls and lifts).
void on_mouse_button(int code, int state, int x, int y);
void on_cursor_move(float x, float y);

// Editor runs: keeps the times the window system gave the input events waiting
// for the window (shell/x11_event_times.h). Called right before they are
// dispatched.
void eglut_collect_event_times();
// Editor runs: hands the UI library this frame's share of the queued key and
// button transitions, characters and cursor moves (shell/input_queue.h), with
// the keys held counted up to the time the reports were last read (a release
// made during the scene's frame is read in the next one: counting a key held
// up to the hand-over would count time it was up). Called after the input
// back-end's new-frame step, before the UI library's new frame.
void eglut_hand_input_frame();
// The same at the close: nothing reported after `until` (the time the close
// was seen) is counted, neither a held key's time down nor its repeats.
void eglut_hand_input_frame_until(double until);
// Editor runs: whether queued input is still waiting to be handed, repeats of
// a held key due by `until` included.
bool eglut_input_waiting(double until);
// Editor runs: the seconds the key (GLFW code) was down over the last
// hand-over's share of time (shell/input_queue.h); 0 otherwise.
double eglut_key_held_seconds(int key);
// Editor runs: puts the click counts and key repeats judged by the events'
// times in place of the UI library's own. Called right after its new frame.
void eglut_settle_input_frame();

// Paths dropped onto the window, in order: the resource manager's list, which
// the window takes and empties while it is visible.
std::vector<std::string>& dropped_files();

