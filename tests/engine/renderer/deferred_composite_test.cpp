// The deferred composite and its temporal resolve on the device, the copy of a
// material property into the stencil, and every deferred program compiling and
// running clean under the validation layer at a small render size.
#include "engine/renderer/deferred_composite.h"
#include "engine/renderer/deferred_frame.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstring>
#include <memory>
#include <vector>

#include "engine/api/grd_buffer.h"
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
#include "sequencer/sequence.h"
#include "system/cmdline.h"
#include "system/half_float.h"
#include "system/render_size.h"

namespace deferred_composite_test {

namespace {

// 12 x 10: not a multiple of the 8 x 8 groups, so a truncated group count would
// leave the last columns and rows unwritten.
constexpr int kWidth = 12;
constexpr int kHeight = 10;

class DeferredCompositeTest : public DeferredPassTest {
 protected:
  void SetUp() override {
    RenderTest::SetUp();
    set_up_deferred("composite", kWidth, kHeight);
    Camera camera;
    camera.aspect = static_cast<float>(kWidth) / kHeight;
    camera.position = {0.0f, 0.0f, -5.0f};
    entSetupTransformation(&camera);
    matrix_inverse_rigid(camera.world, camera.view);
    context_->camera = camera;
  }
  void TearDown() override {
    gputest::wait_idle();
    tear_down_deferred();
    RenderTest::TearDown();
  }

