// The ambient occlusion pass on the device at a small render size, at full and at
// half resolution: the depth pyramid against a CPU reference, the rounded-up group
// counts, an open flat surface unoccluded and a pit occluded, the depth-aware
// upsample against a CPU reference across a depth edge, half resolution close to
// full resolution away from edges, and a corner drawn into a context's own G-buffer
// (its D32S8 depth) darker at the crease, all clean under the validation layer.
#include "engine/renderer/deferred_services.h"
#include "engine/renderer/pass_bindings.h"
#include "engine/renderer/deferred_ao.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <memory>
#include <vector>

#include "engine/api/grd_framebuffer.h"
#include "engine/api/transient_pools.h"
#include "engine/renderer/deferred_frame.h"
#include "engine/scene/geometry.h"
#include "engine/scene/materials.h"
#include "engine/graph/project.h"
#include "engine/renderer/deferred_lighting.h"
#include "engine/renderer/deferred_targets.h"
#include "engine/renderer/frame_renderer.h"
#include "engine/renderer/node_bindings.h"
#include "engine/shaders/program.h"
#include "deferred_test_env.h"
#include "support/deferred_scene_env.h"
#include "support/render_test_env.h"
#include "support/source_assets.h"
#include "system/half_float.h"
#include "system/render_size.h"

namespace deferred_ao_test {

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
  for (const Program* program :
       {p.depth_mip_chain, p.occlusion, p.depth_mip_chain_half, p.occlusion_half, p.upsample}) {
    ASSERT_NE(program, nullptr);
    EXPECT_EQ(program->invalid, 0) << program->name;
  }
}

TEST_F(DeferredAoTest, GroupCountsRoundUp) {
  struct Case {
    uint32_t width, height;
    bool half;
    GtaoGroupCounts expected;
  };
  const Case cases[] = {
      {1920, 1080, false, {{120, 68}, {240, 135}, {0, 0}}},
      {1920, 1080, true, {{60, 34}, {120, 68}, {120, 68}}},  // the half size is 960 x 540
      {kWidth, kHeight, false, {{3, 2}, {5, 3}, {0, 0}}},
      {kWidth, kHeight, true, {{2, 1}, {3, 2}, {3, 2}}},  // the half size is 19 x 11
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.width << "x" << c.height << (c.half ? " half" : " full"));
    const GtaoGroupCounts g = gtao_group_counts(c.width, c.height, c.half);
    for (int i = 0; i < 2; ++i) {
      EXPECT_EQ(g.pyramid[i], c.expected.pyramid[i]);
      EXPECT_EQ(g.occlusion[i], c.expected.occlusion[i]);
      EXPECT_EQ(g.upsample[i], c.expected.upsample[i]);
    }
  }
}

