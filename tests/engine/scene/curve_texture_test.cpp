/*
 * Checks how a curve is sampled, baked into a row of samples and stored as a row of the curve
 * texture. Single samples are compared with values worked by hand, and whole baked rows with
 * scan_sample, a plain reference that searches for its segment afresh at each sample. Adding a
 * curve bakes it into the next free row, uploads that row and writes its index into the curve.
 * Rows count up from 0 until they are reset or run out, and since the texture is shared through
 * process state, the fixture releases that state around each test.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <random>
#include <vector>

#include "engine/api/image/cpu_image.h"
#include "engine/scene/curve_texture.h"
#include "support/thread_time.h"
#include "system/half_float.h"
#include "system/process_state.h"

namespace {

// Modes 0, 1 and 2 (discrete, linear, cubic) interpolate between the keys. Modes 3, 4 and 5 are
// fixed functions of the position, for which the keys matter only in a bake, where they set how
// far the row reaches.
CvarCurve make_curve(int32_t mode, std::vector<CvarCurve::Key> keys) {
  CvarCurve c;
  c.interpolation = mode;
  c.keys = std::move(keys);
  return c;
}

class CurveTextureTest : public ::testing::Test {
 protected:
  void SetUp() override { process_state_release(); }
  void TearDown() override { process_state_release(); }
};

struct SampleCase {
  int32_t mode;
  std::vector<CvarCurve::Key> keys;
  float d;
  float expected;
  const char* why;
};

TEST_F(CurveTextureTest, ModesTable) {
  const std::vector<CvarCurve::Key> ramp = {{0, 0}, {1, 2}, {2, 0}, {3, 4}};
  // The extrapolated case has f = (0 - 1) / (2 - 1) = -1, so (1 - f) * 1 + f * 3 = 2 - 3 = -1.
  // Smoothstep at 0.25 is 3 * 0.0625 - 2 * 0.015625 = 0.15625.
  const SampleCase cases[] = {
      {0, ramp, 0.5f, 0.0f, "discrete holds the left key"},
      {0, ramp, 1.5f, 2.0f, "discrete holds the left key"},
      {1, ramp, 0.5f, 1.0f, "linear"},
      {1, ramp, 2.25f, 1.0f, "linear, third segment"},
      {1, ramp, 3.0f, 4.0f, "at the last key"},
      {1, ramp, 5.0f, 4.0f, "right of the last key: its y"},
      {1, {{1, 1}, {2, 3}}, 0.0f, -1.0f, "left of the first key: extrapolated"},
      // Cubic: y0 = y1 = 0 (clamped), y2 = 2, y3 = 0, a0 = -2 at f = 0.5:
      // -2/8 + (0 - 0 + 2)/4 + 2/2 + 0 = 1.25.
      {2, ramp, 0.5f, 1.25f, "cubic, first segment"},
      // Second segment: y0 = 0, y1 = 2, y2 = 0, y3 = 4, a0 = 6 at f = 0.5:
      // 6/8 + (0 - 2 - 6)/4 + 0 + 2 = 0.75.
      {2, ramp, 1.5f, 0.75f, "cubic, second segment"},
      {2, ramp, 2.0f, 0.0f, "cubic at a key"},
      {3, {}, 0.3f, 0.3f, "predefined linear"},
      {4, {}, 0.5f, 0.25f, "predefined quadratic"},
      {5, {}, 0.25f, 0.15625f, "predefined smoothstep"},
      {9, ramp, 1.0f, 0.0f, "unknown mode"},
      {1, {}, 0.5f, 0.0f, "no keys"},
      {0, {{0.5f, 7}}, 0.1f, 7.0f, "one key"},
      {1, {{1, 1}, {1, 5}}, 1.0f, 1.0f, "two keys at one x stay finite"},
  };
  for (const SampleCase& c : cases) {
    EXPECT_NEAR(curve_sample(make_curve(c.mode, c.keys), c.d), c.expected, 1e-6) << c.why;
  }
}

// A sample as a plain scan from the first key gives it: the first key at or past
// d ends the segment.
float scan_sample(const CvarCurve& curve, float d) {
  const auto& keys = curve.keys;
  const int32_t count = static_cast<int32_t>(keys.size());
  // These inputs have no segment to search for, so they are handed to curve_sample itself; the
  // bake comparison below uses modes 0 to 2 with keys and does not come through here.
  if (curve.interpolation > 2 || curve.interpolation < 0 || count == 0) return curve_sample(curve, d);
  int32_t k = count;
  for (int32_t i = 0; i < count; ++i) {
    // A sample exactly on a key belongs to the segment that ends there, so a discrete curve with
    // keys at 0 and 1 still gives the first key's y at d = 1. With keys out of order, the first
    // match in list order counts, not the nearest x.
    if (d <= keys[i].x) {
      k = i;
      break;
    }
  }
  // A sample at or before the first key finds k = 0; raising it to 1 uses the first segment, with
  // a negative f to the left of it. A single key also ends up at k = 1, which equals count, and
  // gives its own y.
  k = std::max(k, 1);
  if (k >= count) return keys[count - 1].y;
  const float span = keys[k].x - keys[k - 1].x;
  // Two keys at one x make the span zero; f = 0 then gives the left key's y and avoids 0 / 0.
  const float f = span != 0.0f ? (d - keys[k - 1].x) / span : 0.0f;
  if (curve.interpolation == 0) return keys[k - 1].y;
  if (curve.interpolation == 1) return (1.0f - f) * keys[k - 1].y + f * keys[k].y;
  // The outer neighbours are clamped to the ends of the list, so the first segment uses its left
  // key twice and the last segment its right key twice.
  const float y0 = keys[std::max(k - 2, 0)].y;
  const float y1 = keys[k - 1].y;
  const float y2 = keys[k].y;
  const float y3 = keys[std::min(k + 1, count - 1)].y;
  const float a0 = y3 - y2 - y0 + y1;
  // The cubic passes through its keys: f = 0 leaves y1, and at f = 1 the a0, y0 and y1 terms
  // cancel and leave y2.
  return a0 * f * f * f + (y0 - y1 - a0) * f * f + (y2 - y0) * f + y1;
}

// The bake walks the keys and the samples together: every row equals the scan's,
// for keys in order, keys sharing an x, keys out of order (as a file may hold
// them) and keys crowded at the row's start. A frame's every row baked from a
// curve of 200,000 keys, all but one of them crowded before the row's second
// sample, takes a fifth of a second, a quarter on a loaded machine (a scan per
// sample crossed them all for every sample: 4 s, about twenty times as long, so
// the bound sits between the two).
TEST_F(CurveTextureTest, ABakeEqualsTheScanPerSampleAndTakesTimeProportionalToTheKeys) {
  std::mt19937 random(11);
  std::uniform_real_distribution<float> unit(0.0f, 1.0f);
  std::vector<CvarCurve::Key> ordered, shared, shuffled, clustered;
  for (int i = 0; i < 5000; ++i) ordered.push_back({unit(random) * 3.0f, unit(random)});
  std::sort(ordered.begin(), ordered.end(), [](const auto& l, const auto& r) { return l.x < r.x; });
  shared = ordered;
  // Each chosen key passes its x on to the next one, which makes zero-width segments while the
  // list stays sorted.
  for (size_t i = 0; i + 1 < shared.size(); i += 7) shared[i + 1].x = shared[i].x;
  shuffled = ordered;
  std::shuffle(shuffled.begin(), shuffled.end(), random);
  // The first 4990 keys lie below x = 0.005 and the last ten between 501 and 501.9. Samples are
  // about 3.95 apart, so the second one has to step over the whole crowd at once.
  for (int i = 0; i < 5000; ++i) clustered.push_back({i < 4990 ? i * 1e-6f : 2.0f + i * 0.1f, unit(random)});
  const std::vector<CvarCurve::Key> few = {{0, 0}, {1, 2}, {2, 0}, {3, 4}};
  const std::vector<CvarCurve::Key> backwards = {{3, 4}, {2, 0}, {1, 2}, {0, 0}};
  struct Case {
    const char* what;
    const std::vector<CvarCurve::Key>& keys;
  };
  const Case cases[] = {{"four keys", few},
                        {"four keys, last first", backwards},
                        {"5,000 keys", ordered},
                        {"5,000 keys, some sharing an x", shared},
                        {"5,000 keys out of order", shuffled},
                        {"keys crowded at the start", clustered}};
  for (const Case& c : cases) {
    for (int32_t mode : {0, 1, 2}) {
      SCOPED_TRACE(testing::Message() << c.what << ", mode " << mode);
      const CvarCurve curve = make_curve(mode, c.keys);
      float values[kCurveTextureWidth];
      curve_bake_values(curve, values);
      // The row runs from 0 to the largest x, found by looking at every key because the last one
      // need not be the largest.
      float largest = 0.0f;
      for (const auto& key : c.keys) largest = std::max(largest, key.x);
      for (int i = 0; i < kCurveTextureWidth; ++i) {
        // The comparison is exact, so the position is formed with these operations in this order;
        // an algebraically equal rearrangement could round differently.
        EXPECT_EQ(values[i], scan_sample(curve, (static_cast<float>(i) / 127.0f) * largest)) << i;
      }
    }
  }

  std::vector<CvarCurve::Key> many;
  for (int i = 0; i < 200000; ++i) many.push_back({i * 1e-8f, 0.5f + 0.4f * std::sin(i * 0.37f)});
  // The other keys end near x = 0.002. Moving the last one to 1 puts the second sample at 1 / 127,
  // about 0.0079, beyond all of them.
  many.back().x = 1.0f;
  CvarCurve curve = make_curve(2, many);
  // CPU time of this thread is measured, so time spent waiting while other work runs is not
  // counted.
  const double start = testenv::thread_cpu_seconds();
  for (int row = 0; row < kCurveTextureRows; ++row) ASSERT_EQ(curve_texture_add_curve(&curve), row);
  EXPECT_TRUE(testenv::cost_within(testenv::thread_cpu_seconds() - start, 1.2, "every row of 200,000 keys"));
}

TEST_F(CurveTextureTest, RowSpansTheLargestKey) {
  float values[kCurveTextureWidth];
  curve_bake_values(make_curve(3, {{0, 0}, {2, 1}}), values);
  // The function is applied to the position itself, not to a 0 to 1 fraction of the row: with a
  // largest key of 2, linear ends at 2.
  EXPECT_FLOAT_EQ(values[0], 0.0f);
  EXPECT_FLOAT_EQ(values[127], 2.0f);
  EXPECT_FLOAT_EQ(values[64], 64.0f / 127.0f * 2.0f);
  for (int mode : {3, 4, 5}) {
    curve_bake_values(make_curve(mode, {}), values);
    for (float v : values) EXPECT_EQ(v, 0.0f) << mode;
    // The largest x is not allowed below 0, so negative keys give the same row as no keys: every
    // sample sits at position 0, where all three functions are 0.
    curve_bake_values(make_curve(mode, {{-1, 3}, {-0.5f, 2}}), values);
    for (float v : values) EXPECT_EQ(v, 0.0f) << "negative keys, mode " << mode;
  }
}

TEST_F(CurveTextureTest, RowsPerFrameAndUploads) {
  // The hook's lambda captures nothing, so its record has to be static, and it is cleared because
  // a static keeps its contents if the test is repeated in one process.
  static std::vector<int32_t> uploaded;
  uploaded.clear();
  curve_texture_set_upload_hook([](CpuImage* image, int32_t row) {
    EXPECT_EQ(image->image_type, 11);
    uploaded.push_back(row);
  });
  CvarCurve a = make_curve(1, {{0, 0}, {1, 1}});
  CvarCurve b = make_curve(4, {{0, 0}, {2, 0}});
  EXPECT_EQ(curve_texture_add_curve(&a), 0);
  EXPECT_EQ(curve_texture_add_curve(&b), 1);
  EXPECT_EQ(a.curve_row, 0);
  EXPECT_EQ(b.curve_row, 1);
  // After the reset the same curves get the same rows again, and each add uploads once more, hence
  // 0, 1, 0, 1 below.
  curve_texture_reset_rows();
  EXPECT_EQ(curve_texture_add_curve(&a), 0);
  EXPECT_EQ(curve_texture_add_curve(&b), 1);
  EXPECT_EQ(uploaded, (std::vector<int32_t>{0, 1, 0, 1}));
  const CpuImage* image = curve_texture_cpu_image();
  uint16_t row1[128];
  std::memcpy(row1, image->row(1), sizeof(row1));
  float values[kCurveTextureWidth];
  curve_bake_values(b, values);
  for (int i = 0; i < 128; ++i) EXPECT_EQ(row1[i], float_to_half(values[i])) << i;
  EXPECT_EQ(half_to_float(row1[127]), 4.0f);  // (127/127 * 2)^2
}

TEST_F(CurveTextureTest, TheRowAfterTheLastIsRefused) {
  CvarCurve c = make_curve(3, {{0, 0}, {1, 1}});
  for (int i = 0; i < kCurveTextureRows; ++i) ASSERT_EQ(curve_texture_add_curve(&c), i);
  // The pixels are copied before the refused add, so that the comparison can show that it did not
  // overwrite a row already in use.
  std::vector<uint8_t> before(curve_texture_cpu_image()->pixels,
                              curve_texture_cpu_image()->pixels + curve_texture_cpu_image()->byte_size());
  EXPECT_EQ(curve_texture_add_curve(&c), -1);
  // The curve held the last row's index until now; a refusal replaces it with -1, so no stale row
  // is left behind.
  EXPECT_EQ(c.curve_row, -1);
  EXPECT_EQ(curve_texture_next_row(), kCurveTextureRows);
  EXPECT_EQ(0, std::memcmp(before.data(), curve_texture_cpu_image()->pixels, before.size()));
  curve_texture_reset_rows();
  EXPECT_EQ(curve_texture_add_curve(&c), 0);
  // Rows are free again at this point, so this refusal comes from the null pointer and not from a
  // full texture.
  EXPECT_EQ(curve_texture_add_curve(nullptr), -1);
}

}  // namespace
