#include "shell/main_loop.h"

// Vulkan structures are written as {sType}: the other members are zero on purpose.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

#define GLFW_INCLUDE_VULKAN
#include <GLFW/glfw3.h>
#include <imgui.h>
#include <backends/imgui_impl_glfw.h>

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <thread>

#include <unistd.h>

#include "engine/api/grd_compute.h"
#include "engine/api/grd_context.h"
#include "engine/api/texture.h"
#include "engine/api/texture_transfer.h"
#include "engine/graph/backups.h"
#include "engine/graph/project.h"
#include "engine/graph/project_files.h"
#include "shell/frame_driver.h"
#include "shell/startup_services.h"
#include "shell/window_shell.h"
#include "system/cmdline.h"
#include "system/frame_stages.h"
#include "system/log.h"
#include "system/process_state.h"
#include "system/vulkan/VulkanDevice.h"
#include "system/vulkan/vk_presenter.h"
#include "system/vulkan/vk_swapchain.h"
#include "ui/layout_presets.h"
#include "ui/ui_renderer.h"

namespace {

constexpr VkClearColorValue kUiClearColour{{0.45f, 0.55f, 0.6f, 1.0f}};

struct MainLoopState {
  uint32_t frame_counter = 0;
  Texture* present_source = nullptr;
  UiFrameFunc ui_frame = nullptr;
  FrameRecorder* recorder = nullptr;
  UiRenderer* ui = nullptr;
  Texture* blank = nullptr;  // black, at the render size: shown when no layer is visible
  bool ui_failed = false;
  std::set<std::string> reported;

