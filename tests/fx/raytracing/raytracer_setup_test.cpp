// The raytracer's CPU tables and blocks: the bounce clamp, the shading rate of the
// subsampling modes, and the bytes of "RTSetupBuffer" and "TransformParamsBuffer"
// for a known camera.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>

#include "engine/scene/camera.h"
#include "fx/raytracing/raytracer_setup.h"

namespace {

// Reads go by byte offset, not member name, so a field that moves inside a block fails the test
// even if the C++ side still compiles. The memcpy avoids reading through a pointer of the wrong
// type.
float f32_at(const void* block, std::size_t offset) {
  float v;
  std::memcpy(&v, static_cast<const uint8_t*>(block) + offset, 4);
  return v;
}
// Integer fields need their own reader: the bytes of -1 read as a float are a NaN, which compares
// unequal to everything.
int32_t i32_at(const void* block, std::size_t offset) {
  int32_t v;
  std::memcpy(&v, static_cast<const uint8_t*>(block) + offset, 4);
  return v;
}

// Each matrix gets its own hundred plus the element index, so a failed comparison shows which
// matrix and element landed there: 206 is world element 6. These are markers, not usable
// transforms, and the position deliberately disagrees with the world matrix, whose elements 12 to
// 14 hold 212 to 214.
Camera known_camera() {
  Camera camera;
  camera.fov = 90.0f;
  camera.near_plane = 0.5f;
  camera.far_plane = 300.0f;
  camera.position = vec3{1.0f, 2.0f, -3.0f};
  for (int i = 0; i < 16; ++i) {
    camera.projection.m[i] = 100.0f + static_cast<float>(i);
    camera.world.m[i] = 200.0f + static_cast<float>(i);
    camera.view.m[i] = 300.0f + static_cast<float>(i);
  }
  return camera;
}

// Fractions are cut, not rounded: 4.9 gives 4. NaN must land on the lower bound, and 1e30 does not
// fit an int32_t, so the limits have to apply before the conversion to integer, which is undefined
// for both values.
TEST(RaytracerTables, MaxBouncesClampToTwoThroughSix) {
  const struct {
    float value;
    int32_t bounces;
  } cases[] = {{0.0f, 2}, {1.0f, 2}, {2.0f, 2}, {6.0f, 6}, {7.0f, 6}, {100.0f, 6},
               {-5.0f, 2}, {4.9f, 4}, {3.0f, 3}, {1e30f, 6}, {NAN, 2}};
  for (const auto& c : cases) EXPECT_EQ(raytracer_bounce_count_of(c.value), c.bounces) << c.value;
}

// Modes 1, 2 and 3 double the width, the height and both; a mode outside that range, negative ones
// included, falls back to 1 x 1.
TEST(RaytracerTables, SubsamplingModesGiveTheirShadingRates) {
  const struct {
    int32_t mode;
    uint32_t w, h;
  } cases[] = {{0, 1, 1}, {1, 2, 1}, {2, 1, 2}, {3, 2, 2}, {4, 1, 1}, {-1, 1, 1}, {100, 1, 1}};
  for (const auto& c : cases) {
    const ShadingRate rate = raytracer_subsampling_rate(c.mode);
    EXPECT_EQ(rate.width, c.w) << c.mode;
    EXPECT_EQ(rate.height, c.h) << c.mode;
  }
}

TEST(RaytracerSetup, BlockBytesForAKnownCamera) {
  const Camera camera = known_camera();
  RTSetupInputs in;
  in.width = 128.0f;
  in.height = 72.0f;
  in.primary_range = 800.0f;
  in.secondary_range = 650.0f;
  in.roughness_clamp = 0.25f;
  in.start_distance = 3.5f;
  in.envmap_intensity = 1.5f;
  in.light_count = 3;
  in.gradient_row = -1;
  const RTSetup s = rt_setup_fill(&camera, in);
  // An assert, because the offsets below mean nothing if the size differs: the last field read
  // starts at 224 and ends at 228.
  ASSERT_EQ(sizeof(s), 228u);
  for (int i = 0; i < 16; ++i) {
    EXPECT_EQ(f32_at(&s, 4 * i), 100.0f + i) << "projection " << i;
    EXPECT_EQ(f32_at(&s, 64 + 4 * i), 200.0f + i) << "world " << i;
  }
  EXPECT_EQ(f32_at(&s, 128), 1.0f);
  EXPECT_EQ(f32_at(&s, 132), 2.0f);
  EXPECT_EQ(f32_at(&s, 136), -3.0f);
  EXPECT_EQ(i32_at(&s, 140), 1);
  // fov 90: tan 45 = 1, so the plane is 2 high and 2 x 16 / 9 wide.
  EXPECT_NEAR(f32_at(&s, 148), 2.0f, 1e-6f);
  EXPECT_NEAR(f32_at(&s, 144), 3.5555556f, 1e-6f);
  // Half the plane's width and height: 3.5555556 / 2 and 2 / 2.
  EXPECT_NEAR(f32_at(&s, 152), 1.7777778f, 1e-6f);
  EXPECT_NEAR(f32_at(&s, 156), 1.0f, 1e-6f);
  EXPECT_EQ(f32_at(&s, 160), 0.5f);
  EXPECT_EQ(f32_at(&s, 164), 300.0f);
  // With these planes 2 x near x far is 2 x 0.5 x 300 = 300, the same as the far plane, so this
  // pair of 300s cannot tell the two fields apart.
  EXPECT_EQ(f32_at(&s, 168), 300.0f);
  EXPECT_EQ(f32_at(&s, 172), 299.5f);
  // Elements count along rows, index = 4 x row + column: row 0 gives 2, hence 102, and row 1 gives
  // 6, hence 106.
  EXPECT_EQ(f32_at(&s, 176), 102.0f) << "projection row 0, column 2";
  EXPECT_EQ(f32_at(&s, 180), 106.0f) << "projection row 1, column 2";
  EXPECT_EQ(f32_at(&s, 184), 128.0f);
  EXPECT_EQ(f32_at(&s, 188), 72.0f);
  EXPECT_EQ(f32_at(&s, 192), 800.0f);
  EXPECT_EQ(f32_at(&s, 196), 650.0f);
  EXPECT_EQ(f32_at(&s, 200), 0.25f);
  EXPECT_EQ(f32_at(&s, 204), 1.5f);
  EXPECT_EQ(i32_at(&s, 208), 3);
  EXPECT_EQ(f32_at(&s, 212), 3.5f);
  EXPECT_EQ(i32_at(&s, 216), -1);
  EXPECT_EQ(i32_at(&s, 220), 0);
  EXPECT_EQ(i32_at(&s, 224), -1);
}

TEST(RaytracerSetup, TwoNearFarIsComputedInDoublePrecision) {
  Camera camera = known_camera();
  camera.near_plane = 0.1f;
  camera.far_plane = 1000.0f;
  const RTSetup s = rt_setup_fill(&camera, RTSetupInputs{});
  // Here the product is about 200 and the far plane 1000, so the two cannot be confused as they
  // can with the known camera's planes.
  EXPECT_EQ(s.two_near_far, static_cast<float>(2.0 * static_cast<double>(0.1f) * 1000.0));
}

TEST(RaytracerSetup, WithoutCameraOnlyTheInputsAreSet) {
  RTSetupInputs in;
  in.width = 64.0f;
  in.gradient_row = 7;
  const RTSetup s = rt_setup_fill(nullptr, in);
  // Comparing as integers demands all-zero bits; a float comparison would also accept -0.0. The
  // field at 140 is skipped because it is 1 even without a camera.
  for (std::size_t offset = 0; offset < 140; offset += 4) EXPECT_EQ(i32_at(&s, offset), 0) << offset;
  EXPECT_EQ(i32_at(&s, 140), 1);
  for (std::size_t offset = 144; offset < 184; offset += 4) EXPECT_EQ(i32_at(&s, offset), 0) << offset;
  EXPECT_EQ(f32_at(&s, 184), 64.0f);
  EXPECT_EQ(i32_at(&s, 224), 7);
}

TEST(RaytracerSetup, RayKindBlocks) {
  // Without a node the parameters are their defaults; the kinds differ only at 216 and 220.
  const Camera camera = known_camera();
  const RTSetup base = rt_setup_build(nullptr, &camera);
  const RTSetup reflection = rt_setup_build_reflection(nullptr, &camera);
  const RTSetup transparency = rt_setup_build_transparency(nullptr, &camera);
  EXPECT_EQ(base.ray_kind, -1);
  EXPECT_EQ(base.reflection, 0);
  EXPECT_EQ(reflection.ray_kind, 33);
  EXPECT_EQ(reflection.reflection, 1);
  EXPECT_EQ(transparency.ray_kind, 32);
  EXPECT_EQ(transparency.reflection, 0);
  // 216 is a byte count: it covers everything ahead of ray_kind, which sits at 216 with reflection
  // at 220.
  EXPECT_EQ(std::memcmp(&base, &reflection, 216), 0);
  EXPECT_EQ(std::memcmp(&base, &transparency, 216), 0);
  EXPECT_EQ(base.primary_range, 1000.0f);
  EXPECT_EQ(base.start_distance, 7.5f);
  EXPECT_EQ(base.gradient_row, -1) << "no \"Reflection Gradient\" resource";
}

TEST(RaytracerSetup, TransformBlockBytes) {
  const Camera camera = known_camera();
  const RTTransformParams t = rt_transform_params_build(&camera);
  // Eight 64-byte matrices and one four-float vector: 8 x 64 + 16 = 528.
  ASSERT_EQ(sizeof(t), 528u);
  const float* w = reinterpret_cast<const float*>(&t);
  for (int i = 0; i < 16; ++i) {
    // In a 4 x 4 matrix the diagonal elements are 0, 5, 10 and 15, the multiples of 5.
    const float identity = (i % 5 == 0) ? 1.0f : 0.0f;
    EXPECT_EQ(w[i], identity) << "model " << i;
    EXPECT_EQ(w[16 + i], 300.0f + i) << "view " << i;
    EXPECT_EQ(w[32 + i], identity) << "identity at 128, " << i;
    EXPECT_EQ(w[48 + i], 300.0f + i) << "view at 192, " << i;
    EXPECT_EQ(w[64 + i], identity) << "identity at 256, " << i;
    EXPECT_EQ(w[80 + i], 100.0f + i) << "projection " << i;
    EXPECT_EQ(w[96 + i], 0.0f) << "zero at 384, " << i;
    EXPECT_EQ(w[112 + i], 200.0f + i) << "camera world " << i;
  }
  // Float index 128 is byte 512, just past the matrices. The camera position's fourth component is
  // 0, not 1.
  EXPECT_EQ(w[128], 1.0f);
  EXPECT_EQ(w[129], 2.0f);
  EXPECT_EQ(w[130], -3.0f);
  EXPECT_EQ(w[131], 0.0f);
}

}  // namespace
