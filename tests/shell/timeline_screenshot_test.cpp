// The editor started with "-ui" over a fixture project shows the "Sequencer"
// window with the project's ranges: after a few frames of the main loop, one more
// editor UI frame is drawn by the UI renderer into a texture, read back, and its
// regions are compared (bars against the gaps between them), not its exact pixels.
#include <gtest/gtest.h>
#include <imgui.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "driver_fixture.h"
#include "engine/api/grd_context.h"
#include "engine/api/image/image_type.h"
#include "engine/api/texture.h"
#include "engine/api/texture_transfer.h"
#include "placeholder_shaders.h"
#include "sequencer/sequence.h"
#include "shell/app.h"
#include "shell/main_loop.h"
#include "shell/startup_services.h"
#include "shell/window_shell.h"
#include "support/gpu_test_env.h"
#include "system/vulkan/vk_debug.h"
#include "ui/editor_frame.h"
#include "ui/timeline_widget.h"
#include "ui/timeline_window.h"
#include "ui/ui_renderer.h"

namespace timeline_screenshot_test {

namespace {

using driver_test::DriverFixture;

constexpr int kWidth = 1200;
constexpr int kHeight = 420;

class TimelineScreenshot : public DriverFixture {
 protected:
  void SetUp() override {
    if (!std::getenv("DISPLAY")) {
      GTEST_SKIP() << "no display (run under xvfb-run)";
    }
    DriverFixture::SetUp();
    gputest::shutdown();
    errors_before_ = vk_validation_error_count();
    sequencer_window_visible() = true;
    // The start-up takes only an asset folder with its shader files; the timeline
    // window needs none of its programs.
    driver_test::write_placeholder_shaders(asset(""));
  }
  void TearDown() override {
    if (!std::getenv("DISPLAY")) {
      return;
    }
    if (target_) {
      txtRelease(target_);
    }
    ui_renderer_destroy(renderer_);
    shutdown_before_exit_callbacks();  // the loop's renderer and recorder go before the window's device
    eglutShutdown();
    EXPECT_EQ(vk_validation_error_count(), errors_before_) << vk_validation_last_error();
    DriverFixture::TearDown();
  }

  // Pixels (RGBA8) of one editor UI frame drawn at kWidth x kHeight.
  std::vector<uint8_t> capture(UiFrameFunc frame) {
    ImGuiIO& io = ImGui::GetIO();
    io.DisplaySize = ImVec2(kWidth, kHeight);
    io.MousePos = ImVec2(-FLT_MAX, -FLT_MAX);
    renderer_ = ui_renderer_create();
    EXPECT_NE(renderer_, nullptr);
    target_ = txtCreate("timeline_shot", kTextureKind2D, kWidth, kHeight, IMAGE_TYPE_RGBA8);
    for (int i = 0; i < 3; ++i) {  // a window is laid out fully from its second frame
      ImGui::NewFrame();
      frame();
      ImGui::Render();
      // The window keeps the size the user gives it: here the whole target.
      ImGui::SetWindowPos("Sequencer", ImVec2(0, 0));
      ImGui::SetWindowSize("Sequencer", ImVec2(kWidth, kHeight));
    }
    TextureGpuRecord* record = texture_record_find(target_->id);
    const TextureViewKey key{0, 1, -1, kViewStorage};
    UiRenderTarget target{record->image, texture_view_get(target_->id, &key), record->format, kWidth, kHeight};
    const VkClearColorValue clear{{0, 0, 0, 1}};
    GpuRecording rec = grdRecordingBegin();
    texture_record_transition(rec.cmd, *record, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL,
                              VK_ACCESS_COLOR_ATTACHMENT_WRITE_BIT);
    EXPECT_TRUE(ui_renderer_record(renderer_, rec.cmd, ImGui::GetDrawData(), target, &clear));
    grdRecordingEnd(rec);
    std::vector<uint8_t> pixels;
    EXPECT_TRUE(texture_read_level_now(target_->id, 0, 0, &pixels));
    return pixels;
  }