TEST_F(DeferredAoTest, DepthPyramidHoldsTheNearestLinearDepth) {
  std::vector<float> z(kWidth * kHeight);
  for (int y = 0; y < kHeight; ++y) {
    for (int x = 0; x < kWidth; ++x) z[y * kWidth + x] = 2.0f + 0.37f * ((x * 7 + y * 13) % 17) + 0.01f * x;
  }
  upload_depth(z);
  upload_normals_facing_camera();
  for (const bool half : {false, true}) {
    SCOPED_TRACE(half ? "half resolution" : "full resolution");
    gtao_set_half_resolution(half);
    RenderGTAO(deferred_frame_make(context_.get()), deep_, target_, 1.0f);
    gputest::wait_idle();
    const GtaoRecord& r = gtao_last();
    EXPECT_TRUE(r.pyramid_ran);
    EXPECT_EQ(r.half_resolution, half);
    EXPECT_EQ(r.width, static_cast<uint32_t>(kWidth));
    EXPECT_EQ(r.height, static_cast<uint32_t>(kHeight));
    EXPECT_EQ(r.occlusion_width, half ? 19u : static_cast<uint32_t>(kWidth));
    EXPECT_EQ(r.occlusion_height, half ? 11u : static_cast<uint32_t>(kHeight));
    EXPECT_EQ(r.groups.pyramid[0], half ? 2u : 3u);
    EXPECT_EQ(r.groups.occlusion[1], half ? 2u : 3u);
    EXPECT_EQ(r.upsample_ran, half);
    EXPECT_EQ(r.params.radius, 1.0f);
    EXPECT_EQ(r.params.reserved[0], 0.0f);
    EXPECT_EQ(r.params.reserved[2], 0.0f);
    Texture* pyramid = gtao_depth_pyramid();
    ASSERT_NE(pyramid, nullptr);
    // Level 0 at half resolution is 19 x 11: the top-left pixel of every 2 x 2 block.
    const int shift = half ? 1 : 0;
    const int width0 = half ? 19 : kWidth;
    const int height0 = half ? 11 : kHeight;
    EXPECT_EQ(pyramid->width, width0);
    EXPECT_EQ(pyramid->height, height0);
    EXPECT_EQ(pyramid->mip_count, half ? 5 : 6);  // floor(log2(width)) + 1
    for (int level = 0; level <= 4; ++level) {
      SCOPED_TRACE(level);
      const int lw = std::max(width0 >> level, 1);
      const int lh = std::max(height0 >> level, 1);
      const std::vector<float> got = read_floats(pyramid, level);
      ASSERT_EQ(got.size(), static_cast<std::size_t>(lw * lh));
      for (int y = 0; y < lh; ++y) {
        for (int x = 0; x < lw; ++x) {
          float expected = std::numeric_limits<float>::max();
          if (half && level == 0) {
            expected = linear(stored_depth(z[(2 * y) * kWidth + 2 * x]));
          } else {
            const int block = level + shift;
            for (int py = y << block; py < std::min((y + 1) << block, kHeight); ++py) {
              for (int px = x << block; px < std::min((x + 1) << block, kWidth); ++px) {
                expected = std::min(expected, linear(stored_depth(z[py * kWidth + px])));
              }
            }
          }
          ASSERT_NEAR(got[y * lw + x], expected, 1e-3f * expected) << x << "," << y;
        }
      }
    }
  }
}

