#include "ui/curve_plot.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <vector>

#include "engine/scene/curve_eval.h"

namespace {

// A delegate over a plain list of points, evaluated as the curve editor does.
class PointsDelegate : public ImCurveEdit::Delegate {
 public:
  PointsDelegate(std::vector<ImVec2> points, int code)
      : points_(std::move(points)), code_(code), reach_(curve_keys_reach(points_.data(), points_.size())) {}
  size_t GetCurveCount() override { return 1; }
  ImVec2& GetMin() override { return min_; }
  ImVec2& GetMax() override { return max_; }
  size_t GetPointCount(size_t) override { return points_.size(); }
  uint32_t GetCurveColor(size_t) override { return 0xFF0000FF; }
  ImVec2 GetPoint(size_t, size_t point) override { return points_[point]; }
  int EditPoint(size_t, int point, ImVec2) override { return point; }
  void AddPoint(size_t, ImVec2) override {}
  void DeletePoint(size_t, int) override {}
  float Evaluate(size_t, float x) override {
    return curve_evaluate(code_, points_.data(), points_.size(), reach_.empty() ? nullptr : reach_.data(), x);
  }

 private:
  std::vector<ImVec2> points_;
  int code_;
  std::vector<float> reach_;
  ImVec2 min_{0.0f, -0.075f};
  ImVec2 max_{1.0f, 1.075f};
};

std::vector<ImVec2> sorted_by_x(std::vector<ImVec2> points) {
  std::stable_sort(points.begin(), points.end(), [](ImVec2 l, ImVec2 r) { return l.x < r.x; });
  return points;
}

// Past a few lines per pixel column the curve is drawn by columns: a bounded
// number of lines and handles per column however many keys share one, lines
// that run along the whole view without a gap, and every key in view on a
// line of its column (the vertical line over a crowded column's values holds
// its lowest and highest key). Segments wider than a pixel per line keep their
// 19 lines.
TEST(CurvePlot, ManyKeysAreDrawnByColumnsThatHoldEveryKeyInView) {
  std::mt19937 random(5);
  std::uniform_real_distribution<float> unit(0.0f, 1.0f);
  auto make = [&](size_t count, auto y_of) {
    std::vector<ImVec2> points;
    for (size_t i = 0; i < count; ++i) {
      const float x = static_cast<float>(i) / static_cast<float>(count - 1);
      points.emplace_back(x, y_of(x));
    }
    return points;
  };
  std::vector<ImVec2> crowded{{0, 0.2f}, {0.2f, 0.8f}, {0.9f, 0.3f}, {1, 1}};
  for (int i = 0; i < 3000; ++i) crowded.emplace_back(0.4f + 0.05f * unit(random), unit(random));
  std::vector<ImVec2> shared = make(4000, [](float x) { return 0.5f + 0.4f * std::sin(20.0f * x); });
  for (size_t i = 0; i + 1 < shared.size(); i += 3) shared[i + 1].x = shared[i].x;
  struct Case {
    const char* what;
    std::vector<ImVec2> points;
    int code;
    ImVec2 view_min, view_max;
    bool wide_segments;
  };
  const Case cases[] = {
      {"a smooth curve of 300 keys",
       make(300, [](float x) { return 0.5f + 0.4f * std::sin(18.0f * x); }),
       1,
       {0, -0.1f},
       {1, 1.1f},
       false},
      {"cubic, 2,000 keys",
       make(2000, [](float x) { return 0.5f + 0.4f * std::sin(30.0f * x); }),
       2,
       {0, -0.1f},
       {1, 1.1f},
       false},
      {"noise, 50,000 keys", make(50000, [&](float) { return unit(random); }), 1, {0, -0.1f}, {1, 1.1f}, false},
      {"steps, 50,000 keys", make(50000, [&](float) { return unit(random); }), 0, {0, -0.1f}, {1, 1.1f}, false},
      {"keys sharing an x", shared, 1, {0, -0.1f}, {1, 1.1f}, false},
      {"3,000 keys crowded between wide segments", sorted_by_x(crowded), 1, {0, -0.1f}, {1, 1.1f}, true},
      {"a view onto part of 50,000 keys",
       make(50000, [](float x) { return 0.5f + 0.4f * std::sin(40.0f * x); }),
       1,
       {0.3f, -0.1f},
       {0.45f, 1.1f},
       false},
  };
  constexpr float kWidth = 400.0f, kHeight = 100.0f;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    PointsDelegate delegate(c.points, c.code);
    const CurveView view{c.view_min, ImVec2(c.view_max.x - c.view_min.x, c.view_max.y - c.view_min.y),
                         ImVec2(10, 10 + kHeight), ImVec2(kWidth, kHeight)};
    const CurvePlot plot = curve_plot(delegate, 0, view);
    const float left = view.offset.x, right = view.offset.x + kWidth;
    const float columns = kWidth + 16.0f;  // the view and the handles' margins
    EXPECT_LE(plot.lines.size(), static_cast<size_t>(4 * columns)) << "a few lines per column";
    EXPECT_LE(plot.handles.size(), kCurvePlotHandlesPerColumn * static_cast<size_t>(columns));
    EXPECT_TRUE(std::is_sorted(plot.handles.begin(), plot.handles.end()));

    // Along the view without a gap.
    std::vector<std::pair<float, float>> spans;
    for (const CurveLine& line : plot.lines)
      spans.emplace_back(std::min(line.a.x, line.b.x), std::max(line.a.x, line.b.x));
    std::sort(spans.begin(), spans.end());
    ASSERT_FALSE(spans.empty());
    EXPECT_LE(spans.front().first, left);
    float reached = spans.front().second;
    for (const auto& [from, to] : spans) {
      EXPECT_LE(from, reached + 1e-3f) << "a gap at x = " << reached;
      reached = std::max(reached, to);
    }
    EXPECT_GE(reached, right);

    // Every key in view lies on a line of its column.
    size_t wide = 0;
    for (const CurveLine& line : plot.lines) {
      if (std::fabs(line.b.x - line.a.x) < 2.0f) continue;
      ++wide;
    }
    if (c.wide_segments) {
      EXPECT_GE(wide, 19u) << "a wide segment keeps its 19 lines";
    } else {
      EXPECT_EQ(wide, 0u);
    }
    size_t missing = 0;
    for (const ImVec2& point : c.points) {
      const ImVec2 at = view.to_screen(point);
      if (at.x < left || at.x > right) continue;
      const bool on_a_line = std::any_of(plot.lines.begin(), plot.lines.end(), [&](const CurveLine& line) {
        return at.x >= std::min(line.a.x, line.b.x) - 1.0f && at.x <= std::max(line.a.x, line.b.x) + 1.0f &&
               at.y >= std::min(line.a.y, line.b.y) - 0.5f && at.y <= std::max(line.a.y, line.b.y) + 0.5f;
      });
      if (!on_a_line && ++missing <= 3) ADD_FAILURE() << "key at " << point.x << ", " << point.y << " on no line";
    }
    EXPECT_EQ(missing, 0u);
  }
}

