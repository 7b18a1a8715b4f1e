/*
 * Checks gradient evaluation from single colours up to the baked texture. The evaluator's Lab
 * spline is compared with hand-worked numbers and with a separate RGB spline; its results then
 * serve as the reference for the sampler and for texture rows baked as half floats. Entries may be
 * out of order, share a position or be absent, and the tests fix what comes out in those cases.
 * The texture and its upload hook are shared by the whole process, so the fixture releases process
 * state around each test.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "engine/api/image/cpu_image.h"
#include "engine/scene/gradient.h"
#include "support/thread_time.h"
#include "system/half_float.h"
#include "system/process_state.h"

namespace {

Gradient make_gradient(std::vector<GradientEntry> entries) {
  Gradient g;
  g.entries = std::move(entries);
  return g;
}

// The centripetal spline of the evaluator written out in plain RGB. For 0..1
// colours the converter works on its linear segments, where RGB -> Lab is
// affine, so the Lab spline must equal this one.
double rgb_spline(const Gradient& g, float u, int channel) {
  auto c = [&](const GradientEntry& e) { return channel == 0 ? e.r : channel == 1 ? e.g : e.b; };
  // left becomes the nearest entry strictly before u, right the nearest at or after it. The strict
  // comparison between candidates keeps the earlier of two entries at one position.
  size_t left = SIZE_MAX, right = SIZE_MAX;
  for (size_t i = 0; i < g.entries.size(); ++i) {
    const float p = g.entries[i].position;
    if (p < u && (left == SIZE_MAX || p > g.entries[left].position)) left = i;
    if (p >= u && (right == SIZE_MAX || p < g.entries[right].position)) right = i;
  }
  // Before the first or after the last entry one side is missing and takes the other's index, so
  // the colour is held flat. The list must not be empty, or both indices stay SIZE_MAX.
  if (left == SIZE_MAX) left = right;
  if (right == SIZE_MAX) right = left;
  if (left == right) return c(g.entries[left]);
  const GradientEntry& e1 = g.entries[left];
  const GradientEntry& e2 = g.entries[right];
  // The outer control points are neighbours in the list, not by position, so this function needs
  // entries sorted with distinct positions; otherwise a square root or a division below breaks
  // down. At the ends a made-up point at -0.1 or 1.1 repeats the end colour. Lying outside 0..1,
  // it keeps the knot spacing above zero even for an entry at exactly 0 or 1.
  const double p0 = left > 0 ? g.entries[left - 1].position : -0.1;
  const double v0 = left > 0 ? c(g.entries[left - 1]) : c(e1);
  const double p3 = right + 1 < g.entries.size() ? g.entries[right + 1].position : 1.1;
  const double v3 = right + 1 < g.entries.size() ? c(g.entries[right + 1]) : c(e2);
  // Knots are spaced by the square root of the distance in position, starting from 0 at the outer
  // left point. Entries at 0.3 and 0.55 are 0.25 apart, so t2 - t1 is 0.5.
  const double t1 = std::sqrt(e1.position - p0), t2 = t1 + std::sqrt(e2.position - e1.position),
               t3 = t2 + std::sqrt(p3 - e2.position);
  const double v1 = c(e1), v2 = c(e2);
  // Tangents at the two inner points for uneven knots. The last factor, t2 - t1, rescales them
  // from knot units to the 0..1 range of s that the Hermite weights work in.
  const double m1 = ((v1 - v0) / t1 - (v2 - v0) / t2 + (v2 - v1) / (t2 - t1)) * (t2 - t1);
  const double m2 = ((v2 - v1) / (t2 - t1) - (v3 - v1) / (t3 - t1) + (v3 - v2) / (t3 - t2)) * (t2 - t1);
  const double s = (u - e1.position) / (e2.position - e1.position);
  return (2 * s * s * s - 3 * s * s + 1) * v1 + (s * s * s - 2 * s * s + s) * m1 + (3 * s * s - 2 * s * s * s) * v2 +
         (s * s * s - s * s) * m2;
}

class GradientTest : public ::testing::Test {
 protected:
  // Released on both sides of a test, so that neither a texture nor a hook left by one test
  // reaches another.
  void SetUp() override { process_state_release(); }
  void TearDown() override { process_state_release(); }
  GradientCieLABCurveEvaluator evaluator;
};

// Red at 0, blue at 1, at u = 0.25: knots 0, sqrt(0.1), sqrt(0.1) + 1,
// 2 sqrt(0.1) + 1; for red (1, 1, 0, 0) both tangents are 1/(1 + sqrt(0.1)) - 1
// = -0.240253; Hermite weights at s = 0.25 are 0.84375, 0.140625, 0.15625,
// -0.046875, giving 0.821226; blue is its complement.
TEST_F(GradientTest, TwoEntriesAgainstHandComputedValues) {
  const Gradient g = make_gradient({{1, 0, 0, 1, 0.0f}, {0, 0, 1, 1, 1.0f}});
  const ColorRgb c = evaluator.evaluate(0.25f, g);
  EXPECT_NEAR(c.r, 0.821226, 1e-5);
  EXPECT_NEAR(c.g, 0.0, 1e-6);  // the Lab round trip is exact to about 1e-7
  EXPECT_NEAR(c.b, 0.178774, 1e-5);
  // At s = 0.5 the tangent weights are 0.125 and -0.125. Both tangents are equal here, so they
  // cancel and leave the mean of the two ends.
  const ColorRgb mid = evaluator.evaluate(0.5f, g);
  EXPECT_NEAR(mid.r, 0.5, 1e-6);
  EXPECT_NEAR(mid.b, 0.5, 1e-6);
}

TEST_F(GradientTest, LabSplineMatchesTheRgbSplineForUnitColours) {
  // These entries reach each form of the spline: the middle segment has real entries on both
  // sides, the first and last segments use a made-up outer point, and past 0.9 the last colour is
  // held.
  const Gradient g = make_gradient({{0.9f, 0.1f, 0.2f, 1, 0.0f},
                                    {0.2f, 0.8f, 0.3f, 1, 0.3f},
                                    {0.1f, 0.2f, 0.95f, 1, 0.55f},
                                    {1.0f, 1.0f, 0.0f, 1, 0.9f}});
  for (int i = 0; i <= 200; ++i) {
    const float u = i / 200.0f;
    const ColorRgb c = evaluator.evaluate(u, g);
    EXPECT_NEAR(c.r, rgb_spline(g, u, 0), 1e-6) << u;
    EXPECT_NEAR(c.g, rgb_spline(g, u, 1), 1e-6) << u;
    EXPECT_NEAR(c.b, rgb_spline(g, u, 2), 1e-6) << u;
  }
}

TEST_F(GradientTest, EdgeCases) {
  // A single entry gives its own colour at any position; the float comparison leaves room for the
  // rounding of the Lab round trip.
  const Gradient one = make_gradient({{0.3f, 0.6f, 0.9f, 0.5f, 0.4f}});
  for (float u : {0.0f, 0.4f, 0.77f, 1.0f}) {
    const ColorRgb c = evaluator.evaluate(u, one);
    EXPECT_FLOAT_EQ(static_cast<float>(c.r), 0.3f);
    EXPECT_FLOAT_EQ(static_cast<float>(c.g), 0.6f);
    EXPECT_FLOAT_EQ(static_cast<float>(c.b), 0.9f);
  }
  const Gradient three = make_gradient({{1, 0, 0, 1, 0.0f}, {0, 1, 0, 1, 0.5f}, {0, 0, 1, 1, 1.0f}});
  // An entry at u itself counts as the right neighbour, so this is the end of the first segment,
  // where s = 1 and only the second entry's colour has weight.
  const ColorRgb at_entry = evaluator.evaluate(0.5f, three);
  EXPECT_NEAR(at_entry.r, 0.0, 1e-6);
  EXPECT_NEAR(at_entry.g, 1.0, 1e-6);
  EXPECT_NEAR(at_entry.b, 0.0, 1e-6);
  // Positions are clamped to [0, 1].
  const ColorRgb below = evaluator.evaluate(-3.0f, three);
  EXPECT_NEAR(below.r, 1.0, 1e-6);
  const ColorRgb above = evaluator.evaluate(7.0f, three);
  EXPECT_NEAR(above.b, 1.0, 1e-6);
  // Empty: black, alpha 1.
  const Gradient empty;
  const ColorRgb black = evaluator.evaluate(0.5f, empty);
  EXPECT_EQ(black.r, 0.0);
  EXPECT_EQ(gradient_evaluate_alpha(0.5f, empty), 1.0f);
}

TEST_F(GradientTest, EqualPositionsAndDisorderGiveFiniteColours) {
  const Gradient twins = make_gradient({{1, 0, 0, 1, 0.5f}, {0, 1, 0, 1, 0.5f}, {0, 0, 1, 1, 0.5f}, {1, 1, 1, 1, 1.0f}});
  // Here the neighbours of 0.3 by position are at 0.1 and 0.5, but the entry listed before 0.1 is
  // at 0.8. A knot distance taken from it would be 0.1 - 0.8, whose square root is NaN.
  const Gradient shuffled = make_gradient({{1, 0, 0, 1, 0.8f}, {0, 1, 0, 1, 0.1f}, {0, 0, 1, 1, 0.5f}});
  for (const Gradient* g : {&twins, &shuffled}) {
    for (int i = 0; i <= 20; ++i) {
      const ColorRgb c = evaluator.evaluate(i / 20.0f, *g);
      EXPECT_TRUE(std::isfinite(c.r) && std::isfinite(c.g) && std::isfinite(c.b)) << i;
    }
  }
  // On equal positions the earlier entry is the right neighbour at that position.
  const ColorRgb at = evaluator.evaluate(0.5f, twins);
  EXPECT_NEAR(at.r, 1.0, 1e-6);
}

TEST_F(GradientTest, AlphaBlendsBetweenNeighbours) {
  const Gradient g = make_gradient({{1, 1, 1, 0.0f, 0.0f}, {1, 1, 1, 1.0f, 0.5f}});
  EXPECT_FLOAT_EQ(gradient_evaluate_alpha(0.0f, g), 0.0f);
  // 0.25 is halfway from 0 to 0.5, hence alpha 0.5; 0.9 lies past the last entry and keeps that
  // entry's alpha.
  EXPECT_FLOAT_EQ(gradient_evaluate_alpha(0.25f, g), 0.5f);
  EXPECT_FLOAT_EQ(gradient_evaluate_alpha(0.9f, g), 1.0f);
}

TEST_F(GradientTest, BakeWritesRowsAndCallsTheUploadHook) {
  // Static so that the hook, which captures nothing, can count in it. The assignment resets the
  // count when the test is repeated in one process.
  static int uploads = 0;
  uploads = 0;
  gradient_texture_set_upload_hook([](CpuImage* image) {
    EXPECT_EQ(image->width, 128u);
    EXPECT_EQ(image->height, 256u);
    EXPECT_EQ(image->image_type, 9);
    ++uploads;
  });
  Gradient a = make_gradient({{1, 0, 0, 1, 0.0f}, {0, 0, 1, 0.5f, 1.0f}});
  Gradient b = make_gradient({{0.25f, 0.5f, 0.75f, 1, 0.5f}});
  // A null pointer still takes up its row, so b lands in row 2, while the return value counts only
  // the two gradients written. The whole update makes one upload, not one per row.
  EXPECT_EQ(gradient_texture_update({&a, nullptr, &b}), 2);
  EXPECT_EQ(a.row, 0);
  EXPECT_EQ(b.row, 2);
  EXPECT_EQ(uploads, 1);
  const CpuImage* image = gradient_texture_cpu_image();
  for (int j = 0; j < 128; ++j) {
    // Dividing by 127 puts the first of the 128 texels at exactly 0 and the last at exactly 1.
    const float u = j / 127.0f;
    const ColorRgb c = evaluator.evaluate(u, a);
    uint16_t texel[4];
    // Four 16-bit halves, red, green, blue and alpha, make 8 bytes a texel.
    std::memcpy(texel, image->row(0) + j * 8, 8);
    EXPECT_EQ(texel[0], float_to_half(static_cast<float>(c.r))) << j;
    EXPECT_EQ(texel[1], float_to_half(static_cast<float>(c.g))) << j;
    EXPECT_EQ(texel[2], float_to_half(static_cast<float>(c.b))) << j;
    EXPECT_EQ(texel[3], float_to_half(gradient_evaluate_alpha(u, a))) << j;
    // Row 2 comes from a gradient with one entry, so its colour is the same across the row.
    std::memcpy(texel, image->row(2) + j * 8, 8);
    EXPECT_EQ(texel[0], float_to_half(0.25f));
    EXPECT_EQ(texel[2], float_to_half(0.75f));
  }
}

TEST_F(GradientTest, MoreThan256GradientsAreRefusedPastTheLastRow) {
  std::vector<Gradient> gradients(300, make_gradient({{1, 1, 1, 1, 0.0f}}));
  std::vector<Gradient*> list;
  // The vector already has its final size; growing it after this point would leave these pointers
  // dangling.
  for (Gradient& g : gradients) list.push_back(&g);
  // Rows 0 to 255 are handed out in list order, and a gradient beyond them is marked with row -1.
  EXPECT_EQ(gradient_texture_update(list), 256);
  EXPECT_EQ(gradients[255].row, 255);
  EXPECT_EQ(gradients[256].row, -1);
  EXPECT_EQ(gradients[299].row, -1);
}

// The sampler gives what the evaluator and the alpha give, at every position
// of many, whatever the entries' order: in order, shuffled, several at one
// position (the earlier one counts), at and past the ends, one, none.
TEST_F(GradientTest, TheSamplerGivesTheEvaluatorsColoursAndAlphas) {
  std::vector<GradientEntry> many;
  for (int i = 0; i < 200; ++i) {
    // 37 and 101 share no factor, so i = 0 to 100 visits each hundredth from 0 to 1 once, and i =
    // 101 to 199 repeats 99 of them.
    const float p = static_cast<float>((i * 37) % 101) / 100.0f;  // shuffled, with repeats
    // Entries at the same position are 101 apart, which shifts i % 7 by 3 and i % 3 by 2. Their
    // green and blue therefore differ, and picking the wrong one shows.
    many.push_back({p, 1.0f - p, static_cast<float>(i % 7) / 7.0f, static_cast<float>(i % 3) / 2.0f, p});
  }
  std::vector<GradientEntry> ordered = many;
  // The sort has to be stable: entries at one position keep their order, so the same one still
  // counts as the earlier.
  std::stable_sort(ordered.begin(), ordered.end(),
                   [](const GradientEntry& a, const GradientEntry& b) { return a.position < b.position; });
  const struct {
    const char* what;
    Gradient gradient;
  } cases[] = {
      {"none", make_gradient({})},
      {"one", make_gradient({{0.2f, 0.4f, 0.6f, 0.5f, 0.3f}})},
      {"two in order", make_gradient({{1, 0, 0, 1, 0.2f}, {0, 0, 1, 0, 0.8f}})},
      {"two reversed", make_gradient({{0, 0, 1, 0, 0.8f}, {1, 0, 0, 1, 0.2f}})},
      {"three at one position",
       make_gradient({{0, 1, 0, 1, 0.0f}, {1, 0, 0, 0.5f, 0.5f}, {0, 0, 1, 0.25f, 0.5f}, {1, 1, 1, 0, 0.5f}})},
      {"at and past the ends",
       make_gradient({{1, 0, 0, 1, -0.5f}, {0, 1, 0, 1, 0.0f}, {0, 0, 1, 0, 1.0f}, {1, 1, 0, 1, 1.5f}})},
      {"200 shuffled with repeats", make_gradient(many)},
      {"the same in order", make_gradient(ordered)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const GradientSampler sampler(c.gradient);
    // Runs from -0.02 to 1.02, beyond both ends. Equality is exact, so the sampler must arrive at
    // the evaluator's very bits, not merely come close. ASSERT ends the test at the first
    // difference instead of reporting up to a thousand.
    for (int i = -20; i <= 1020; ++i) {
      const float u = static_cast<float>(i) / 1000.0f;
      const ColorRgb expected = evaluator.evaluate(u, c.gradient);
      const ColorRgb got = sampler.colour(u);
      ASSERT_EQ(got.r, expected.r) << u;
      ASSERT_EQ(got.g, expected.g) << u;
      ASSERT_EQ(got.b, expected.b) << u;
      ASSERT_EQ(sampler.alpha(u), gradient_evaluate_alpha(u, c.gradient)) << u;
    }
    for (const float u : {0.2f, 0.3f, 0.5f, 0.8f, 1.0f}) {
      EXPECT_EQ(sampler.colour(u).r, evaluator.evaluate(u, c.gradient).r) << "on an entry at " << u;
    }
  }
}

// A row of a gradient of 1,000,000 entries bakes without a pass over every
// entry per texel: 128 texels times a million entries, twice, took seconds.
TEST_F(GradientTest, ARowOfAMillionEntriesBakesAtOnce) {
  Gradient g;
  for (int i = 0; i < 1000000; ++i) {
    const float p = static_cast<float>(i) / 999999.0f;
    g.entries.push_back({p, 0.5f, 1.0f - p, 1.0f, p});
  }
  uint16_t texels[kGradientTextureWidth * 4];
  // Thread CPU time, unlike wall time, leaves out the time spent waiting while other work has the
  // processor. Eight rows are 1024 texels, so one full pass per texel would visit about a thousand
  // million entries.
  const double start = testenv::thread_cpu_seconds();
  for (int i = 0; i < 8; ++i) gradient_bake_row(g, texels);
  EXPECT_TRUE(testenv::cost_within(testenv::thread_cpu_seconds() - start, 1.0, "eight rows"));
  EXPECT_EQ(texels[0], float_to_half(static_cast<float>(evaluator.evaluate(0.0f, g).r)));
}

}  // namespace
