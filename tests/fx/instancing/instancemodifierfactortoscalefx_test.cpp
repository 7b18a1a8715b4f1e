// Factor to scale on a 4 x 4 replicator grid, read back from the instance
// transforms: a set factor of one half halves every instance's scale, and each
// mixing mode combines the target with the instance's own scale; positions and
// directions stay.
#include "fx/instancing/instancemodifierfactortoscalefx.h"

#include <gtest/gtest.h>

#include "instance_modifier_test_env.h"

namespace {

using imtest::length;

class FactorToScaleTest : public imtest::InstanceModifierTest {};

TEST_F(FactorToScaleTest, TheFactorTimesScaleSetsModulatesOrAddsToEachAxis) {
  struct Case {
    const char* label;
    float grid_scale;
    float factor;
    std::vector<float> scale;
    float mode;
    vec3 want;  // the axis lengths
  };
  const std::vector<Case> cases = {
      {"a set factor of one half halves the scale", 1.0f, 0.5f, {1, 1, 1}, 0, {0.5f, 0.5f, 0.5f}},
      {"override takes the target whatever the scale", 2.0f, 0.5f, {1, 1, 1}, 0, {0.5f, 0.5f, 0.5f}},
      {"modulate", 2.0f, 0.5f, {1, 2, 4}, 1, {1.0f, 2.0f, 4.0f}},
      {"add", 2.0f, 0.25f, {1, 2, 4}, 2, {2.25f, 2.5f, 3.0f}},
  };
  int k = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    SnippetNode* factor = set_factor(c.factor);
    auto* scale = snippet("InstanceModifierFactorToScale");
    ASSERT_NE(scale, nullptr);
    set(scale, "Scale", c.scale);
    set(scale, "Mixing Mode", {c.mode});
    const GridRun run = run_grid("Grid" + std::to_string(k++), {factor, scale}, c.grid_scale);
    ASSERT_EQ(run.got.size(), 16u);
    for (std::size_t i = 0; i < run.got.size(); ++i) {
      SCOPED_TRACE(i);
      const imtest::Instance& got = run.got[i];
      const imtest::Instance& was = run.placed[i];
      EXPECT_NEAR(length(was.axis(0)), c.grid_scale, 1e-5f) << "placed at the grid's scale";
      const float want[3] = {c.want.x, c.want.y, c.want.z};
      for (int a = 0; a < 3; ++a) {
        EXPECT_NEAR(length(got.axis(a)), want[a], 1e-5f) << "axis " << a;
        const vec3 d = got.axis(a), e = was.axis(a);
        EXPECT_NEAR((d.x * e.x + d.y * e.y + d.z * e.z) / (length(d) * length(e)), 1.0f, 1e-5f) << "direction kept";
      }
      EXPECT_EQ(got.position().x, was.position().x);
      EXPECT_EQ(got.position().y, was.position().y);
      EXPECT_EQ(got.position().z, was.position().z);
    }
  }
}

}  // namespace
