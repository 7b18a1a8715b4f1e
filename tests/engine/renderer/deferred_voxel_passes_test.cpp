// The volumetric fog and voxel lighting passes on the device at a small render
// size. No voxelizer exists yet, so the tests hand the passes a stand-in voxel
// volume (constant 3D textures over a scene box) directly: fog over a depth ramp
// against a CPU reference of its transmittance, the off states with their defined
// targets, the parameter blocks byte by byte and the programs, all clean under the
// validation layer. And what the traces read: no level above the ones the
// voxelizer fills, the box from a surface outside it, noisy fog against a finely
// integrated reference at two scene scales.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "deferred_test_env.h"
#include "engine/api/barriers.h"
#include "engine/api/grd_context.h"
#include "engine/api/texture_transfer.h"
#include "engine/renderer/deferred_fog.h"
#include "engine/renderer/deferred_frame.h"
#include "engine/renderer/deferred_voxel_lighting.h"
#include "engine/shaders/program.h"
#include "system/half_float.h"

namespace deferred_voxel_passes_test {

namespace {

// Not multiples of the 16 x 16 and 8 x 8 groups.
constexpr int kWidth = 37;
constexpr int kHeight = 21;
constexpr float kNear = 0.1f;
constexpr float kFar = 100.0f;

std::vector<std::string> labels;
void observe_labels(GpuCommandEvent event, VkCommandBuffer, const char* name) {
  if (event == GpuCommandEvent::LabelBegin) labels.emplace_back(name ? name : "");
}
bool labelled(const std::string& name) {
  for (const std::string& l : labels) {
    if (l == name) return true;
  }
  return false;
}

class VoxelPassTest : public DeferredPassTest {
 protected:
  void SetUp() override {
    RenderTest::SetUp();
    set_up_deferred("voxel", kWidth, kHeight);
    camera_.fov = 60.0f;
    camera_.near_plane = kNear;
    camera_.far_plane = kFar;
    camera_.aspect = static_cast<float>(kWidth) / kHeight;
    entSetupTransformation(&camera_);  // at the origin, looking along +z
    matrix_inverse_rigid(camera_.world, camera_.view);
    context_->camera = camera_;
    context_->previous_camera = camera_;
    // Depth the test can upload: r32f stand-ins for both depth targets.
    for (int i = 0; i < 2; ++i) {
      own_depth_[i] = context_->depth_targets[i];
      context_->depth_targets[i] = texture("voxel depth " + std::to_string(i), kWidth, kHeight, IMAGE_TYPE_R32F);
      texture_clear_color_now(context_->depth_targets[i], VkClearColorValue{{1, 0, 0, 0}});
    }
  }
  void TearDown() override {
    gputest::wait_idle();
    GFXAPI::GetDeviceContext().command_observer = nullptr;
    for (int i = 0; i < 2; ++i) context_->depth_targets[i] = own_depth_[i];
    tear_down_deferred();
    RenderTest::TearDown();
  }

  // A volume of constant occupancy and colour over the box min..max, `side` cells
  // along each axis, with the scene box in "BBoxBuffer". Every level up to `top`
  // (all of them when negative) holds the same values; the levels above are left
  // empty, as the partition makes them and the voxelizer never writes them. The
  // colour's alpha is the occupancy, as the voxelizer stores it (the coverage).
  VoxelVolume volume(float occupancy, const float colour[3], const float min[3], const float max[3], int32_t side = 8,
                     int32_t top = -1) {
    VoxelVolume v;
    v.filled = 1;
    v.colors = adopt(txtCreateWithMips3D("stand-in voxel colours", side, side, side, IMAGE_TYPE_RGBA8));
    v.occupancy = adopt(txtCreateWithMips3D("stand-in voxel occupancy", side, side, side, IMAGE_TYPE_R8));
    texture_clear_color_all_mips_now(v.colors, VkClearColorValue{{colour[0], colour[1], colour[2], occupancy}});
    texture_clear_color_all_mips_now(v.occupancy, VkClearColorValue{{occupancy, 0, 0, 0}});
    if (top >= 0) {
      RenderContext ctx;
      EXPECT_TRUE(render_context_begin(&ctx));
      const VkClearColorValue empty{};
      for (const Texture* t : {v.colors, v.occupancy}) {
        for (int32_t level = top + 1; level < t->mip_count; ++level) texture_clear_color(&ctx, t->id, level, &empty);
      }
      render_context_image_barriers(&ctx, {v.colors->id, v.occupancy->id});
      render_context_end(&ctx);
      render_context_destroy(&ctx);
    }
    GpuBuffer* box = storage("stand-in BBoxBuffer", 224);
    float bounds[8] = {min[0], min[1], min[2], 0.0f, max[0], max[1], max[2], 0.0f};
    gpu_buffer_write(box, 128, sizeof(bounds), bounds);
    GpuBuffer* other = storage("stand-in partition buffer", 256);
    v.buffers = RaytracerPartitionBuffers{box, other, other, other, other, other, other, other, other};
    gputest::wait_idle();
    return v;
  }
  // The stored depth (z_ndc) of a linear view depth, as the G-buffer pass writes it.
  static float stored_depth(float z) { return ((kFar + kNear) - 2.0f * kNear * kFar / z) / (kFar - kNear); }
  void upload_depth(int index, const std::vector<float>& linear_depth) {
    CpuImagePtr image = imgCreate(kWidth, kHeight, IMAGE_TYPE_R32F);
    auto* f = reinterpret_cast<float*>(image->pixels);
    for (int i = 0; i < kWidth * kHeight; ++i) f[i] = stored_depth(linear_depth[i]);
    texture_upload_region(context_->depth_targets[index]->id, 0, 0, 0, kWidth, kHeight, image.get());
  }
  static std::vector<float> read_rgba16f(const Texture* t) {
    const std::vector<uint8_t> bytes = read_level(t);
    std::vector<float> out(bytes.size() / 2);
    for (std::size_t i = 0; i < out.size(); ++i) {
      uint16_t h;
      std::memcpy(&h, bytes.data() + 2 * i, 2);
      out[i] = half_to_float(h);
    }
    return out;
  }
  Texture* current(GFXAPI::Framebuffer* const pair[2], int32_t slot) const {
    return pair[context_->depth_index & 1]->slots[slot].texture;
  }
  Texture* previous(GFXAPI::Framebuffer* const pair[2], int32_t slot) const {
    return pair[(context_->depth_index & 1) ^ 1]->slots[slot].texture;
  }
  // The G-buffer of a wall at depth 8 facing the camera, grey and half rough, in
  // both depth targets.
  void wall_gbuffer() {
    upload_depth(0, std::vector<float>(kWidth * kHeight, 8.0f));
    upload_depth(1, std::vector<float>(kWidth * kHeight, 8.0f));
    CpuImagePtr image = imgCreate(kWidth, kHeight, IMAGE_TYPE_R32UI);
    auto* u = reinterpret_cast<uint32_t*>(image->pixels);
    for (int i = 0; i < kWidth * kHeight; ++i) u[i] = 0x7fffu | (0x7fffu << 16);  // octahedral (0, 0, -1)
    texture_upload_region(context_->normal->id, 0, 0, 0, kWidth, kHeight, image.get());
    texture_clear_color_now(context_->material_tags, VkClearColorValue{.uint32 = {0, 32768, 0, 0}});
  }
  static void expect_all(const std::vector<float>& rgba, const float value[4], const char* what) {
    ASSERT_EQ(rgba.size(), static_cast<std::size_t>(kWidth * kHeight * 4)) << what;
    for (std::size_t i = 0; i < rgba.size(); ++i) ASSERT_EQ(rgba[i], value[i % 4]) << what << " element " << i;
  }

