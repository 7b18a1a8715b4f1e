// All six instance modifiers (two of one class among them) in one "im" chain of a
// 4 x 4 replicator grid: the stitched program, whose includes are shared between
// the snippets, compiles and runs, and each modifier sees the instance as the
// ones before it left it.
#include <gtest/gtest.h>

#include "instance_modifier_test_env.h"

namespace {

class InstanceModifierChainTest : public imtest::InstanceModifierTest {};

TEST_F(InstanceModifierChainTest, SixModifiersInOneChainActInTurn) {
  SnippetNode* half = set_factor(0.5f);
  auto* lift = snippet("InstanceModifierRandomizer2");
  auto* look = snippet("InstanceModifierLookAt");
  auto* scale = snippet("InstanceModifierFactorToScale");
  auto* color = snippet("InstanceModifierFactorToColor");
  auto* flipbook = snippet("InstanceModifierFactorToFlipbook");
  auto* far_box = snippet("InstanceModifierRandomizer");
  auto* still = snippet("InstanceModifierRandomizer2");
  for (SnippetNode* n : {lift, look, scale, color, flipbook, far_box, still}) ASSERT_NE(n, nullptr);
  set(lift, "Randomization Input", {3});
  set(lift, "Position Base", {0, 0, 2});  // weighted by the factor: +1 in z
  set(look, "Position", {2, -1, 20});
  set(look, "Axis", {2});
  set(color, "Color", {1, 0, 0});
  set(flipbook, "Flipbook Cards", {4});
  set(far_box, "Position", {100, 100, 100});  // no instance inside: nothing changes
  set(still, "Randomization Input", {3});     // bases of the identity: nothing changes
  set(still, "Position Base", {0, 0, 0});
  const GridRun run = run_grid("Chain", {half, lift, look, scale, color, flipbook, far_box, still});
  ASSERT_EQ(run.got.size(), 16u);
  EXPECT_EQ(run.grid->chain.bindings.size(), 8u);
  EXPECT_NE(run.grid->chain.params_block.find("VM7_params"), std::string::npos);
  for (std::size_t i = 0; i < run.got.size(); ++i) {
    SCOPED_TRACE(i);
    const imtest::Instance& got = run.got[i];
    const vec3 was = run.placed[i].position();
    const vec3 p = got.position();
    EXPECT_NEAR(p.x, was.x, 1e-5f);
    EXPECT_NEAR(p.y, was.y, 1e-5f);
    EXPECT_NEAR(p.z, was.z + 1.0f, 1e-5f) << "lifted by the base times the factor";
    const vec3 to{2 - p.x, -1 - p.y, 20 - p.z};
    const vec3 z = got.axis(2);
    EXPECT_NEAR(dot(z, to) / (imtest::length(z) * imtest::length(to)), 1.0f, 1e-4f) << "looks from where it was lifted";
    for (int a = 0; a < 3; ++a) EXPECT_NEAR(imtest::length(got.axis(a)), 0.5f, 1e-5f) << "axis " << a;
    const float want[3] = {1.0f, 0.0f, 0.0f};
    for (int ch = 0; ch < 3; ++ch) {
      EXPECT_NEAR(got.color[ch], run.placed[i].color[ch] + (want[ch] - run.placed[i].color[ch]) * 0.5f, 2e-3f);
    }
    EXPECT_EQ(got.card, 2u);
  }
}

}  // namespace

namespace {

// A "type" past the patterns places nothing and leaves the set empty. Keeping the
// set as it was would save the chain's last result as the placed instances, and the
// chain's effect would pile up frame after frame.
TEST_F(InstanceModifierChainTest, AnUnknownPatternEmptiesTheSetInsteadOfKeepingTheModifiedInstances) {
  SnippetNode* twice = snippet("InstanceModifierFactorToScale");
  ASSERT_NE(twice, nullptr);
  set(twice, "Scale", {2, 2, 2});
  GridRun run = run_grid("Doubled", {twice}, 1.0f, 2);
  ASSERT_EQ(run.got.size(), 16u);
  const float doubled = imtest::length(run.got[0].axis(0));
  EXPECT_NEAR(doubled, 2.0f * imtest::length(run.placed[0].axis(0)), 1e-4f);
  for (float type : {7.0f, -0.0f}) {
    SCOPED_TRACE(type);
    set(run.grid, "type", {type});
    render(3);
    if (type > 3.0f) {
      EXPECT_EQ(run.grid->set->count, 0u) << "nothing placed";
    } else {
      const std::vector<imtest::Instance> got = read_back(run.grid);
      ASSERT_EQ(got.size(), 16u);
      EXPECT_NEAR(imtest::length(got[0].axis(0)), doubled, 1e-4f) << "placed afresh, modified once";
    }
  }
}

}  // namespace