  MainLoopState() = default;
  MainLoopState(const MainLoopState&) = delete;
  MainLoopState& operator=(const MainLoopState&) = delete;
  // What the loop still holds (a run that ended without finish_loop) goes, and
  // the quit flags are lowered for the next run.
  ~MainLoopState();
};

MainLoopState& state() { return process_state<MainLoopState>(); }

// The quit flags are set from signal handlers too, so they are lock-free atomics
// of their own rather than members of the state above (a handler may not make
// it); they are lowered when the state goes, and whatever raises them outside a
// handler, or installs the handlers, makes the state first. `quit_flag` is the
// window's close request and eglutQuit, cleared when a loop starts; an interrupt
// (SIGINT, SIGTERM) stays set, so one that arrives during start-up, which looks
// at it between its steps and its loads' entries, still ends the run before a
// first frame.
std::atomic<bool> quit_flag{false};
std::atomic<bool> interrupted{false};
static_assert(std::atomic<bool>::is_always_lock_free);

// The recorder of the running loop, for the exit path (exit_while_looping). A
// plain atomic pointer: it has no destructor, so it is still there whenever an
// exit handler runs, unlike the function-local state above.
std::atomic<FrameRecorder*> exit_recorder{nullptr};

// The first Ctrl+C asks the run to end the normal way (the frame in hand, then the
// exit's saves). A second one, or SIGTERM, ends the process here and now, whatever
// it waits on (a read, the compiler process, a long frame): nothing but
// async-signal-safe calls, and no exit handlers or saves. The compiler process
// ends with it (its parent-death signal).
extern "C" void on_interrupt(int signal) {
  if (signal != SIGTERM && !interrupted.exchange(true)) {
    return;
  }
  static constexpr char kTerm[] = "Ended at once by SIGTERM\n";
  static constexpr char kSecond[] = "Ended at once by a second interrupt\n";
  const bool term = signal == SIGTERM;
  const ssize_t ignored =
      ::write(STDERR_FILENO, term ? kTerm : kSecond, term ? sizeof(kTerm) - 1 : sizeof(kSecond) - 1);
  (void)ignored;
  ::_exit(128 + signal);
}

void warn_once(const std::string& key, const std::string& message) {
  if (state().reported.insert(key).second) {
    LOG_WARN("%s", message.c_str());
  }
}

VkDevice device() { return GFXAPI::GetDeviceContext().vk_device(); }

// Submits the GPU work the frame recorded on the render context's root command
// buffer, so that the copy, the UI and the read-back submitted after it see it.
void submit_pending_work() { render_context_submit_pending(); }

void rebuild_swapchain_when_asked() {
  if (eglut_swapchain_rebuild()) {
    // Nothing happens while the framebuffer is empty (minimised): the old
    // swapchain stays until the window has a size again.
    eglutRebuildSwapchain();
  }
}

// The UI renderer, made on first need; it gives the font atlas its texture, so
// it exists before the first UI frame is built.
UiRenderer* ui_renderer() {
  MainLoopState& s = state();
  if (!s.ui && !s.ui_failed) {
    s.ui = ui_renderer_create();
    s.ui_failed = s.ui == nullptr;
  }
  return s.ui;
}

// One frame of the editor's windows over the input reported up to `until`
// (none: up to the last read of the reports), drawn to the window when `shown`.
void ui_frame(std::optional<double> until, bool shown) {
  MainLoopState& s = state();
  if (!ImGui::GetCurrentContext()) {
    warn_once("no ui", "Editor mode without a UI context: nothing is drawn");
    return;
  }
  ui_renderer();
  // A layout preset asked for in the last frame goes in before the new frame.
  layout_presets_apply_pending();
  ImGui_ImplGlfw_NewFrame();
  if (until) {
    eglut_hand_input_frame_until(*until);
  } else {
    eglut_hand_input_frame();
  }
  ImGui::NewFrame();
  eglut_settle_input_frame();
  if (s.ui_frame) {
    s.ui_frame();
  }
  // Work the editor's windows recorded (previews and the like) goes first.
  submit_pending_work();
  ImGui::Render();
  ImDrawData* draw_data = ImGui::GetDrawData();
  const bool minimised = !draw_data || draw_data->DisplaySize.x <= 0.0f || draw_data->DisplaySize.y <= 0.0f;
  if (shown && !minimised) {
    eglutRenderUi(draw_data);
  }
}

void ui_frame_and_render() { ui_frame(std::nullopt, true); }

// The editor's input the window system reported before the window's close or
// the interrupt, and not handed to the windows yet (at a frame a second the
// last keystrokes wait for frames of their own), is worked off before the exit
// save: frames of the editor's windows only (no scene frame, nothing shown),
// each handing its share of the queue, until none is left or
// kQueuedInputSeconds have passed since the close. An interrupt may come while
// input still waits in the window system's connection: it is read first.
constexpr double kQueuedInputSeconds = 5.0;

void work_off_queued_input(bool read_reports) {
  if (!ImGui::GetCurrentContext() || !state().ui_frame) {
    return;
  }
  if (read_reports) {
    eglut_collect_event_times();
    glfwPollEvents();
  }
  const double close = glfwGetTime();
  int frames = 0;
  while (eglut_input_waiting(close)) {
    if (glfwGetTime() - close > kQueuedInputSeconds) {
      LOG_WARN("Input still queued %.0f s after the close is dropped (%d frames ran)", kQueuedInputSeconds, frames);
      return;
    }
    ui_frame(close, false);
    grdAdvanceFrame();
    ++frames;
  }
  if (frames > 0) {
    LOG_INFO("Input queued before the close taken in %d frames of the editor's windows", frames);
  }
}

// The picture of a frame in which the current project shows no layer: black, at
// the render size, so that a recording still has one file per frame and its
// numbers keep following production time.
Texture* blank_texture() {
  MainLoopState& s = state();
  const RenderSize size = render_size();
  if (s.blank && (s.blank->width != size.width || s.blank->height != size.height)) {
    txtRelease(s.blank);
    s.blank = nullptr;
  }
  if (!s.blank) {
    s.blank = txtCreate("PlayerBlank", kTextureKind2D, size.width, size.height, IMAGE_TYPE_RGBA8);
    if (s.blank->id == 0) {
      txtRelease(s.blank);
      s.blank = nullptr;
      return nullptr;
    }
    texture_clear_color_now(s.blank, VkClearColorValue{{0.0f, 0.0f, 0.0f, 1.0f}});
  }
  return s.blank;
}

// Shows the frame's picture (black when it has none) and, when recording, reads
// it back for its file.
void player_show(Texture* picture) {
  MainLoopState& s = state();
  if (!picture) {
    picture = blank_texture();
  }
  if (!picture) {
    return;
  }
  eglutBlitToScreen(picture);
  // Recorded even when nothing could be acquired: the file does not depend on
  // the window.
  if (s.recorder) {
    const FrameStageScope stage(FrameStage::kRecorder);
    frame_recorder_capture(s.recorder, picture->id);
  }
}

// Work that must be done before the process ends: every recorded frame written,
// the UI renderer's objects freed, the GPU idle.
void finish_loop_of(MainLoopState& s) {
  exit_recorder.store(nullptr);
  if (s.recorder) {
    frame_recorder_destroy(s.recorder);
    s.recorder = nullptr;
  }
  if (device() != VK_NULL_HANDLE && grdWaitQueueDone("the end of the run") != VK_SUCCESS) {
    // Only without the end hook (which ends the process when a wait gives up).
    LOG_ERROR("The run ends while the device still works: the loop's objects are left to it");
    return;
  }
  if (s.ui) {
    ui_renderer_destroy(s.ui);
    s.ui = nullptr;
  }
  if (s.blank) {
    txtRelease(s.blank);
    s.blank = nullptr;
  }
}

void finish_loop() { finish_loop_of(state()); }

std::atomic<bool> loop_running{false};
// Set when a loop starts and kept while the state lives: the start-up is done, so
// the projects are loaded whole and the editor's exit saves may write them.
std::atomic<bool> loop_started{false};

MainLoopState::~MainLoopState() {
  finish_loop_of(*this);
  quit_flag.store(false);
  interrupted.store(false);
  loop_started.store(false);
}

// A wait on the device looks at the window system for a close once it has lasted
// this long: the waits of ordinary frames never take the window's events.
constexpr double kWaitPollAfterSeconds = 1.0;

// The process can end from inside a library while the loop runs: Xlib calls
// exit() when the display goes away, as when Xvfb is stopped together with the
// program. The frames recorded so far are still written; then the process leaves
// at once with status 1 (Xlib's), before any static object is destroyed. Such an
// exit may come from another thread than the loop's; only the loop's thread
// touches the read-back side. Reads nothing but the atomics above.
std::thread::id loop_thread;

void exit_while_looping() {
  static std::atomic<bool> done{false};
  if (!loop_running.load() || done.exchange(true)) {
    return;
  }
  if (FrameRecorder* recorder = exit_recorder.exchange(nullptr)) {
    if (std::this_thread::get_id() == loop_thread) {
      frame_recorder_destroy(recorder);
    } else {
      frame_recorder_wait_written(recorder);
    }
  }
  std::fflush(nullptr);
  std::_Exit(1);
}

}  // namespace

