// The "Renderer" window on the GPU: the project's picture is drawn through the UI
// renderer upright, where the window says it put it, with the window's background
// around it.
#include <gtest/gtest.h>
#include <imgui.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "engine/api/image/cpu_image.h"
#include "engine/api/image/image_type.h"
#include "engine/api/texture.h"
#include "engine/api/texture_transfer.h"
#include "engine/graph/project.h"
#include "engine/graph/resource_registry.h"
#include "engine/scene/layer.h"
#include "support/texture_gpu_env.h"
#include "ui/renderer_window.h"
#include "ui/ui_renderer.h"

namespace renderer_window_picture_test {

namespace {

using Rgb = std::array<uint8_t, 3>;

// Room for the window's row of controls (which wraps in a narrower window and
// would leave the picture no room) and for the picture below it.
constexpr int kWidth = 768;
constexpr int kHeight = 192;
constexpr int kPictureWidth = 32;
constexpr int kPictureHeight = 16;
const Rgb kFrame = {255, 0, 255};
const Rgb kQuadrants[4] = {{255, 0, 0}, {0, 255, 0}, {0, 0, 255}, {255, 255, 255}};  // TL, TR, BL, BR

class RendererWindowPictureTest : public TextureGpuTest {
 protected:
  void SetUp() override {
    TextureGpuTest::SetUp();
    context_ = ImGui::CreateContext();
    ImGuiIO& io = ImGui::GetIO();
    io.IniFilename = nullptr;
    io.DisplaySize = ImVec2(kWidth, kHeight);
    io.DeltaTime = 1.0f / 60.0f;
    io.MousePos = ImVec2(-FLT_MAX, -FLT_MAX);
    ImGui::GetStyle().WindowRounding = 0.0f;
    ImGui::GetStyle().WindowBorderSize = 0.0f;
    renderer_ = ui_renderer_create();
    ASSERT_NE(renderer_, nullptr);
    target_ = keep(txtCreate("ui_target", kTextureKind2D, kWidth, kHeight, IMAGE_TYPE_RGBA8));
    project_ = project_create("shown");
    project_list().push_back(project_);
    project_set_current(project_);
  }
  void TearDown() override {
    ui_renderer_destroy(renderer_);
    ImGui::DestroyContext(context_);
    if (project_) project_->registry->records.clear();
    TextureGpuTest::TearDown();
  }

  // A picture in four coloured quadrants, rows stored top first.
  Texture* quadrant_picture() {
    Texture* t = keep(txtCreate("picture", kTextureKind2D, kPictureWidth, kPictureHeight, IMAGE_TYPE_RGBA8));
    CpuImagePtr image = imgCreate(kPictureWidth, kPictureHeight, IMAGE_TYPE_RGBA8);
    for (int y = 0; y < kPictureHeight; ++y) {
      for (int x = 0; x < kPictureWidth; ++x) {
        const Rgb& c = kQuadrants[(y < kPictureHeight / 2 ? 0 : 2) + (x < kPictureWidth / 2 ? 0 : 1)];
        uint8_t* p = image->pixels + (static_cast<size_t>(y) * kPictureWidth + x) * 4;
        std::memcpy(p, c.data(), 3);
        p[3] = 255;
      }
    }
    txtUpdate(t, image.get(), 0);
    return t;
  }

  // The quadrants inside a magenta frame a quarter of the picture wide (texels
  // u < 8 or u >= 24, v < 4 or v >= 12).
  static Rgb framed_colour(int u, int v) {
    if (u < kPictureWidth / 4 || u >= kPictureWidth * 3 / 4 || v < kPictureHeight / 4 || v >= kPictureHeight * 3 / 4) {
      return kFrame;
    }
    return kQuadrants[(v < kPictureHeight / 2 ? 0 : 2) + (u < kPictureWidth / 2 ? 0 : 1)];
  }
  Texture* framed_picture() {
    Texture* t = keep(txtCreate("framed", kTextureKind2D, kPictureWidth, kPictureHeight, IMAGE_TYPE_RGBA8));
    CpuImagePtr image = imgCreate(kPictureWidth, kPictureHeight, IMAGE_TYPE_RGBA8);
    for (int y = 0; y < kPictureHeight; ++y) {
      for (int x = 0; x < kPictureWidth; ++x) {
        uint8_t* p = image->pixels + (static_cast<size_t>(y) * kPictureWidth + x) * 4;
        std::memcpy(p, framed_colour(x, y).data(), 3);
        p[3] = 255;
      }
    }
    txtUpdate(t, image.get(), 0);
    return t;
  }