  Camera camera_;
  Texture* own_depth_[2] = {nullptr, nullptr};
};

VoxelPassSettings fog_settings() {
  VoxelPassSettings s;
  s.fog_enabled = 1;
  s.voxel_enabled = 1;
  s.fog_scattering = 20.0f;
  s.fog_trace_step = 1.0f;
  s.fog_sampling_mip = 0.0f;
  s.fog_noise_base = 1.0f;
  s.fog_noise_strength = 0.0f;
  s.fog_temporal_accumulation = 0.0f;
  for (float& t : s.fog_tint) t = 1.0f;
  return s;
}

constexpr float kColour[3] = {0.6f, 0.2f, 0.8f};
// A box far larger than the traced rays, so that no sample nears its faces, where
// the filtered textures blend with the border.
constexpr float kBoxMin[3] = {-100.0f, -100.0f, -100.0f};
constexpr float kBoxMax[3] = {100.0f, 100.0f, 100.0f};  // largest extent 200

TEST_F(VoxelPassTest, EveryProgramTheFogAndVoxelLightingBuildCompiles) {
  const VolumetricFogPrograms& fog = volumetric_fog_programs();
  const VoxelLightingPrograms& vx = voxel_lighting_programs();
  for (const Program* program : {fog.fog, fog.volume_traversal, vx.blur, vx.lighting}) {
    ASSERT_NE(program, nullptr);
    EXPECT_EQ(program->invalid, 0) << program->name;
  }
}

TEST_F(VoxelPassTest, FogBlockCarriesEachSettingAtItsOffset) {
  EXPECT_EQ(offsetof(VoxelFogParams, scattering), 32u);
  EXPECT_EQ(offsetof(VoxelFogParams, sampling_mip), 36u);
  EXPECT_EQ(offsetof(VoxelFogParams, trace_step), 40u);
  EXPECT_EQ(offsetof(VoxelFogParams, noise_offset), 48u);
  EXPECT_EQ(offsetof(VoxelFogParams, tint), 64u);
  EXPECT_EQ(offsetof(VoxelFogParams, noise_base), 76u);
  EXPECT_EQ(offsetof(VoxelFogParams, noise_strength), 80u);
  EXPECT_EQ(offsetof(VoxelFogParams, temporal_accumulation), 84u);

  // Every setting a distinct value; the bytes of the block read back by offset.
  VoxelPassSettings s;
  for (int i = 0; i < 3; ++i) s.light_smoothing[i] = 1.0f + i;
  s.light_falloff = 4.0f;
  s.occlusion_falloff = 5.0f;
  s.light_trace_distance_scale = 6.0f;
  s.trace_max_range = 7.0f;
  s.reprojection_tolerance = 8.0f;
  s.fog_scattering = 9.0f;
  s.fog_sampling_mip = 10.0f;
  s.fog_trace_step = 11.0f;
  for (int i = 0; i < 3; ++i) s.fog_noise_offset[i] = 12.0f + i;
  for (int i = 0; i < 3; ++i) s.fog_tint[i] = 15.0f + i;
  s.fog_noise_base = 18.0f;
  s.fog_noise_strength = 19.0f;
  s.fog_temporal_accumulation = 20.0f;
  s.fog_enabled = 1;
  s.voxel_diffuse = 1;
  const VoxelFogParams p = voxel_fog_params_fill(s);
  float words[22];
  static_assert(sizeof(words) == sizeof(VoxelFogParams));
  std::memcpy(words, &p, sizeof(p));
  const float expected[22] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 0, 12, 13, 14, 0, 15, 16, 17, 18, 19, 20};
  for (int i = 0; i < 22; ++i) EXPECT_EQ(words[i], expected[i]) << "offset " << 4 * i;