MainLoopOptions main_loop_options_from_cmdline() {
  MainLoopOptions o;
  o.editor = is_editor_mode();
  o.record = cmdlineHasOption("-record");
  o.limit_bg_high = cmdlineHasOption("-limit_bg_activity_high");
  o.limit_bg_low = cmdlineHasOption("-limit_bg_activity_low");
  return o;
}

void eglutMainLoop() { main_loop_run(main_loop_options_from_cmdline()); }

SignalHandlers catch_interrupts() {
  state();  // lowers the flags the handlers raise when it goes
  loop_thread = std::this_thread::get_id();
  SignalHandlers previous;
  previous.interrupt = std::signal(SIGINT, on_interrupt);
  previous.terminate = std::signal(SIGTERM, on_interrupt);
  return previous;
}

void restore_signal_handlers(const SignalHandlers& previous) {
  std::signal(SIGINT, previous.interrupt == SIG_ERR ? SIG_DFL : previous.interrupt);
  std::signal(SIGTERM, previous.terminate == SIG_ERR ? SIG_DFL : previous.terminate);
}

void main_loop_run(const MainLoopOptions& options) {
  MainLoopState& s = state();
  quit_flag.store(false);
  loop_thread = std::this_thread::get_id();
  if (options.record && !options.editor) {
    s.recorder = frame_recorder_create(options.recorder);
    exit_recorder.store(s.recorder);
  }
  static bool exit_handler_registered = false;
  if (!exit_handler_registered) {
    exit_handler_registered = true;
    std::atexit(exit_while_looping);
  }
  loop_running.store(true);
  loop_started.store(true);
  const SignalHandlers previous = catch_interrupts();
  LOG_INFO("Main loop started");

  for (uint32_t iteration = 0; options.max_frames == 0 || iteration < options.max_frames; ++iteration) {
    if (interrupted.load()) {
      break;
    }
    eglut_collect_event_times();
    glfwPollEvents();
    if (eglut_window() && glfwWindowShouldClose(eglut_window())) {
      quit_flag.store(true);
    }
    rebuild_swapchain_when_asked();
    // What an editor frame compiles of the projects' texts (what its edits rebuild,
    // what the projects' frames first build) shares one total, so that no frame
    // waits longer than that; a player's frames count against each project's load.
    ShaderTimeBudget editor_frame_time;
    if (options.editor) {
      shader_time_budget_open(&editor_frame_time, "the editor frame");
    }
    const ShaderTimeBudgetScope shader_time(options.editor ? &editor_frame_time : shader_time_budget_bound());
    FrameResult frame;
    if (DisplayFunc display = eglut_display()) {
      frame = display();
    }
    if (frame.finished) {
      // The player's end: that frame rendered nothing, so nothing is shown or recorded.
      break;
    }
    {
      const FrameStageScope stage(FrameStage::kSubmission);
      submit_pending_work();
    }

    if (options.editor) {
      ui_frame_and_render();
    } else {
      player_show(frame.picture);
    }

    ++s.frame_counter;
    eglutPresent(s.frame_counter);

    const int sleep_ms = background_sleep_ms(eglutIsForeground(), options.limit_bg_high, options.limit_bg_low);
    if (sleep_ms > 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(sleep_ms));
    }
    {
      const FrameStageScope stage(FrameStage::kAdvance);
      grdAdvanceFrame();
    }
    if (eglut_quit_requested()) {
      break;
    }
  }

  // A close or an interrupt: what the user typed before it is part of what the
  // exit saves (a player's end or a frame limit is no user's close).
  if (options.editor && (quit_flag.load() || interrupted.load())) {
    work_off_queued_input(interrupted.load());
  }
  loop_running.store(false);
  restore_signal_handlers(previous);
  finish_loop();
  const DeviceWaitLongest& longest = device_wait_longest();
  LOG_INFO("The longest wait on the device took %.2f s (%s)", longest.seconds,
           longest.work.empty() ? "none" : longest.work.c_str());
  LOG_INFO("Main loop ended (%s)", frame_driver_quit_requested() ? "the player's end"
                                   : interrupted.load()           ? "interrupted"
                                   : quit_flag.load()             ? "quit requested"
                                                                  : "frame limit");
}