  std::vector<uint8_t> draw(bool zoom = false) {
    ViewportToggles toggles;
    toggles.zoom = zoom;
    for (int i = 0; i < 3; ++i) {  // a window is laid out fully from its second frame
      ImGui::NewFrame();
      ui_renderer_window(toggles, "Renderer");
      ImGui::Render();
      // The window keeps the place and size the user gives it: here the whole target.
      ImGui::SetWindowPos("Renderer", ImVec2(0, 0));
      ImGui::SetWindowSize("Renderer", ImVec2(kWidth, kHeight));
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
  static Rgb at(const std::vector<uint8_t>& pixels, int x, int y) {
    const uint8_t* p = pixels.data() + (static_cast<size_t>(y) * kWidth + x) * 4;
    return {p[0], p[1], p[2]};
  }
  static bool near(const Rgb& a, const Rgb& b) {
    for (int i = 0; i < 3; ++i) {
      if (std::abs(int(a[i]) - int(b[i])) > 2) return false;
    }
    return true;
  }

  ImGuiContext* context_ = nullptr;
  UiRenderer* renderer_ = nullptr;
  Texture* target_ = nullptr;
  Project* project_ = nullptr;
};

TEST_F(RendererWindowPictureTest, ThePictureIsDrawnUprightWhereTheWindowPutsIt) {
  Texture* picture = quadrant_picture();
  LayerResource layer("shown layer", nullptr);
  layer.color_target = picture;
  ASSERT_TRUE(registry_insert_into(project_->registry, "shown layer", &layer));

  const std::vector<uint8_t> pixels = draw();
  ASSERT_EQ(pixels.size(), static_cast<size_t>(kWidth) * kHeight * 4);
  const RendererWindowRecord& rec = renderer_window_last();
  ASSERT_EQ(rec.shown_texture, picture->id);
  ASSERT_FLOAT_EQ(rec.image.width, kPictureWidth) << "not magnified in a larger window";
  ASSERT_FLOAT_EQ(rec.image.height, kPictureHeight);

  // Every screen pixel whose centre lies inside a quadrant, one pixel away from
  // its edges (where the filter may mix in a neighbour), has that quadrant's colour.
  int checked = 0, bad = 0;
  for (int y = 0; y < kHeight; ++y) {
    for (int x = 0; x < kWidth; ++x) {
      const float u = (x + 0.5f - rec.image.x) / rec.image.width * kPictureWidth;
      const float v = (y + 0.5f - rec.image.y) / rec.image.height * kPictureHeight;
      const float hw = kPictureWidth / 2.0f, hh = kPictureHeight / 2.0f;
      const bool inner_x = (u > 1 && u < hw - 1) || (u > hw + 1 && u < kPictureWidth - 1);
      const bool inner_y = (v > 1 && v < hh - 1) || (v > hh + 1 && v < kPictureHeight - 1);
      if (!inner_x || !inner_y) continue;
      const Rgb& want = kQuadrants[(v < hh ? 0 : 2) + (u < hw ? 0 : 1)];
      ++checked;
      if (!near(at(pixels, x, y), want) && ++bad <= 3) {
        const Rgb got = at(pixels, x, y);
        ADD_FAILURE() << "(" << x << ", " << y << "): " << int(got[0]) << " " << int(got[1]) << " " << int(got[2]);
      }
    }
  }
  EXPECT_GT(checked, 200);
  EXPECT_EQ(bad, 0);

  // Beside the picture (the bar left of it, half way down) the window's background.
  const int bar_x = static_cast<int>(rec.image.x) - 4;
  const int mid_y = static_cast<int>(rec.image.y + rec.image.height / 2);
  ASSERT_GT(bar_x, 0);
  const Rgb bar = at(pixels, bar_x, mid_y);
  for (const Rgb& q : kQuadrants) EXPECT_FALSE(near(bar, q));
}

// "Zoom" shows the central half of the picture twice as large in the same
// rectangle: the frame round the picture's outer quarter is gone and the
// quadrants fill the rectangle, upright.
TEST_F(RendererWindowPictureTest, ZoomShowsTheCentralHalfTwiceAsLarge) {
  Texture* picture = framed_picture();
  LayerResource layer("shown layer", nullptr);
  layer.color_target = picture;
  ASSERT_TRUE(registry_insert_into(project_->registry, "shown layer", &layer));
  for (bool zoom : {false, true}) {
    SCOPED_TRACE(zoom ? "zoom" : "whole picture");
    const std::vector<uint8_t> pixels = draw(zoom);
    ASSERT_EQ(pixels.size(), static_cast<size_t>(kWidth) * kHeight * 4);
    const RendererWindowRecord& rec = renderer_window_last();
    ASSERT_FLOAT_EQ(rec.image.width, kPictureWidth) << "the same rectangle either way";
    const float lo = zoom ? 0.25f : 0.0f, span = zoom ? 0.5f : 1.0f;
    int checked = 0, bad = 0, white = 0;
    for (int y = 0; y < kHeight; ++y) {
      for (int x = 0; x < kWidth; ++x) {
        // The texel under the pixel's centre; pixels within half a texel of a
        // colour edge are skipped (the filter may mix in a neighbour).
        const float fx = (x + 0.5f - rec.image.x) / rec.image.width;
        const float fy = (y + 0.5f - rec.image.y) / rec.image.height;
        if (!(fx > 0.0f && fx < 1.0f && fy > 0.0f && fy < 1.0f)) continue;
        const float u = (lo + fx * span) * kPictureWidth;
        const float v = (lo + fy * span) * kPictureHeight;
        const Rgb want = framed_colour(static_cast<int>(u), static_cast<int>(v));
        bool edge = false;
        for (float du : {-0.6f, 0.6f}) {
          for (float dv : {-0.6f, 0.6f}) {
            const int uu = std::clamp(static_cast<int>(u + du), 0, kPictureWidth - 1);
            const int vv = std::clamp(static_cast<int>(v + dv), 0, kPictureHeight - 1);
            edge = edge || framed_colour(uu, vv) != want;
          }
        }
        if (edge) continue;
        ++checked;
        white += want == kFrame ? 1 : 0;
        if (!near(at(pixels, x, y), want) && ++bad <= 3) {
          const Rgb got = at(pixels, x, y);
          ADD_FAILURE() << "(" << x << ", " << y << "): " << int(got[0]) << " " << int(got[1]) << " " << int(got[2]);
        }
      }
    }
    EXPECT_GT(checked, 80);
    EXPECT_EQ(bad, 0);
    if (zoom) {
      EXPECT_EQ(white, 0) << "the frame lies outside the central half";
    } else {
      EXPECT_GT(white, 100);
    }
  }
}

}  // namespace

}  // namespace renderer_window_picture_test