TEST_F(DeferredAoTest, FlatOpenSurfaceIsUnoccluded) {
  upload_depth(std::vector<float>(kWidth * kHeight, 5.0f));
  upload_normals_facing_camera();
  for (const bool half : {false, true}) {
    SCOPED_TRACE(half ? "half resolution" : "full resolution");
    gtao_set_half_resolution(half);
    texture_clear_color_now(target_, VkClearColorValue{{0.25f, 0, 0, 0}});
    RenderGTAO(deferred_frame_make(context_.get()), deep_, target_, 1.0f);
    gputest::wait_idle();
    EXPECT_TRUE(gtao_last().occlusion_ran);
    const std::vector<float> ao = read_occlusion();
    ASSERT_EQ(ao.size(), static_cast<std::size_t>(kWidth * kHeight));
    for (int i = 0; i < kWidth * kHeight; ++i) ASSERT_NEAR(ao[i], 1.0f, 0.02f) << "pixel " << i;
  }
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
  for (const bool half : {false, true}) {
    SCOPED_TRACE(half ? "half resolution" : "full resolution");
    gtao_set_half_resolution(half);
    RenderGTAO(deferred_frame_make(context_.get()), deep_, target_, 1.0f);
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
}

TEST_F(DeferredAoTest, ZeroRadiusLeavesEverythingOpen) {
  std::vector<float> z(kWidth * kHeight, 5.0f);
  for (int x = 0; x < kWidth; ++x) z[x] = 3.0f;
  upload_depth(z);
  upload_normals_facing_camera();
  for (const bool half : {false, true}) {
    SCOPED_TRACE(half ? "half resolution" : "full resolution");
    gtao_set_half_resolution(half);
    texture_clear_color_now(target_, VkClearColorValue{{0.25f, 0, 0, 0}});
    RenderGTAO(deferred_frame_make(context_.get()), deep_, target_, 0.0f);
    gputest::wait_idle();
    for (float v : read_occlusion()) ASSERT_EQ(v, 1.0f);
  }
}

// A floor at depth 5 facing the camera with a box standing 1 in front of it: the
// box's front face covers columns 10 to 25 and rows 6 to 13, so its left and top
// edges fall on pixels the half-resolution pass shades and its right and bottom
// edges between them.
// The radius of the occlusion around it.
constexpr float kBoxRadius = 3.0f;
std::vector<float> plane_and_box_depth() {
  std::vector<float> z(kWidth * kHeight, 5.0f);
  for (int y = 6; y <= 13; ++y) {
    for (int x = 10; x <= 25; ++x) z[y * kWidth + x] = 4.0f;
  }
  return z;
}

// The upsample as the pass computes it, from what the pass read: the half-size
// occlusion, the linear depth of the shaded pixels and of every pixel. A pixel
// averages the half-size texels around it whose depth is within 5 % of its own,
// over a window in which each texel of a 2 x 2 block carries the same weight:
// three texels weighted 1/2, 1, 1/2 along an axis where the pixel's coordinate is
// even, two texels (its own and the next) weighted 1 where it is odd.
std::vector<float> upsample_reference(const std::vector<float>& half_ao, const std::vector<float>& half_z, int hw,
                                      int hh, const std::vector<float>& z) {
  const auto axis_weights = [](int odd) {
    return odd ? std::array<float, 3>{0.0f, 1.0f, 1.0f} : std::array<float, 3>{0.5f, 1.0f, 0.5f};
  };
  std::vector<float> out(kWidth * kHeight);
  for (int y = 0; y < kHeight; ++y) {
    for (int x = 0; x < kWidth; ++x) {
      const float pixel_z = z[y * kWidth + x];
      const std::array<float, 3> wx = axis_weights(x & 1), wy = axis_weights(y & 1);
      double sum = 0.0, weights = 0.0;
      float nearest = 1.0f, nearest_difference = std::numeric_limits<float>::max();
      for (int j = 0; j < 3; ++j) {
        for (int i = 0; i < 3; ++i) {
          const int tx = x / 2 - 1 + i, ty = y / 2 - 1 + j;
          if (tx < 0 || ty < 0 || tx >= hw || ty >= hh || wx[i] * wy[j] == 0.0f) continue;
          const int q = ty * hw + tx;
          const float difference = std::abs(half_z[q] - pixel_z);
          const float w = wx[i] * wy[j] * std::clamp(1.0f - difference / (0.05f * pixel_z), 0.0f, 1.0f);
          sum += w * half_ao[q];
          weights += w;
          if (difference < nearest_difference) {
            nearest_difference = difference;
            nearest = half_ao[q];
          }
        }
      }
      out[y * kWidth + x] = weights > 1e-6 ? static_cast<float>(sum / weights) : nearest;
    }
  }
  return out;
}

TEST_F(DeferredAoTest, UpsampleKeepsEachSideOfADepthEdge) {
  const std::vector<float> z = plane_and_box_depth();
  upload_depth(z);
  upload_normals_facing_camera();
  gtao_set_half_resolution(true);
  RenderGTAO(deferred_frame_make(context_.get()), deep_, target_, kBoxRadius);
  gputest::wait_idle();
  const GtaoRecord& r = gtao_last();
  ASSERT_TRUE(r.occlusion_ran);
  ASSERT_TRUE(r.upsample_ran);
  Texture* half = gtao_half_occlusion();
  ASSERT_NE(half, nullptr);
  const int hw = 19, hh = 11;
  ASSERT_EQ(half->width, hw);
  ASSERT_EQ(half->height, hh);

  std::vector<float> half_ao(hw * hh);
  {
    const std::vector<uint8_t> bytes = read_level(half);
    ASSERT_EQ(bytes.size(), half_ao.size() * 2);
    for (std::size_t i = 0; i < half_ao.size(); ++i) {
      uint16_t h;
      std::memcpy(&h, bytes.data() + 2 * i, 2);
      half_ao[i] = half_to_float(h);
    }
  }
  const std::vector<float> half_z = read_floats(gtao_depth_pyramid(), 0);
  ASSERT_EQ(half_z.size(), half_ao.size());
  std::vector<float> linear_z(z.size());
  for (std::size_t i = 0; i < z.size(); ++i) linear_z[i] = linear(stored_depth(z[i]));

  const std::vector<float> got = read_occlusion();
  const std::vector<float> expected = upsample_reference(half_ao, half_z, hw, hh, linear_z);
  ASSERT_EQ(got.size(), expected.size());
  int mismatches = 0;
  for (int i = 0; i < kWidth * kHeight; ++i) {
    if (std::abs(got[i] - expected[i]) <= 1e-3f) continue;
    if (mismatches++ == 0) ADD_FAILURE() << "pixel " << i % kWidth << "," << i / kWidth << ": " << got[i] << " against " << expected[i];
  }
  EXPECT_EQ(mismatches, 0) << "pixels off the CPU reference by more than 1e-3";

  // The floor along the box is occluded, the box's face is not: neither side takes
  // the other's value, on the edges that fall on shaded pixels and between them.
  for (int y = 6; y <= 13; ++y) {
    for (int x = 10; x <= 25; ++x) EXPECT_GT(got[y * kWidth + x], 0.98f) << "box " << x << "," << y;
  }
  double floor_sum = 0.0;
  int floor_count = 0;
  for (int y = 5; y <= 14; ++y) {
    for (int x = 9; x <= 26; ++x) {
      if (z[y * kWidth + x] == 4.0f) continue;
      floor_sum += got[y * kWidth + x];
      ++floor_count;
      EXPECT_LT(got[y * kWidth + x], 0.97f) << "floor " << x << "," << y;
    }
  }
  EXPECT_LT(floor_sum / floor_count, 0.9) << "the floor around the box is occluded";
}

// The largest departure of a half-resolution pixel from its 3 x 3 mean on one surface
// (0.030 with the interleaving left unfiltered, 0.020 filtered).
constexpr double kHalfRoughness = 0.025;

TEST_F(DeferredAoTest, HalfResolutionFollowsFullResolutionAwayFromEdges) {
  const std::vector<float> z = plane_and_box_depth();
  upload_depth(z);
  upload_normals_facing_camera();
  std::vector<float> ao[2];
  for (const bool half : {false, true}) {
    gtao_set_half_resolution(half);
    RenderGTAO(deferred_frame_make(context_.get()), deep_, target_, kBoxRadius);
    gputest::wait_idle();
    ASSERT_EQ(gtao_last().upsample_ran, half);
    ao[half ? 1 : 0] = read_occlusion();
  }
  // The full result interleaves four slice directions over 4 x 4 pixels without a
  // filter, the half one traces two per texel and filters them, so single pixels
  // differ; compared are the means of
  // each 5 x 5 window of one surface around the pixels with no depth edge within 2
  // pixels: within 0.16 a window (the full result's own outliers beside the box) and 0.02
  // over all of them.
  double sum = 0.0, largest = 0.0;
  int count = 0;
  for (int y = 0; y < kHeight; ++y) {
    for (int x = 0; x < kWidth; ++x) {
      const float surface = z[y * kWidth + x];
      bool near_edge = false;
      double window[2] = {0.0, 0.0};
      int window_count = 0;
      for (int dy = -2; dy <= 2; ++dy) {
        for (int dx = -2; dx <= 2; ++dx) {
          const int sx = x + dx, sy = y + dy;
          if (sx < 0 || sy < 0 || sx >= kWidth || sy >= kHeight) continue;
          near_edge = near_edge || z[sy * kWidth + sx] != surface;
          for (int k = 0; k < 2; ++k) window[k] += ao[k][sy * kWidth + sx];
          ++window_count;
        }
      }
      if (near_edge) continue;
      const double difference = std::abs(window[1] - window[0]) / window_count;
      sum += difference;
      largest = std::max(largest, difference);
      ++count;
    }
  }
  ASSERT_GT(count, kWidth * kHeight / 2);
  std::printf("half against full resolution away from edges (5 x 5 means): mean %.4f, largest %.4f over %d pixels\n",
              sum / count, largest, count);
  EXPECT_LT(sum / count, 0.02);
  EXPECT_LT(largest, 0.16);

  // The upsample filters the interleaving of slice angles, so the half result is
  // smooth on a surface: no pixel away from an edge stands out from the mean of its
  // 3 x 3 neighbours the way the unfiltered pattern does.
  double roughness[2] = {0.0, 0.0};
  for (int y = 1; y + 1 < kHeight; ++y) {
    for (int x = 1; x + 1 < kWidth; ++x) {
      const float surface = z[y * kWidth + x];
      bool near_edge = false;
      for (int dy = -2; dy <= 2; ++dy) {
        for (int dx = -2; dx <= 2; ++dx) {
          const int sx = std::clamp(x + dx, 0, kWidth - 1), sy = std::clamp(y + dy, 0, kHeight - 1);
          near_edge = near_edge || z[sy * kWidth + sx] != surface;
        }
      }
      if (near_edge) continue;
      for (int k = 0; k < 2; ++k) {
        double mean = 0.0;
        for (int dy = -1; dy <= 1; ++dy) {
          for (int dx = -1; dx <= 1; ++dx) mean += ao[k][(y + dy) * kWidth + x + dx];
        }
        roughness[k] = std::max(roughness[k], std::abs(ao[k][y * kWidth + x] - mean / 9.0));
      }
    }
  }
  std::printf("largest difference from the 3 x 3 mean: full %.4f, half %.4f\n", roughness[0], roughness[1]);
  EXPECT_LT(roughness[1], kHalfRoughness);
}

// A wall and a floor meeting at a right angle, drawn by the "flat" material into
// the context's G-buffer: the real depth-stencil target and packed normals.
class DeferredAoDrawnTest : public DeferredSceneTest {
 protected:
  static constexpr int kDrawnWidth = 48;
  static constexpr int kDrawnHeight = 36;

  void SetUp() override {
    DeferredSceneTest::SetUp();
    ASSERT_NO_FATAL_FAILURE(start_deferred_scene({"ao drawn", kDrawnWidth, kDrawnHeight}));
  }

  // Starts the frame, clears the G-buffer and draws the corner: a wall at z = 8
  // facing the camera and a floor at y = -1 facing up, the camera at the origin
  // looking along +z.
  void draw_corner() {
    DeferredContext& c = *context_;
    ASSERT_TRUE(deferred_render_begin(&c, c.deep_shadow));
    {
      RenderContext clears;
      ASSERT_TRUE(render_context_begin(&clears));
      deferred_frame_clear(&clears, &c);
      render_context_end(&clears);
    }
    camera_at_origin(&camera_, 60.0f, 0.1f, 100.0f);
    const std::array<float, 3> wall{0, 0, -1}, floor{0, 1, 0};
    GeometryInformation* corner = shape({{{-20, -1, 8}, wall},
                                         {{20, -1, 8}, wall},
                                         {{20, 30, 8}, wall},
                                         {{-20, 30, 8}, wall},
                                         {{-20, -1, 0.5f}, floor},
                                         {{20, -1, 0.5f}, floor},
                                         {{20, -1, 8}, floor},
                                         {{-20, -1, 8}, floor}},
                                        {{0, 1, 2}, {0, 2, 3}, {4, 5, 6}, {4, 6, 7}});
    DrawMaterialRecord record;
    record.diffuse[0] = record.diffuse[1] = record.diffuse[2] = 0.5f;
    record.roughness = 0.5f;
    ASSERT_NO_FATAL_FAILURE(draw_with_flat_material(camera_, corner, record));
  }

  // Mean occlusion of the rows [first, last] over the middle half of the columns.
  static float mean_rows(const std::vector<float>& ao, int first, int last) {
    double sum = 0.0;
    int count = 0;
    for (int y = first; y <= last; ++y) {
      for (int x = kDrawnWidth / 4; x < 3 * kDrawnWidth / 4; ++x) {
        sum += ao[y * kDrawnWidth + x];
        ++count;
      }
    }
    return static_cast<float>(sum / count);
  }

  Camera camera_;
};

TEST_F(DeferredAoDrawnTest, ACornerDrawnIntoTheGBufferIsDarkerAtTheCrease) {
  ASSERT_NO_FATAL_FAILURE(draw_corner());
  DeferredContext& c = *context_;
  Texture* depth = deferred_depth(&c);
  ASSERT_NE(depth, nullptr);
  ASSERT_EQ(depth->image_type, IMAGE_TYPE_DEPTH32F_STENCIL8);
  ASSERT_EQ(c.deep->slots[kFramebufferSlotDepth].texture, depth) << "the pass reads the context's own depth";
  RenderGTAO(deferred_frame_make(&c), c.deep, c.hbao, 3.0f);
  fbPop();
  gputest::wait_idle();
  ASSERT_TRUE(gtao_last().pyramid_ran);
  ASSERT_TRUE(gtao_last().occlusion_ran);
  EXPECT_EQ(gtao_last().width, static_cast<uint32_t>(kDrawnWidth));

  // The crease lies between rows 21 (wall) and 22 (floor): the wall meets the floor
  // at y = -1, z = 8, seen at 1 / (8 tan 30 degrees) below the centre.
  const int crease = 22;
  const std::vector<uint8_t> bytes = read_level(c.hbao);
  ASSERT_EQ(bytes.size(), static_cast<std::size_t>(kDrawnWidth * kDrawnHeight * 2));
  std::vector<float> ao(kDrawnWidth * kDrawnHeight);
  for (std::size_t i = 0; i < ao.size(); ++i) {
    uint16_t h;
    std::memcpy(&h, bytes.data() + 2 * i, 2);
    ao[i] = half_to_float(h);
    ASSERT_TRUE(std::isfinite(ao[i]));
    ASSERT_GE(ao[i], 0.0f);
    ASSERT_LE(ao[i], 1.0f);
  }
  // The depth the pass read is the drawn scene: the G-buffer depth of both planes.
  const std::vector<uint8_t> normals = read_level(c.normal);
  uint32_t wall_word = 0, floor_word = 0;
  std::memcpy(&wall_word, normals.data() + (5 * kDrawnWidth + kDrawnWidth / 2) * 4, 4);
  std::memcpy(&floor_word, normals.data() + ((kDrawnHeight - 2) * kDrawnWidth + kDrawnWidth / 2) * 4, 4);
  EXPECT_NE(wall_word, floor_word) << "both planes were drawn";

  const float wall_far = mean_rows(ao, 0, 5);
  const float wall_near = mean_rows(ao, crease - 2, crease - 1);
  const float floor_near = mean_rows(ao, crease, crease + 1);
  const float floor_far = mean_rows(ao, kDrawnHeight - 3, kDrawnHeight - 1);
  EXPECT_GT(wall_far, 0.99f) << "the wall far above the floor is open";
  // The floor, seen at a grazing angle, keeps a little self-occlusion of its own.
  EXPECT_GT(floor_far, 0.95f) << "the floor far in front of the wall is open";
  EXPECT_LT(wall_near, wall_far - 0.2f) << "the wall darkens at the crease";
  EXPECT_LT(floor_near, floor_far - 0.05f) << "the floor darkens at the crease";
}

}  // namespace

}  // namespace deferred_ao_test
