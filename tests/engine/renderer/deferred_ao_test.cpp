// The ambient occlusion pass on the device at a small render size: the depth
// pyramid against a CPU reference, the rounded-up group counts, an open flat
// surface unoccluded and a pit occluded, all clean under the validation layer.
#include "engine/renderer/deferred_ao.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <vector>

#include "engine/api/grd_framebuffer.h"
#include "engine/api/transient_pools.h"
#include "engine/graph/project.h"
#include "engine/renderer/deferred_lighting.h"
#include "engine/renderer/deferred_targets.h"
#include "engine/renderer/frame_renderer.h"
#include "engine/renderer/node_bindings.h"
#include "engine/shaders/program.h"
#include "deferred_test_env.h"
#include "support/render_test_env.h"
#include "support/source_assets.h"
#include "system/half_float.h"
#include "system/render_size.h"

namespace {

// Not multiples of the 16 x 16 and 8 x 8 groups.
constexpr int kWidth = 37;
constexpr int kHeight = 21;
constexpr float kNear = 0.1f;
constexpr float kFar = 100.0f;

class DeferredAoTest : public DeferredPassTest {
 protected:
  void SetUp() override {
    RenderTest::SetUp();
    set_up_deferred("ao", kWidth, kHeight);
    Camera camera;
    camera.fov = 60.0f;
    camera.near_plane = kNear;
    camera.far_plane = kFar;
    camera.aspect = static_cast<float>(kWidth) / kHeight;
    camera.position = {0.0f, 0.0f, -5.0f};
    entSetupTransformation(&camera);
    matrix_inverse_rigid(camera.world, camera.view);
    context_->camera = camera;

    // A G-buffer of our own: depth as an uploadable r32f colour texture in slot 0.
    depth_ = texture("ao depth", kWidth, kHeight, IMAGE_TYPE_R32F);
    albedo_ = texture("ao albedo", kWidth, kHeight, IMAGE_TYPE_RGBA16F);
    normal_ = texture("ao normal", kWidth, kHeight, IMAGE_TYPE_R32UI);
    target_ = texture("ao target", kWidth, kHeight, IMAGE_TYPE_R16F);
    deep_ = fbCreate("ao deferred_deep");
    fbAttach(deep_, kFramebufferSlotDepth, depth_);
    fbAttach(deep_, kFramebufferSlotColour0, albedo_);
    fbAttach(deep_, kFramebufferSlotColour0 + 1, normal_);
    fbBind(deep_);
  }
  void TearDown() override {
    gputest::wait_idle();
    delete deep_;
    for (Texture* t : {depth_, albedo_, normal_, target_}) txtRelease(t);
    gtao_test_reset();
    tear_down_deferred();
    RenderTest::TearDown();
  }

  static Texture* texture(const char* name, int w, int h, int32_t type) {
    Texture* t = txtCreate(name, kTextureKind2D, w, h, type);
    texture_clear_color_now(t, VkClearColorValue{});
    return t;
  }
  // The stored depth (z_ndc) of a linear view depth, as the G-buffer pass writes it.
  static float stored_depth(float z) { return ((kFar + kNear) - 2.0f * kNear * kFar / z) / (kFar - kNear); }
  static float linear(float d) { return 2.0f * kNear * kFar / ((kFar + kNear) - d * (kFar - kNear)); }