  uint32_t groups[2];
  volumetric_fog_group_counts(1920, 1080, groups);
  EXPECT_EQ(groups[0], 120u);
  EXPECT_EQ(groups[1], 68u);
  volumetric_fog_group_counts(kWidth, kHeight, groups);
  EXPECT_EQ(groups[0], 3u);
  EXPECT_EQ(groups[1], 2u);
}

TEST_F(VoxelPassTest, FogOffClearsTheCurrentTargetToWhiteWithoutDispatching) {
  VoxelVolume v = volume(1.0f, kColour, kBoxMin, kBoxMax);
  VoxelVolume flat = v;
  flat.occupancy = texture("a 2D texture", 8, 8, IMAGE_TYPE_R8);
  // The textures hold an earlier frame's scene: the voxelizer was off or had no
  // surface in this frame.
  VoxelVolume stale = v;
  stale.filled = 0;
  upload_depth(context_->depth_index & 1, std::vector<float>(kWidth * kHeight, 5.0f));
  struct Case {
    const char* what;
    bool enabled;
    const VoxelVolume* volume;
    bool with_settings = true;
    bool voxelizer_on = true;
  };
  const Case cases[] = {{"Strength 0", false, &v},
                        {"no voxel volume", true, nullptr},
                        {"neither", false, nullptr},
                        {"no settings", true, &v, false},
                        {"a 2D occupancy texture", true, &flat},
                        {"the voxelizer switched off", true, &v, true, false},
                        {"a volume of an earlier frame", true, &stale}};
  const float white[4] = {1, 1, 1, 1};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Texture* target = current(context_->volumetric_fog, kFramebufferSlotColour0);
    Texture* other = previous(context_->volumetric_fog, kFramebufferSlotColour0);
    texture_clear_color_now(target, VkClearColorValue{{0.25f, 0.5f, 0.75f, 0.5f}});
    texture_clear_color_now(other, VkClearColorValue{{0.25f, 0.5f, 0.75f, 0.5f}});
    VoxelPassSettings s = fog_settings();
    s.fog_enabled = c.enabled ? 1 : 0;
    s.voxel_enabled = c.voxelizer_on ? 1 : 0;
    labels.clear();
    GFXAPI::GetDeviceContext().command_observer = observe_labels;
    RenderVolumetricFog(deferred_frame_make(context_.get()), c.volume, c.with_settings ? &s : nullptr);
    GFXAPI::GetDeviceContext().command_observer = nullptr;
    gputest::wait_idle();
    EXPECT_TRUE(volumetric_fog_last().cleared);
    EXPECT_FALSE(volumetric_fog_last().dispatched);
    EXPECT_FALSE(labelled("RenderVolumetricFog")) << "the fog region is not recorded";
    expect_all(read_rgba16f(target), white, "current fog target");
    const float untouched[4] = {0.25f, 0.5f, 0.75f, 0.5f};
    expect_all(read_rgba16f(other), untouched, "previous fog target");
  }
}

TEST_F(VoxelPassTest, ConstantDensityFogAttenuatesWithDepthAsTheReferenceSays) {
  VoxelVolume v = volume(1.0f, kColour, kBoxMin, kBoxMax);
  // A depth ramp along x: 2 units at the left edge to 22 at the right.
  std::vector<float> z(kWidth * kHeight);
  for (int y = 0; y < kHeight; ++y) {
    for (int x = 0; x < kWidth; ++x) z[y * kWidth + x] = 2.0f + 20.0f * x / (kWidth - 1);
  }
  upload_depth(context_->depth_index & 1, z);
  const VoxelPassSettings s = fog_settings();
  labels.clear();
  GFXAPI::GetDeviceContext().command_observer = observe_labels;
  RenderVolumetricFog(deferred_frame_make(context_.get()), &v, &s);
  GFXAPI::GetDeviceContext().command_observer = nullptr;
  gputest::wait_idle();
  const VolumetricFogRecord& r = volumetric_fog_last();
  EXPECT_TRUE(r.dispatched);
  EXPECT_FALSE(r.cleared);
  EXPECT_EQ(r.width, static_cast<uint32_t>(kWidth));
  EXPECT_EQ(r.height, static_cast<uint32_t>(kHeight));
  EXPECT_EQ(r.groups[0], 3u);
  EXPECT_EQ(r.groups[1], 2u);
  EXPECT_TRUE(labelled("RenderVolumetricFog"));

  const std::vector<float> fog = read_rgba16f(current(context_->volumetric_fog, kFramebufferSlotColour0));
  ASSERT_EQ(fog.size(), static_cast<std::size_t>(kWidth * kHeight * 4));
  // Extinction: "Scattering" optical depth per largest box extent (200 units).
  const double sigma = 20.0 / 200.0;
  const double t = std::tan(30.0 * 3.14159265358979 / 180.0);
  const double aspect = static_cast<double>(kWidth) / kHeight;
  for (int y = 0; y < kHeight; ++y) {
    float last = 2.0f;
    for (int x = 0; x < kWidth; ++x) {
      SCOPED_TRACE(::testing::Message() << "pixel " << x << "," << y);
      const float* px = &fog[(y * kWidth + x) * 4];
      const double vx = ((x + 0.5) / kWidth * 2 - 1) * t * aspect;
      const double vy = (1 - (y + 0.5) / kHeight * 2) * t;
      const double distance = z[y * kWidth + x] * std::sqrt(1 + vx * vx + vy * vy);
      const double expected = std::exp(-sigma * distance);
      ASSERT_NEAR(px[3], expected, 0.004 + 0.002 * expected) << "transmittance";
      ASSERT_LT(px[3], last) << "deeper pixels are more attenuated";
      last = px[3];
      for (int c = 0; c < 3; ++c) ASSERT_NEAR(px[c], kColour[c], 0.01f) << "scattered colour, channel " << c;
    }
  }
  // The near pixels see some fog, the far ones mostly fog.
  EXPECT_GT(fog[3], 0.7f);
  EXPECT_LT(fog[(kWidth - 1) * 4 + 3], 0.15f);
}

