// The post effects rendered on the software driver and read back, against CPU
// references: the tone curves on a ramp, the glow of one bright block, depth of
// field in and out of focus, the overlay where its transform puts it, and the
// tag-masked displace and aberration.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

#include "engine/api/texture_transfer.h"
#include "engine/graph/resource_registry.h"
#include "engine/renderer/deferred_targets.h"
#include "engine/renderer/scene_hierarchy.h"
#include "engine/shaders/program.h"
#include "fx/texture/postaberrationfx.h"
#include "fx/texture/postdepthoffieldfx.h"
#include "fx/texture/postdisplacefx.h"
#include "fx/texture/postglowfx.h"
#include "fx/texture/postsimpleimage2dfx.h"
#include "fx/texture/posttonemapfx.h"
#include "post_test_env.h"

namespace post_effects_render_test {

namespace {

using posttest::Picture;
using posttest::PostTest;

// The shader's curves, written out again as the reference.
float curve(int type, float x) {
  x = std::max(x, 0.0f);
  switch (type) {
    case 1:
      return std::clamp((x * (2.51f * x + 0.03f)) / (x * (2.43f * x + 0.59f) + 0.14f), 0.0f, 1.0f);
    case 2: {
      auto p = [](float v) {
        const float A = 0.15f, B = 0.50f, C = 0.10f, D = 0.20f, E = 0.02f, F = 0.30f;
        return ((v * (A * v + C * B) + D * E) / (v * (A * v + B) + D * F)) - E / F;
      };
      return p(2.0f * x) / p(11.2f);
    }
    case 3:
      return x / (1.0f + x);
    case 4: {
      const float v = std::max(0.0f, x - 0.004f);
      return (v * (6.2f * v + 0.5f)) / (v * (6.2f * v + 1.7f) + 0.06f);
    }
    default:
      return std::clamp(x, 0.0f, 1.0f);
  }
}

// A horizontal ramp 0..4 in red, 0..1 in green, 2 in blue.
Picture ramp(int w, int h) {
  Picture p(w, h);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      const float t = static_cast<float>(x) / static_cast<float>(w - 1);
      p.set(x, y, 4.0f * t, t, 2.0f);
    }
  }
  return p;
}

Picture checker(int w, int h) {
  Picture p(w, h);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      const float v = ((x + y) & 1) ? 1.0f : 0.0f;
      p.set(x, y, v, v, v);
    }
  }
  return p;
}

// Half floats keep 11 significant bits.
constexpr float kHalfTol = 2.5e-3f;

}  // namespace

class PostRenderTest : public PostTest {};

TEST_F(PostRenderTest, TonemapCurvesOnARamp) {
  const Picture input = ramp(32, 24);
  const Pair p = pair(input);
  for (int type = 0; type < 5; ++type) {
    SCOPED_TRACE(::testing::Message() << "curve " << type);
    auto* node = make<posttonemapfx>("PostTonemap", "tm" + std::to_string(type));
    ASSERT_NE(node, nullptr);
    ASSERT_TRUE(post_program_ok(node->program));
    node->param(TonemapParam::Type)->value[0] = static_cast<float>(type);
    node->param(TonemapParam::Exposure)->value[0] = 1.5f;
    const Picture out = apply(node, p);
    for (int x = 0; x < 32; ++x) {
      const float* src = input.at(x, 5);
      const float* got = out.at(x, 5);
      for (int c = 0; c < 3; ++c) {
        const float want = curve(type, src[c] * 1.5f);
        ASSERT_NEAR(got[c], want, kHalfTol * std::max(1.0f, want)) << "x " << x << " channel " << c;
      }
      ASSERT_EQ(got[3], 1.0f);
    }
  }
}