  // Share of the pixels in [x0, x1) x [y0, y1) that are warm (red well above blue):
  // the project bars are (0.8, 0.6, 0.45), the timeline's backgrounds grey.
  static double warm_share(const std::vector<uint8_t>& pixels, int x0, int y0, int x1, int y1) {
    int warm = 0, total = 0;
    for (int y = y0; y < y1; ++y) {
      for (int x = x0; x < x1; ++x) {
        const uint8_t* p = pixels.data() + (static_cast<size_t>(y) * kWidth + x) * 4;
        warm += p[0] > p[2] + 30 ? 1 : 0;
        ++total;
      }
    }
    return total ? static_cast<double>(warm) / total : 0.0;
  }

  UiRenderer* renderer_ = nullptr;
  Texture* target_ = nullptr;
  uint32_t errors_before_ = 0;
};

TEST_F(TimelineScreenshot, EditorShowsTheTimelineWindowWithTheProjectsRanges) {
  using nlohmann::json;
  write_project("shot", {}, {});
  const json timeline{
      {"global",
       {{"frame_end", 1600}, {"frame_current", 0}, {"loop_start", 0}, {"loop_end", 0},
        {"view_frame_start", 0}, {"view_frame_range", 0.5}}},
      {"projects", json::array({json{{"name", "shot"},
                                     {"ranges", json::array({json{{"frame_start", 0}, {"frame_end", 300}},
                                                             json{{"frame_start", 500}, {"frame_end", 900}}})}}})}};
  testenv::write_text_file(asset("projects/shot/sequencer.json"), timeline.dump(2));

  std::vector<std::string> args = {"kestrune", "-ui", "-win", "-assets", dir_.str() + "/assets/", "-project", "shot"};
  std::vector<char*> argv;
  for (std::string& a : args) {
    argv.push_back(a.data());
  }
  ASSERT_EQ(app_startup(static_cast<int>(argv.size()), argv.data()), 0) << log_text();
  ASSERT_EQ(eglut_ui_frame_func(), &uiFrame) << "-ui installs the editor's UI frame";
  MainLoopOptions loop = main_loop_options_from_cmdline();
  loop.max_frames = 3;
  main_loop_run(loop);

  const std::vector<uint8_t> pixels = capture(eglut_ui_frame_func());
  ASSERT_EQ(pixels.size(), static_cast<size_t>(kWidth) * kHeight * 4);

  // Row 0 (the project) is the first row under the ruler; its bars span frames
  // 0..300 and 500..900 at 0.5 pixels per frame.
  const timeline::WidgetState& st = timeline::widget_state();
  ASSERT_NEAR(st.pixel_width, 0.5f, 1e-3);
  const int left = static_cast<int>(st.canvas_x + timeline::kLegendWidth);
  const int top = static_cast<int>(st.content_y + 1);
  ASSERT_GT(top, 0);
  ASSERT_LT(top + 20, kHeight);
  auto frame_x = [&](int frame) { return left + static_cast<int>(frame * 0.5f); };
  const int bar_y0 = top + 5, bar_y1 = top + 15;
  EXPECT_GT(warm_share(pixels, frame_x(20), bar_y0, frame_x(280), bar_y1), 0.9) << "first range";
  EXPECT_GT(warm_share(pixels, frame_x(520), bar_y0, frame_x(880), bar_y1), 0.9) << "second range";
  EXPECT_LT(warm_share(pixels, frame_x(330), bar_y0, frame_x(470), bar_y1), 0.05) << "gap between the ranges";
  EXPECT_LT(warm_share(pixels, frame_x(950), bar_y0, frame_x(1500), bar_y1), 0.05) << "after the last range";
  // The legend shows the project's label (light text on the dark legend).
  EXPECT_GT(warm_share(pixels, static_cast<int>(st.canvas_x), top, static_cast<int>(st.canvas_x) + 100, top + 18), 0.01);

  app_shutdown();
}

}  // namespace

}  // namespace timeline_screenshot_test
