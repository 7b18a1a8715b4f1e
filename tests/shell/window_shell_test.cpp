#include <gtest/gtest.h>

#define GLFW_INCLUDE_VULKAN
#include <GLFW/glfw3.h>
#include <backends/imgui_impl_glfw.h>
#include <imgui.h>

#include <cmath>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "engine/api/grd_buffer.h"
#include "engine/api/grd_context.h"
#include "engine/api/vk_setup.h"
#include "engine/graph/cvar.h"
#include "engine/graph/project.h"
#include "engine/renderer/fly_camera.h"
#include "sequencer/sequence.h"
#include "shell/startup_services.h"
#include "shell/window_shell.h"
#include "support/gpu_test_env.h"
#include "support/own_display.h"
#include "system/cmdline.h"
#include "system/process_state.h"
#include "system/vulkan/vk_debug.h"
#include "system/vulkan/vk_swapchain.h"

namespace window_shell_test {

namespace {

void set_args(std::vector<const char*> args) {
  args.insert(args.begin(), "kestrune");
  cmdlineSet(static_cast<int>(args.size()), args.data());
}

// Acquires an image, clears it with a transfer and presents it: the swapchain images
// must allow transfer-destination use for this.
void present_cleared_frame(Swapchain& sc) {
  DeviceContext& ctx = GFXAPI::GetDeviceContext();
  VkDevice device = ctx.vk_device();
  SwapchainSemaphores& sem = sc.semaphores[sc.semaphore_index];
  uint32_t index = 0;
  VkResult r = vkAcquireNextImageKHR(device, sc.swapchain, UINT64_MAX, sem.image_acquired, VK_NULL_HANDLE, &index);
  ASSERT_TRUE(r == VK_SUCCESS || r == VK_SUBOPTIMAL_KHR) << vk_result_name(r);
  SwapchainFrame& f = sc.frames[index];
  ASSERT_EQ(vkWaitForFences(device, 1, &f.fence, VK_TRUE, UINT64_MAX), VK_SUCCESS);
  ASSERT_EQ(vkResetFences(device, 1, &f.fence), VK_SUCCESS);
  ASSERT_EQ(vkResetCommandPool(device, f.command_pool, 0), VK_SUCCESS);
  VkCommandBufferBeginInfo begin{};
  begin.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO;
  begin.flags = VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT;
  ASSERT_EQ(vkBeginCommandBuffer(f.command_buffer, &begin), VK_SUCCESS);
  const VkImageSubresourceRange range{VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
  vk_image_layout_barrier(f.command_buffer, f.image, VK_IMAGE_LAYOUT_UNDEFINED, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL,
                          range);
  VkClearColorValue colour{{0.45f, 0.55f, 0.6f, 1.0f}};
  vkCmdClearColorImage(f.command_buffer, f.image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, &colour, 1, &range);
  vk_image_layout_barrier(f.command_buffer, f.image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL,
                          VK_IMAGE_LAYOUT_PRESENT_SRC_KHR, range);
  ASSERT_EQ(vkEndCommandBuffer(f.command_buffer), VK_SUCCESS);
  VkPipelineStageFlags wait_stage = VK_PIPELINE_STAGE_ALL_COMMANDS_BIT;
  VkSubmitInfo submit{};
  submit.sType = VK_STRUCTURE_TYPE_SUBMIT_INFO;
  submit.waitSemaphoreCount = 1;
  submit.pWaitSemaphores = &sem.image_acquired;
  submit.pWaitDstStageMask = &wait_stage;
  submit.commandBufferCount = 1;
  submit.pCommandBuffers = &f.command_buffer;
  submit.signalSemaphoreCount = 1;
  submit.pSignalSemaphores = &sem.render_complete;
  ASSERT_EQ(vkQueueSubmit(ctx.graphics_queue, 1, &submit, f.fence), VK_SUCCESS);
  VkPresentInfoKHR present{};
  present.sType = VK_STRUCTURE_TYPE_PRESENT_INFO_KHR;
  present.waitSemaphoreCount = 1;
  present.pWaitSemaphores = &sem.render_complete;
  present.swapchainCount = 1;
  present.pSwapchains = &sc.swapchain;
  present.pImageIndices = &index;
  r = vkQueuePresentKHR(ctx.graphics_queue, &present);
  EXPECT_TRUE(r == VK_SUCCESS || r == VK_SUBOPTIMAL_KHR) << vk_result_name(r);
  sc.frame_index = index;
  sc.semaphore_index = (sc.semaphore_index + 1) % sc.image_count;
}

// On a display of the suite's own: its cases read the pointer and the keys of
// their window, which the UI library takes from the focused window only, and a
// window another test process opened on a shared display took the focus now
// and then.
class WindowShellTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { own_display_ = std::make_unique<testenv::OwnDisplay>(); }
  static void TearDownTestSuite() { own_display_.reset(); }
  void SetUp() override {
    if (!own_display_->installed()) {
      GTEST_SKIP() << "Xvfb missing (scripts/setup.sh installs it)";
    }
    ASSERT_FALSE(own_display_->display().empty()) << "Xvfb did not start";
    windowed_ = true;
    process_state_release();
    // The window shell makes its own device; a headless one from another test goes first.
    gputest::shutdown();
    errors_before_ = vk_validation_error_count();
    set_args({"-win"});
    window_size() = WindowSize{320, 240};
  }
  void TearDown() override {
    if (windowed_) {
      eglutShutdown();
      EXPECT_EQ(vk_validation_error_count(), errors_before_) << vk_validation_last_error();
      process_state_release();
    }
  }
  inline static std::unique_ptr<testenv::OwnDisplay> own_display_;
  uint32_t errors_before_ = 0;
  bool windowed_ = false;  // past the checks of SetUp: TearDown closes what it opened
};

TEST_F(WindowShellTest, WindowDeviceAndSwapchainComeUpAndResizeRebuilds) {
  ASSERT_TRUE(eglutCreateWindow());
  GLFWwindow* window = eglut_window();
  ASSERT_NE(window, nullptr);
  EXPECT_STREQ(kWindowTitle, "Rendering Window");

  DeviceContext& ctx = GFXAPI::GetDeviceContext();
  EXPECT_NE(ctx.vk_device(), VK_NULL_HANDLE);
  EXPECT_EQ(ctx.command_ring.count, kMinImageCount + 1);
  EXPECT_EQ(gpu_buffer_ring(GpuRingKind::kStaging).count, 3u);
  bool has_swapchain_ext = false;
  for (const auto& e : vulkan_setup_state().device.enabled_extensions) {
    has_swapchain_ext |= e == VK_KHR_SWAPCHAIN_EXTENSION_NAME;
  }
  EXPECT_TRUE(has_swapchain_ext);

  Swapchain& sc = eglut_swapchain();
  ASSERT_NE(sc.swapchain, VK_NULL_HANDLE);
  EXPECT_GE(sc.image_count, kMinImageCount);
  EXPECT_EQ(sc.frames.size(), sc.image_count);
  EXPECT_EQ(sc.semaphores.size(), sc.image_count);
  EXPECT_EQ(sc.width, 320u);
  EXPECT_EQ(sc.height, 240u);
  EXPECT_EQ(sc.present_mode, VK_PRESENT_MODE_FIFO_KHR);
  EXPECT_TRUE(sc.usage & VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT);
  EXPECT_TRUE(sc.usage & VK_IMAGE_USAGE_TRANSFER_SRC_BIT);
  EXPECT_TRUE(sc.usage & VK_IMAGE_USAGE_TRANSFER_DST_BIT);
  for (const auto& f : sc.frames) {
    EXPECT_NE(f.view, VK_NULL_HANDLE);
    EXPECT_NE(f.fence, VK_NULL_HANDLE);
    EXPECT_NE(f.command_buffer, VK_NULL_HANDLE);
  }
  present_cleared_frame(sc);
  present_cleared_frame(sc);

  // Resize: the framebuffer callback marks the swapchain, the rebuild follows the size.
  const VkSwapchainKHR before = sc.swapchain;
  eglut_swapchain_rebuild() = false;
  glfwSetWindowSize(window, 400, 300);
  int width = 0, height = 0;
  for (int i = 0; i < 200 && (width != 400 || height != 300); ++i) {
    glfwWaitEventsTimeout(0.01);
    glfwGetFramebufferSize(window, &width, &height);
  }
  ASSERT_EQ(width, 400);
  ASSERT_EQ(height, 300);
  EXPECT_TRUE(eglut_swapchain_rebuild());
  ASSERT_TRUE(eglutRebuildSwapchain());
  EXPECT_FALSE(eglut_swapchain_rebuild());
  EXPECT_NE(sc.swapchain, VK_NULL_HANDLE);
  EXPECT_NE(sc.swapchain, before);
  EXPECT_EQ(sc.width, 400u);
  EXPECT_EQ(sc.height, 300u);
  EXPECT_EQ(sc.builds, 2u);
  EXPECT_EQ(sc.frame_index, 0u);
  present_cleared_frame(sc);
  vkDeviceWaitIdle(ctx.vk_device());
}

TEST_F(WindowShellTest, NoVsyncIsAnnouncedAndFallsBackToWhatTheSurfaceOffers) {
  set_args({"-win", "-novsync"});
  testing::internal::CaptureStdout();
  const bool ok = eglutCreateWindow();
  const std::string out = testing::internal::GetCapturedStdout();
  ASSERT_TRUE(ok);
  EXPECT_NE(out.find("VSync Disabled...\n"), std::string::npos);
  const VkPresentModeKHR mode = eglut_swapchain().present_mode;
  EXPECT_TRUE(mode == VK_PRESENT_MODE_IMMEDIATE_KHR || mode == VK_PRESENT_MODE_FIFO_KHR);
}

TEST_F(WindowShellTest, ShutdownTwiceIsHarmlessAndTheDeviceCanComeBack) {
  ASSERT_TRUE(eglutCreateWindow());
  eglutShutdown();
  eglutShutdown();
  EXPECT_EQ(GFXAPI::GetDeviceContext().vk_device(), VK_NULL_HANDLE);
  EXPECT_EQ(eglut_window(), nullptr);
  std::string why;
  ASSERT_TRUE(gputest::ensure_device(&why)) << why;
  gputest::shutdown();
}

// An editor window: a key tapped between two UI frames (press and release both
// reported by the window system before the next frame, as at a low frame rate)
// is pressed in one frame and released in the next, through the callbacks the
// window really has installed.
TEST_F(WindowShellTest, AKeyTappedBetweenTwoEditorFramesIsSeenPressedThenReleased) {
  set_args({"-ui"});
  ASSERT_TRUE(eglutCreateWindow());
  GLFWwindow* window = eglut_window();
  const GLFWkeyfun installed = glfwSetKeyCallback(window, nullptr);
  glfwSetKeyCallback(window, installed);
  ASSERT_NE(installed, nullptr);
  auto ui_frame = [] {
    ImGui_ImplGlfw_NewFrame();
    eglut_hand_input_frame();
    ImGui::NewFrame();
    std::string seen = "-";
    if (ImGui::IsKeyPressed(GLFW_KEY_ENTER, false)) seen = "pressed";
    if (ImGui::IsKeyReleased(GLFW_KEY_ENTER)) seen = "released";
    ImGui::EndFrame();
    return seen;
  };
  ui_frame();
  installed(window, GLFW_KEY_ENTER, 0, GLFW_PRESS, 0);
  installed(window, GLFW_KEY_ENTER, 0, GLFW_RELEASE, 0);
  std::vector<std::string> seen;
  for (int i = 0; i < 3; ++i) seen.push_back(ui_frame());
  EXPECT_EQ(seen, (std::vector<std::string>{"pressed", "released", "-"}));
}

// An editor window at a low frame rate: the window system reports a move, a
// press and a release in order, but the pointer has gone on elsewhere by the
// time the program reads the reports. The click is seen where it was made, not
// where the pointer is when its report is read.
TEST_F(WindowShellTest, AClickReadAfterThePointerWentOnIsSeenWhereItWasMade) {
  set_args({"-ui"});
  ASSERT_TRUE(eglutCreateWindow());
  GLFWwindow* window = eglut_window();
  const GLFWmousebuttonfun button = glfwSetMouseButtonCallback(window, nullptr);
  glfwSetMouseButtonCallback(window, button);
  const GLFWcursorposfun move = glfwSetCursorPosCallback(window, nullptr);
  glfwSetCursorPosCallback(window, move);
  ASSERT_NE(button, nullptr);
  ASSERT_NE(move, nullptr);
  struct Seen {
    float x, y;
    bool down;
    bool operator==(const Seen& o) const { return x == o.x && y == o.y && down == o.down; }
  };
  auto ui_frame = [] {
    ImGui_ImplGlfw_NewFrame();
    eglut_hand_input_frame();
    ImGui::NewFrame();
    const ImGuiIO& io = ImGui::GetIO();
    const Seen seen{io.MousePos.x, io.MousePos.y, io.MouseDown[0]};
    ImGui::EndFrame();
    return seen;
  };
  glfwFocusWindow(window);
  glfwSetCursorPos(window, 10, 10);
  move(window, 10, 10);
  ui_frame();
  ASSERT_EQ(ImGui::GetIO().MousePos.x, 10.0f) << "the window has no mouse";

  move(window, 300, 200);
  glfwSetCursorPos(window, 40, 30);  // the pointer's place when the reports are read
  button(window, GLFW_MOUSE_BUTTON_LEFT, GLFW_PRESS, 0);
  button(window, GLFW_MOUSE_BUTTON_LEFT, GLFW_RELEASE, 0);
  move(window, 40, 30);
  std::vector<Seen> seen;
  for (int i = 0; i < 4; ++i) seen.push_back(ui_frame());
  const std::vector<Seen> expected = {{300, 200, false}, {300, 200, true}, {300, 200, false}, {40, 30, false}};
  for (size_t i = 0; i < expected.size(); ++i) {
    EXPECT_TRUE(seen[i] == expected[i]) << "frame " << i << ": " << seen[i].x << "," << seen[i].y << " "
                                        << (seen[i].down ? "down" : "up");
  }
}

// An editor window at a low frame rate: the wheel turned over one place and
// the pointer moved on before the program reads the reports. The notches come
// where they were turned, through the callbacks the window really has
// installed, not where the pointer is when the frame comes.
TEST_F(WindowShellTest, TheWheelReadAfterThePointerWentOnTurnsWhereItWasTurned) {
  set_args({"-ui"});
  ASSERT_TRUE(eglutCreateWindow());
  GLFWwindow* window = eglut_window();
  const GLFWscrollfun wheel = glfwSetScrollCallback(window, nullptr);
  glfwSetScrollCallback(window, wheel);
  const GLFWcursorposfun move = glfwSetCursorPosCallback(window, nullptr);
  glfwSetCursorPosCallback(window, move);
  ASSERT_NE(wheel, nullptr);
  ASSERT_NE(move, nullptr);
  auto ui_frame = [] {
    ImGui_ImplGlfw_NewFrame();
    eglut_hand_input_frame();
    ImGui::NewFrame();
    const ImGuiIO& io = ImGui::GetIO();
    const std::string seen =
        std::to_string(static_cast<int>(io.MousePos.x)) + " wheel " + std::to_string(static_cast<int>(io.MouseWheel));
    ImGui::EndFrame();
    return seen;
  };
  glfwFocusWindow(window);
  glfwSetCursorPos(window, 10, 10);
  move(window, 10, 10);
  ui_frame();
  ASSERT_EQ(ImGui::GetIO().MousePos.x, 10.0f) << "the window has no mouse";

  move(window, 300, 200);
  wheel(window, 0.0, -1.0);
  wheel(window, 0.0, -1.0);
  glfwSetCursorPos(window, 40, 30);
  move(window, 40, 30);
  std::vector<std::string> seen;
  for (int i = 0; i < 3; ++i) seen.push_back(ui_frame());
  EXPECT_EQ(seen, (std::vector<std::string>{"300 wheel -2", "40 wheel 0", "40 wheel 0"}));
}

// ----- failures end the program with a message on standard error

TEST(ShellFailures, NoVulkanDriverEndsWithAMessageAndANonZeroCode) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        setenv("VK_ICD_FILENAMES", "/nonexistent/kestrune_icd.json", 1);
        eglutInitVulkan({});
        std::exit(0);
      },
      testing::ExitedWithCode(1), "Could not create Vulkan instance|No Vulkan device found");
}