void eglutQuit() {
  state();
  quit_flag.store(true);
}

bool main_loop_device_wait_stop(double waited_seconds) {
  if (interrupted.load()) {
    return true;
  }
  GLFWwindow* window = eglut_window();
  if (!window || std::this_thread::get_id() != loop_thread) {
    return false;
  }
  if (glfwWindowShouldClose(window)) {
    return true;
  }
  if (waited_seconds < kWaitPollAfterSeconds) {
    return false;
  }
  // The loop cannot take the window's events while the device holds it here.
  eglut_collect_event_times();
  glfwPollEvents();
  return glfwWindowShouldClose(window) != 0;
}

void main_loop_device_wait_end(DeviceWaitEnd how, const std::string& message, bool failure) {
  static std::atomic<bool> ending{false};
  if (ending.exchange(true)) {
    return;
  }
  // Whatever the saves submit is not waited for either.
  device_wait_abandon();
  int status = how == DeviceWaitEnd::kStopped ? 0 : kStatusDeviceFailed;
  // Standard error is for what went wrong: a close or Ctrl+C during a slow frame
  // is the end that was asked for, said in the log with the saves that follow.
  if (failure) {
    LOG_ERROR("%s", message.c_str());
    std::fprintf(stderr, "%s\n", message.c_str());
    std::fflush(stderr);
  } else {
    LOG_INFO("%s", message.c_str());
  }
  // The loop's recorder, also while the end of the loop flushes it.
  const MainLoopState* loop = process_state_find<MainLoopState>();
  if (FrameRecorder* recorder = loop ? loop->recorder : nullptr) {
    exit_recorder.store(nullptr);
    const uint32_t dropped = frame_recorder_write_finished(recorder);
    const FrameRecorderStats stats = frame_recorder_stats(recorder);
    LOG_INFO("Recorded frames written: %llu; %u whose read-back the device had not finished are dropped",
             static_cast<unsigned long long>(stats.written), dropped);
  }
  if (is_editor_mode()) {
    if (loop_started.load()) {
      // The saves are the editor's own state and files: none needs the device.
      LOG_INFO("The editor saves its projects without waiting for the device");
      const int saves = run_exit_saves();
      status = status == 0 ? saves : status;
    } else {
      // As for an interrupt during start-up: the projects may be loaded in part.
      LOG_INFO("The start-up did not finish: the project files are left as they are");
    }
  }
  LOG_INFO("Ended without waiting for the device (status %d)", status);
  std::fflush(nullptr);
  std::_Exit(status);
}

