#include "shell/window_shell.h"

// Vulkan structures are written as {sType}: the other members are zero on purpose.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

#define GLFW_INCLUDE_VULKAN
#include <GLFW/glfw3.h>
#include <imgui.h>
#include <backends/imgui_impl_glfw.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "engine/api/grd_context.h"
#include "engine/api/vk_setup.h"
#include "engine/graph/project.h"
#include "engine/scene/asset_limits.h"
#include "engine/renderer/fly_camera.h"
#include "sequencer/sequence.h"
#include "shell/frame_driver.h"
#include "shell/input_queue.h"
#include "shell/startup_services.h"
#include "shell/x11_event_times.h"
#include "system/cmdline.h"
#include "system/log.h"
#include "system/process_state.h"
#include "system/vulkan/VulkanDevice.h"
#include "system/vulkan/vk_presenter.h"
#include "system/vulkan/vk_swapchain.h"
#include "ui/editor_frame.h"
#include "ui/resource_manager.h"
#include "ui/ui_text.h"

namespace {

struct ShellState {
  GLFWwindow* window = nullptr;
  bool glfw_ready = false;
  bool imgui_ready = false;
  Swapchain swapchain;
  Presenter presenter;
  DisplayFunc display = nullptr;
  MouseFunc mouse = nullptr;
  MotionFunc motion = nullptr;
  ShellInput input;
  // Editor runs: what the UI library is handed a frame at a time.
  bool queue_input = false;
  InputQueue input_queue;
  EventTimes event_times;
  // When the window system's reports were last read (-1: not yet): what the
  // queue holds tells how the keys stood up to then, not up to the hand-over,
  // which comes after the scene's frame.
  double reported_until = -1.0;

  ShellState() = default;
  ShellState(const ShellState&) = delete;
  ShellState& operator=(const ShellState&) = delete;
  // The program closes the window itself before the module state goes
  // (eglutShutdown); one still open here (a run cut short) is closed now.
  ~ShellState();
};

ShellState& shell() { return process_state<ShellState>(); }

// Closes what the window made: the UI library's context, the swapchain and its
// surface, the device, the window and the window system.
void close_window(ShellState& s) {
  if (s.imgui_ready) {
    ImGui_ImplGlfw_Shutdown();
    ImGui::DestroyContext();
    s.imgui_ready = false;
  }
  DeviceContext& ctx = GFXAPI::GetDeviceContext();
  if (ctx.vk_device() != VK_NULL_HANDLE) {
    swapchain_destroy(s.swapchain, ctx.vk_device());
  }
  if (s.swapchain.surface != VK_NULL_HANDLE && ctx.instance != VK_NULL_HANDLE) {
    vkDestroySurfaceKHR(ctx.instance, s.swapchain.surface, nullptr);
  }
  s.swapchain = Swapchain{};
  s.presenter = Presenter{};
  vulkan_setup_shutdown();
  if (s.window) {
    glfwDestroyWindow(s.window);
    s.window = nullptr;
  }
  if (s.glfw_ready) {
    glfwTerminate();
    s.glfw_ready = false;
  }
}

ShellState::~ShellState() {
  if (window || glfw_ready || imgui_ready) {
    LOG_WARN("The window was still open when the shell's state went; closing it now");
    close_window(*this);
  }
}

// An exit status that never reads as success (a VkResult can be a multiple of 256).
int nonzero_exit_code(int code) { return (code & 0xFF) == 0 ? 1 : code; }

void glfw_error_callback(int error, const char* description) {
  std::fprintf(stderr, "Glfw Error %d: %s\n", error, description);
}

void glfw_mouse_button(GLFWwindow* window, int button, int action, int) {
  ShellState& s = shell();
  if (s.queue_input && (action == GLFW_PRESS || action == GLFW_RELEASE)) {
    double qx = 0.0, qy = 0.0;
    glfwGetCursorPos(window, &qx, &qy);
    input_queue_button(s.input_queue, button, action == GLFW_PRESS, static_cast<float>(qx), static_cast<float>(qy),
                       event_times_take(s.event_times.buttons, glfwGetTime()));
  }
  if (s.imgui_ready && ImGui::GetCurrentContext() && ImGui::GetIO().WantCaptureMouse) {
    return;
  }
  std::optional<ShellButton> mapped = eglut_map_button(button, action);
  if (!mapped) {
    return;
  }
  double x = 0.0, y = 0.0;
  glfwGetCursorPos(window, &x, &y);
  s.input.mouse_state = mapped->state;
  if (s.mouse) {
    s.mouse(mapped->code, mapped->state, static_cast<int>(x), static_cast<int>(y));
  }
}

void glfw_cursor_pos(GLFWwindow*, double x, double y) {
  ShellState& s = shell();
  if (s.queue_input) {
    input_queue_move(s.input_queue, static_cast<float>(x), static_cast<float>(y),
                     event_times_take(s.event_times.moves, glfwGetTime()));
  }
}

void glfw_scroll(GLFWwindow* window, double horizontal, double vertical) {
  ShellState& s = shell();
  if (!s.queue_input) return;
  double qx = 0.0, qy = 0.0;
  glfwGetCursorPos(window, &qx, &qy);
  input_queue_wheel(s.input_queue, static_cast<float>(horizontal), static_cast<float>(vertical), static_cast<float>(qx),
                    static_cast<float>(qy), event_times_take(s.event_times.wheels, glfwGetTime()));
}

void glfw_key(GLFWwindow*, int key, int, int action, int) {
  ShellState& s = shell();
  if (!s.queue_input) return;
  // Every key event the server sent has its time, repeats included.
  s.event_times.last_key = event_times_take(s.event_times.keys, glfwGetTime());
  // Repeats are judged by the input queue, from how long a key is held.
  if (action == GLFW_PRESS || action == GLFW_RELEASE) {
    input_queue_key(s.input_queue, key, action == GLFW_PRESS, s.event_times.last_key);
  }
}
void glfw_char(GLFWwindow*, unsigned int character) {
  ShellState& s = shell();
  // A character comes with the key press reported just before it.
  if (s.queue_input) {
    input_queue_char(s.input_queue, character,
                     s.event_times.last_key >= 0.0 ? s.event_times.last_key : glfwGetTime());
  }
}

void glfw_drop(GLFWwindow*, int count, const char** paths) {
  for (int i = 0; i < count; ++i) {
    dropped_files().emplace_back(paths[i]);
  }
}

void glfw_framebuffer_size(GLFWwindow*, int, int) { shell().swapchain.needs_rebuild = true; }

}  // namespace