TEST(ShellFailures, NoDisplayMeansNoWindowAndAClearMessage) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        unsetenv("DISPLAY");
        unsetenv("WAYLAND_DISPLAY");
        set_args({"-win"});
        std::exit(startup_open_window() ? 0 : 3);
      },
      testing::ExitedWithCode(3), "Could not open the window \"Rendering Window\"");
}

// ----- input (no window needed)

TEST(ShellInput, GlfwButtonsMapToCodesAndStates) {
  struct Case {
    int button, action;
    bool reported;
    int code, state;
  };
  const std::vector<Case> cases = {
      {GLFW_MOUSE_BUTTON_1, GLFW_PRESS, true, 0, kMousePressed},
      {GLFW_MOUSE_BUTTON_1, GLFW_RELEASE, true, 0, kMouseReleased},
      {GLFW_MOUSE_BUTTON_2, GLFW_PRESS, true, 2, kMousePressed},
      {GLFW_MOUSE_BUTTON_2, GLFW_RELEASE, true, 2, kMouseReleased},
      {GLFW_MOUSE_BUTTON_3, GLFW_PRESS, false, 0, 0},
      {GLFW_MOUSE_BUTTON_1, GLFW_REPEAT, false, 0, 0},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    auto mapped = eglut_map_button(cases[i].button, cases[i].action);
    ASSERT_EQ(mapped.has_value(), cases[i].reported) << "case " << i;
    if (mapped) {
      EXPECT_EQ(mapped->code, cases[i].code) << "case " << i;
      EXPECT_EQ(mapped->state, cases[i].state) << "case " << i;
    }
  }
}