TEST_F(VoxelPassTest, FogOutsideTheVoxelBoxAndEmptyVoxelsLeaveThePictureClear) {
  std::vector<float> z(kWidth * kHeight, 10.0f);
  upload_depth(context_->depth_index & 1, z);
  const VoxelPassSettings s = fog_settings();
  struct Case {
    const char* what;
    float occupancy;
    float min[3];
    float max[3];
  };
  const Case cases[] = {{"empty voxels", 0.0f, {-50, -50, -1}, {50, 50, 99}},
                        {"box behind the surfaces", 1.0f, {-50, -50, 20}, {50, 50, 99}},
                        {"box behind the camera", 1.0f, {-50, -50, -60}, {50, 50, -1}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    VoxelVolume v = volume(c.occupancy, kColour, c.min, c.max);
    RenderVolumetricFog(deferred_frame_make(context_.get()), &v, &s);
    gputest::wait_idle();
    ASSERT_TRUE(volumetric_fog_last().dispatched);
    const std::vector<float> fog = read_rgba16f(current(context_->volumetric_fog, kFramebufferSlotColour0));
    ASSERT_EQ(fog.size(), static_cast<std::size_t>(kWidth * kHeight * 4));
    for (std::size_t i = 3; i < fog.size(); i += 4) ASSERT_EQ(fog[i], 1.0f) << "transmittance of pixel " << i / 4;
  }
}

TEST_F(VoxelPassTest, FogBlendsTheReprojectedHistoryByTheAccumulationFactor) {
  VoxelVolume v = volume(1.0f, kColour, kBoxMin, kBoxMax);
  const std::vector<float> z(kWidth * kHeight, 6.0f);
  upload_depth(0, z);
  upload_depth(1, z);
  Texture* history = previous(context_->volumetric_fog, kFramebufferSlotColour0);
  texture_clear_color_now(history, VkClearColorValue{{0.0f, 0.0f, 0.0f, 0.25f}});
  VoxelPassSettings s = fog_settings();
  RenderVolumetricFog(deferred_frame_make(context_.get()), &v, &s);
  gputest::wait_idle();
  const std::vector<float> fresh = read_rgba16f(current(context_->volumetric_fog, kFramebufferSlotColour0));
  s.fog_temporal_accumulation = 0.5f;
  RenderVolumetricFog(deferred_frame_make(context_.get()), &v, &s);
  gputest::wait_idle();
  const std::vector<float> blended = read_rgba16f(current(context_->volumetric_fog, kFramebufferSlotColour0));
  ASSERT_EQ(fresh.size(), blended.size());
  // The same camera and depth: every pixel finds its own history.
  const float history_value[4] = {0.0f, 0.0f, 0.0f, 0.25f};
  for (std::size_t i = 0; i < fresh.size(); ++i) {
    ASSERT_NEAR(blended[i], 0.5f * fresh[i] + 0.5f * history_value[i % 4], 0.004f) << "element " << i;
  }

  // History behind a surface that moved (another depth there) is dropped.
  upload_depth((context_->depth_index & 1) ^ 1, std::vector<float>(kWidth * kHeight, 3.0f));
  RenderVolumetricFog(deferred_frame_make(context_.get()), &v, &s);
  gputest::wait_idle();
  const std::vector<float> rejected = read_rgba16f(current(context_->volumetric_fog, kFramebufferSlotColour0));
  for (std::size_t i = 0; i < fresh.size(); ++i) ASSERT_NEAR(rejected[i], fresh[i], 0.002f) << "element " << i;
}

// A frame without context records nothing, while the suite's context exists.
TEST_F(VoxelPassTest, AFrameWithoutContextRecordsNothing) {
  VoxelVolume v = volume(1.0f, kColour, kBoxMin, kBoxMax);
  VoxelPassSettings s = fog_settings();
  s.voxel_enabled = 1;
  labels.clear();
  GFXAPI::GetDeviceContext().command_observer = observe_labels;
  RenderVolumetricFog(DeferredFrame{}, &v, &s);
  RenderVoxelizationLighting(DeferredFrame{}, &v, &s);
  GFXAPI::GetDeviceContext().command_observer = nullptr;
  gputest::wait_idle();
  EXPECT_FALSE(volumetric_fog_last().cleared);
  EXPECT_FALSE(volumetric_fog_last().dispatched);
  EXPECT_FALSE(voxel_lighting_last().cleared);
  EXPECT_FALSE(voxel_lighting_last().lighting_ran);
  EXPECT_TRUE(labels.empty());
}

// ----- voxel lighting

TEST_F(VoxelPassTest, VoxelLightingBlockCarriesTheSwitchesAtTheirOffsets) {
  EXPECT_EQ(offsetof(VoxelLightingParams, voxel), 0u);
  EXPECT_EQ(offsetof(VoxelLightingParams, zero0), 32u);
  EXPECT_EQ(offsetof(VoxelLightingParams, diffuse), 36u);
  EXPECT_EQ(offsetof(VoxelLightingParams, specular), 40u);
  EXPECT_EQ(offsetof(VoxelLightingParams, zero1), 44u);
  VoxelPassSettings s;
  for (int i = 0; i < 3; ++i) s.light_smoothing[i] = 1.0f + i;
  s.light_falloff = 4.0f;
  s.occlusion_falloff = 5.0f;
  s.light_trace_distance_scale = 6.0f;
  s.trace_max_range = 7.0f;
  s.reprojection_tolerance = 8.0f;
  s.fog_temporal_accumulation = 99.0f;  // a fog field: not in this block
  s.voxel_enabled = 1;
  s.voxel_diffuse = 0;
  s.voxel_specular = 1;
  const VoxelLightingParams p = voxel_lighting_params_fill(s);
  uint8_t bytes[48];
  std::memcpy(bytes, &p, sizeof(p));
  for (int i = 0; i < 8; ++i) {
    float f;
    std::memcpy(&f, bytes + 4 * i, 4);
    EXPECT_EQ(f, 1.0f + i) << "offset " << 4 * i;
  }
  // The first 32 bytes are those of the fog block.
  const VoxelFogParams fog = voxel_fog_params_fill(s);
  EXPECT_EQ(std::memcmp(bytes, &fog, 32), 0);
  int32_t ints[4];
  std::memcpy(ints, bytes + 32, 16);
  EXPECT_EQ(ints[0], 0) << "offset 32";
  EXPECT_EQ(ints[1], 0) << "diffuse off at 36";
  EXPECT_EQ(ints[2], 1) << "specular on at 40";
  EXPECT_EQ(ints[3], 0) << "offset 44";

  uint32_t groups[2];
  voxel_lighting_group_counts(1920, 1080, groups);
  EXPECT_EQ(groups[0], 240u);
  EXPECT_EQ(groups[1], 135u);
}

TEST_F(VoxelPassTest, TargetsAreDefinedFromCreation) {
  const float black[4] = {0, 0, 0, 0};
  const float white[4] = {1, 1, 1, 1};
  GFXAPI::Framebuffer* temp = voxel_lighting_temp_framebuffer();
  ASSERT_NE(temp, nullptr);
  EXPECT_EQ(temp->name, "deferred_voxel_lighting_temp");
  Texture* light_temp = temp->slots[kFramebufferSlotColour0].texture;
  Texture* occlusion_temp = temp->slots[kFramebufferSlotColour0 + 1].texture;
  ASSERT_NE(light_temp, nullptr);
  ASSERT_NE(occlusion_temp, nullptr);
  EXPECT_EQ(light_temp->name, "VXLightingTemp");
  EXPECT_EQ(occlusion_temp->name, "VXOcclusionTemp");
  EXPECT_EQ(light_temp->width, kWidth);
  EXPECT_EQ(light_temp->height, kHeight);
  EXPECT_EQ(light_temp->image_type, IMAGE_TYPE_RGBA16F);
  expect_all(read_rgba16f(light_temp), black, "VXLightingTemp");
  expect_all(read_rgba16f(occlusion_temp), white, "VXOcclusionTemp");
  for (int i = 0; i < 2; ++i) {
    expect_all(read_rgba16f(context_->voxel_lighting[i]->slots[kFramebufferSlotColour0].texture), black, "VXLighting");
    expect_all(read_rgba16f(context_->voxel_lighting[i]->slots[kFramebufferSlotColour0 + 1].texture), white,
               "VXOcclusion");
    expect_all(read_rgba16f(context_->volumetric_fog[i]->slots[kFramebufferSlotColour0].texture), white,
               "VolumetricFog");
  }
}

TEST_F(VoxelPassTest, VoxelLightingOffClearsTheLightAndLeavesTheOcclusion) {
  VoxelVolume filled = volume(1.0f, kColour, kBoxMin, kBoxMax);
  VoxelVolume unfilled = filled;
  unfilled.filled = 0;
  struct Case {
    const char* what;
    bool enabled;
    const VoxelVolume* volume;
    bool with_settings = true;
  };
  const Case cases[] = {{"voxelizer off", false, &filled},
                        {"no voxel volume", true, nullptr},
                        {"volume not filled yet", true, &unfilled},
                        {"no settings", true, &filled, false}};
  const float black[4] = {0, 0, 0, 0};
  const float kept[4] = {0.5f, 0.25f, 0.75f, 1.0f};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Texture* light = current(context_->voxel_lighting, kFramebufferSlotColour0);
    Texture* occlusion = current(context_->voxel_lighting, kFramebufferSlotColour0 + 1);
    texture_clear_color_now(light, VkClearColorValue{{0.5f, 0.25f, 0.75f, 1.0f}});
    texture_clear_color_now(occlusion, VkClearColorValue{{0.5f, 0.25f, 0.75f, 1.0f}});
    VoxelPassSettings s;
    s.voxel_enabled = c.enabled ? 1 : 0;
    s.voxel_diffuse = s.voxel_specular = 1;
    labels.clear();
    GFXAPI::GetDeviceContext().command_observer = observe_labels;
    RenderVoxelizationLighting(deferred_frame_make(context_.get()), c.volume, c.with_settings ? &s : nullptr);
    GFXAPI::GetDeviceContext().command_observer = nullptr;
    gputest::wait_idle();
    const VoxelLightingRecord& r = voxel_lighting_last();
    EXPECT_TRUE(r.cleared);
    EXPECT_FALSE(r.lighting_ran);
    EXPECT_FALSE(r.lighting_resolved);
    EXPECT_FALSE(r.occlusion_resolved);
    EXPECT_FALSE(labelled("RenderVoxelizationLighting"));
    expect_all(read_rgba16f(light), black, "VXLighting");
    expect_all(read_rgba16f(occlusion), kept, "VXOcclusion");
  }
}