// ---------------------------------------------------------------------------------
// Set-up

void vk_check(VkResult result) {
  if (result == VK_SUCCESS) {
    return;
  }
  std::fprintf(stderr, "[vulkan] Error: VkResult = %d\n", static_cast<int>(result));
  if (result < 0) {
    fatal_exit(std::string("Vulkan call failed: ") + vk_result_name(result), 1);
  }
}

void vk_check_abort(VkResult result) { vk_check(result); }

void eglutInitVulkan(const std::vector<std::string>& instance_extensions) {
  VulkanSetupOptions options = vulkan_setup_default_options();
  options.instance_extensions = instance_extensions;
  options.presentation = true;
  VulkanSetupResult result = vulkan_setup_init(options);
  if (!result.ok) {
    fatal_exit(result.message, nonzero_exit_code(result.exit_code));
  }
  // The model importers check a mesh against the device before its levels of detail.
  asset_limits_device_ready(GFXAPI::GetDeviceContext());
}

void eglutSetupSwapchain(VkSurfaceKHR surface, int width, int height) {
  ShellState& s = shell();
  DeviceContext& ctx = GFXAPI::GetDeviceContext();
  s.swapchain.surface = surface;
  VkBool32 supported = VK_FALSE;
  vkGetPhysicalDeviceSurfaceSupportKHR(ctx.physical_device, ctx.graphics_queue_family, surface, &supported);
  if (supported != VK_TRUE) {
    fatal_exit("Error no WSI support on physical device 0", -1);
  }

  uint32_t count = 0;
  vkGetPhysicalDeviceSurfaceFormatsKHR(ctx.physical_device, surface, &count, nullptr);
  std::vector<VkSurfaceFormatKHR> formats(count);
  vkGetPhysicalDeviceSurfaceFormatsKHR(ctx.physical_device, surface, &count, formats.data());
  s.swapchain.surface_format = swapchain_choose_surface_format(formats);

  vkGetPhysicalDeviceSurfacePresentModesKHR(ctx.physical_device, surface, &count, nullptr);
  std::vector<VkPresentModeKHR> modes(count);
  vkGetPhysicalDeviceSurfacePresentModesKHR(ctx.physical_device, surface, &count, modes.data());
  const bool novsync = cmdlineHasOption("-novsync");
  if (novsync) {
    std::fputs("VSync Disabled...\n", stdout);
    std::fflush(stdout);
  }
  s.swapchain.present_mode = swapchain_choose_present_mode(modes, novsync);

  vk_check_abort(swapchain_build(s.swapchain, ctx.physical_device, ctx.vk_device(), ctx.graphics_queue_family,
                                 static_cast<uint32_t>(width), static_cast<uint32_t>(height), kMinImageCount));
  s.presenter = Presenter{};
  s.presenter.physical_device = ctx.physical_device;
  s.presenter.device = ctx.vk_device();
  s.presenter.queue = ctx.graphics_queue;
  // A device on the CPU presents through the window system's software path, whose
  // present waits for the picture's drawing without a bound.
  VkPhysicalDeviceProperties properties{};
  vkGetPhysicalDeviceProperties(ctx.physical_device, &properties);
  s.presenter.wait_before_present = properties.deviceType == VK_PHYSICAL_DEVICE_TYPE_CPU;
  s.presenter.begin_label = ctx.cmd_begin_label;
  s.presenter.end_label = ctx.cmd_end_label;
}