// Keys out of order (a file may hold them) cost no more: the lines and handles
// stay bounded by the view's width and the drawing ends.
TEST(CurvePlot, KeysOutOfOrderStayBoundedByTheWidth) {
  std::mt19937 random(9);
  std::uniform_real_distribution<float> unit(0.0f, 1.0f);
  std::vector<ImVec2> shuffled, zigzag;
  for (int i = 0; i < 50000; ++i) shuffled.emplace_back(unit(random), unit(random));
  for (int i = 0; i < 50000; ++i) zigzag.emplace_back(i % 2 ? 0.9f : 0.1f + i * 1e-6f, unit(random));
  for (const auto& points : {shuffled, zigzag}) {
    for (int code : {0, 1, 2}) {
      PointsDelegate delegate(points, code);
      const CurveView view{ImVec2(0, -0.1f), ImVec2(1, 1.2f), ImVec2(0, 100), ImVec2(400, 100)};
      const CurvePlot plot = curve_plot(delegate, 0, view);
      EXPECT_LE(plot.lines.size(), 4u * 416u) << code;
      EXPECT_LE(plot.handles.size(), kCurvePlotHandlesPerColumn * 416u) << code;
      EXPECT_TRUE(std::is_sorted(plot.handles.begin(), plot.handles.end()));
    }
  }
}

}  // namespace