TEST_F(VoxelPassTest, VoxelLightingTracesAndResolvesIntoTheCurrentTargets) {
  wall_gbuffer();
  VoxelPassSettings s;
  s.voxel_enabled = 1;
  s.voxel_diffuse = 1;
  s.voxel_specular = 1;
  s.light_falloff = 0.01f;
  s.occlusion_falloff = 0.01f;
  s.light_trace_distance_scale = 1.0f;
  s.trace_max_range = 100.0f;

  struct Case {
    const char* what;
    float occupancy;
  };
  for (const Case& c : {Case{"empty voxels", 0.0f}, Case{"fully occupied voxels", 1.0f}}) {
    SCOPED_TRACE(c.what);
    VoxelVolume v = volume(c.occupancy, kColour, kBoxMin, kBoxMax);
    labels.clear();
    GFXAPI::GetDeviceContext().command_observer = observe_labels;
    RenderVoxelizationLighting(deferred_frame_make(context_.get()), &v, &s);
    GFXAPI::GetDeviceContext().command_observer = nullptr;
    gputest::wait_idle();
    const VoxelLightingRecord& r = voxel_lighting_last();
    EXPECT_FALSE(r.cleared);
    EXPECT_TRUE(r.lighting_ran);
    // The light's resolve would weigh the new frame by 1 and only copy the trace:
    // the trace writes the current target and only the occlusion is resolved.
    EXPECT_TRUE(r.lighting_into_target);
    EXPECT_FALSE(r.lighting_resolved);
    EXPECT_TRUE(r.occlusion_resolved);
    EXPECT_EQ(r.groups[0], 5u);
    EXPECT_EQ(r.groups[1], 3u);
    EXPECT_EQ(r.params.diffuse, 1);
    EXPECT_TRUE(labelled("RenderVoxelizationLighting"));
    EXPECT_TRUE(labelled("VX Render Lighting"));
    EXPECT_EQ(std::count(labels.begin(), labels.end(), std::string("TAA Resolve")), 1);

    const std::vector<float> light = read_rgba16f(current(context_->voxel_lighting, kFramebufferSlotColour0));
    const std::vector<float> occlusion =
        read_rgba16f(current(context_->voxel_lighting, kFramebufferSlotColour0 + 1));
    ASSERT_EQ(light.size(), static_cast<std::size_t>(kWidth * kHeight * 4));
    for (int i = 0; i < kWidth * kHeight; ++i) {
      SCOPED_TRACE(::testing::Message() << "pixel " << i);
      for (int k = 0; k < 4; ++k) ASSERT_TRUE(std::isfinite(light[i * 4 + k]));
      if (c.occupancy == 0.0f) {
        ASSERT_EQ(light[i * 4], 0.0f) << "no voxel, no light";
        ASSERT_NEAR(occlusion[i * 4], 1.0f, 1e-3f) << "no voxel, open";
      } else {
        // Light in the voxel colour's proportions, the cones blocked at once (the
        // open history is clamped to the uniform new occlusion).
        ASSERT_GT(light[i * 4], 0.05f);
        ASSERT_NEAR(light[i * 4 + 1] / light[i * 4], kColour[1] / kColour[0], 0.05f);
        ASSERT_LT(occlusion[i * 4], 0.2f);
      }
    }
  }
}

