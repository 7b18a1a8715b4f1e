// Look at on a 4 x 4 replicator grid, read back from the instance transforms: the
// chosen axis of every instance points at the target (or away from it), the
// instance keeps its scale, position and right angles.
#include "fx/instancing/instancemodifierlookatfx.h"

#include <gtest/gtest.h>

#include "instance_modifier_test_env.h"

namespace {

using imtest::length;

// Each case puts a single look-at node on a fresh grid, renders it through run_grid, and checks
// the read-back rows against the placed ones. The expected direction is worked out per instance.
class LookAtTest : public imtest::InstanceModifierTest {};


TEST_F(LookAtTest, TheChosenAxisOfEveryInstanceTurnsTowardsTheTarget) {
  struct Case {
    const char* label;
    vec3 target;
    float axis;
    float away;
    float grid_scale;
  };
  // Grid positions are 1.5 or 4.5 off centre in x and y, so even the straight-behind target is
  // slightly short of an exact half turn.
  const std::vector<Case> cases = {
      {"forward (z) towards a point in front", {1, -2, 10}, 2, 0, 1.0f},
      {"x away from a point beside the grid", {20, 1, 3}, 0, 1, 1.0f},
      {"y towards a point behind, scaled instances", {0, 0, -5}, 1, 0, 1.5f},
      {"z towards a point straight behind (half turn)", {0, 0, -50}, 2, 0, 1.0f},
  };
  int k = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    auto* look = snippet("InstanceModifierLookAt");
    ASSERT_NE(look, nullptr);
    set(look, "Position", {c.target.x, c.target.y, c.target.z});
    set(look, "Axis", {c.axis});
    set(look, "Look Away", {c.away});
    const GridRun run = run_grid("Grid" + std::to_string(k++), {look}, c.grid_scale);
    ASSERT_EQ(run.got.size(), 16u);
    const int a = static_cast<int>(c.axis);
    for (std::size_t i = 0; i < run.got.size(); ++i) {
      SCOPED_TRACE(i);
      const imtest::Instance& got = run.got[i];
      const vec3 p = run.placed[i].position();
      // Aims from the instance's own place: from (1.5, 1.5, 0) the first target gives (-0.5, -3.5,
      // 10).
      vec3 to{c.target.x - p.x, c.target.y - p.y, c.target.z - p.z};
      if (c.away > 0.5f) to = vec3{-to.x, -to.y, -to.z};
      const vec3 axis = got.axis(a);
      // Dividing by both lengths leaves the cosine, since the axis carries the grid scale; 1e-4
      // allows about 0.8 degrees.
      EXPECT_NEAR(dot(axis, to) / (length(axis) * length(to)), 1.0f, 1e-4f) << "points at the target";
      for (int j = 0; j < 3; ++j) {
        EXPECT_NEAR(length(got.axis(j)), c.grid_scale, 1e-4f) << "scale kept on axis " << j;
        // Visits the pairs 0-1, 0-2 and 1-2, so shear would show even where lengths are right.
        for (int l = j + 1; l < 3; ++l) EXPECT_NEAR(dot(got.axis(j), got.axis(l)), 0.0f, 1e-4f);
      }
      EXPECT_EQ(got.position().x, p.x);
      EXPECT_EQ(got.position().y, p.y);
      EXPECT_EQ(got.position().z, p.z);
    }
  }
}

}  // namespace