int run_exit_saves() {
  // A timed backup still being made is dropped: the exit saves write the
  // projects themselves.
  backups_abandon();
  const std::vector<std::string> failed = project_files_save(project_list());
  if (failed.empty()) {
    return 0;
  }
  // A failed save leaves the path as it was: a file there is the old one, kept;
  // a file saved for the first time has none, and nothing was written.
  std::string names;
  std::string unwritten;
  std::size_t unwritten_count = 0;
  for (const std::string& path : failed) {
    names += names.empty() ? "<" : ", <";
    names += path + ">";
    std::error_code ec;
    if (!std::filesystem::exists(std::filesystem::symlink_status(path, ec))) {
      unwritten += unwritten.empty() ? "<" : ", <";
      unwritten += path + ">";
      ++unwritten_count;
    }
  }
  std::string outcome = "the old files are kept";
  if (unwritten == names) {
    outcome = "nothing was written, and there were no old files";
  } else if (!unwritten.empty()) {
    outcome = fmt::format("the old files are kept; {0} had none and {1} not written", unwritten,
                          unwritten_count == 1 ? "was" : "were");
  }
  const std::string message =
      fmt::format("The editor's exit saves failed: not saved {0} (the log says why); {1}", names, outcome);
  LOG_ERROR("%s", message.c_str());
  std::fprintf(stderr, "%s\n", message.c_str());
  std::fflush(stderr);
  return kStatusExitSavesFailed;
}

bool eglut_quit_requested() { return quit_flag.load() || interrupted.load(); }
bool eglut_interrupted() { return interrupted.load(); }
bool eglut_startup_interrupted() { return interrupted.load() && !loop_started.load(); }

uint32_t eglut_frame_counter() { return state().frame_counter; }

void eglutUiFrameFunc(UiFrameFunc func) { state().ui_frame = func; }

UiFrameFunc eglut_ui_frame_func() { return state().ui_frame; }

void eglutSetPresentSource(Texture* texture) { state().present_source = texture; }
Texture* eglut_present_source() { return state().present_source; }

