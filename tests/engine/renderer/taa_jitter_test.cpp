// The sub-pixel jitter: Halton values, the wrap of the sequence, pinning by a
// file's index (hostile values included) and the screenshot set-up.
#include "engine/renderer/taa_jitter.h"

#include <gtest/gtest.h>

#include <limits>

namespace {

// Non-finite pins for the index table below. Converting either to an integer is undefined in C++,
// so such a pin must be turned down before the conversion and the frame number used instead.
constexpr float kInf = std::numeric_limits<float>::infinity();
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// The digits of the index in the given base are mirrored behind the point: 6 is 110 in base 2 and
// gives 0.011, which is 0.375; in base 3 it is 20 and gives 0.02, which is 2/9.
TEST(TaaJitterTest, HaltonRadicalInverse) {
  struct Case {
    int32_t index;
    uint32_t base;
    float want;
  };
  const Case cases[] = {
      {0, 2, 0.0f},     {1, 2, 0.5f},     {2, 2, 0.25f},       {3, 2, 0.75f}, {6, 2, 0.375f},
      {1, 3, 1 / 3.0f}, {2, 3, 2 / 3.0f}, {6, 3, 2.0f / 9.0f}, {-7, 2, 0.0f},  // negative: 0
      {5, 1, 0.0f},     {5, 0, 0.0f},                                          // a base below 2 never divides down
  };
  for (const Case& c : cases) {
    EXPECT_FLOAT_EQ(halton(c.index, c.base), c.want) << c.index << " base " << c.base;
  }
}

// The pinned cases run at frame 33, so a result of 33 shows that the frame was used and not the
// pin. The wrap is 71: a pin of 80 gives 9. Frame -1 must give 70, where C++'s % alone would leave
// -1.
TEST(TaaJitterTest, IndexWrapsAndPinsOnlyOnSaneValues) {
  struct Case {
    const char* label;
    int32_t frame;
    float pinned;
    bool screenshots;
    int32_t want;
  };
  const Case cases[] = {
      {"frame 0", 0, -1, false, 0},
      {"frame 70 is the last sample", 70, -1, false, 70},
      {"frame 71 wraps to 0", 71, -1, false, 0},
      {"frame 150 wraps", 150, -1, false, 150 % kTaaJitterWrap},
      {"frame -1 wraps to the last sample", -1, -1, false, 70},
      {"frame -71 wraps to 0", -71, -1, false, 0},
      {"pinned 5", 33, 5, false, 5},
      {"pinned 5.9 truncates", 33, 5.9f, false, 5},
      {"pinned 0", 33, 0, false, 0},
      {"pinned 80 wraps", 33, 80, false, 9},
      {"pinned 1e9 wraps", 33, 1e9f, false, 1000000000 % kTaaJitterWrap},
      {"pinned 1e30 is clamped, then wraps", 33, 1e30f, false, 1000000000 % kTaaJitterWrap},
      {"pinned +inf: not pinned", 33, kInf, false, 33},
      {"pinned -inf: not pinned", 33, -kInf, false, 33},
      {"pinned NaN: not pinned", 33, kNaN, false, 33},
      {"pinned -2: not pinned", 33, -2, false, 33},
      {"screenshots ignore the pin", 33, 5, true, 33},
  };
  for (const Case& c : cases) {
    TaaJitterInputs in;
    in.frame_number = c.frame;
    in.pinned_index = c.pinned;
    in.screenshots = c.screenshots;
    EXPECT_EQ(taa_jitter_index(in), c.want) << c.label;
  }
}

// Each axis is range * (2 * sample - 1) / size, which centres the jitter on zero. Frame 5 at range
// 1 has x = (0.75 - 1) / 1920, about -0.00013.
TEST(TaaJitterTest, OffsetIsTheSampleOverThePixelSize) {
  struct Case {
    const char* label;
    int32_t frame;
    float range;
    bool screenshots;
    int32_t width, height;
    float x, y;
  };
  // Sample index n uses halton(n + 1): n = 0 gives (0.5, 1/3), n = 5 gives (0.375, 2/9).
  const Case cases[] = {
      {"range 0 is no jitter", 5, 0, false, 1920, 1080, 0.0f, 0.0f},
      {"frame 0", 0, 1, false, 1920, 1080, 0.0f, (2 / 3.0f - 1) / 1080.0f},
      {"frame 5, x over the width, y over the height", 5, 1, false, 1920, 1080, (2 * 0.375f - 1) / 1920.0f,
       (2 * 2 / 9.0f - 1) / 1080.0f},
      {"range 2 doubles", 5, 2, false, 1920, 1080, 2 * (2 * 0.375f - 1) / 1920.0f, 2 * (2 * 2 / 9.0f - 1) / 1080.0f},
      {"screenshots: range 4 whatever the range", 5, 0, true, 1920, 1080, 4 * (2 * 0.375f - 1) / 1920.0f,
       4 * (2 * 2 / 9.0f - 1) / 1080.0f},
      {"a size of 0 counts as 1", 5, 1, false, 0, -4, 2 * 0.375f - 1, 2 * 2 / 9.0f - 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    TaaJitterInputs in;
    in.frame_number = c.frame;
    in.range = c.range;
    in.screenshots = c.screenshots;
    in.width = c.width;
    in.height = c.height;
    const TaaJitter j = taa_jitter(in);
    // The bound is absolute and must stay far below the offsets themselves, which are around 1e-4
    // at 1920 by 1080; a looser one would accept zero for them.
    EXPECT_NEAR(j.x, c.x, 1e-7f);
    EXPECT_NEAR(j.y, c.y, 1e-7f);
  }
}

}  // namespace