// ----- what the traces read: only the levels the voxelizer fills, the box from a
// surface outside it, and the fog's steps counted across the box

// A port of the fog's value noise (voxel_volume.glsl), for the CPU reference.
float noise_hash(int x, int y, int z) {
  const uint32_t ux = static_cast<uint32_t>(x + (1 << 20));
  const uint32_t uy = static_cast<uint32_t>(y + (1 << 20));
  const uint32_t uz = static_cast<uint32_t>(z + (1 << 20));
  uint32_t h = (ux * 73856093u) ^ (uy * 19349663u) ^ (uz * 83492791u);
  h ^= h >> 13;
  h *= 1274126177u;
  h ^= h >> 16;
  return static_cast<float>(h & 0xffffu) / 65535.0f;
}

double value_noise(double px, double py, double pz) {
  const double cx = std::floor(px), cy = std::floor(py), cz = std::floor(pz);
  auto smooth = [](double f) { return f * f * (3.0 - 2.0 * f); };
  const double fx = smooth(px - cx), fy = smooth(py - cy), fz = smooth(pz - cz);
  const int x = static_cast<int>(cx), y = static_cast<int>(cy), z = static_cast<int>(cz);
  auto mix = [](double a, double b, double t) { return a + (b - a) * t; };
  auto row = [&](int dy, int dz) { return mix(noise_hash(x, y + dy, z + dz), noise_hash(x + 1, y + dy, z + dz), fx); };
  return mix(mix(row(0, 0), row(1, 0), fy), mix(row(0, 1), row(1, 1), fy), fz);
}

