// The instance randomizer on 4 x 4 replicator grids, read back from the instance
// transforms: the same seed input gives the same instances run to run, another
// input other ones; offsets stay within base +- range / 2 x randomness; instances
// outside the falloff box are left alone unless the falloff is inverted.
#include "fx/instancing/instancemodifierrandomizerfx.h"

#include <gtest/gtest.h>

#include "instance_modifier_test_env.h"

namespace {

class RandomizerTest : public imtest::InstanceModifierTest {
 protected:
  // A randomizer whose box covers the whole grid with a weight close to one.
  SnippetNode* randomizer(float input) {
    auto* n = snippet("InstanceModifierRandomizer");
    if (!n) return nullptr;
    set(n, "Falloff Radius", {1e6f, 1e6f, 1e6f});
    set(n, "Randomization Input", {input});
    set(n, "Position Modifier Base", {0.0f, 1.0f, 0.0f});
    set(n, "Position Modifier Range", {2.0f, 2.0f, 2.0f});
    set(n, "Rotation Modifier Range", {90.0f, 90.0f, 90.0f});
    set(n, "Scale Modifier Range", {0.5f, 0.5f, 0.5f});
    return n;
  }
  static bool same(const std::vector<imtest::Instance>& a, const std::vector<imtest::Instance>& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
      if (std::memcmp(a[i].rows, b[i].rows, 48) != 0) return false;
    }
    return true;
  }
  static float offset(const imtest::Instance& got, const imtest::Instance& was, int axis) {
    return got.rows[4 * axis + 3] - was.rows[4 * axis + 3];
  }
};

TEST_F(RandomizerTest, TheSameSeedGivesTheSameInstancesAndAnotherSeedOthers) {
  const GridRun first = run_grid("First", {randomizer(0)});
  ASSERT_EQ(first.got.size(), 16u);
  const GridRun again = run_grid("Again", {randomizer(0)}, 1.0f, 4);
  EXPECT_TRUE(same(first.got, again.got)) << "another node and grid with the same seed, frames later";
  EXPECT_FALSE(same(first.got, first.placed)) << "the instances were changed";
  for (float input : {1.0f, 2.0f}) {
    SCOPED_TRACE(input);
    const GridRun other = run_grid("Other" + std::to_string(static_cast<int>(input)), {randomizer(input)});
    EXPECT_FALSE(same(first.got, other.got)) << "another seed input";
  }
  // Every instance draws its own numbers, within base +- range / 2 (weight <= 1).
  std::vector<float> xs;
  for (std::size_t i = 0; i < first.got.size(); ++i) {
    SCOPED_TRACE(i);
    const float dx = offset(first.got[i], first.placed[i], 0);
    const float dy = offset(first.got[i], first.placed[i], 1);
    EXPECT_LE(std::abs(dx), 1.0f + 1e-4f);
    EXPECT_GE(dy, -1e-4f);
    EXPECT_LE(dy, 2.0f + 1e-4f);
    for (float seen : xs) EXPECT_NE(dx, seen) << "instances differ";
    xs.push_back(dx);
    for (int a = 0; a < 3; ++a) {
      const float len = imtest::length(first.got[i].axis(a));
      EXPECT_GE(len, 0.75f - 1e-4f) << "scale 1 +- 0.25";
      EXPECT_LE(len, 1.25f + 1e-4f);
    }
  }
}

TEST_F(RandomizerTest, OnlyInstancesInsideTheFalloffBoxAreTouchedUnlessInverted) {
  // A box 2 wide around the instance at (4.5, 4.5, 0): the grid's corner.
  for (float inverse : {0.0f, 1.0f}) {
    SCOPED_TRACE(inverse);
    SnippetNode* n = randomizer(0);
    ASSERT_NE(n, nullptr);
    set(n, "Falloff Radius", {2.0f, 2.0f, 2.0f});
    set(n, "Position", {4.5f, 4.5f, 0.0f});
    set(n, "Inverse Falloff", {inverse});
    const GridRun run = run_grid("Box" + std::to_string(static_cast<int>(inverse)), {n});
    ASSERT_EQ(run.got.size(), 16u);
    int changed = 0;
    for (std::size_t i = 0; i < run.got.size(); ++i) {
      const vec3 p = run.placed[i].position();
      const bool inside = std::abs(p.x - 4.5f) < 0.5f && std::abs(p.y - 4.5f) < 0.5f;
      const bool moved = std::memcmp(run.got[i].rows, run.placed[i].rows, 48) != 0;
      EXPECT_EQ(moved, inside != (inverse > 0.5f)) << "instance at " << p.x << ", " << p.y;
      changed += moved;
    }
    EXPECT_EQ(changed, inverse > 0.5f ? 15 : 1);
  }
}

TEST_F(RandomizerTest, TheFalloffCurveBakedThisFrameShapesTheWeight) {
  // A curve that is 1 everywhere weighs the instances outside the box fully too.
  SnippetNode* n = randomizer(0);
  ASSERT_NE(n, nullptr);
  set(n, "Falloff Radius", {2.0f, 2.0f, 2.0f});
  set(n, "Position", {4.5f, 4.5f, 0.0f});
  Cvar* curve = cvar(n, "Falloff Curve");
  ASSERT_NE(curve, nullptr);
  ASSERT_NE(curve->curve, nullptr);
  curve->curve->keys = {{0.0f, 1.0f}, {1.0f, 1.0f}};
  const GridRun flat = run_grid("Flat", {n});
  ASSERT_EQ(flat.got.size(), 16u);
  for (std::size_t i = 0; i < flat.got.size(); ++i) {
    EXPECT_NE(std::memcmp(flat.got[i].rows, flat.placed[i].rows, 48), 0) << i;
  }
  // The same numbers as a box covering everything: the weight is the curve's 1.
  const GridRun wide = run_grid("Wide", {randomizer(0)});
  ASSERT_EQ(wide.got.size(), 16u);
  for (std::size_t i = 0; i < flat.got.size(); ++i) {
    SCOPED_TRACE(i);
    for (int k = 0; k < 3; ++k) {
      EXPECT_NEAR(offset(flat.got[i], flat.placed[i], k), offset(wide.got[i], wide.placed[i], k), 1e-4f);
    }
  }
}

}  // namespace
