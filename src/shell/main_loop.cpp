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
#include <set>
#include <string>
#include <thread>

#include "engine/api/grd_compute.h"
#include "engine/api/grd_context.h"
#include "engine/api/texture.h"
#include "engine/api/texture_transfer.h"
#include "engine/graph/resource_registry.h"
#include "engine/scene/layer.h"
#include "system/cmdline.h"
#include "shell/frame_driver.h"
#include "system/log.h"
#include "engine/graph/project.h"
#include "shell/startup_services.h"
#include "system/vulkan/VulkanDevice.h"
#include "system/vulkan/vk_swapchain.h"
#include "shell/window_shell.h"
#include "ui/layout_presets.h"
#include "ui/ui_renderer.h"

namespace {

constexpr VkClearColorValue kUiClearColour{{0.45f, 0.55f, 0.6f, 1.0f}};

struct MainLoopState {
  uint32_t frame_counter = 0;
  Texture* present_source = nullptr;
  UiFrameFunc ui_frame = nullptr;
  bool acquired = false;   // an image was acquired in this frame
  bool submitted = false;  // and the work signalling its render-complete semaphore was submitted
  FrameRecorder* recorder = nullptr;
  UiRenderer* ui = nullptr;
  Texture* blank = nullptr;  // black, at the render size: shown when no layer is visible
  bool ui_failed = false;
  std::set<std::string> reported;
};

MainLoopState& state() {
  static MainLoopState s;
  return s;
}

// The quit flag: also set from signal handlers, so it is a lock-free atomic of
// its own rather than a member of the state above.
std::atomic<bool> quit_flag{false};
static_assert(std::atomic<bool>::is_always_lock_free);

extern "C" void on_interrupt(int) { quit_flag.store(true); }

void warn_once(const std::string& key, const std::string& message) {
  if (state().reported.insert(key).second) {
    LOG_WARN("%s", message.c_str());
  }
}

VkDevice device() { return GFXAPI::GetDeviceContext().vk_device(); }

// Submits the GPU work the frame recorded on the render context's root command
// buffer, so that the copy, the UI and the read-back submitted after it see it.
void submit_pending_work() { render_context_submit_pending(); }

void image_barrier(VkCommandBuffer cmd, VkImage image, VkImageLayout from, VkImageLayout to, VkAccessFlags src_access,
                   VkAccessFlags dst_access, VkPipelineStageFlags src_stage, VkPipelineStageFlags dst_stage) {
  vk_image_barrier(cmd, image, src_access, dst_access, from, to, {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1}, src_stage,
                   dst_stage);
}

// Acquires the next swapchain image with the current semaphore slot and makes its
// command buffer ready for recording. Nothing while the swapchain waits for a
// rebuild; an out-of-date swapchain asks for one. A suboptimal image is used (it
// is acquired and its semaphore signalled) and the swapchain rebuilt afterwards.
VkCommandBuffer acquire_frame() {
  MainLoopState& s = state();
  Swapchain& sc = eglut_swapchain();
  if (!eglut_window() || sc.swapchain == VK_NULL_HANDLE || sc.frames.empty() || eglut_swapchain_rebuild() ||
      s.acquired) {
    return VK_NULL_HANDLE;
  }
  SwapchainSemaphores& sem = sc.semaphores[sc.semaphore_index];
  uint32_t index = 0;
  const VkResult r = vkAcquireNextImageKHR(device(), sc.swapchain, UINT64_MAX, sem.image_acquired, VK_NULL_HANDLE,
                                           &index);
  if (r == VK_ERROR_OUT_OF_DATE_KHR) {
    eglut_swapchain_rebuild() = true;
    return VK_NULL_HANDLE;
  }
  if (r == VK_SUBOPTIMAL_KHR) {
    eglut_swapchain_rebuild() = true;
  } else if (r != VK_SUCCESS) {
    vk_check(r);
    return VK_NULL_HANDLE;
  }
  s.acquired = true;
  sc.frame_index = index;
  SwapchainFrame& f = sc.frames[index];
  vk_check(vkWaitForFences(device(), 1, &f.fence, VK_TRUE, UINT64_MAX));
  vk_check(vkResetFences(device(), 1, &f.fence));
  vk_check(vkResetCommandPool(device(), f.command_pool, 0));
  VkCommandBufferBeginInfo begin{VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO};
  begin.flags = VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT;
  vk_check(vkBeginCommandBuffer(f.command_buffer, &begin));
  return f.command_buffer;
}

// Submits the acquired frame's command buffer: it waits for the image at
// `wait_stage`, signals the semaphore slot's render-complete semaphore and the
// image's fence.
void submit_frame(VkPipelineStageFlags wait_stage) {
  MainLoopState& s = state();
  Swapchain& sc = eglut_swapchain();
  SwapchainFrame& f = sc.frames[sc.frame_index];
  SwapchainSemaphores& sem = sc.semaphores[sc.semaphore_index];
  vk_check(vkEndCommandBuffer(f.command_buffer));
  VkSubmitInfo submit{VK_STRUCTURE_TYPE_SUBMIT_INFO};
  submit.waitSemaphoreCount = 1;
  submit.pWaitSemaphores = &sem.image_acquired;
  submit.pWaitDstStageMask = &wait_stage;
  submit.commandBufferCount = 1;
  submit.pCommandBuffers = &f.command_buffer;
  submit.signalSemaphoreCount = 1;
  submit.pSignalSemaphores = &sem.render_complete;
  vk_check(vkQueueSubmit(GFXAPI::GetDeviceContext().graphics_queue, 1, &submit, f.fence));
  s.submitted = true;
}

bool can_blit_from(VkFormat format) {
  VkFormatProperties props{};
  vkGetPhysicalDeviceFormatProperties(GFXAPI::GetDeviceContext().physical_device, format, &props);
  return (props.optimalTilingFeatures & VK_FORMAT_FEATURE_BLIT_SRC_BIT) != 0;
}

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

void ui_frame_and_render() {
  MainLoopState& s = state();
  if (!ImGui::GetCurrentContext()) {
    warn_once("no ui", "Editor mode without a UI context: nothing is drawn");
    return;
  }
  ui_renderer();
  // A layout preset asked for in the last frame goes in before the new frame.
  layout_presets_apply_pending();
  ImGui_ImplGlfw_NewFrame();
  ImGui::NewFrame();
  if (s.ui_frame) {
    s.ui_frame();
  }
  // Work the editor's windows recorded (previews and the like) goes first.
  submit_pending_work();
  ImGui::Render();
  ImDrawData* draw_data = ImGui::GetDrawData();
  const bool minimised = !draw_data || draw_data->DisplaySize.x <= 0.0f || draw_data->DisplaySize.y <= 0.0f;
  if (!minimised) {
    eglutRenderUi(draw_data);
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

void player_show_layer() {
  MainLoopState& s = state();
  Texture* texture = player_layer_texture();
  if (!texture) {
    texture = blank_texture();
  }
  if (!texture) {
    return;
  }
  eglutBlitToScreen(texture);
  // Recorded even when nothing could be acquired: the file does not depend on
  // the window.
  if (s.recorder) {
    frame_recorder_capture(s.recorder, texture->id);
  }
}

// Work that must be done before the process ends: every recorded frame written,
// the UI renderer's objects freed, the GPU idle.
void finish_loop() {
  MainLoopState& s = state();
  if (s.recorder) {
    frame_recorder_destroy(s.recorder);
    s.recorder = nullptr;
  }
  if (device() != VK_NULL_HANDLE) {
    vk_check(vkDeviceWaitIdle(device()));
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

// The player's end leaves the process from inside the per-frame callback: every
// recorded frame is written first.
std::atomic<bool> loop_running{false};

void finish_before_process_exit() {
  loop_running.store(false);
  finish_loop();
}

// The process can also end from inside a library while the loop runs: Xlib calls
// exit() when the display goes away, as when Xvfb is stopped together with the
// program. The frames recorded so far are still written; then the process leaves
// at once with status 1 (Xlib's), since the window shell's exit handler would
// touch the lost display again. Such an exit may come from another thread than
// the loop's; only the loop's thread touches the read-back side.
std::thread::id loop_thread;

void exit_while_looping() {
  static std::atomic<bool> done{false};
  if (!loop_running.load() || done.exchange(true)) {
    return;
  }
  if (FrameRecorder* recorder = state().recorder) {
    if (std::this_thread::get_id() == loop_thread) {
      frame_recorder_destroy(recorder);
      state().recorder = nullptr;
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

void main_loop_run(const MainLoopOptions& options) {
  MainLoopState& s = state();
  quit_flag.store(false);
  loop_thread = std::this_thread::get_id();
  if (options.record && !options.editor) {
    s.recorder = frame_recorder_create(options.recorder);
  }
  static bool exit_handler_registered = false;
  if (!exit_handler_registered) {
    exit_handler_registered = true;
    std::atexit(exit_while_looping);
  }
  loop_running.store(true);
  frame_driver_set_before_exit(finish_before_process_exit);
  void (*previous_int)(int) = std::signal(SIGINT, on_interrupt);
  void (*previous_term)(int) = std::signal(SIGTERM, on_interrupt);

  for (uint32_t iteration = 0; options.max_frames == 0 || iteration < options.max_frames; ++iteration) {
    glfwPollEvents();
    if (eglut_window() && glfwWindowShouldClose(eglut_window())) {
      quit_flag.store(true);
    }
    rebuild_swapchain_when_asked();
    if (DisplayFunc display = eglut_display()) {
      display();
    }
    submit_pending_work();

    if (options.editor) {
      ui_frame_and_render();
    } else {
      player_show_layer();
    }

    ++s.frame_counter;
    eglutPresent(s.frame_counter);

    const int sleep_ms = background_sleep_ms(eglutIsForeground(), options.limit_bg_high, options.limit_bg_low);
    if (sleep_ms > 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(sleep_ms));
    }
    grdAdvanceFrame();
    if (quit_flag.load() || frame_driver_quit_requested()) {
      break;
    }
  }

  loop_running.store(false);
  std::signal(SIGINT, previous_int == SIG_ERR ? SIG_DFL : previous_int);
  std::signal(SIGTERM, previous_term == SIG_ERR ? SIG_DFL : previous_term);
  frame_driver_set_before_exit(nullptr);
  finish_loop();
}

void eglutQuit() { quit_flag.store(true); }
bool eglut_quit_requested() { return quit_flag.load(); }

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
  if (texture_format_is_depth(record->format) || !can_blit_from(record->format)) {
    warn_once(fmt::format("blit format {0}", static_cast<int>(record->format)),
              fmt::format("Texture <{0}> cannot be copied to the screen (format {1})", record->name,
                          static_cast<int>(record->format)));
    return false;
  }
  VkCommandBuffer cmd = acquire_frame();
  if (cmd == VK_NULL_HANDLE) {
    return false;
  }
  Swapchain& sc = eglut_swapchain();
  const VkImage image = sc.frames[sc.frame_index].image;
  grdDebugLabelBegin(cmd, "BlitToScreen");
  texture_record_transition(cmd, *record, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, VK_ACCESS_TRANSFER_READ_BIT);
  image_barrier(cmd, image, VK_IMAGE_LAYOUT_UNDEFINED, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 0,
                VK_ACCESS_TRANSFER_WRITE_BIT, VK_PIPELINE_STAGE_TRANSFER_BIT, VK_PIPELINE_STAGE_TRANSFER_BIT);
  // The copy keeps the texture's scale; whatever of the screen it does not cover is black.
  const uint32_t width = std::min(static_cast<uint32_t>(record->width), sc.width);
  const uint32_t height = std::min(static_cast<uint32_t>(record->height), sc.height);
  if (width < sc.width || height < sc.height) {
    const VkClearColorValue black{{0.0f, 0.0f, 0.0f, 1.0f}};
    const VkImageSubresourceRange range{VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
    vkCmdClearColorImage(cmd, image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, &black, 1, &range);
    image_barrier(cmd, image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL,
                  VK_ACCESS_TRANSFER_WRITE_BIT, VK_ACCESS_TRANSFER_WRITE_BIT, VK_PIPELINE_STAGE_TRANSFER_BIT,
                  VK_PIPELINE_STAGE_TRANSFER_BIT);
  }
  VkImageBlit blit{};
  blit.srcSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
  blit.srcOffsets[1] = {static_cast<int32_t>(width), static_cast<int32_t>(height), 1};
  blit.dstSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
  blit.dstOffsets[1] = blit.srcOffsets[1];
  vkCmdBlitImage(cmd, record->image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL,
                 1, &blit, VK_FILTER_NEAREST);
  image_barrier(cmd, image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, VK_IMAGE_LAYOUT_PRESENT_SRC_KHR,
                VK_ACCESS_TRANSFER_WRITE_BIT, 0, VK_PIPELINE_STAGE_TRANSFER_BIT, VK_PIPELINE_STAGE_BOTTOM_OF_PIPE_BIT);
  grdDebugLabelEnd(cmd);
  submit_frame(VK_PIPELINE_STAGE_TRANSFER_BIT);
  return true;
}

bool eglutRenderUi(ImDrawData* draw_data) {
  MainLoopState& s = state();
  if (!ui_renderer()) {
    return false;
  }
  VkCommandBuffer cmd = acquire_frame();
  if (cmd == VK_NULL_HANDLE) {
    return false;
  }
  Swapchain& sc = eglut_swapchain();
  const SwapchainFrame& f = sc.frames[sc.frame_index];
  image_barrier(cmd, f.image, VK_IMAGE_LAYOUT_UNDEFINED, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL, 0,
                VK_ACCESS_COLOR_ATTACHMENT_WRITE_BIT, VK_PIPELINE_STAGE_COLOR_ATTACHMENT_OUTPUT_BIT,
                VK_PIPELINE_STAGE_COLOR_ATTACHMENT_OUTPUT_BIT);
  const UiRenderTarget target{f.image, f.view, sc.surface_format.format, sc.width, sc.height};
  ui_renderer_record(s.ui, cmd, draw_data, target, &kUiClearColour);
  image_barrier(cmd, f.image, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL, VK_IMAGE_LAYOUT_PRESENT_SRC_KHR,
                VK_ACCESS_COLOR_ATTACHMENT_WRITE_BIT, 0, VK_PIPELINE_STAGE_COLOR_ATTACHMENT_OUTPUT_BIT,
                VK_PIPELINE_STAGE_BOTTOM_OF_PIPE_BIT);
  submit_frame(VK_PIPELINE_STAGE_COLOR_ATTACHMENT_OUTPUT_BIT);
  return true;
}

void eglutPresent(uint32_t frame_number) {
  (void)frame_number;
  MainLoopState& s = state();
  if (!s.acquired) {
    return;
  }
  Swapchain& sc = eglut_swapchain();
  if (!s.submitted) {
    // An acquired image whose semaphore nothing waited on: only a new swapchain
    // (with new semaphores) puts this right.
    eglut_swapchain_rebuild() = true;
    s.acquired = false;
    return;
  }
  SwapchainSemaphores& sem = sc.semaphores[sc.semaphore_index];
  VkPresentInfoKHR present{VK_STRUCTURE_TYPE_PRESENT_INFO_KHR};
  present.waitSemaphoreCount = 1;
  present.pWaitSemaphores = &sem.render_complete;
  present.swapchainCount = 1;
  present.pSwapchains = &sc.swapchain;
  present.pImageIndices = &sc.frame_index;
  const VkResult r = vkQueuePresentKHR(GFXAPI::GetDeviceContext().graphics_queue, &present);
  if (r == VK_ERROR_OUT_OF_DATE_KHR || r == VK_SUBOPTIMAL_KHR) {
    eglut_swapchain_rebuild() = true;
  } else {
    vk_check(r);
  }
  sc.semaphore_index = (sc.semaphore_index + 1) % sc.image_count;
  s.acquired = false;
  s.submitted = false;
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

Texture* player_layer_texture() {
  const LayerResource* shown = layer_last_visible(layer_resources_collect());
  return shown ? shown->color_target : nullptr;
}

FrameRecorder* main_loop_recorder() { return state().recorder; }
UiRenderer* main_loop_ui_renderer() { return state().ui; }

void main_loop_test_reset() {
  MainLoopState& s = state();
  finish_loop();
  s = MainLoopState{};
  quit_flag.store(false);
}

// ---------------------------------------------------------------------------------
// Start-up and shutdown steps

void startup_main_loop() { eglutMainLoop(); }

void shutdown_before_exit_callbacks() { finish_loop(); }