bool eglutRebuildSwapchain() {
  ShellState& s = shell();
  if (!s.window || s.swapchain.surface == VK_NULL_HANDLE) {
    return false;
  }
  int width = 0, height = 0;
  glfwGetFramebufferSize(s.window, &width, &height);
  if (width <= 0 || height <= 0) {
    return false;
  }
  DeviceContext& ctx = GFXAPI::GetDeviceContext();
  const VkResult built = swapchain_build(s.swapchain, ctx.physical_device, ctx.vk_device(), ctx.graphics_queue_family,
                                         static_cast<uint32_t>(width), static_cast<uint32_t>(height), kMinImageCount);
  if (built == VK_TIMEOUT) {
    // The device still draws into the old images: they stay, and the rebuild is
    // asked for again at the next frame.
    return false;
  }
  vk_check(built);
  s.swapchain.frame_index = 0;
  s.swapchain.needs_rebuild = false;
  // Whatever was acquired from the old swapchain is gone with it.
  s.presenter.acquired = false;
  s.presenter.submitted = false;
  return true;
}

bool eglutCreateWindow() {
  ShellState& s = shell();
  glfwSetErrorCallback(glfw_error_callback);
  if (!glfwInit()) {
    return false;
  }
  s.glfw_ready = true;
  glfwWindowHint(GLFW_CLIENT_API, GLFW_NO_API);

  const bool editor = is_editor_mode();
  const bool windowed = editor || cmdlineHasOption("-win");
  const WindowSize size = window_size();
  if (windowed) {
    s.window = glfwCreateWindow(size.width, size.height, kWindowTitle, nullptr, nullptr);
  } else {
    s.window = glfwCreateWindow(size.width, size.height, kWindowTitle, glfwGetPrimaryMonitor(), nullptr);
  }
  if (!s.window) {
    glfwTerminate();
    s.glfw_ready = false;
    return false;
  }
  if (!editor) {
    glfwSetInputMode(s.window, GLFW_CURSOR, GLFW_CURSOR_DISABLED);
  }
  // The start-up has refused a "-left" that is not a whole number.
  if (const std::optional<int> left = cmdline_option_int("-left"); windowed && left) {
    glfwSetWindowPos(s.window, *left, 30);
  }

  s.queue_input = editor;
  s.input_queue = InputQueue{};
  s.event_times = EventTimes{};
  s.reported_until = -1.0;
  glfwSetMouseButtonCallback(s.window, glfw_mouse_button);
  glfwSetCursorPosCallback(s.window, glfw_cursor_pos);
  glfwSetScrollCallback(s.window, glfw_scroll);
  glfwSetKeyCallback(s.window, glfw_key);
  glfwSetCharCallback(s.window, glfw_char);
  glfwSetDropCallback(s.window, glfw_drop);
  glfwSetFramebufferSizeCallback(s.window, glfw_framebuffer_size);

  if (!glfwVulkanSupported()) {
    std::fputs("GLFW: Vulkan Not Supported\n", stdout);
    std::fputs("GLFW: Vulkan Not Supported\n", stderr);
    glfwDestroyWindow(s.window);
    s.window = nullptr;
    glfwTerminate();
    s.glfw_ready = false;
    return false;
  }

  uint32_t ext_count = 0;
  const char** exts = glfwGetRequiredInstanceExtensions(&ext_count);
  std::vector<std::string> extensions(exts, exts + ext_count);
  eglutInitVulkan(extensions);

  DeviceContext& ctx = GFXAPI::GetDeviceContext();
  VkSurfaceKHR surface = VK_NULL_HANDLE;
  vk_check_abort(glfwCreateWindowSurface(ctx.instance, s.window, nullptr, &surface));
  int fb_width = 0, fb_height = 0;
  glfwGetFramebufferSize(s.window, &fb_width, &fb_height);
  eglutSetupSwapchain(surface, fb_width, fb_height);
  s.swapchain.needs_rebuild = false;

  // UI library: dark style, square opaque windows; the GLFW back-end chains to the
  // callbacks above. Version 1.86 has neither docking nor multiple viewports.
  IMGUI_CHECKVERSION();
  ImGui::CreateContext();
  ImGui::StyleColorsDark();
  ImGuiStyle& style = ImGui::GetStyle();
  style.WindowRounding = 0.0f;
  style.Colors[ImGuiCol_WindowBg].w = 1.0f;
  ImGui_ImplGlfw_InitForVulkan(s.window, true);
  // Over the back-end's clipboard getter: every field and the Shader Editor
  // receive one valid text from one clipboard.
  ui_clipboard_install();
  s.imgui_ready = true;

  // The editor's records, saved state, save callbacks and fonts, in every mode.
  uiSetup();
  // The font atlas is built by now; its texture is uploaded by the UI renderer.
  unsigned char* pixels = nullptr;
  int atlas_width = 0, atlas_height = 0;
  ImGui::GetIO().Fonts->GetTexDataAsRGBA32(&pixels, &atlas_width, &atlas_height);
  return true;
}