void eglutPostRedisplay() {
  MainLoopState& s = state();
  if (!s.present_source) {
    LOG_WARN("No present source override present. PostRedisplay() is a no-op in this case");
    return;
  }
  rebuild_swapchain_when_asked();
  submit_pending_work();
  eglutBlitToScreen(s.present_source);
  ++s.frame_counter;
  eglutPresent(s.frame_counter);
  grdAdvanceFrame();
  s.present_source = nullptr;
}

bool eglutBlitToScreen(Texture* texture) {
  TextureGpuRecord* record = texture ? texture_record_find(texture->id) : nullptr;
  if (!record || record->image == VK_NULL_HANDLE) {
    warn_once(fmt::format("blit {0}", texture ? texture->id : 0), "The texture to show has no image");
    return false;
  }
  if (texture_format_is_depth(record->format) ||
      !presenter_can_show(GFXAPI::GetDeviceContext().physical_device, record->format)) {
    warn_once(fmt::format("blit format {0}", static_cast<int>(record->format)),
              fmt::format("Texture <{0}> cannot be copied to the screen (format {1})", record->name,
                          static_cast<int>(record->format)));
    return false;
  }
  PresentPicture picture;
  picture.image = record->image;
  picture.format = record->format;
  picture.width = static_cast<uint32_t>(record->width);
  picture.height = static_cast<uint32_t>(record->height);
  picture.to_transfer_source = [record](VkCommandBuffer cmd) {
    texture_record_transition(cmd, *record, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, VK_ACCESS_TRANSFER_READ_BIT);
  };
  return presenter_show(eglut_presenter(), eglut_swapchain(), picture);
}

bool eglutRenderUi(ImDrawData* draw_data) {
  MainLoopState& s = state();
  if (!ui_renderer()) {
    return false;
  }
  Presenter& presenter = eglut_presenter();
  Swapchain& sc = eglut_swapchain();
  const PresentTarget target = presenter_acquire(presenter, sc);
  if (target.cmd == VK_NULL_HANDLE) {
    return false;
  }
  const VkImageSubresourceRange colour{VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
  vk_image_barrier(target.cmd, target.image, 0, VK_ACCESS_COLOR_ATTACHMENT_WRITE_BIT, VK_IMAGE_LAYOUT_UNDEFINED,
                   VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL, colour, VK_PIPELINE_STAGE_COLOR_ATTACHMENT_OUTPUT_BIT,
                   VK_PIPELINE_STAGE_COLOR_ATTACHMENT_OUTPUT_BIT);
  const UiRenderTarget ui_target{target.image, target.view, target.format, target.width, target.height};
  ui_renderer_record(s.ui, target.cmd, draw_data, ui_target, &kUiClearColour);
  vk_image_barrier(target.cmd, target.image, VK_ACCESS_COLOR_ATTACHMENT_WRITE_BIT, 0,
                   VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL, VK_IMAGE_LAYOUT_PRESENT_SRC_KHR, colour,
                   VK_PIPELINE_STAGE_COLOR_ATTACHMENT_OUTPUT_BIT, VK_PIPELINE_STAGE_BOTTOM_OF_PIPE_BIT);
  presenter_submit(presenter, sc, VK_PIPELINE_STAGE_COLOR_ATTACHMENT_OUTPUT_BIT);
  return true;
}

void eglutPresent(uint32_t frame_number) {
  (void)frame_number;
  presenter_present(eglut_presenter(), eglut_swapchain());
}

bool eglutIsForeground() {
  GLFWwindow* window = eglut_window();
  return window && glfwGetWindowAttrib(window, GLFW_FOCUSED) != 0;
}

int background_sleep_ms(bool foreground, bool limit_high, bool limit_low) {
  if (foreground) {
    return 0;
  }
  return (limit_high ? 99 : 0) + (limit_low ? 66 : 0);
}

FrameRecorder* main_loop_recorder() { return state().recorder; }
UiRenderer* main_loop_ui_renderer() { return state().ui; }

// ---------------------------------------------------------------------------------
// Start-up and shutdown steps

void startup_main_loop() { eglutMainLoop(); }

void shutdown_before_exit_callbacks() { finish_loop(); }