// The fog's transmittance along a ray from the origin through a volume of
// constant occupancy 1 filling the box -half..half: the density (scattering per
// largest extent, times the noise at the box coordinate) integrated finely.
double fog_transmittance_reference(const VoxelPassSettings& s, double half, const double direction[3],
                                   double distance) {
  constexpr int kSamples = 4000;
  const double sigma = s.fog_scattering / (2.0 * half);
  double depth = 0.0;
  for (int i = 0; i < kSamples; ++i) {
    const double t = (i + 0.5) / kSamples * distance;
    double p[3];
    for (int k = 0; k < 3; ++k) p[k] = (direction[k] * t + half) / (2.0 * half) * 8.0 + s.fog_noise_offset[k];
    const double noise = s.fog_noise_base + s.fog_noise_strength * value_noise(p[0], p[1], p[2]);
    depth += sigma * std::max(noise, 0.0) * distance / kSamples;
  }
  return std::exp(-depth);
}

TEST_F(VoxelPassTest, TracesReadNoLevelAboveTheOnesTheVoxelizerFills) {
  // The same volume twice: every level of its chain filled, and filled only up to
  // the voxelizer's top level with the levels above as the partition makes them
  // (empty). A trace that keeps to the filled levels cannot tell them apart.
  wall_gbuffer();
  const VoxelVolume whole = volume(0.1f, kColour, kBoxMin, kBoxMax, 64);
  const VoxelVolume built = volume(0.1f, kColour, kBoxMin, kBoxMax, 64, kVoxelTopLevel);
  ASSERT_GT(built.occupancy->mip_count, kVoxelTopLevel + 1) << "the stand-in has levels above the top one";

  VoxelPassSettings s = fog_settings();
  s.fog_sampling_mip = 6.0f;  // past the top level
  s.voxel_enabled = 1;
  s.voxel_diffuse = 1;
  s.voxel_specular = 1;
  s.light_falloff = 0.01f;
  s.occlusion_falloff = 0.01f;
  s.light_trace_distance_scale = 1.0f;
  s.trace_max_range = 100.0f;  // wide enough for the cones' footprints to pass level 4
  std::vector<float> light[2], visibility[2], fog[2];
  for (int i = 0; i < 2; ++i) {
    const VoxelVolume& v = i == 0 ? whole : built;
    RenderVoxelizationLighting(deferred_frame_make(context_.get()), &v, &s);
    RenderVolumetricFog(deferred_frame_make(context_.get()), &v, &s);
    gputest::wait_idle();
    ASSERT_TRUE(voxel_lighting_last().lighting_ran);
    ASSERT_TRUE(volumetric_fog_last().dispatched);
    light[i] = read_rgba16f(current(context_->voxel_lighting, kFramebufferSlotColour0));
    visibility[i] = read_rgba16f(voxel_lighting_temp_framebuffer()->slots[kFramebufferSlotColour0 + 1].texture);
    fog[i] = read_rgba16f(current(context_->volumetric_fog, kFramebufferSlotColour0));
  }
  ASSERT_EQ(light[0].size(), static_cast<std::size_t>(kWidth * kHeight * 4));
  EXPECT_GT(light[0][0], 0.05f) << "the cones gather light";
  EXPECT_LT(fog[0][3], 0.99f) << "the fog attenuates";
  for (std::size_t i = 0; i < light[0].size(); i += 4) {
    SCOPED_TRACE(::testing::Message() << "pixel " << i / 4);
    ASSERT_NEAR(light[1][i], light[0][i], 1e-3f) << "voxel light";
    ASSERT_NEAR(visibility[1][i], visibility[0][i], 1e-3f) << "diffuse visibility";
    ASSERT_NEAR(visibility[1][i + 1], visibility[0][i + 1], 1e-3f) << "specular visibility";
    ASSERT_NEAR(fog[1][i + 3], fog[0][i + 3], 1e-3f) << "fog transmittance";
  }
}