void eglutShutdown() { close_window(shell()); }

GLFWwindow* eglut_window() { return shell().window; }
Swapchain& eglut_swapchain() { return shell().swapchain; }
bool& eglut_swapchain_rebuild() { return shell().swapchain.needs_rebuild; }
Presenter& eglut_presenter() { return shell().presenter; }

// ---------------------------------------------------------------------------------
// Callbacks and input

void eglutDisplayFunc(DisplayFunc func) { shell().display = func; }
void eglutMouseFunc(MouseFunc func) { shell().mouse = func; }
void eglutMotionFunc(MotionFunc func) { shell().motion = func; }
DisplayFunc eglut_display() { return shell().display; }
MouseFunc eglut_mouse() { return shell().mouse; }
MotionFunc eglut_motion() { return shell().motion; }

std::optional<ShellButton> eglut_map_button(int glfw_button, int glfw_action) {
  if (glfw_button != GLFW_MOUSE_BUTTON_1 && glfw_button != GLFW_MOUSE_BUTTON_2) {
    return std::nullopt;
  }
  int state;
  if (glfw_action == GLFW_PRESS) {
    state = kMousePressed;
  } else if (glfw_action == GLFW_RELEASE) {
    state = kMouseReleased;
  } else {
    return std::nullopt;
  }
  return ShellButton{glfw_button == GLFW_MOUSE_BUTTON_1 ? 0 : 2, state};
}

ShellInput& eglut_input() { return shell().input; }

void on_mouse_button(int code, int state, int x, int y) {
  ShellInput& in = shell().input;
  if (state == kMousePressed) {
    in.drag_mode = code == 0 ? 1 : 2;
  } else {
    in.drag_mode = 0;
  }
  in.last_x = static_cast<float>(x);
  in.last_y = static_cast<float>(y);
}

void on_cursor_move(float x, float y) {
  ShellState& s = shell();
  ShellInput& in = s.input;
  if (in.drag_mode != 0) {
    if (Project* project = GetCurrentProject()) {
      fly_camera_drag(project->fly_camera, in.drag_mode, in.last_x, in.last_y, x, y);
    }
  }
  in.last_x = x;
  in.last_y = y;
}

std::vector<std::string>& dropped_files() { return resource_manager_state().dropped_paths; }

void eglut_hand_input_frame() {
  const ShellState& s = shell();
  eglut_hand_input_frame_until(s.reported_until >= 0.0 ? s.reported_until : glfwGetTime());
}

void eglut_hand_input_frame_until(double until) {
  ShellState& s = shell();
  if (s.queue_input && ImGui::GetCurrentContext()) input_queue_hand_frame(s.input_queue, ImGui::GetIO(), until);
}

bool eglut_input_waiting(double until) {
  ShellState& s = shell();
  return s.queue_input && ImGui::GetCurrentContext() && input_queue_waiting(s.input_queue, ImGui::GetIO(), until);
}

double eglut_key_held_seconds(int key) {
  const ShellState& s = shell();
  return s.queue_input ? input_queue_held_seconds(s.input_queue, key) : 0.0;
}

void eglut_collect_event_times() {
  ShellState& s = shell();
  if (s.queue_input && s.window) {
    s.reported_until = glfwGetTime();
    event_times_collect(s.event_times, s.window, s.reported_until);
  }
}

void eglut_settle_input_frame() {
  ShellState& s = shell();
  if (s.queue_input && ImGui::GetCurrentContext()) input_queue_after_new_frame(s.input_queue, ImGui::GetIO());
}

// ---------------------------------------------------------------------------------
// Start-up steps

bool startup_open_window() {
  if (!eglutCreateWindow()) {
    std::fprintf(stderr, "Could not open the window \"%s\" (no display, or no Vulkan support)\n", kWindowTitle);
    LOG_ERROR("Could not open the window \"%s\"", kWindowTitle);
    return false;
  }
  // The program tears the window and device down itself before main returns
  // (app_main); no exit handler does it, since by then the modules whose shutdown
  // hooks run may already be gone.
  return true;
}

void startup_install_callbacks(bool editor) {
  eglutDisplayFunc(frame_callback);
  if (editor) {
    eglutMouseFunc(on_mouse_button);
    eglutMotionFunc(on_cursor_move);
  }
}