  void upload_depth(const std::vector<float>& linear_depth) {
    CpuImagePtr image = imgCreate(kWidth, kHeight, IMAGE_TYPE_R32F);
    auto* f = reinterpret_cast<float*>(image->pixels);
    for (int i = 0; i < kWidth * kHeight; ++i) f[i] = stored_depth(linear_depth[i]);
    texture_upload_region(depth_->id, 0, 0, 0, kWidth, kHeight, image.get());
  }
  // Every normal facing the camera (world -z; the camera is not rotated).
  void upload_normals_facing_camera() {
    CpuImagePtr image = imgCreate(kWidth, kHeight, IMAGE_TYPE_R32UI);
    // Octahedral (0, 0, -1): both halves fold to (1, 1) -> snorm16 32767.
    const uint32_t word = 0x7fffu | (0x7fffu << 16);
    auto* u = reinterpret_cast<uint32_t*>(image->pixels);
    for (int i = 0; i < kWidth * kHeight; ++i) u[i] = word;
    texture_upload_region(normal_->id, 0, 0, 0, kWidth, kHeight, image.get());
  }
  std::vector<float> read_occlusion() {
    const std::vector<uint8_t> bytes = read_level(target_);
    std::vector<float> out(bytes.size() / 2);
    for (std::size_t i = 0; i < out.size(); ++i) {
      uint16_t h;
      std::memcpy(&h, bytes.data() + 2 * i, 2);
      out[i] = half_to_float(h);
    }
    return out;
  }
  static std::vector<float> read_floats(const Texture* t, int32_t mip) {
    const std::vector<uint8_t> bytes = read_level(t, mip);
    std::vector<float> out(bytes.size() / 4);
    std::memcpy(out.data(), bytes.data(), out.size() * 4);
    return out;
  }

