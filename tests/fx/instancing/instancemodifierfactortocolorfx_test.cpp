// Factor to color on a 4 x 4 replicator grid, read back from the instance colours:
// with a gradient, the gradient's colour at the factor is written into every
// instance; without, "Color" is faded in by the factor; alpha stays.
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

}  // namespace
