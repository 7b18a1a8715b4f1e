// The index of rectangles the node canvas finds its nodes and link curves in:
// a query offers every kept rectangle that meets the region (and may offer
// some near it), each once, whatever their sizes and places, after moves and
// erasures; and it looks at the rectangles near the region, not at all of them.
#include "ui/rect_index.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <set>
#include <vector>

namespace rect_index_test {

struct Rect {
  float x0, y0, x1, y1;
};

bool meets(const Rect& a, const Rect& b) { return a.x0 <= b.x1 && b.x0 <= a.x1 && a.y0 <= b.y1 && b.y0 <= a.y1; }

// Every rectangle that meets the region is offered, once; the offers are keys
// kept in the index.
void expect_query(const RectIndex& index, const std::vector<Rect>& kept, const std::vector<bool>& live,
                  const Rect& region, const char* what) {
  std::multiset<uint32_t> offered;
  index.query(region.x0, region.y0, region.x1, region.y1, [&](uint32_t key) { offered.insert(key); });
  for (uint32_t key = 0; key < kept.size(); ++key) {
    if (!live[key]) {
      EXPECT_EQ(offered.count(key), 0u) << what << ": erased key " << key << " offered";
      continue;
    }
    const Rect& r = kept[key];
    const bool finite = std::isfinite(r.x0) && std::isfinite(r.y0) && std::isfinite(r.x1) && std::isfinite(r.y1);
    if (finite && meets(r, region)) {
      EXPECT_EQ(offered.count(key), 1u) << what << ": key " << key << " not offered once";
    }
    EXPECT_LE(offered.count(key), 1u) << what << ": key " << key;
  }
}

TEST(RectIndex, AQueryOffersEveryRectangleThatMeetsItOnce) {
  struct Case {
    const char* what;
    float spread;  // where the rectangles lie: within +-spread
    float most;    // their largest extent
  };
  const Case cases[] = {
      {"small rectangles near one another", 5000.0f, 300.0f},
      {"rectangles of every size", 1e6f, 1e6f},
      {"tall and wide ones far apart", 1e9f, 3e7f},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::mt19937 random(7);
    std::uniform_real_distribution<float> place(-c.spread, c.spread);
    std::uniform_real_distribution<float> unit(0.0f, 1.0f);
    RectIndex index;
    std::vector<Rect> kept;
    std::vector<bool> live;
    const auto rect = [&] {
      const float x = place(random), y = place(random);
      // Extents over many powers of two: the grids of every level are used.
      const float w = c.most * std::pow(unit(random), 6.0f), h = c.most * std::pow(unit(random), 6.0f);
      return Rect{x, y, x + w, y + h};
    };
    for (uint32_t key = 0; key < 3000; ++key) {
      kept.push_back(rect());
      live.push_back(true);
      index.set(key, kept[key].x0, kept[key].y0, kept[key].x1, kept[key].y1);
    }
    // Moved, erased, and set again after an erasure.
    for (uint32_t key = 0; key < 3000; key += 3) {
      kept[key] = rect();
      index.set(key, kept[key].x0, kept[key].y0, kept[key].x1, kept[key].y1);
    }
    for (uint32_t key = 1; key < 3000; key += 5) {
      index.erase(key);
      live[key] = false;
    }
    for (uint32_t key = 1; key < 3000; key += 25) {
      kept[key] = rect();
      live[key] = true;
      index.set(key, kept[key].x0, kept[key].y0, kept[key].x1, kept[key].y1);
    }
    size_t count = 0;
    for (bool l : live) count += l ? 1 : 0;
    EXPECT_EQ(index.size(), count);
    for (int q = 0; q < 200; ++q) {
      const float x = place(random), y = place(random);
      const float w = c.spread * 0.01f * unit(random), h = c.spread * 0.01f * unit(random);
      expect_query(index, kept, live, Rect{x, y, x + w, y + h}, "a region of the view's size");
    }
    expect_query(index, kept, live, Rect{-c.spread, -c.spread, c.spread, c.spread}, "a region over everything");
  }
}

TEST(RectIndex, RectanglesTooFarOrNotFiniteAreOfferedToEveryQuery) {
  const float inf = std::numeric_limits<float>::infinity();
  const float nan = std::numeric_limits<float>::quiet_NaN();
  RectIndex index;
  const std::vector<Rect> kept = {
      {0.0f, 0.0f, 10.0f, 10.0f},
      {-3e38f, 40.0f, -3e38f + 100.0f, 140.0f},  // past the far limit
      {inf, 0.0f, inf, 10.0f},                   // an infinite place
      {0.0f, nan, 10.0f, nan},                   // no place at all
      {-1e30f, -1e30f, 1e30f, 1e30f},            // larger than any grid's cells
  };
  for (uint32_t key = 0; key < kept.size(); ++key) index.set(key, kept[key].x0, kept[key].y0, kept[key].x1, kept[key].y1);
  std::set<uint32_t> offered;
  index.query(5000.0f, 5000.0f, 5100.0f, 5100.0f, [&](uint32_t key) { offered.insert(key); });
  EXPECT_EQ(offered, (std::set<uint32_t>{1, 2, 3, 4})) << "the far ones, not the one far from the region";
  offered.clear();
  index.query(-5.0f, -5.0f, 5.0f, 5.0f, [&](uint32_t key) { offered.insert(key); });
  EXPECT_EQ(offered, (std::set<uint32_t>{0, 1, 2, 3, 4}));
  // A region that is not finite offers everything.
  offered.clear();
  index.query(-inf, -inf, inf, inf, [&](uint32_t key) { offered.insert(key); });
  EXPECT_EQ(offered.size(), kept.size());
}

// A query of a small region among many rectangles looks at those near it: of
// 200,000 small rectangles on a grid, a region holding a few is offered a few.
TEST(RectIndex, AQueryLooksAtTheRectanglesNearTheRegion) {
  RectIndex index;
  for (uint32_t key = 0; key < 200000; ++key) {
    const float x = 220.0f * static_cast<float>(key % 400), y = 120.0f * static_cast<float>(key / 400);
    index.set(key, x, y, x + 150.0f, y + 60.0f);
  }
  size_t offered = 0;
  index.query(1000.0f, 1000.0f, 2200.0f, 1800.0f, [&](uint32_t) { ++offered; });
  EXPECT_GE(offered, 30u) << "the rectangles in the region";
  EXPECT_LE(offered, 200u) << "and a few around it, not the index";
}

}  // namespace rect_index_test
