// The second instance randomizer on 4 x 4 replicator grids, read back from the
// instance transforms: with the input "None" only the bases (times their
// factors) act, the same everywhere; with a seed input each instance draws its
// own numbers, the same run to run.
#include "fx/instancing/instancemodifierrandomizer2fx.h"

#include <gtest/gtest.h>

#include "instance_modifier_test_env.h"

namespace {

class Randomizer2Test : public imtest::InstanceModifierTest {};

TEST_F(Randomizer2Test, WithoutInputOnlyTheBasesActWithAnInputEachInstanceDraws) {
  auto make = [&](float input) {
    auto* n = snippet("InstanceModifierRandomizer2");
    EXPECT_NE(n, nullptr);
    set(n, "Randomization Input", {input});
    set(n, "Position Base", {1.0f, 2.0f, 3.0f});
    set(n, "Position Base Factor", {0.5f});
    set(n, "Scale Base", {2.0f, 2.0f, 2.0f});
    set(n, "Scale Base Factor", {1.5f});
    return n;
  };
  const GridRun none = run_grid("None", {make(3)});
  ASSERT_EQ(none.got.size(), 16u);
  for (std::size_t i = 0; i < none.got.size(); ++i) {
    SCOPED_TRACE(i);
    const vec3 was = none.placed[i].position(), got = none.got[i].position();
    EXPECT_NEAR(got.x - was.x, 0.5f, 1e-5f);
    EXPECT_NEAR(got.y - was.y, 1.0f, 1e-5f);
    EXPECT_NEAR(got.z - was.z, 1.5f, 1e-5f);
    for (int a = 0; a < 3; ++a) EXPECT_NEAR(imtest::length(none.got[i].axis(a)), 3.0f, 1e-5f);
  }
  const GridRun by_id = run_grid("ById", {make(0)});
  const GridRun again = run_grid("Again", {make(0)});
  ASSERT_EQ(by_id.got.size(), 16u);
  ASSERT_EQ(again.got.size(), 16u);
  std::vector<float> xs;
  for (std::size_t i = 0; i < by_id.got.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(std::memcmp(by_id.got[i].rows, again.got[i].rows, 48), 0) << "the same run to run";
    const float dx = by_id.got[i].position().x - by_id.placed[i].position().x - 0.5f;
    EXPECT_LE(std::abs(dx), 0.5f + 1e-4f) << "range 1 x factor 1";
    for (float seen : xs) EXPECT_NE(dx, seen);
    xs.push_back(dx);
  }
}

}  // namespace
