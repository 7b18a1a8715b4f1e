// Factor to color on a 4 x 4 replicator grid, read back from the instance colours:
// with a gradient, the gradient's colour at the factor is written into every
// instance; without, "Color" is faded in by the factor; alpha stays. A row of
// recoloured cubes drawn by a mesh renderer shows the colours in the G-buffer.
#include "fx/instancing/instancemodifierfactortocolorfx.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "instance_modifier_test_env.h"

namespace {

class FactorToColorTest : public imtest::InstanceModifierTest {};

// What the shader reads of a baked gradient at u: the evaluations at the two
// neighbouring texel positions (j / 127), blended linearly.
vec3 baked_at(const Gradient& gradient, float u) {
  const GradientCieLABCurveEvaluator evaluator;
  const float x = std::clamp(u, 0.0f, 1.0f) * 127.0f;
  const float j0 = std::floor(x);
  const float j1 = std::min(j0 + 1.0f, 127.0f);
  const ColorRgb a = evaluator.evaluate(j0 / 127.0f, gradient);
  const ColorRgb b = evaluator.evaluate(j1 / 127.0f, gradient);
  const float t = x - j0;
  return {static_cast<float>(a.r + (b.r - a.r) * t), static_cast<float>(a.g + (b.g - a.g) * t),
          static_cast<float>(a.b + (b.b - a.b) * t)};
}

TEST_F(FactorToColorTest, TheGradientColourAtTheFactorOrTheFadedColourReachesTheInstances) {
  Gradient ramp{{{1.0f, 0.0f, 0.0f, 1.0f, 0.0f}, {0.0f, 0.25f, 1.0f, 1.0f, 1.0f}}};
  Gradient other{{{0.0f, 1.0f, 0.0f, 1.0f, 0.0f}, {0.0f, 1.0f, 0.0f, 1.0f, 1.0f}}};
  registry_add_gradient("other", &other);
  registry_add_gradient("ramp", &ramp);
  gradient_texture_update({&other, &ramp});
  ASSERT_EQ(ramp.row, 1);
  ASSERT_GT(std::abs(baked_at(ramp, 0.25f).x - baked_at(ramp, 0.75f).x), 0.3f) << "the two factors differ";
  struct Case {
    const char* label;
    float factor;
    std::vector<float> color;
    float use_gradient;
    float mode;
    // want = mix(placed, target, blend), target = value combined with the placed
    // colour by the mode; for gradient cases the value is the gradient at the
    // factor (blended in LAB when baked).
    vec3 value;
    float blend;
  };
  const std::vector<Case> cases = {
      {"gradient at a quarter", 0.25f, {1, 1, 1}, 1, 0, baked_at(ramp, 0.25f), 1.0f},
      {"gradient at three quarters", 0.75f, {1, 1, 1}, 1, 0, baked_at(ramp, 0.75f), 1.0f},
      {"colour faded in by the factor", 0.5f, {0.0f, 1.0f, 0.5f}, 0, 0, {0.0f, 1.0f, 0.5f}, 0.5f},
      {"gradient named but not used", 0.5f, {0.0f, 0.0f, 1.0f}, 0, 0, {0.0f, 0.0f, 1.0f}, 0.5f},
      {"modulate by the gradient", 0.25f, {1, 1, 1}, 1, 1, baked_at(ramp, 0.25f), 1.0f},
  };
  int k = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    SnippetNode* factor = set_factor(c.factor);
    auto* color = snippet("InstanceModifierFactorToColor");
    ASSERT_NE(color, nullptr);
    set(color, "Color", {c.color[0], c.color[1], c.color[2], 0.25f});
    set(color, "Use Gradient", {c.use_gradient});
    set(color, "Mixing Mode", {c.mode});
    set_text(color, "Color Gradient", "ramp");
    const GridRun run = run_grid("Grid" + std::to_string(k++), {factor, color});
    ASSERT_EQ(run.got.size(), 16u);
    for (std::size_t i = 0; i < run.got.size(); ++i) {
      SCOPED_TRACE(i);
      const float* was = run.placed[i].color;
      const float* got = run.got[i].color;
      const float value[3] = {c.value.x, c.value.y, c.value.z};
      for (int ch = 0; ch < 3; ++ch) {
        const float target = c.mode == 1 ? was[ch] * value[ch] : (c.mode == 2 ? was[ch] + value[ch] : value[ch]);
        EXPECT_NEAR(got[ch], was[ch] + (target - was[ch]) * c.blend, 4e-3f) << "channel " << ch;
      }
      EXPECT_EQ(got[3], was[3]) << "alpha kept";
    }
  }
}

// The colours the chain wrote on the GPU reach the picture: every cube of a row of
// four drawn through a mesh renderer has the read-back colour times the material's.
TEST_F(FactorToColorTest, TheRecolouredInstancesTintTheMeshRenderersAlbedo) {
  make_cube();
  Gradient ramp{{{1.0f, 0.0f, 0.0f, 1.0f, 0.0f}, {0.0f, 0.25f, 1.0f, 1.0f, 1.0f}}};
  registry_add_gradient("ramp", &ramp);
  gradient_texture_update({&ramp});
  SnippetNode* factor = set_factor(0.25f);
  auto* color = snippet("InstanceModifierFactorToColor");
  ASSERT_NE(color, nullptr);
  set(color, "Use Gradient", {1});
  set_text(color, "Color Gradient", "ramp");
  auto* row = node<replicatorfx>("Replicator", "Row");
  ASSERT_NE(row, nullptr);
  set(row, "replicas", {4, 1, 1});
  set(row, "instance position", {3, 3, 0});
  connect(row, {factor, color});
  meshrendererfx* cubes = cube_renderer(row, vec3{0, 0, 14});
  ASSERT_NE(cubes, nullptr);
  const float diffuse[3] = {0.5f, 1.0f, 0.75f};
  for (int k = 0; k < 3; ++k) cubes->blocks[0][MaterialSlot::Diffuse].value[k] = diffuse[k];
  render(3);
  EXPECT_EQ(row->chain.program_error, 0) << row->chain.program_error_text;
  const std::vector<imtest::Instance> got = read_back(row);
  ASSERT_EQ(got.size(), 4u);
  const std::vector<float> picture = albedo();
  for (std::size_t i = 0; i < got.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_GT(std::abs(got[i].color[0] - got[i].color[2]), 0.3f) << "recoloured, not white";
    const int column = column_of(got[i].position().x, 13.0f);
    for (int r : {kHeight / 2 - 1, kHeight / 2}) {
      const float* texel = picture.data() + static_cast<std::size_t>(r * kWidth + column) * 4;
      for (int k = 0; k < 3; ++k) {
        EXPECT_NEAR(texel[k], got[i].color[k] * diffuse[k], 2e-3f) << "row " << r << " channel " << k;
      }
    }
  }
}

}  // namespace