TEST_F(VoxelPassTest, ConesFromASurfaceOutsideTheBoxGatherWhereTheyEnterIt) {
  // The wall (depth 8, facing the camera) lies outside the box in every case; its
  // cones run towards the camera (-z), so a box between them and the camera gives
  // light and occlusion, one behind the wall nothing.
  wall_gbuffer();
  struct Case {
    const char* what;
    float min[3];
    float max[3];
    bool reached;
  };
  const Case cases[] = {{"box between the wall and the camera", {-50, -50, -60}, {50, 50, -2}, true},
                        {"box behind the wall", {-50, -50, 12}, {50, 50, 70}, false}};
  VoxelPassSettings s;
  s.voxel_enabled = 1;
  s.voxel_diffuse = 1;
  s.voxel_specular = 0;
  s.light_falloff = 0.01f;
  s.occlusion_falloff = 0.01f;
  s.light_trace_distance_scale = 1.0f;
  s.trace_max_range = 100.0f;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // 64 cells: a voxel of 100 / 64 units, so that a cone's first sample (one voxel
    // out from the wall, pushed another voxel along its normal) is still outside.
    const VoxelVolume v = volume(0.5f, kColour, c.min, c.max, 64);
    RenderVoxelizationLighting(deferred_frame_make(context_.get()), &v, &s);
    gputest::wait_idle();
    ASSERT_TRUE(voxel_lighting_last().lighting_ran);
    const std::vector<float> light = read_rgba16f(current(context_->voxel_lighting, kFramebufferSlotColour0));
    const std::vector<float> visibility =
        read_rgba16f(voxel_lighting_temp_framebuffer()->slots[kFramebufferSlotColour0 + 1].texture);
    ASSERT_EQ(light.size(), static_cast<std::size_t>(kWidth * kHeight * 4));
    for (int i = 0; i < kWidth * kHeight; ++i) {
      SCOPED_TRACE(::testing::Message() << "pixel " << i);
      if (c.reached) {
        ASSERT_GT(light[i * 4], 0.05f) << "light gathered inside the box";
        ASSERT_NEAR(light[i * 4 + 1] / light[i * 4], kColour[1] / kColour[0], 0.05f);
        ASSERT_LT(visibility[i * 4], 0.8f) << "occluded by the box's voxels";
      } else {
        ASSERT_EQ(light[i * 4], 0.0f);
        ASSERT_NEAR(visibility[i * 4], 1.0f, 1e-3f);
      }
    }
  }
}

TEST_F(VoxelPassTest, FogStepsAreCountedAcrossTheBoxSoEveryScaleLooksTheSame) {
  // Noisy fog (the density varies along every ray) in a box of half size 10 x
  // scale around the camera, over a depth ramp of 2 to 8 x scale: the same scene
  // at two scales. With "Trace Step" the number of steps across the box, both
  // scales sample at the same box coordinates; many steps follow the finely
  // integrated reference.
  VoxelPassSettings s = fog_settings();
  s.fog_scattering = 5.0f;
  s.fog_noise_base = 0.2f;
  s.fog_noise_strength = 1.0f;
  s.fog_noise_offset[0] = 0.3f;
  s.fog_noise_offset[1] = 0.1f;
  s.fog_noise_offset[2] = 0.7f;
  const double t = std::tan(30.0 * 3.14159265358979 / 180.0);
  const double aspect = static_cast<double>(kWidth) / kHeight;
  struct Case {
    float steps;
    bool against_reference;
  };
  for (const Case& c : {Case{10.0f, false}, Case{400.0f, true}}) {
    SCOPED_TRACE(::testing::Message() << "Trace Step " << c.steps);
    s.fog_trace_step = c.steps;
    std::vector<float> fog[2];
    for (int k = 0; k < 2; ++k) {
      const float scale = k == 0 ? 1.0f : 10.0f;
      const float lo[3] = {-10 * scale, -10 * scale, -10 * scale};
      const float hi[3] = {10 * scale, 10 * scale, 10 * scale};
      const VoxelVolume v = volume(1.0f, kColour, lo, hi);
      std::vector<float> z(kWidth * kHeight);
      for (int y = 0; y < kHeight; ++y) {
        for (int x = 0; x < kWidth; ++x) z[y * kWidth + x] = scale * (2.0f + 6.0f * x / (kWidth - 1));
      }
      upload_depth(context_->depth_index & 1, z);
      RenderVolumetricFog(deferred_frame_make(context_.get()), &v, &s);
      gputest::wait_idle();
      ASSERT_TRUE(volumetric_fog_last().dispatched);
      fog[k] = read_rgba16f(current(context_->volumetric_fog, kFramebufferSlotColour0));
      ASSERT_EQ(fog[k].size(), static_cast<std::size_t>(kWidth * kHeight * 4));
    }
    double lowest = 1.0;
    for (int y = 0; y < kHeight; ++y) {
      for (int x = 0; x < kWidth; ++x) {
        SCOPED_TRACE(::testing::Message() << "pixel " << x << "," << y);
        const std::size_t at = (static_cast<std::size_t>(y) * kWidth + x) * 4 + 3;
        ASSERT_NEAR(fog[1][at], fog[0][at], 0.003f) << "the two scales";
        if (!c.against_reference) continue;
        const double vx = ((x + 0.5) / kWidth * 2 - 1) * t * aspect;
        const double vy = (1 - (y + 0.5) / kHeight * 2) * t;
        const double length = std::sqrt(1 + vx * vx + vy * vy);
        const double direction[3] = {vx / length, vy / length, 1.0 / length};
        const double distance = (2.0 + 6.0 * x / (kWidth - 1)) * length;
        const double expected = fog_transmittance_reference(s, 10.0, direction, distance);
        ASSERT_NEAR(fog[0][at], expected, 0.01) << "transmittance";
        lowest = std::min(lowest, expected);
      }
    }
    if (c.against_reference) {
      EXPECT_LT(lowest, 0.6) << "the reference fog is thick enough to tell";
    }
  }
}

}  // namespace

}  // namespace deferred_voxel_passes_test