TEST(ShellInput, DragModesFollowTheButton) {
  struct Case {
    int code, state, drag_mode;
  };
  const std::vector<Case> cases = {
      {0, kMousePressed, 1}, {2, kMousePressed, 2}, {0, kMouseReleased, 0}, {2, kMouseReleased, 0}, {1, kMousePressed, 2},
  };
  process_state_release();
  for (const auto& c : cases) {
    eglut_input() = ShellInput{};  // each case starts with no button held
    on_mouse_button(c.code, c.state, 17, 23);
    EXPECT_EQ(eglut_input().drag_mode, c.drag_mode);
    EXPECT_EQ(eglut_input().last_x, 17.0f);
    EXPECT_EQ(eglut_input().last_y, 23.0f);
  }
}

TEST(ShellInput, CursorMovesSteerTheShownProjectsFlyCameraOnlyWhileDragging) {
  process_state_release();
  on_cursor_move(10.0f, 10.0f);  // no project shown: nothing to steer, no harm
  EXPECT_EQ(eglut_input().last_x, 10.0f);

  Project* project = project_create("shown");
  project_list().push_back(project);
  CameraController controller;
  camera_controller_init(&controller, "controller");
  controller.detached.value[0] = 0.0f;
  fly_camera_update(&controller);
  project->fly_camera = &controller;
  ASSERT_EQ(GetCurrentProject(), project);

  on_cursor_move(20.0f, 20.0f);  // no button held
  EXPECT_LT(controller.detached.value[0], 0.5f);

  // Left drag 100 pixels up: pitch 10 degrees down (0.1 degree per pixel).
  on_mouse_button(0, kMousePressed, 100, 100);
  on_cursor_move(100.0f, 0.0f);
  EXPECT_GT(controller.detached.value[0], 0.5f);
  EXPECT_NEAR(controller.direction.value[1], -std::sin(10.0f * kDegToRad), 1e-5f);
  EXPECT_EQ(eglut_input().last_y, 0.0f);

  // Right drag 30 pixels up: lift along the camera's own y axis.
  controller.direction.value[0] = 0.0f;
  controller.direction.value[1] = 0.0f;
  controller.direction.value[2] = 1.0f;
  controller.up.value[0] = 0.0f;
  controller.up.value[1] = 1.0f;
  controller.up.value[2] = 0.0f;
  fly_camera_update(&controller);
  on_mouse_button(2, kMousePressed, 50, 50);
  on_cursor_move(50.0f, 20.0f);
  EXPECT_NEAR(controller.position.value[1], 3.0f, 1e-5f);

  // Released: moves leave the camera alone.
  on_mouse_button(2, kMouseReleased, 50, 20);
  on_cursor_move(0.0f, 0.0f);
  EXPECT_NEAR(controller.position.value[1], 3.0f, 1e-5f);
  EXPECT_EQ(eglut_input().last_x, 0.0f);

  project->fly_camera = nullptr;
  process_state_release();  // the branch lists the controller's parameters: it goes first
}

}  // namespace

}  // namespace window_shell_test