  // The lit image of a static scene: a pattern with a hard edge and a bright spot.
  static std::vector<float> lit_pattern() {
    std::vector<float> values(kWidth * kHeight * 4);
    for (int y = 0; y < kHeight; ++y) {
      for (int x = 0; x < kWidth; ++x) {
        float* v = &values[(y * kWidth + x) * 4];
        v[0] = x < 6 ? 0.2f : 0.8f;
        v[1] = 0.05f * static_cast<float>(y);
        v[2] = (x == 9 && y == 7) ? 6.0f : 0.1f * static_cast<float>(x % 3);
        v[3] = 1.0f;
      }
    }
    return values;
  }
  static void upload_halves(Texture* t, const std::vector<float>& values) {
    CpuImagePtr image = imgCreate(static_cast<uint32_t>(t->width), static_cast<uint32_t>(t->height), IMAGE_TYPE_RGBA16F);
    auto* h = reinterpret_cast<uint16_t*>(image->pixels);
    for (std::size_t i = 0; i < values.size(); ++i) h[i] = float_to_half(values[i]);
    texture_upload_region(t->id, 0, 0, 0, image->width, image->height, image.get());
  }
  static std::vector<float> read_halves(const Texture* t) {
    const std::vector<uint8_t> bytes = read_level(t);
    std::vector<float> out(bytes.size() / 2);
    for (std::size_t i = 0; i < out.size(); ++i) {
      uint16_t h;
      std::memcpy(&h, bytes.data() + 2 * i, 2);
      out[i] = half_to_float(h);
    }
    return out;
  }
  // One frame: start, the lit image, the composite (of a project shown or not).
  void frame(float blend, bool shown = false) {
    DeferredContext& c = *context_;
    ASSERT_TRUE(deferred_render_begin(&c, c.deep_shadow));
    fbPop();
    upload_halves(c.global_shadows, lit_pattern());
    DeferredCompositeSetup setup;
    setup.set("new_frame_blend", blend);
    setup.set("clamp_gamma", 1.0f);
    DeferredFrame handed = deferred_frame_make(&c, setup);
    handed.shown = shown;
    deferred_composite(handed);
    gputest::wait_idle();
  }
  static Texture* slot_texture(GFXAPI::Framebuffer* fb) {
    return fb ? fb->slots[kFramebufferSlotColour0].texture : nullptr;
  }
  static double max_rgb_difference(const std::vector<float>& a, const std::vector<float>& b, bool* finite) {
    double worst = 0;
    *finite = true;
    for (std::size_t i = 0; i < a.size(); ++i) {
      if (i % 4 == 3) continue;
      if (!std::isfinite(a[i])) *finite = false;
      worst = std::max(worst, std::abs(static_cast<double>(a[i]) - b[i]) / (1.0 + std::abs(b[i])));
    }
    return worst;
  }

};

TEST_F(DeferredCompositeTest, EveryDeferredProgramCompiles) {
  const DeferredPrograms& p = deferred_shared().programs;
  for (const Program* program : {p.ibl, p.merge_rt, p.lights, p.downsample_depth, p.composite, p.composite_simple,
                                 p.taa_luminance, p.taa, p.copy_to_stencil}) {
    ASSERT_NE(program, nullptr);
    EXPECT_EQ(program->invalid, 0) << program->name;
  }
  EXPECT_TRUE(p.composite_simple->defines.contains("COMPOSITE_SIMPLE"));
  EXPECT_TRUE(p.taa_luminance->defines.contains("TAA_LUMINANCE_WEIGHTING"));
  EXPECT_TRUE(p.taa->defines.empty());
}

TEST_F(DeferredCompositeTest, BlendFactorChoosesBetweenTheFinalTargetAndTheResolve) {
  struct Case {
    float blend;
    bool resolved;
  };
  const std::vector<float> lit = lit_pattern();
  for (const Case k : {Case{1.0f, false}, Case{0.25f, true}}) {
    SCOPED_TRACE(k.blend);
    frame(k.blend);
    const CompositeRecord& record = deferred_composite_last();
    EXPECT_EQ(record.resolved, k.resolved);
    EXPECT_TRUE(record.simple) << "no -ui: the player's program";
    EXPECT_EQ(record.debug_view, 0);
    Texture* final_target = deferred_final_composite(context_.get());
    EXPECT_EQ(record.composite_target, k.resolved ? deferred_shared().temp_rgba16f : final_target);
    bool finite = false;
    // Whatever was resolved, the composite of a lit image without other terms is the
    // lit image itself, in every pixel including the last partial group.
    EXPECT_LT(max_rgb_difference(read_halves(record.composite_target), lit, &finite), 2e-3);
    EXPECT_TRUE(finite);
    const std::vector<float> out = read_halves(final_target);
    for (std::size_t i = 3; i < out.size(); i += 4) ASSERT_FLOAT_EQ(out[i], 1.0f) << "pixel " << i / 4;
  }
}

TEST_F(DeferredCompositeTest, AStaticSceneConvergesUnderTheResolveAndHistoryNeverBringsNaN) {
  // Poison both history targets: the resolve must not pass a NaN on.
  std::vector<float> poison(kWidth * kHeight * 4, std::nanf(""));
  for (Texture* t : context_->final_composite) upload_halves(t, poison);
  const std::vector<float> lit = lit_pattern();
  bool finite = false;
  for (int i = 0; i < 40; ++i) {
    frame(0.25f);
    if (i == 0) {
      max_rgb_difference(read_halves(deferred_final_composite(context_.get())), lit, &finite);
      EXPECT_TRUE(finite) << "first frame over a NaN history";
    }
  }
  const double difference = max_rgb_difference(read_halves(deferred_final_composite(context_.get())), lit, &finite);
  EXPECT_TRUE(finite);
  EXPECT_LT(difference, 4e-3) << "converged to the picture without the resolve";
}

TEST_F(DeferredCompositeTest, TheFirstFrameIsItsOwnHistory) {
  // The history targets start cleared (black). Blending the first frame with them
  // would darken it (dark fringes fading over several frames): the first frame is
  // taken as it is, and the resolve starts with the second, on the first one's picture.
  const std::vector<float> lit = lit_pattern();
  bool finite = false;
  frame(0.25f);
  EXPECT_FALSE(deferred_composite_last().resolved) << "nothing to resolve against yet";
  EXPECT_LT(max_rgb_difference(read_halves(deferred_final_composite(context_.get())), lit, &finite), 2e-3);
  EXPECT_TRUE(finite);
  frame(0.25f);
  EXPECT_TRUE(deferred_composite_last().resolved);
  EXPECT_LT(max_rgb_difference(read_halves(deferred_final_composite(context_.get())), lit, &finite), 2e-3);
  EXPECT_TRUE(finite);
}

// The frame says whether its project is the one shown; the timeline is not asked
// (the project here is on no timeline at all).
TEST_F(DeferredCompositeTest, TheEditorsCompositeShowsDebugViewsOnlyForTheProjectItsFrameSaysIsShown) {
  const char* argv[] = {"kestrune", "-ui"};
  cmdlineSet(2, argv);
  texture_clear_color_now(deferred_colour(context_.get(), true), VkClearColorValue{{0.5f, 0.25f, 0.125f, 1.0f}});
  texture_clear_color_now(deferred_colour(context_.get()), VkClearColorValue{{0.5f, 0.25f, 0.125f, 1.0f}});
  viewport_debug_view() = 1;  // "Albedo"
  struct Case {
    bool shown;
    int32_t view;
  };
  const std::vector<float> lit = lit_pattern();
  for (const Case k : {Case{false, 0}, Case{true, 1}}) {
    SCOPED_TRACE(k.shown);
    ASSERT_NE(GetCurrentProject(), project_);
    frame(1.0f, k.shown);
    const CompositeRecord& record = deferred_composite_last();
    EXPECT_FALSE(record.simple) << "-ui: the editor's program";
    EXPECT_EQ(record.debug_view, k.view);
    const std::vector<float> out = read_halves(deferred_final_composite(context_.get()));
    bool finite = false;
    if (k.view == 0) {
      EXPECT_LT(max_rgb_difference(out, lit, &finite), 2e-3) << "the picture itself";
    } else {
      const float albedo[3] = {0.5f, 0.25f, 0.125f};
      for (std::size_t i = 0; i < out.size(); ++i) {
        if (i % 4 != 3) {
          ASSERT_FLOAT_EQ(out[i], albedo[i % 4]) << "value " << i;
        }
      }
    }
  }
  viewport_debug_view() = 0;
  cmdlineSet(0, nullptr);
}

TEST_F(DeferredCompositeTest, TheResolveFollowsTheCameraThroughItsHistory) {
  // A wall at view depth 5 painted in stripes fixed in the world; the camera moves
  // two pixels' width to the side between the frames. Reprojected through the
  // previous camera, the history shows the same stripes as the new picture, so the
  // resolve gives the new picture; without reprojection it would blend stripes of
  // other colours in.
  DeferredContext& c = *context_;
  const double z = 5.0, n = c.camera.near_plane, f = c.camera.far_plane;
  const float depth = static_cast<float>((f + n) / (f - n) - 2 * f * n / ((f - n) * z));
  const double t = std::tan(c.camera.fov * 3.14159265358979 / 360.0);
  const double pixel_width = 2 * t * (static_cast<double>(kWidth) / kHeight) * z / kWidth;
  auto picture = [&](double camera_x) {
    std::vector<float> values(kWidth * kHeight * 4);
    for (int y = 0; y < kHeight; ++y) {
      for (int x = 0; x < kWidth; ++x) {
        const double world_x = camera_x + ((x + 0.5) / kWidth * 2 - 1) * t * (static_cast<double>(kWidth) / kHeight) * z;
        const int stripe = static_cast<int>(std::floor(world_x / pixel_width + 1000.0));
        float* v = &values[(y * kWidth + x) * 4];
        v[0] = 0.3f * static_cast<float>(stripe % 3);
        v[1] = 0.2f;
        v[2] = 0.1f * static_cast<float>(stripe % 2);
        v[3] = 1.0f;
      }
    }
    return values;
  };
  auto render = [&](double camera_x, float blend) {
    // As a frame does: start (the last camera becomes the previous one), then the
    // frame's camera.
    ASSERT_TRUE(deferred_render_begin(&c, c.deep_shadow));
    fbPop();
    c.camera.position = {static_cast<float>(camera_x), 0.0f, -5.0f};
    entSetupTransformation(&c.camera);
    matrix_inverse_rigid(c.camera.world, c.camera.view);
    texture_clear_depth_now(deferred_depth(&c)->id, depth);
    upload_halves(c.global_shadows, picture(camera_x));
    DeferredCompositeSetup setup;
    setup.set("new_frame_blend", blend);
    setup.set("clamp_gamma", 1.0f);
    deferred_composite(deferred_frame_make(&c, setup));
    gputest::wait_idle();
  };
  render(0.0, 1.0f);
  render(2 * pixel_width, 0.25f);
  ASSERT_TRUE(deferred_composite_last().resolved);
  const std::vector<float> out = read_halves(deferred_final_composite(&c));
  const std::vector<float> want = picture(2 * pixel_width);
  for (int y = 0; y < kHeight; ++y) {
    for (int x = 0; x < kWidth - 3; ++x) {  // the last columns have no history
      for (int ch = 0; ch < 3; ++ch) {
        const std::size_t i = (y * kWidth + x) * 4 + ch;
        EXPECT_NEAR(out[i], want[i], 3e-3) << "pixel " << x << "," << y << " channel " << ch;
      }
    }
  }
}

// The composite works on the context and the reflection switch of the frame it is
// handed, not on another context that exists beside it.
TEST_F(DeferredCompositeTest, CompositeWorksOnItsFramesContextAndReflectionSwitch) {
  DeferredContext& c = *context_;
  std::unique_ptr<DeferredContext> other(deferred_context_create());
  ASSERT_TRUE(deferred_render_begin(&c, c.deep_shadow));
  fbPop();
  upload_halves(c.global_shadows, lit_pattern());
  Texture* ssr = deferred_shared().ssr_dest->slots[kFramebufferSlotColour0].texture;
  ASSERT_NE(ssr, nullptr);
  auto all_zero = [](const std::vector<uint8_t>& bytes) {
    for (uint8_t b : bytes) {
      if (b != 0) return false;
    }
    return true;
  };
  DeferredCompositeSetup setup;
  setup.set("new_frame_blend", 1.0f);
  setup.set("clamp_gamma", 1.0f);
  struct Case {
    bool ssr;
    bool kept;
  };
  for (const Case k : {Case{true, true}, Case{false, false}}) {
    SCOPED_TRACE(k.ssr);
    texture_clear_color_now(ssr, VkClearColorValue{{0.5f, 0.5f, 0.5f, 1.0f}});
    deferred_composite(deferred_frame_make(&c, setup, k.ssr));
    gputest::wait_idle();
    EXPECT_EQ(deferred_composite_last().composite_target, deferred_final_composite(&c));
    EXPECT_NE(deferred_composite_last().composite_target, deferred_final_composite(other.get()));
    EXPECT_EQ(!all_zero(read_level(ssr)), k.kept) << "reflections off clear what the composite reads";
  }
  gputest::wait_idle();
}

// Every term of the composite set-up block acts on the picture: each row changes one
// value of the block over fixed inputs (a lit image, voxel light and occlusion,
// screen-space occlusion, raytraced and screen-space reflections, volumetric fog, a
// wall at view depth 5) and the centre pixel moves the way the name says; for the
// strengths, 0 gives the picture whose input is blank (the term contributes nothing).
TEST_F(DeferredCompositeTest, EverySetUpValueActsOnThePictureAsNamed) {
  DeferredContext& c = *context_;
  const double n = c.camera.near_plane, f = c.camera.far_plane, z = 5.0;
  const float depth = static_cast<float>((f + n) / (f - n) - 2 * f * n / ((f - n) * z));
  enum Input { kNone, kVoxelLight, kVoxelOcclusion, kScreenOcclusion, kOcclusion, kRaytrace, kReflections, kFog,
               kFogLight };
  using Setup = std::vector<std::pair<CompositeSetupWord, float>>;
  // The inputs, with one of them blank, composited with the block; the centre pixel
  // and the top centre pixel (above y = 0).
  struct Pixels {
    std::array<float, 3> centre;
    std::array<float, 3> top;
  };
  float particles = 0.0f;     // the particle target's light (all channels)
  bool facing_away = false;  // the wall's normal points away from the camera
  auto composite = [&](const Setup& values, Input blank) {
    Pixels out{};
    if (!deferred_render_begin(&c, c.deep_shadow)) {
      ADD_FAILURE() << "no frame";
      return out;
    }
    fbPop();
    const DeferredShared& shared = deferred_shared();
    auto fill = [](Texture* t, float r, float g, float b, float a) {
      EXPECT_NE(t, nullptr);
      if (t) texture_clear_color_now(t, VkClearColorValue{{r, g, b, a}});
    };
    fill(c.global_shadows, 0.2f, 0.3f, 0.4f, 1.0f);
    fill(deferred_colour(&c), 0.5f, 0.5f, 0.5f, 1.0f);
    fill(shared.emissive, 0.0f, 0.0f, 0.0f, 0.0f);
    const bool light = blank != kVoxelLight;
    fill(deferred_pair_slot(c.voxel_lighting, &c, kFramebufferSlotColour0), light ? 0.4f : 0.0f,
         light ? 0.2f : 0.0f, light ? 0.1f : 0.0f, 1.0f);
    const bool voxel_occluded = blank != kVoxelOcclusion && blank != kOcclusion;
    fill(deferred_pair_slot(c.voxel_lighting, &c, kFramebufferSlotColour0 + 1), voxel_occluded ? 0.5f : 1.0f,
         voxel_occluded ? 0.5f : 1.0f, 1.0f, 1.0f);
    const bool screen_occluded = blank != kScreenOcclusion && blank != kOcclusion;
    fill(c.hbao, screen_occluded ? 0.5f : 1.0f, 0.0f, 0.0f, 0.0f);
    const float rt = blank == kRaytrace ? 0.0f : 0.3f;
    fill(deferred_pair_slot(c.raytrace, &c, kFramebufferSlotColour0), rt, rt, rt, 1.0f);
    const float ssr = blank == kReflections ? 0.0f : 0.25f;
    fill(shared.ssr_dest->slots[kFramebufferSlotColour0].texture, ssr, ssr, ssr, 1.0f);
    // Fog: dim blue in-scattered light over half the transmittance; blank: none.
    const float fog_light = blank == kFogLight ? 0.0f : 1.0f;
    if (blank == kFog) {
      fill(deferred_pair_slot(c.volumetric_fog, &c, kFramebufferSlotColour0), 1.0f, 1.0f, 1.0f, 1.0f);
    } else {
      fill(deferred_pair_slot(c.volumetric_fog, &c, kFramebufferSlotColour0), 0.0f, 0.0f, 0.2f * fog_light, 0.5f);
    }
    fill(slot_texture(deferred_particles_framebuffer()), particles, particles, particles, 1.0f);
    // The wall's normal: towards the camera (the octahedral packing of (0, 0, -1)),
    // or away from it.
    VkClearColorValue normal{};
    normal.uint32[0] = facing_away ? 0u : 0x7fff7fffu;
    texture_clear_color_now(c.normal, normal);
    texture_clear_depth_now(deferred_depth(&c)->id, depth);
    DeferredCompositeSetup setup;
    setup.set("new_frame_blend", 1.0f);  // no temporal resolve
    setup.set("clamp_gamma", 1.0f);
    for (const auto& [word, value] : values) setup.set(word, value);
    deferred_composite(deferred_frame_make(&c, setup, true));
    gputest::wait_idle();
    const std::vector<float> picture = read_halves(deferred_final_composite(&c));
    for (int k = 0; k < 3; ++k) {
      out.centre[k] = picture[((kHeight / 2) * kWidth + kWidth / 2) * 4 + k];
      out.top[k] = picture[(0 * kWidth + kWidth / 2) * 4 + k];
    }
    return out;
  };
  auto sum = [](const std::array<float, 3>& v) { return v[0] + v[1] + v[2]; };

  // Words of the block (x, y, z of a vector member as components 0, 1, 2).
  constexpr CompositeSetupWord kAmbientX{"ambient", 0}, kAmbientY{"ambient", 1}, kAmbientZ{"ambient", 2},
      kFillZ{"fill", 2};
  static constexpr CompositeSetupWord kBlendMode{"blend_mode"};
  constexpr CompositeSetupWord kFogColourZ{"fog_color", 2}, kFogRange{"fog_range"}, kFogHeight{"fog_height"},
      kFogHeightDensity{"fog_height_density"}, kVxOcclusion{"vx_occlusion_strength"},
      kVxIllumination{"vx_illumination_strength"}, kVxIlluminationBase{"vx_illumination_base_strength"},
      kOcclusionBase{"occlusion_base_strength"}, kSsr{"ssr_strength"}, kSsaoIntensity{"ssao_intensity"},
      kFogStrength{"fog_strength"}, kFogIntensity{"fog_intensity"}, kRtStrength{"rt_strength"};
  // Everything at full strength, the occlusion reaching the lit image, no distance fog.
  const Setup full = {{kVxIllumination, 1.0f}, {kVxOcclusion, 1.0f}, {kOcclusionBase, 1.0f}, {kSsaoIntensity, 1.0f},
                      {kSsr, 1.0f},          {kRtStrength, 1.0f},  {kFogStrength, 1.0f},   {kFogIntensity, 1.0f}};
  enum Direction { kBrighter, kDarker, kBluer };
  struct Row {
    const char* name;
    CompositeSetupWord word;
    float off;       // the value that turns the term off (compared with its blank input)
    float on;        // a value that shows the term more strongly than `off`
    Input blank;     // kNone: the value has no "off" (compared by direction only)
    Direction more;  // how the picture moves from `off` to `on`
    Setup extra = {};
  };
  const Row rows[] = {
      {"VX Illumination Strength", kVxIllumination, 0.0f, 1.0f, kVoxelLight, kBrighter},
      {"VX Illumination Base Strength", kVxIlluminationBase, 0.0f, 1.0f, kVoxelLight, kBrighter,
       {{kVxIllumination, 0.0f}}},
      {"VX Occlusion Strength", kVxOcclusion, 0.0f, 1.0f, kVoxelOcclusion, kDarker},
      {"Occlusion Base Strength", kOcclusionBase, 0.0f, 1.0f, kOcclusion, kDarker},
      {"SSAO Intensity", kSsaoIntensity, 0.0f, 2.0f, kScreenOcclusion, kDarker},
      {"RT Strength", kRtStrength, 0.0f, 2.0f, kRaytrace, kBrighter},
      {"SSR Strength", kSsr, 0.0f, 2.0f, kReflections, kBrighter},
      {"fog Strength (0 also when Enabled is off)", kFogStrength, 0.0f, 2.0f, kFog, kDarker},
      {"fog Intensity", kFogIntensity, 0.0f, 3.0f, kFogLight, kBluer},
      {"fog range (shorter: more fog)", kFogRange, 1000.0f, 2.0f, kNone, kBluer,
       {{kFogColourZ, 1.0f}, {kFogHeightDensity, 1.0f}}},
      {"fog color", kFogColourZ, 0.0f, 1.0f, kNone, kBluer, {{kFogRange, 4.0f}, {kFogHeightDensity, 1.0f}}},
      {"ambient", kAmbientZ, 0.0f, 1.0f, kNone, kBluer},
      {"ambient (occluded like the rest)", kAmbientX, 0.0f, 1.0f, kNone, kBrighter, {{kAmbientY, 1.0f}}},
      {"fill", kFillZ, 0.0f, 1.0f, kNone, kBluer},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Setup off = full;
    for (const auto& e : row.extra) off.push_back(e);
    Setup on = off;
    off.push_back({row.word, row.off});
    on.push_back({row.word, row.on});
    const Pixels a = composite(off, kNone);
    const Pixels b = composite(on, kNone);
    if (row.blank != kNone) {
      const Pixels blank = composite(off, row.blank);
      for (int k = 0; k < 3; ++k) EXPECT_NEAR(a.centre[k], blank.centre[k], 2e-3) << "0 turns the term off, channel " << k;
    }
    switch (row.more) {
      case kBrighter:
        EXPECT_GT(sum(b.centre), sum(a.centre) + 0.02f);
        break;
      case kDarker:
        EXPECT_LT(sum(b.centre), sum(a.centre) - 0.02f);
        break;
      case kBluer:
        EXPECT_GT(b.centre[2] - b.centre[0], a.centre[2] - a.centre[0] + 0.01f);
        break;
    }
  }

  // The fill light comes from the eye: a wall facing away gets none of it, while
  // the ambient light reaches it all the same.
  facing_away = true;
  EXPECT_NEAR(sum(composite(Setup{{kFillZ, 1.0f}}, kNone).centre), sum(composite(Setup{}, kNone).centre), 2e-3)
      << "fill on a wall facing away";
  EXPECT_GT(sum(composite(Setup{{kAmbientZ, 1.0f}}, kNone).centre), sum(composite(Setup{}, kNone).centre) + 0.02f)
      << "ambient on a wall facing away";
  facing_away = false;

  // Blend mode: "Additive" (0) adds the particles' light; "Alpha Blend" (1) also
  // covers what lies behind by the particles' brightness: white particles at 0.6
  // leave 0.4 of the picture behind them.
  auto blend_mode = [](int32_t mode) {
    float value = 0.0f;
    std::memcpy(&value, &mode, sizeof(value));
    return std::pair<CompositeSetupWord, float>{kBlendMode, value};
  };
  const Pixels behind = composite(full, kNone);
  particles = 0.6f;
  const Pixels added = composite(full, kNone);
  Setup alpha = full;
  alpha.push_back(blend_mode(1));
  const Pixels covered = composite(alpha, kNone);
  particles = 0.0f;
  for (int k = 0; k < 3; ++k) {
    EXPECT_NEAR(added.centre[k], behind.centre[k] + 0.6f, 3e-3) << "additive, channel " << k;
    EXPECT_NEAR(covered.centre[k], behind.centre[k] * 0.4f + 0.6f, 3e-3) << "alpha blend, channel " << k;
  }

  // The height fog: with the fog thinning to its height density just above y = 0,
  // the top of the wall (above the ground) is fogged by that density and the
  // middle (at the ground) as by the range alone.
  const Setup heights = {{kFogColourZ, 1.0f}, {kFogRange, 3.0f}, {kFogHeight, 0.05f}};
  Setup thin = heights, thick = heights;
  thin.push_back({kFogHeightDensity, 0.0f});
  thick.push_back({kFogHeightDensity, 1.0f});
  const Pixels low = composite(thin, kNone);
  const Pixels high = composite(thick, kNone);
  EXPECT_GT(high.top[2] - high.top[0], low.top[2] - low.top[0] + 0.05f) << "fog height density: more fog above";
  Setup taller = thin;
  taller.push_back({kFogHeight, 50.0f});
  const Pixels tall = composite(taller, kNone);
  EXPECT_GT(tall.top[2] - tall.top[0], low.top[2] - low.top[0] + 0.05f) << "fog height: the ground's fog reaches higher";
  EXPECT_EQ(gputest::validation_errors(), 0u);
}

TEST_F(DeferredCompositeTest, MaterialPropertyMarksTheStencilOfBothDepthTargets) {
  DeferredContext& c = *context_;
  ASSERT_TRUE(deferred_render_begin(&c, c.deep_shadow));
  fbPop();
  // The frame's material table: draw 1 reflective, 2 transparent, 3 both, 4 neither.
  const uint32_t flags[5] = {0x1u | 0x20u, 0x1u, 0x20u, 0x21u, 0x4u};
  std::vector<MaterialPropertiesEntry> entries(512);
  for (int i = 0; i < 5; ++i) entries[i].flags = flags[i];
  GpuBuffer* table = storage("material table", entries.size() * sizeof(MaterialPropertiesEntry));
  gpu_buffer_write(table, 0, entries.size() * sizeof(MaterialPropertiesEntry), entries.data());
  deferred_property_bindings().material_properties = buffer_binding_whole(table);
  // Column x shows draw x % 5 (0: nothing drawn, whatever record 0 holds).
  Texture* tags = texture("raytracer material", kWidth, kHeight, IMAGE_TYPE_RGBA32UI);
  CpuImagePtr image = imgCreate(kWidth, kHeight, IMAGE_TYPE_RGBA32UI);
  auto* t = reinterpret_cast<uint32_t*>(image->pixels);
  for (int y = 0; y < kHeight; ++y) {
    for (int x = 0; x < kWidth; ++x) {
      t[(y * kWidth + x) * 4 + 2] = 0xFFFFFFFFu;  // component tags are not what is tested
      t[(y * kWidth + x) * 4 + 3] = static_cast<uint32_t>(x % 5);
    }
  }
  texture_upload_region(tags->id, 0, 0, 0, kWidth, kHeight, image.get());
  for (int32_t value : {1, 32, 33}) {
    SCOPED_TRACE(value);
    auto marked = [&](int x) { return x % 5 != 0 && (flags[x % 5] & static_cast<uint32_t>(value)) != 0; };
    deferred_copy_material_to_stencil(deferred_frame_make(&c), tags, value);
    gputest::wait_idle();
    const std::vector<uint8_t> depth = read_level(deferred_depth(&c));
    ASSERT_EQ(depth.size(), static_cast<std::size_t>(kWidth * kHeight * 5));
    for (int y = 0; y < kHeight; ++y) {
      for (int x = 0; x < kWidth; ++x) {
        EXPECT_EQ(depth[(y * kWidth + x) * 5 + 4], marked(x) ? 1 : 0) << x << "," << y;
      }
    }
    const std::vector<uint8_t> half = read_level(c.half_depth_targets[c.depth_index]);
    ASSERT_EQ(half.size(), static_cast<std::size_t>(kWidth / 2 * kHeight / 2 * 5));
    for (int x = 0; x < kWidth / 2; ++x) {
      EXPECT_EQ(half[x * 5 + 4], marked(2 * x) ? 1 : 0) << "half size reads every second texel, " << x;
    }
  }
}

}  // namespace

}  // namespace deferred_composite_test