  Texture* depth_ = nullptr;
  Texture* albedo_ = nullptr;
  Texture* normal_ = nullptr;
  Texture* target_ = nullptr;
  GFXAPI::Framebuffer* deep_ = nullptr;
};

TEST_F(DeferredAoTest, ProgramsCompile) {
  const GtaoPrograms& p = gtao_programs();
  for (const Program* program : {p.depth_mip_chain, p.occlusion}) {
    ASSERT_NE(program, nullptr);
    EXPECT_EQ(program->invalid, 0) << program->name;
  }
}

TEST_F(DeferredAoTest, GroupCountsRoundUp) {
  uint32_t pyramid[2], occlusion[2];
  gtao_group_counts(1920, 1080, pyramid, occlusion);
  EXPECT_EQ(pyramid[0], 120u);
  EXPECT_EQ(pyramid[1], 68u);
  EXPECT_EQ(occlusion[0], 240u);
  EXPECT_EQ(occlusion[1], 135u);
  gtao_group_counts(kWidth, kHeight, pyramid, occlusion);
  EXPECT_EQ(pyramid[0], 3u);
  EXPECT_EQ(pyramid[1], 2u);
  EXPECT_EQ(occlusion[0], 5u);
  EXPECT_EQ(occlusion[1], 3u);
}

TEST_F(DeferredAoTest, DepthPyramidHoldsTheNearestLinearDepth) {
  std::vector<float> z(kWidth * kHeight);
  for (int y = 0; y < kHeight; ++y) {
    for (int x = 0; x < kWidth; ++x) z[y * kWidth + x] = 2.0f + 0.37f * ((x * 7 + y * 13) % 17) + 0.01f * x;
  }
  upload_depth(z);
  upload_normals_facing_camera();
  RenderGTAO(deep_, target_, 1.0f);
  gputest::wait_idle();
  const GtaoRecord& r = gtao_last();
  EXPECT_TRUE(r.pyramid_ran);
  EXPECT_EQ(r.width, static_cast<uint32_t>(kWidth));
  EXPECT_EQ(r.height, static_cast<uint32_t>(kHeight));
  EXPECT_EQ(r.pyramid_groups[0], 3u);
  EXPECT_EQ(r.occlusion_groups[1], 3u);
  EXPECT_EQ(r.params.radius, 1.0f);
  EXPECT_EQ(r.params.reserved[0], 0.0f);
  EXPECT_EQ(r.params.reserved[2], 0.0f);
  Texture* pyramid = gtao_depth_pyramid();
  ASSERT_NE(pyramid, nullptr);
  EXPECT_EQ(pyramid->width, kWidth);
  EXPECT_EQ(pyramid->mip_count, 6);  // floor(log2(37)) + 1
  for (int level = 0; level <= 4; ++level) {
    SCOPED_TRACE(level);
    const int lw = std::max(kWidth >> level, 1);
    const int lh = std::max(kHeight >> level, 1);
    const std::vector<float> got = read_floats(pyramid, level);
    ASSERT_EQ(got.size(), static_cast<std::size_t>(lw * lh));
    for (int y = 0; y < lh; ++y) {
      for (int x = 0; x < lw; ++x) {
        float expected = std::numeric_limits<float>::max();
        for (int py = y << level; py < std::min((y + 1) << level, kHeight); ++py) {
          for (int px = x << level; px < std::min((x + 1) << level, kWidth); ++px) {
            expected = std::min(expected, linear(stored_depth(z[py * kWidth + px])));
          }
        }
        ASSERT_NEAR(got[y * lw + x], expected, 1e-3f * expected) << x << "," << y;
      }
    }
  }
}

TEST_F(DeferredAoTest, FlatOpenSurfaceIsUnoccluded) {
  upload_depth(std::vector<float>(kWidth * kHeight, 5.0f));
  upload_normals_facing_camera();
  texture_clear_color_now(target_, VkClearColorValue{{0.25f, 0, 0, 0}});
  RenderGTAO(deep_, target_, 1.0f);
  gputest::wait_idle();
  EXPECT_TRUE(gtao_last().occlusion_ran);
  const std::vector<float> ao = read_occlusion();
  ASSERT_EQ(ao.size(), static_cast<std::size_t>(kWidth * kHeight));
  for (int i = 0; i < kWidth * kHeight; ++i) ASSERT_NEAR(ao[i], 1.0f, 0.02f) << "pixel " << i;
}

TEST_F(DeferredAoTest, PitIsOccluded) {
  // A floor at depth 5 with a raised rim at depth 4 around a 9 x 9 pit in the middle.
  std::vector<float> z(kWidth * kHeight, 5.0f);
  const int cx = kWidth / 2, cy = kHeight / 2;
  for (int y = 0; y < kHeight; ++y) {
    for (int x = 0; x < kWidth; ++x) {
      const bool inside = std::abs(x - cx) <= 4 && std::abs(y - cy) <= 4;
      z[y * kWidth + x] = inside ? 5.0f : 4.6f;
    }
  }
  upload_depth(z);
  upload_normals_facing_camera();
  RenderGTAO(deep_, target_, 1.0f);
  gputest::wait_idle();
  const std::vector<float> ao = read_occlusion();
  ASSERT_EQ(ao.size(), static_cast<std::size_t>(kWidth * kHeight));
  // The pit's corner and edges are occluded; its far-off raised plateau is not.
  const float corner = ao[(cy - 4) * kWidth + (cx - 4)];
  const float edge = ao[cy * kWidth + (cx - 4)];
  EXPECT_LT(corner, 0.9f);
  EXPECT_LT(edge, 0.95f);
  EXPECT_LT(corner, edge + 1e-3f) << "a corner is at least as occluded as an edge";
  EXPECT_NEAR(ao[1 * kWidth + 1], 1.0f, 0.02f);
  for (float v : ao) {
    ASSERT_TRUE(std::isfinite(v));
    ASSERT_GE(v, 0.0f);
    ASSERT_LE(v, 1.0f);
  }
}

TEST_F(DeferredAoTest, ZeroRadiusLeavesEverythingOpen) {
  std::vector<float> z(kWidth * kHeight, 5.0f);
  for (int x = 0; x < kWidth; ++x) z[x] = 3.0f;
  upload_depth(z);
  upload_normals_facing_camera();
  RenderGTAO(deep_, target_, 0.0f);
  gputest::wait_idle();
  for (float v : read_occlusion()) ASSERT_EQ(v, 1.0f);
}

}  // namespace
