// Factor to flipbook on a 4 x 4 replicator grid, read back from the instances'
// flipbook cards: the factor times "Scale" picks the card over the card count,
// clamped to the last card.
#include "fx/instancing/instancemodifierfactortoflipbookfx.h"

#include <gtest/gtest.h>

#include "instance_modifier_test_env.h"

namespace {

class FactorToFlipbookTest : public imtest::InstanceModifierTest {};

TEST_F(FactorToFlipbookTest, TheFactorPicksTheCard) {
  struct Case {
    float factor;
    float scale;
    float cards;
    uint32_t want;
  };
  const Case cases[] = {{0.6f, 1.0f, 5, 3}, {0.5f, 0.5f, 8, 2}, {1.0f, 1.0f, 4, 3}, {0.9f, 1.0f, 0, 0}};
  int k = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.factor << " x " << c.scale << " of " << c.cards);
    SnippetNode* factor = set_factor(c.factor);
    auto* flipbook = snippet("InstanceModifierFactorToFlipbook");
    ASSERT_NE(flipbook, nullptr);
    set(flipbook, "Scale", {c.scale});
    set(flipbook, "Flipbook Cards", {c.cards});
    const GridRun run = run_grid("Grid" + std::to_string(k++), {factor, flipbook});
    ASSERT_EQ(run.got.size(), 16u);
    for (const imtest::Instance& got : run.got) EXPECT_EQ(got.card, c.want);
  }
}

}  // namespace
