/*
 * Draws ImGui frames through the renderer into a small offscreen texture, reads the texture back
 * and compares exact pixel colours. The fixture owns the ImGui context and the renderer. A test
 * passes a function that builds the frame to draw_frames, which hands the finished draw data to
 * record, and then checks rectangles of the pixels read_target returns. The display size equals
 * the texture size, so ImGui coordinates are pixel coordinates throughout. The packing of texture
 * references into ImGui's texture pointer is tested first and needs no fixture.
 */
#include "ui/ui_renderer.h"

#include <gtest/gtest.h>
#include <imgui.h>

#include <array>
#include <cstring>
#include <functional>
#include <vector>

#include "engine/api/image/cpu_image.h"
#include "engine/api/grd_context.h"
#include "engine/api/image/image_type.h"
#include "engine/api/sampler.h"
#include "engine/api/texture.h"
#include "engine/api/texture_transfer.h"
#include "support/gpu_test_env.h"
#include "support/texture_gpu_env.h"

namespace ui_renderer_test {

namespace {

using Rgb = std::array<uint8_t, 3>;

// A reference is packed into the pointer value ImGui carries with each draw command. Fields are
// compared one by one after the round trip, so a failure names the field that was lost.
TEST(UiTextureRef, PacksAndUnpacksEveryField) {
  // The third row fills several fields at once (the largest positive 32-bit id, two view flags
  // together, mip 14), so a field spilling into its neighbour changes the result.
  const UiTextureRef cases[] = {
      {1, 0, 0, kSamplerNearestClamp},
      {123456, kViewSrgb, 3, kSamplerLinearClamp},
      {0x7FFFFFFF, kViewAlphaOne | kViewAlphaToRgb, 14, kSamplerLinearBorder2},
      {42, 0, 0, 0},
  };
  for (const UiTextureRef& ref : cases) {
    const UiTextureRef back = ui_texture_ref_decode(ui_texture_ref(ref));
    EXPECT_EQ(back.texture_id, ref.texture_id);
    EXPECT_EQ(back.view_flags, ref.view_flags);
    EXPECT_EQ(back.mip, ref.mip);
    EXPECT_EQ(back.sampler_type, ref.sampler_type);
  }
  // Ids of zero and below pack to null, and null unpacks to id 0, so "no texture" keeps its
  // meaning in both directions.
  EXPECT_EQ(ui_texture_ref(0), nullptr);
  EXPECT_EQ(ui_texture_ref(-5), nullptr);
  EXPECT_EQ(ui_texture_ref_decode(nullptr).texture_id, 0);
  // The plain form shows the texture with the editor's nearest sampler.
  EXPECT_EQ(ui_texture_ref_decode(ui_texture_ref(9)).sampler_type, kSamplerNearestClamp);
}

constexpr int kWidth = 96;
constexpr int kHeight = 64;
const VkClearColorValue kClear{{0.45f, 0.55f, 0.6f, 1.0f}};
const Rgb kClearRgb{115, 140, 153};  // the clear colour stored as 8 bits

class UiRendererTest : public TextureGpuTest {
 protected:
  // The context has to exist before ImGui::GetIO is called and before the renderer is created. If
  // an assertion here fails, the test body is skipped but TearDown still runs.
  void SetUp() override {
    TextureGpuTest::SetUp();
    context_ = ImGui::CreateContext();
    ImGuiIO& io = ImGui::GetIO();
    // With no ini file ImGui neither loads nor saves window places, so an earlier run cannot move
    // the windows.
    io.IniFilename = nullptr;
    io.DisplaySize = ImVec2(kWidth, kHeight);
    // ImGui asserts a positive time step from the second frame on, and no platform backend fills
    // it in here.
    io.DeltaTime = 1.0f / 60.0f;
    ImGuiStyle& style = ImGui::GetStyle();
    // Rounded corners, borders and smoothed edges would blend colours along the outline, and
    // expect_rect accepts exact matches only.
    style.WindowRounding = 0.0f;
    style.WindowBorderSize = 0.0f;
    style.AntiAliasedFill = false;
    renderer_ = ui_renderer_create();
    ASSERT_NE(renderer_, nullptr);
    target_ = keep(txtCreate("ui_target", kTextureKind2D, kWidth, kHeight, IMAGE_TYPE_RGBA8));
    ASSERT_NE(target_->id, 0);
  }
  // Undone in reverse: the renderer goes while the ImGui context still exists, and both go before
  // the base fixture's teardown.
  void TearDown() override {
    ui_renderer_destroy(renderer_);
    ImGui::DestroyContext(context_);
    TextureGpuTest::TearDown();
  }