TEST_F(PostRenderTest, TonemapGradingContrastSaturationAndBlend) {
  const Picture input = ramp(32, 24);
  const Pair p = pair(input);
  auto* node = make<posttonemapfx>("PostTonemap", "grade");
  ASSERT_NE(node, nullptr);
  // Gain 2 with its gamma 1/2: 2 * x^2 on the clipped ramp.
  node->param(TonemapParam::Gain)->value[3] = 1.0f;
  Picture out = apply(node, p);
  for (int x = 0; x < 32; ++x) {
    const float v = std::clamp(input.at(x, 0)[1], 0.0f, 1.0f);
    ASSERT_NEAR(out.at(x, 0)[1], 2.0f * v * v, kHalfTol * 2.0f) << x;
  }
  // Saturation 0 gives grey; blend 0 gives the source back.
  node->param(TonemapParam::Gain)->value[3] = 0.0f;
  node->param(TonemapParam::Saturation)->value[0] = 0.0f;
  out = apply(node, p);
  for (int x = 0; x < 32; ++x) {
    const float* s = input.at(x, 3);
    float c[3];
    for (int k = 0; k < 3; ++k) c[k] = std::clamp(s[k], 0.0f, 1.0f);
    const float luma = 0.2126f * c[0] + 0.7152f * c[1] + 0.0722f * c[2];
    for (int k = 0; k < 3; ++k) ASSERT_NEAR(out.at(x, 3)[k], luma, kHalfTol) << x;
  }
  node->param(TonemapParam::Blend)->value[0] = 0.0f;
  out = apply(node, p);
  for (std::size_t i = 0; i < input.rgba.size(); ++i) ASSERT_NEAR(out.rgba[i], input.rgba[i], kHalfTol * 4.0f) << i;
}

TEST_F(PostRenderTest, GlowOfOneBrightBlockSpreadsSymmetricallyAndGrowsWithIntensity) {
  Picture input(32, 24);
  // A 2 x 2 block on even coordinates covers exactly one half-size texel.
  for (int y = 10; y < 12; ++y) {
    for (int x = 14; x < 16; ++x) input.set(x, y, 4.0f, 2.0f, 1.0f);
  }
  const Pair p = pair(input);
  auto* node = make<postglowfx>("PostGlow", "glow");
  ASSERT_NE(node, nullptr);
  node->param(GlowParam::Passes)->value[0] = 2.0f;
  auto glow_energy = [&](const Picture& out) {
    double sum = 0.0;
    for (std::size_t i = 0; i < out.rgba.size(); i += 4) sum += out.rgba[i] - input.rgba[i];
    return sum;
  };
  const Picture one = apply(node, p);
  EXPECT_EQ(node->last_blur_passes, 2);
  EXPECT_EQ(node->last_merge_input, node->temp[1]);
  // Symmetric about the block's centre (between pixels 14/15 and 10/11).
  for (int dy = 0; dy < 6; ++dy) {
    for (int dx = 0; dx < 8; ++dx) {
      const float a = one.at(15 + dx, 11 + dy)[0];
      EXPECT_NEAR(one.at(14 - dx, 11 + dy)[0], a, 2e-3f + a * 2e-3f) << dx << "," << dy;
      EXPECT_NEAR(one.at(15 + dx, 10 - dy)[0], a, 2e-3f + a * 2e-3f) << dx << "," << dy;
      EXPECT_NEAR(one.at(14 - dx, 10 - dy)[0], a, 2e-3f + a * 2e-3f) << dx << "," << dy;
    }
  }
  // It spreads: pixels a few away from the block are lit; the far corner is not.
  EXPECT_GT(one.at(19, 11)[0], 0.01f);
  EXPECT_GT(one.at(15, 15)[0], 0.01f);
  EXPECT_EQ(one.at(0, 0)[0], 0.0f);
  // The tint's channels keep their ratio (green is half the red, as is its threshold excess).
  EXPECT_GT(one.at(17, 11)[0], one.at(17, 11)[1]);

  node->param(GlowParam::Intensity)->value[0] = 2.0f;
  const Picture two = apply(node, p);
  const double e1 = glow_energy(one);
  const double e2 = glow_energy(two);
  EXPECT_GT(e1, 0.5);
  EXPECT_NEAR(e2 / e1, 2.0, 0.02);
  node->param(GlowParam::Intensity)->value[0] = 0.0f;
  const Picture none = apply(node, p);
  EXPECT_NEAR(glow_energy(none), 0.0, 1e-3);
}

TEST_F(PostRenderTest, GlowPingPongAndHalfSizeTextures) {
  Picture input(33, 25);
  const Pair p = pair(input);
  auto* node = make<postglowfx>("PostGlow", "pingpong");
  ASSERT_NE(node, nullptr);
  struct Case {
    float passes;
    int32_t ran;
    int merge_reads;  // index of the temporary texture
  };
  for (const Case& c : {Case{0.0f, 1, 0}, Case{1.0f, 1, 0}, Case{2.0f, 2, 1}, Case{3.0f, 3, 0}}) {
    SCOPED_TRACE(c.passes);
    node->param(GlowParam::Passes)->value[0] = c.passes;
    apply(node, p);
    EXPECT_EQ(node->last_blur_passes, c.ran);
    ASSERT_NE(node->temp[0], nullptr);
    EXPECT_EQ(node->last_merge_input, node->temp[c.merge_reads]);
    EXPECT_EQ(node->temp[0]->width, 16);
    EXPECT_EQ(node->temp[0]->height, 12);
    EXPECT_EQ(node->temp[0]->name, "PostGlowTemp1");
    EXPECT_EQ(node->temp[1]->name, "PostGlowTemp2");
  }
}

TEST_F(PostRenderTest, DepthOfFieldBlursWhatIsOutOfFocusAndKeepsWhatIsInFocus) {
  DeferredContext* context = context_.get();
  ASSERT_NE(context, nullptr);
  Texture* depth = deferred_depth(context);
  ASSERT_NE(depth, nullptr);
  const float stored = 0.5f;
  texture_clear_depth_now(depth->id, stored);
  const float n = camera_.near_plane;
  const float f = camera_.far_plane;
  const float z = 2.0f * n * f / ((f + n) - stored * (f - n));

  const Picture input = checker(32, 24);
  const Pair p = pair(input);
  auto* node = make<postdepthoffieldfx>("PostDepthOfField", "dof");
  ASSERT_NE(node, nullptr);
  node->param(DepthOfFieldParam::FocusScale)->value[0] = 0.01f;  // full blur 1 unit away

  auto contrast = [](const Picture& out) {
    double worst = 0.0;
    for (int y = 4; y < 20; ++y) {
      for (int x = 4; x < 28; ++x) worst = std::max(worst, std::abs(static_cast<double>(out.at(x, y)[0]) - 0.5));
    }
    return worst;
  };
  struct Case {
    const char* name;
    float focus_point;
    float tracking;
    bool sharp;
  };
  const Case cases[] = {{"focused on the surface", z / f, 0.0f, true},
                        {"focused in front of it", 0.0f, 0.0f, false},
                        {"autofocus finds the surface", 0.0f, 1.0f, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    node->param(DepthOfFieldParam::FocusPoint)->value[0] = c.focus_point;
    node->param(DepthOfFieldParam::AutoFocusTracking)->value[0] = c.tracking;
    const Picture out = apply(node, p);
    if (c.sharp) {
      for (std::size_t i = 0; i < input.rgba.size(); ++i) ASSERT_NEAR(out.rgba[i], input.rgba[i], 0.02f) << i / 4;
    } else {
      EXPECT_LT(contrast(out), 0.3) << "the checker is averaged out";
    }
  }
}

TEST_F(PostRenderTest, OverlayLandsWhereItsTransformPutsIt) {
  Texture* red = texture("red", 64, 64, IMAGE_TYPE_RGBA8);
  texture_clear_color_now(red, VkClearColorValue{{1.0f, 0.0f, 0.0f, 1.0f}});
  registry_add_texture(current_registry(), "red", red);
  Picture input(32, 24);
  for (int y = 0; y < 24; ++y) {
    for (int x = 0; x < 32; ++x) input.set(x, y, 0.0f, 0.25f, 0.5f);
  }
  const Pair p = pair(input);
  auto* node = make<postsimpleimage2dfx>("PostSimpleImage2D", "overlay");
  ASSERT_NE(node, nullptr);
  namespace S = SimpleImage2DParam;

  // No image: the source as it was.
  Picture out = apply(node, p);
  for (std::size_t i = 0; i < input.rgba.size(); ++i) ASSERT_NEAR(out.rgba[i], input.rgba[i], kHalfTol) << i;

  node->param(S::ColorTexture)->text = "red";
  node->param(S::ColorScale2D)->value[0] = 0.5f;
  node->param(S::ColorScale2D)->value[1] = 0.5f;
  node->param(S::ColorTranslation)->value[0] = 0.25f;
  node->param(S::ColorTranslation)->value[1] = 0.25f;
  out = apply(node, p);
  for (int y = 0; y < 24; ++y) {
    for (int x = 0; x < 32; ++x) {
      const bool inside = x >= 16 && y >= 12;
      const float* got = out.at(x, y);
      ASSERT_NEAR(got[0], inside ? 1.0f : 0.0f, 0.01f) << x << "," << y;
      ASSERT_NEAR(got[1], inside ? 0.0f : 0.25f, 0.01f) << x << "," << y;
    }
  }
  // Rotated by 90 degrees about its centre, the same square covers the same pixels.
  node->param(S::ColorRotation)->value[0] = 90.0f;
  node->param(S::ColorScale2D)->value[0] = 0.5f * 24.0f / 32.0f;  // a square in pixels
  node->param(S::ColorScale2D)->value[1] = 0.5f;
  out = apply(node, p);
  EXPECT_NEAR(out.at(24, 18)[0], 1.0f, 0.01f) << "the square's centre";
  EXPECT_NEAR(out.at(10, 6)[0], 0.0f, 0.01f) << "far from it";
  // Added instead of replaced: the source's green stays under the red.
  node->param(S::Operation)->value[0] = 1.0f;
  out = apply(node, p);
  EXPECT_NEAR(out.at(24, 18)[0], 1.0f, 0.01f);
  EXPECT_NEAR(out.at(24, 18)[1], 0.25f, 0.01f);
}

TEST_F(PostRenderTest, DisplaceAndAberrationTouchOnlyTaggedPixels) {
  DeferredContext* context = context_.get();
  ASSERT_NE(context, nullptr);
  ASSERT_NE(context->material_tags, nullptr);
  component_tags_set({{"other", 0}, {"warp", 20}});
  // The left half carries "warp" (bit 20: above the low 16 bits), the right half
  // "other" (bit 0).
  std::vector<uint32_t> tags(32 * 24);
  for (int y = 0; y < 24; ++y) {
    for (int x = 0; x < 32; ++x) tags[static_cast<std::size_t>(y * 32 + x)] = x < 16 ? 1u << 20 : 1u;
  }
  posttest::upload_tags(context->material_tags, tags);
  Picture input(32, 24);
  for (int y = 0; y < 24; ++y) {
    for (int x = 0; x < 32; ++x) input.set(x, y, ((x / 3) & 1) ? 1.0f : 0.0f, static_cast<float>(y) / 23.0f, 0.5f);
  }
  const Pair p = pair(input);

  auto* displace = make<postdisplacefx>("PostDisplace", "displace");
  ASSERT_NE(displace, nullptr);
  displace->param(DisplaceParam::IncludedTags)->text = "warp";
  displace->param(DisplaceParam::OffsetStrength)->value[0] = 0.1f;
  displace->param(DisplaceParam::OffsetStrength)->value[1] = 0.2f;
  auto* aberration = make<postaberrationfx>("PostAberration", "aberration");
  ASSERT_NE(aberration, nullptr);
  aberration->param(AberrationParam::IncludedTags)->text = "warp";
  aberration->param(AberrationParam::Strength)->value[0] = 10.0f;

  for (PostNode* node : {static_cast<PostNode*>(displace), static_cast<PostNode*>(aberration)}) {
    SCOPED_TRACE(node->label());
    const Picture out = apply(node, p);
    int changed_left = 0;
    for (int y = 0; y < 24; ++y) {
      for (int x = 0; x < 32; ++x) {
        const float* a = input.at(x, y);
        const float* b = out.at(x, y);
        bool same = true;
        for (int c = 0; c < 4; ++c) same = same && std::abs(a[c] - b[c]) <= kHalfTol;
        if (x >= 16) {
          ASSERT_TRUE(same) << "untagged pixel " << x << "," << y << " changed";
        } else if (!same) {
          ++changed_left;
        }
      }
    }
    EXPECT_GT(changed_left, 16 * 24 / 4) << "tagged pixels were moved";
  }
  // With the tag name of the other half, the roles swap.
  displace->param(DisplaceParam::IncludedTags)->text = "other";
  const Picture out = apply(displace, p);
  for (int y = 0; y < 24; ++y) {
    for (int x = 0; x < 16; ++x) ASSERT_NEAR(out.at(x, y)[0], input.at(x, y)[0], kHalfTol) << x << "," << y;
  }
}

// The aberration draws only when a pixel can carry its tag and its strength moves
// pixels; otherwise it reports that it wrote nothing, so the chain keeps its
// picture (the pass would have copied it). Every pixel carries "warp" (bit 20).
TEST_F(PostRenderTest, TheAberrationDrawsOnlyWhenAPixelCanCarryItsTag) {
  DeferredContext* context = context_.get();
  ASSERT_NE(context, nullptr);
  ASSERT_NE(context->material_tags, nullptr);
  posttest::upload_tags(context->material_tags, std::vector<uint32_t>(32 * 24, 1u << 20));
  Picture input(32, 24);
  for (int y = 0; y < 24; ++y) {
    for (int x = 0; x < 32; ++x) input.set(x, y, ((x / 3) & 1) ? 1.0f : 0.0f, static_cast<float>(y) / 23.0f, 0.5f);
  }
  const Pair p = pair(input);
  auto* aberration = make<postaberrationfx>("PostAberration", "aberration_skip");
  ASSERT_NE(aberration, nullptr);

  struct Case {
    const char* what;
    HashMap<std::string, int32_t> map;  // the frame's tag map
    const char* late_tag;               // a component tag handed out after the map was set
    const char* included;
    float strength;
    bool with_context;
    bool draws;
    bool moves;  // tagged pixels change
  };
  const Case cases[] = {
      {"tag carried", {{"other", 0}, {"warp", 20}}, nullptr, "warp", 10.0f, true, true, true},
      {"tag carried, strength 0", {{"other", 0}, {"warp", 20}}, nullptr, "warp", 0.0f, true, false, false},
      {"tag carried, no deferred context", {{"other", 0}, {"warp", 20}}, nullptr, "warp", 10.0f, false, false, false},
      // A name missing from the map shares index 0: the "other" pixels would match.
      {"missing tag, index 0 in use", {{"other", 0}, {"warp", 20}}, nullptr, "glass", 10.0f, true, true, false},
      {"missing tag, index 0 unused", {{"warp", 20}}, nullptr, "glass", 10.0f, true, false, false},
      {"missing tag, a late component tag on index 0", {{"warp", 20}}, "late", "glass", 10.0f, true, true, false},
      {"no tags at all", {}, nullptr, "warp", 10.0f, true, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    component_tags_set(c.map);
    if (c.late_tag) {
      aberration->tags = {c.late_tag};
      EXPECT_EQ(component_tag_mask(aberration), 1u);
      aberration->tags.clear();
    }
    aberration->param(AberrationParam::IncludedTags)->text = c.included;
    aberration->param(AberrationParam::Strength)->value[0] = c.strength;
    handed_ = c.with_context ? &frame_ : nullptr;
    texture_clear_color_now(p.destination_colour, VkClearColorValue{});
    bool drew = false;
    {
      const PostFrameScope handed(&aberration->effect, handed_);
      aberration->effect.update(&camera_, Timestep{0.0f, 1.0f / 60.0f});
      drew = aberration->effect.apply(&camera_, p.source, p.destination, Renderer::Deferred,
                                      Timestep{0.0f, 1.0f / 60.0f});
    }
    handed_ = &frame_;
    gputest::wait_idle();
    EXPECT_EQ(drew, c.draws);
    EXPECT_EQ(aberration->skipped, !c.draws);
    if (!drew) continue;  // the chain goes on with the source
    const Picture out = posttest::download_rgba16f(p.destination_colour);
    int changed = 0;
    for (int y = 0; y < 24; ++y) {
      for (int x = 0; x < 32; ++x) {
        bool same = true;
        for (int k = 0; k < 4; ++k) same = same && std::abs(input.at(x, y)[k] - out.at(x, y)[k]) <= kHalfTol;
        if (!same) ++changed;
      }
    }
    if (c.moves) {
      EXPECT_GT(changed, 32 * 24 / 4) << "tagged pixels were moved";
    } else {
      EXPECT_EQ(changed, 0) << "no pixel carries the tag: every pixel keeps the source";
    }
  }
}

// The glow's and the depth of field's own framebuffers go with their node: a
// deleted node leaves neither the current framebuffer nor a saved one pointing
// at freed memory.
TEST_F(PostRenderTest, DeletedGlowAndDepthOfFieldLeaveNoFramebufferBehind) {
  const Pair p = pair(ramp(32, 24));
  for (const char* key : {"PostGlow", "PostDepthOfField"}) {
    SCOPED_TRACE(key);
    auto* node = make<PostNode>(key, std::string(key) + "_deleted");
    ASSERT_NE(node, nullptr);
    apply(node, p);
    GFXAPI::Framebuffer* own = nullptr;
    if (auto* glow = dynamic_cast<postglowfx*>(node)) own = glow->temp_fb;
    if (auto* dof = dynamic_cast<postdepthoffieldfx*>(node)) own = dof->coc_fb;
    ASSERT_NE(own, nullptr);
    const auto address = reinterpret_cast<std::uintptr_t>(own);
    fbMakeCurrent(own);
    fbPush();
    fbMakeCurrent(own);
    auto& list = *project_->components;
    list.erase(std::remove(list.begin(), list.end(), node), list.end());
    delete node;
    const bool current_let_go = reinterpret_cast<std::uintptr_t>(fbGetCurrent()) != address;
    EXPECT_TRUE(current_let_go) << "the current framebuffer";
    if (!current_let_go) {
      fb_stack_test_clear();  // the saved place is stale too: do not make it current
      continue;
    }
    fbPop();
    EXPECT_NE(reinterpret_cast<std::uintptr_t>(fbGetCurrent()), address) << "the saved framebuffer";
    fb_stack_test_clear();
  }
}

}  // namespace post_effects_render_test