  // Builds one ImGui frame with `build` and draws it into the target; a second
  // frame is drawn when asked, since a window appears fully from its second frame.
  void draw_frames(const std::function<void()>& build, int frames = 2, const VkClearColorValue* clear = &kClear) {
    // Each frame is recorded before the next NewFrame, which invalidates the draw data. With a
    // clear colour every frame starts from a cleared target, so the pixels read later show the
    // last frame alone.
    for (int i = 0; i < frames; ++i) {
      ImGui::NewFrame();
      build();
      ImGui::Render();
      record(ImGui::GetDrawData(), clear);
    }
  }

  // Also called directly with null draw data. A null clear asks the renderer to keep what the
  // target already holds.
  void record(const ImDrawData* data, const VkClearColorValue* clear) {
    TextureGpuRecord* record = texture_record_find(target_->id);
    const TextureViewKey key{0, 1, -1, kViewStorage};
    UiRenderTarget target{record->image, texture_view_get(target_->id, &key), record->format, kWidth, kHeight};
    GpuRecording rec = grdRecordingBegin();
    // The target description carries no image layout, so the transition is recorded into the same
    // command buffer ahead of the draws.
    texture_record_transition(rec.cmd, *record, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL,
                              VK_ACCESS_COLOR_ATTACHMENT_WRITE_BIT);
    EXPECT_TRUE(ui_renderer_record(renderer_, rec.cmd, data, target, clear));
    grdRecordingEnd(rec);
  }

  // The checks use EXPECT because ASSERT needs a function returning void. The result is 96 x 64 x
  // 4 = 24576 bytes, without row padding, which at() relies on.
  std::vector<uint8_t> read_target() {
    std::vector<uint8_t> pixels;
    EXPECT_TRUE(texture_read_level_now(target_->id, 0, 0, &pixels));
    return pixels;
  }
  // Four bytes a pixel, rows from the top: (20, 10) lies at (10 * 96 + 20) * 4 = 3920. Alpha is
  // left out of the comparison.
  static Rgb at(const std::vector<uint8_t>& pixels, int x, int y) {
    const uint8_t* p = pixels.data() + (static_cast<std::size_t>(y) * kWidth + x) * 4;
    return {p[0], p[1], p[2]};
  }
  // Every pixel of the rectangle [x0, x1) x [y0, y1) has the colour.
  static void expect_rect(const std::vector<uint8_t>& pixels, int x0, int y0, int x1, int y1, Rgb colour) {
    int bad = 0;
    for (int y = y0; y < y1; ++y) {
      for (int x = x0; x < x1; ++x) {
        const Rgb got = at(pixels, x, y);
        // The count goes up for every wrong pixel but only the first three are printed, so a
        // wholly wrong rectangle does not flood the output.
        if (got != colour && ++bad <= 3) {
          ADD_FAILURE() << "(" << x << ", " << y << "): " << int(got[0]) << " " << int(got[1]) << " " << int(got[2])
                        << " instead of " << int(colour[0]) << " " << int(colour[1]) << " " << int(colour[2]);
        }
      }
    }
    EXPECT_EQ(bad, 0);
  }

  // A plain window of one colour at a known place.
  static void plain_window(const char* name, ImVec2 pos, ImVec2 size, ImVec4 colour) {
    // Place and size apply to the next Begin only, so they have to be set first. Without
    // decoration the background colour fills the whole rectangle.
    ImGui::SetNextWindowPos(pos);
    ImGui::SetNextWindowSize(size);
    ImGui::PushStyleColor(ImGuiCol_WindowBg, colour);
    ImGui::Begin(name, nullptr, ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoSavedSettings);
    ImGui::End();
    ImGui::PopStyleColor();
  }

  // Colours go in by rows: top left, top right, bottom left, bottom right.
  Texture* texture_2x2(const std::array<Rgb, 4>& colours) {
    Texture* t = keep(txtCreate("checker", kTextureKind2D, 2, 2, IMAGE_TYPE_RGBA8));
    CpuImagePtr image = imgCreate(2, 2, IMAGE_TYPE_RGBA8);
    for (int i = 0; i < 4; ++i) {
      // Copies three colour bytes to pixel i at offset i * 4; the alpha byte is set separately so
      // the texture is opaque.
      std::memcpy(image->pixels + i * 4, colours[i].data(), 3);
      image->pixels[i * 4 + 3] = 255;
    }
    txtUpdate(t, image.get(), 0);
    return t;
  }

  ImGuiContext* context_ = nullptr;
  UiRenderer* renderer_ = nullptr;
  Texture* target_ = nullptr;
};

// The window covers [20, 60) x [10, 46), and 0.2, 0.8 and 0.4 become 51, 204 and 102. The four
// other rectangles together cover all the remaining pixels, so a stray draw anywhere fails.
TEST_F(UiRendererTest, AKnownWindowShowsAtItsPlaceOverTheClearColour) {
  // (Windows are at least style.WindowMinSize, 32 x 32, large.)
  draw_frames([] { plain_window("known", ImVec2(20, 10), ImVec2(40, 36), ImVec4(0.2f, 0.8f, 0.4f, 1.0f)); });
  const std::vector<uint8_t> pixels = read_target();
  expect_rect(pixels, 20, 10, 60, 46, Rgb{51, 204, 102});
  expect_rect(pixels, 0, 0, kWidth, 10, kClearRgb);
  expect_rect(pixels, 0, 46, kWidth, kHeight, kClearRgb);
  expect_rect(pixels, 0, 10, 20, 46, kClearRgb);
  expect_rect(pixels, 60, 10, kWidth, 46, kClearRgb);
  // The font atlas was shown (the window background samples its white texel).
  ASSERT_NE(ui_renderer_font_texture(renderer_), 0);
  EXPECT_EQ(ImGui::GetIO().Fonts->TexID, ui_texture_ref(ui_renderer_font_texture(renderer_)));
  EXPECT_EQ(grdGetTextureRecord(ui_renderer_font_texture(renderer_))->layout, VK_IMAGE_LAYOUT_GENERAL);
  EXPECT_EQ(GFXAPI::GetDeviceContext().editor_textures.count(ui_renderer_font_texture(renderer_)), 1u);
}

// The 24 x 24 image shows each of the four texels as a 12 x 12 block with hard edges, thanks to
// the nearest sampler. A flipped image would swap red with blue.
TEST_F(UiRendererTest, EachDrawCommandBindsItsOwnTextureUpright) {
  const Rgb red{255, 0, 0}, green{0, 255, 0}, blue{0, 0, 255}, white{255, 255, 255};
  Texture* checker = texture_2x2({red, green, blue, white});  // top row first
  // Drawn between two uses of the checker, so the binding has to change and change back; keeping
  // the previous texture would turn the third image blue.
  Texture* other = texture_2x2({blue, blue, blue, blue});
  draw_frames(
      [&] {
        // The foreground list belongs to no window, so one frame is enough.
        ImDrawList* list = ImGui::GetForegroundDrawList();
        list->AddImage(ui_texture_ref(checker->id), ImVec2(8, 8), ImVec2(32, 32));
        list->AddImage(ui_texture_ref(other->id), ImVec2(40, 8), ImVec2(50, 18));
        list->AddImage(ui_texture_ref(checker->id), ImVec2(60, 40), ImVec2(64, 44));
      },
      1);
  const std::vector<uint8_t> pixels = read_target();
  expect_rect(pixels, 8, 8, 20, 20, red);
  expect_rect(pixels, 20, 8, 32, 20, green);
  expect_rect(pixels, 8, 20, 20, 32, blue);
  expect_rect(pixels, 20, 20, 32, 32, white);
  expect_rect(pixels, 40, 8, 50, 18, blue);
  expect_rect(pixels, 60, 40, 62, 42, red);
  expect_rect(pixels, 62, 42, 64, 44, white);
  expect_rect(pixels, 33, 8, 40, 32, kClearRgb);
}

// The yellow rectangle spans x 40 to 56 but is clipped at 48, leaving 8 columns. The blue one
// comes after the unknown texture and shows that a skipped draw does not stop the later ones.
TEST_F(UiRendererTest, ClipRectanglesCutDrawsAndUnknownTexturesAreSkipped) {
  const uint64_t skipped_before = ui_renderer_stats(renderer_).skipped_draws;
  draw_frames(
      [] {
        ImDrawList* list = ImGui::GetForegroundDrawList();
        // The last argument makes this rectangle replace the current clip instead of being
        // intersected with it.
        list->PushClipRect(ImVec2(0, 0), ImVec2(48, kHeight), false);
        list->AddRectFilled(ImVec2(40, 50), ImVec2(56, 60), IM_COL32(255, 255, 0, 255));
        list->PopClipRect();
        list->AddImage(ui_texture_ref(999999), ImVec2(0, 0), ImVec2(30, 30));
        list->AddRectFilled(ImVec2(70, 2), ImVec2(80, 12), IM_COL32(0, 0, 255, 255));
      },
      1);
  const std::vector<uint8_t> pixels = read_target();
  expect_rect(pixels, 40, 50, 48, 60, Rgb{255, 255, 0});
  expect_rect(pixels, 48, 50, 56, 60, kClearRgb);
  expect_rect(pixels, 0, 0, 30, 30, kClearRgb);  // nothing drawn for the missing texture
  expect_rect(pixels, 70, 2, 80, 12, Rgb{0, 0, 255});
  EXPECT_GT(ui_renderer_stats(renderer_).skipped_draws, skipped_before);
}

// The second pair of frames does not submit the first window, so the red around the green one can
// only be what the target held before.
TEST_F(UiRendererTest, WithoutClearColourTheTargetIsKept) {
  draw_frames([] { plain_window("first", ImVec2(0, 0), ImVec2(kWidth, kHeight), ImVec4(1, 0, 0, 1)); });
  draw_frames([] { plain_window("second", ImVec2(10, 10), ImVec2(32, 32), ImVec4(0, 1, 0, 1)); }, 2, nullptr);
  const std::vector<uint8_t> pixels = read_target();
  expect_rect(pixels, 10, 10, 42, 42, Rgb{0, 255, 0});
  expect_rect(pixels, 42, 42, kWidth, kHeight, Rgb{255, 0, 0});
  expect_rect(pixels, 0, 0, kWidth, 10, Rgb{255, 0, 0});
}

// One frame holds 6001 rectangles of 4 vertices, 24004 in all, which still fits 16-bit indices. At
// ImGui's 20 bytes a vertex that is 480080 bytes, well above the 65536 checked at the end.
TEST_F(UiRendererTest, FramesWithManyVerticesGrowTheBuffersOfTheSlot) {
  // Far more vertices than the first buffer holds, twice in one frame slot (the
  // second frame is appended behind the first while the first may still draw).
  for (int frame = 0; frame < 2; ++frame) {
    draw_frames(
        [frame] {
          ImDrawList* list = ImGui::GetForegroundDrawList();
          for (int i = 0; i < 6000; ++i) {
            const float x = static_cast<float>(i % 40);
            list->AddRectFilled(ImVec2(x, 0), ImVec2(x + 1, 1), IM_COL32(255, 0, 255, 255));
          }
          // The colour differs between the frames, so a second frame drawn from the first one's
          // vertices would fail.
          list->AddRectFilled(ImVec2(50, 30), ImVec2(60, 40),
                              frame == 0 ? IM_COL32(0, 255, 255, 255) : IM_COL32(255, 128, 0, 255));
        },
        1);
    const std::vector<uint8_t> pixels = read_target();
    expect_rect(pixels, 0, 0, 40, 1, Rgb{255, 0, 255});
    expect_rect(pixels, 50, 30, 60, 40, frame == 0 ? Rgb{0, 255, 255} : Rgb{255, 128, 0});
  }
  EXPECT_GT(ui_renderer_stats(renderer_).vertex_buffer_bytes, 64u * 1024u);
}

// Covers both a frame in which nothing was built and null draw data; record expects success for
// either.
TEST_F(UiRendererTest, EmptyDrawDataOnlyClears) {
  draw_frames([] {}, 1);
  expect_rect(read_target(), 0, 0, kWidth, kHeight, kClearRgb);
  record(nullptr, &kClear);
  expect_rect(read_target(), 0, 0, kWidth, kHeight, kClearRgb);
}

// The id in ImGui's atlas has to follow the new texture, because later draw lists take it from
// there. The window drawn afterwards shows that the new reference works.
TEST_F(UiRendererTest, NewFontAtlasReplacesTheOldTexture) {
  const int32_t first = ui_renderer_font_texture(renderer_);
  ASSERT_TRUE(ui_renderer_upload_fonts(renderer_));
  const int32_t second = ui_renderer_font_texture(renderer_);
  EXPECT_NE(second, first);
  EXPECT_EQ(ui_texture_ref_decode(ImGui::GetIO().Fonts->TexID).texture_id, second);
  draw_frames([] { plain_window("after", ImVec2(0, 0), ImVec2(32, 32), ImVec4(0, 0, 1, 1)); });
  expect_rect(read_target(), 0, 0, 32, 32, Rgb{0, 0, 255});
}

}  // namespace

}  // namespace ui_renderer_test
