#include "ui/curve_edit.h"

#include <gtest/gtest.h>

#include <imgui_internal.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "engine/scene/curve_eval.h"
#include "engine/scene/curve_texture.h"
#include "headless_ui.h"
#include "support/thread_time.h"
#include "system/process_state.h"

namespace {

CvarCurve curve_of(int code, const std::vector<ImVec2>& points) {
  CvarCurve curve;
  curve.interpolation = code;
  curve.keys.clear();
  for (const ImVec2& p : points) curve.keys.push_back({p.x, p.y});
  return curve;
}

// The value at x the widget draws (through the delegate, as the widget calls it).
float widget_value(int code, const std::vector<ImVec2>& points, float x) {
  CvarCurve curve = curve_of(code, points);
  CurveEdit edit(&curve);
  return edit.Evaluate(0, x);
}

TEST(CurveEvaluate, EachInterpolationCodeFollowsItsRule) {
  struct Case {
    const char* what;
    int code;
    std::vector<ImVec2> points;
    float x;
    float y;
  };
  const std::vector<ImVec2> three{{0, 0}, {0.5f, 1}, {1, 0.5f}};
  const std::vector<ImVec2> two{{0, 0}, {1, 1}};
  const Case cases[] = {
      {"step holds the left key", 0, three, 0.25f, 0.0f},
      {"step, right segment", 0, three, 0.75f, 1.0f},
      {"step on a key", 0, three, 0.5f, 0.0f},
      {"right of the last key: its value (step)", 0, three, 1.5f, 0.5f},
      {"right of the last key: its value (linear)", 1, three, 1.5f, 0.5f},
      {"right of the last key: its value (cubic)", 2, three, 1.5f, 0.5f},
      {"linear", 1, three, 0.25f, 0.5f},
      {"linear, second segment", 1, three, 0.75f, 0.75f},
      {"linear extrapolates left of the first key", 1, three, -0.5f, -1.0f},
      {"cubic passes through a key", 2, three, 0.5f, 1.0f},
      // y0 = y1 = 0, y2 = 1, y3 = 0.5, a0 = -0.5 at f = 0.5: -1/16 + 1/8 + 1/2.
      {"cubic between keys: the cubic the shaders are given", 2, three, 0.25f, 0.5625f},
      {"cubic with two keys is the straight line", 2, two, 0.3f, 0.3f},
      {"cubic with two keys, other point", 2, two, 0.8f, 0.8f},
      {"single key: its value", 1, {{0.4f, 0.7f}}, 0.9f, 0.7f},
      {"predefined linear", 3, three, 0.3f, 0.3f},
      {"predefined quadratic", 4, three, 0.3f, 0.09f},
      {"predefined smoothstep", 5, three, 0.3f, 0.216f},
      {"unknown code", 7, three, 0.3f, 0.0f},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_NEAR(widget_value(c.code, c.points, c.x), c.y, 1e-5f);
  }
}

// A key dragged onto the border where another key sits leaves two keys at one
// x: every code evaluates to the left key's value there, never a non-number,
// as the baked curve texture does.
TEST(CurveEvaluate, TwoKeysAtOneXGiveTheLeftKeysValue) {
  struct Case {
    const char* what;
    std::vector<ImVec2> points;
    float x;
    float y;
  };
  const Case cases[] = {
      {"both on the left border", {{0, 0.2f}, {0, 0.9f}, {1, 1}}, 0.0f, 0.2f},
      {"left of both", {{0.3f, 0.4f}, {0.3f, 0.6f}, {1, 1}}, 0.1f, 0.4f},
      {"only two keys, both at one x", {{0.5f, 0.1f}, {0.5f, 0.7f}}, 0.5f, 0.1f},
  };
  for (const Case& c : cases) {
    for (int code : {0, 1, 2}) {
      SCOPED_TRACE(testing::Message() << c.what << ", code " << code);
      const float y = widget_value(code, c.points, c.x);
      ASSERT_TRUE(std::isfinite(y)) << y;
      EXPECT_NEAR(y, c.y, 1e-5f);
    }
  }
  // The segments next to the doubled key stay finite for the cubic.
  const std::vector<ImVec2> middle{{0, 0}, {0.5f, 0.2f}, {0.5f, 0.8f}, {1, 1}};
  for (float x = 0.0f; x <= 1.0f; x += 0.05f) {
    EXPECT_TRUE(std::isfinite(widget_value(2, middle, x))) << x;
  }
}

bool same_value(float a, float b) { return a == b || (std::isnan(a) && std::isnan(b)); }

// The widget draws what the render is given: at every x its value is, bit for
// bit, the value of a look from the first key for the first key at or past x
// (curve_sample, the bake's rule), and at the bake's own sample points the
// baked row's value. Keys in order, sharing an x, and out of order as a
// hand-written file may hold them (last first, shuffled, a far key first, an x
// that is not a number); points left of the first key, right of the last, on
// every key, between keys, far out and not a number.
TEST(CurveEvaluate, TheWidgetGivesWhatTheBakeGivesForKeysInAnyOrder) {
  std::mt19937 random(7);
  std::uniform_real_distribution<float> unit(0.0f, 1.0f);
  std::vector<ImVec2> many;
  for (int i = 0; i < 3000; ++i) many.emplace_back(unit(random), unit(random));
  std::vector<ImVec2> shuffled = many;
  std::sort(many.begin(), many.end(), [](ImVec2 l, ImVec2 r) { return l.x < r.x; });
  for (size_t i = 10; i + 1 < many.size(); i += 97) many[i + 1].x = many[i].x;  // some keys share an x
  const float nan = std::nanf("");
  struct Case {
    const char* what;
    std::vector<ImVec2> points;
  };
  const Case cases[] = {
      {"one key", {{0.4f, 0.7f}}},
      {"two keys", {{0.2f, 0.1f}, {0.8f, 0.9f}}},
      {"five keys", {{0, 0}, {0.25f, 0.2f}, {0.5f, 0.4f}, {0.75f, 0.2f}, {1, 0}}},
      {"two keys at one x in the middle", {{0, 0}, {0.5f, 0.2f}, {0.5f, 0.8f}, {1, 1}}},
      {"three keys at one x at each end", {{0, 0.1f}, {0, 0.5f}, {0, 0.9f}, {0.6f, 0.3f}, {1, 0}, {1, 1}, {1, 0.5f}}},
      {"every key at one x", {{0.5f, 0.1f}, {0.5f, 0.4f}, {0.5f, 0.9f}}},
      {"keys outside the unit square", {{-2, 3}, {-1, -1}, {0.5f, 0.5f}, {4, 2}}},
      {"3,000 keys", many},
      {"five keys, last first", {{1, 0}, {0.75f, 0.2f}, {0.5f, 0.4f}, {0.25f, 0.2f}, {0, 0}}},
      {"a far key first", {{0.9f, 0.8f}, {0.1f, 0.1f}, {0.3f, 0.6f}, {0.5f, 0.2f}, {1, 1}}},
      {"one key out of place", {{0, 0}, {0.2f, 0.5f}, {0.7f, 0.1f}, {0.4f, 0.9f}, {1, 1}}},
      {"an x that is not a number", {{0, 0}, {nan, 0.5f}, {0.5f, 1}, {1, 0.2f}}},
      {"3,000 keys shuffled", shuffled},
  };
  const float inf = std::numeric_limits<float>::infinity();
  for (const Case& c : cases) {
    std::vector<float> xs{-inf, -1e30f, -5.0f, inf, 1e30f, 5.0f, nan};
    for (size_t i = 0; i < c.points.size(); ++i) {
      const float x = c.points[i].x;
      xs.insert(xs.end(), {x, std::nextafter(x, -inf), std::nextafter(x, inf)});
      if (i + 1 < c.points.size()) {
        const float next = c.points[i + 1].x;
        xs.insert(xs.end(), {x + (next - x) * 0.25f, x + (next - x) * 0.5f, x + (next - x) * 0.9f});
      }
    }
    for (int i = 0; i < 2000; ++i) xs.push_back(unit(random) * 1.2f - 0.1f);
    for (int code : {0, 1, 2}) {
      SCOPED_TRACE(testing::Message() << c.what << ", code " << code);
      const CvarCurve curve = curve_of(code, c.points);
      CvarCurve shown = curve;
      CurveEdit edit(&shown);
      size_t differing = 0;
      for (float x : xs) {
        const float widget = edit.Evaluate(0, x);
        const float scan = curve_sample(curve, x);
        if (!same_value(widget, scan) && ++differing <= 5)
          ADD_FAILURE() << "at x = " << x << ": " << widget << " against " << scan;
      }
      EXPECT_EQ(differing, 0u);
      float baked[kCurveTextureWidth];
      curve_bake_values(curve, baked);
      float largest = 0.0f;
      for (const CvarCurve::Key& key : curve.keys) largest = std::max(largest, key.x);
      for (int i = 0; i < kCurveTextureWidth; ++i) {
        EXPECT_TRUE(same_value(edit.Evaluate(0, (static_cast<float>(i) / 127.0f) * largest), baked[i])) << i;
      }
    }
  }
}

// The value at x comes from the segment that holds x, found by the keys' order:
// a curve of 200,000 keys evaluated at 200,000 points takes well under a second
// (a scan from the first key for each took tens of seconds).
TEST(CurveEvaluate, ManyKeysAreEvaluatedAtManyPointsInTimeProportionalToThem) {
  constexpr size_t kKeys = 200000;
  std::vector<ImVec2> points;
  for (size_t i = 0; i < kKeys; ++i) {
    const float x = static_cast<float>(i) / static_cast<float>(kKeys - 1);
    points.emplace_back(x, 0.5f + 0.4f * std::sin(static_cast<float>(i) * 0.37f));
  }
  for (int code : {0, 1}) {
    SCOPED_TRACE(code);
    CvarCurve curve = curve_of(code, points);
    const double start = testenv::thread_cpu_seconds();
    CurveEdit edit(&curve);
    double sum = 0.0;
    for (size_t i = 0; i < kKeys; ++i) sum += edit.Evaluate(0, (static_cast<float>(i) + 0.5f) / kKeys);
    EXPECT_TRUE(testenv::cost_within(testenv::thread_cpu_seconds() - start, 1.0,
                                     "200,000 evaluations, code " + std::to_string(code)));
    EXPECT_TRUE(std::isfinite(sum));
  }
  for (int code : {0, 1, 2}) {
    CvarCurve curve = curve_of(code, points);
    CurveEdit edit(&curve);
    for (size_t i = 0; i < kKeys; i += 9973) {
      const float x = (static_cast<float>(i) + 0.5f) / kKeys;
      EXPECT_TRUE(same_value(edit.Evaluate(0, x), curve_sample(curve, x))) << x << ", code " << code;
    }
  }
}

std::vector<std::pair<float, float>> keys_of(const CvarCurve& curve) {
  std::vector<std::pair<float, float>> out;
  for (const CvarCurve::Key& k : curve.keys) out.emplace_back(k.x, k.y);
  return out;
}

TEST(CurveEditDelegate, AnEditedKeyStaysInTheUnitSquareAndBetweenItsNeighbours) {
  struct Case {
    const char* what;
    int point;
    ImVec2 to;
    std::pair<float, float> expected;
  };
  const std::vector<std::pair<float, float>> start{{0, 0}, {0.3f, 0.3f}, {0.6f, 0.6f}, {1, 1}};
  const Case cases[] = {
      {"inside its room: where it is put", 1, {0.45f, 0.2f}, {0.45f, 0.2f}},
      {"past the right neighbour: held short of it", 1, {0.8f, 0.3f}, {0.6f - kCurveKeyGap, 0.3f}},
      {"past the left neighbour: held short of it", 2, {0.1f, 0.6f}, {0.3f + kCurveKeyGap, 0.6f}},
      {"the last key onto the first one's x", 3, {0.0f, 1.0f}, {0.6f + kCurveKeyGap, 1.0f}},
      {"the first key beyond the right edge", 0, {1.5f, 0.0f}, {0.3f - kCurveKeyGap, 0.0f}},
      {"outside the unit square: on its border", 0, {-0.4f, 1.7f}, {0.0f, 1.0f}},
      {"the last key beyond the right edge", 3, {1.2f, -0.3f}, {1.0f, 0.0f}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    CvarCurve curve;
    curve.interpolation = 1;
    curve.keys.clear();
    for (const auto& [x, y] : start) curve.keys.push_back({x, y});
    CurveEdit edit(&curve);
    EXPECT_EQ(edit.EditPoint(0, c.point, c.to), c.point) << "the key keeps its index";
    std::vector<std::pair<float, float>> expected = start;
    expected[static_cast<size_t>(c.point)] = c.expected;
    EXPECT_EQ(keys_of(curve), expected);
    EXPECT_EQ(edit.GetPoint(0, static_cast<size_t>(c.point)).x, c.expected.first) << "the delegate reads the keys";
  }
  // Neighbours closer than two gaps leave no room: the key's x stays, its y follows.
  CvarCurve tight;
  tight.interpolation = 1;
  tight.keys = {{0, 0}, {0.5f, 0.5f}, {0.5f, 0.7f}, {0.5f, 0.9f}, {1, 1}};
  CurveEdit edit(&tight);
  EXPECT_EQ(edit.EditPoint(0, 2, ImVec2(0.9f, 0.1f)), 2);
  EXPECT_EQ(keys_of(tight),
            (std::vector<std::pair<float, float>>{{0, 0}, {0.5f, 0.5f}, {0.5f, 0.1f}, {0.5f, 0.9f}, {1, 1}}));
}

TEST(CurveEditDelegate, AddedKeysKeepTheirPlaceAndTheEndKeysCannotBeDeleted) {
  CvarCurve curve;
  curve.interpolation = 1;
  curve.keys = {{0, 0}, {0.6f, 0.6f}, {1, 1}};
  CurveEdit edit(&curve);
  edit.AddPoint(0, ImVec2(0.3f, 0.4f));
  edit.AddPoint(0, ImVec2(1.05f, -0.05f));
  EXPECT_EQ(keys_of(curve),
            (std::vector<std::pair<float, float>>{{0, 0}, {0.3f, 0.4f}, {0.6f, 0.6f}, {1, 1}, {1.05f, -0.05f}}));
  EXPECT_EQ(edit.GetPointCount(0), 5u);
  const size_t before = curve.keys.size();
  edit.DeletePoint(0, 0);
  edit.DeletePoint(0, static_cast<int>(before) - 1);
  edit.DeletePoint(0, 99);
  EXPECT_EQ(curve.keys.size(), before);
  edit.DeletePoint(0, 1);
  EXPECT_EQ(curve.keys.size(), before - 1);
  EXPECT_EQ(edit.GetPointCount(0), before - 1);
}

// A key added to a curve changes the curve only around it, keys out of order
// (a hand-written file) included: evaluated as the render evaluates it
// (engine/scene/curve_eval.h), the curve keeps its value, bit for bit, away
// from the new key: in modes 0 and 1 outside the segment that held the new
// key's x, in mode 2 (which reads two keys either side) outside the segments
// beside it too. The other keys keep their stored order, and the linear curve
// passes through the new key.
TEST(CurveEditDelegate, AKeyAddedChangesTheCurveOnlyAroundIt) {
  const float nan = std::nanf("");
  // Ranges (from, to] of x.
  using Ranges = std::vector<std::pair<float, float>>;
  struct Case {
    const char* what;
    std::vector<ImVec2> points;
    ImVec2 added;
    Ranges unchanged;        // modes 0 and 1
    Ranges unchanged_cubic;  // mode 2
  };
  const Case cases[] = {
      {"keys in order",
       {{0, 0}, {0.25f, 0.2f}, {0.5f, 0.4f}, {0.75f, 0.2f}, {1, 0}},
       {0.6f, 0.9f},
       {{-0.3f, 0.5f}, {0.75f, 1.3f}},
       {{-0.3f, 0.25f}, {1.0f, 1.3f}}},
      {"one key out of place, the new key left of it",
       {{0, 0}, {0.2f, 0.5f}, {0.7f, 0.1f}, {0.4f, 0.9f}, {1, 1}},
       {0.1f, 0.8f},
       {{0.2f, 1.3f}},
       {{0.7f, 1.3f}}},
      {"one key out of place, the new key right of it",
       {{0, 0}, {0.2f, 0.5f}, {0.7f, 0.1f}, {0.4f, 0.9f}, {1, 1}},
       {0.85f, 0.3f},
       {{-0.3f, 0.7f}, {1.0f, 1.3f}},
       {{-0.3f, 0.7f}, {1.0f, 1.3f}}},
      {"a far key first, the new key past it",
       {{0.9f, 0.8f}, {0.1f, 0.1f}, {0.3f, 0.6f}, {0.5f, 0.2f}, {1, 1}},
       {0.95f, 0.5f},
       {{-0.3f, 0.9f}, {1.0f, 1.3f}},
       {{-0.3f, 0.9f}, {1.0f, 1.3f}}},
      {"a far key first, the new key before it",
       {{0.9f, 0.8f}, {0.1f, 0.1f}, {0.3f, 0.6f}, {0.5f, 0.2f}, {1, 1}},
       {0.5f, 0.3f},
       {{0.9f, 1.3f}},
       {{0.9f, 1.3f}}},
      {"last first: one segment holds every x up to the first key",
       {{1, 0}, {0.75f, 0.2f}, {0.5f, 0.4f}, {0.25f, 0.2f}, {0, 0}},
       {0.5f, 0.7f},
       {{1.0f, 1.3f}},
       {{1.0f, 1.3f}}},
      {"an x that is not a number",
       {{0, 0}, {nan, 0.5f}, {0.5f, 1}, {1, 0.2f}},
       {0.75f, 0.6f},
       {{-0.3f, 0.5f}, {1.0f, 1.3f}},
       {{-0.3f, 0.0f}, {1.0f, 1.3f}}},
  };
  const auto value = [](int code, const std::vector<CvarCurve::Key>& keys, float x) {
    const std::vector<float> reach = curve_keys_reach(keys.data(), keys.size());
    return curve_evaluate(code, keys.data(), keys.size(), reach.empty() ? nullptr : reach.data(), x);
  };
  const auto same_key = [](const CvarCurve::Key& a, const CvarCurve::Key& b) {
    return same_value(a.x, b.x) && a.y == b.y;
  };
  for (const Case& c : cases) {
    std::vector<float> xs;
    for (int i = -307; i <= 1331; ++i) xs.push_back(static_cast<float>(i) / 1024.0f);
    for (const ImVec2& p : c.points) {
      xs.insert(xs.end(), {p.x, std::nextafter(p.x, -1.0f), std::nextafter(p.x, 2.0f)});
    }
    for (int code : {0, 1, 2}) {
      SCOPED_TRACE(testing::Message() << c.what << ", code " << code);
      const CvarCurve before = curve_of(code, c.points);
      CvarCurve curve = before;
      CurveEdit edit(&curve);
      edit.AddPoint(0, c.added);
      ASSERT_EQ(curve.keys.size(), before.keys.size() + 1);
      // The new key, and the others in their stored order around it.
      const auto added = std::find_if(curve.keys.begin(), curve.keys.end(),
                                      [&](const CvarCurve::Key& k) { return k.x == c.added.x && k.y == c.added.y; });
      ASSERT_NE(added, curve.keys.end());
      std::vector<CvarCurve::Key> others = curve.keys;
      others.erase(others.begin() + (added - curve.keys.begin()));
      EXPECT_TRUE(std::equal(others.begin(), others.end(), before.keys.begin(), before.keys.end(), same_key))
          << "the other keys changed their order";
      if (code == 1) {
        EXPECT_EQ(value(code, curve.keys, c.added.x), c.added.y) << "the curve misses the new key";
      }
      size_t differing = 0;
      for (const auto& [from, to] : code == 2 ? c.unchanged_cubic : c.unchanged) {
        for (float x : xs) {
          if (!(x > from && x <= to)) continue;
          const float was = value(code, before.keys, x), is = value(code, curve.keys, x);
          if (!same_value(was, is) && ++differing <= 5) {
            ADD_FAILURE() << "at x = " << x << ": " << is << ", was " << was;
          }
        }
      }
      EXPECT_EQ(differing, 0u);
    }
  }
}

TEST(CurveEditDelegate, PredefinedCodesShowTheFixedPairAndEditNothing) {
  for (int code : {3, 4, 5}) {
    SCOPED_TRACE(code);
    CvarCurve curve;
    curve.interpolation = code;
    curve.keys = {{0, 0.5f}, {0.5f, 0.2f}, {1, 0.5f}};
    const auto original = keys_of(curve);
    CurveEdit edit(&curve);
    ASSERT_EQ(edit.GetPointCount(0), 2u);
    EXPECT_EQ(edit.GetPoint(0, 0).x, 0.0f);
    EXPECT_EQ(edit.GetPoint(0, 1).y, 1.0f);
    EXPECT_EQ(edit.EditPoint(0, 1, ImVec2(0.2f, 0.2f)), 1);
    edit.AddPoint(0, ImVec2(0.5f, 0.5f));
    edit.DeletePoint(0, 1);
    EXPECT_EQ(keys_of(curve), original);
  }
}

// The widget drawn at the origin, 400 x 100; the view spans x 0..1 and
// y -0.075..1.075, so a curve point (x, y) sits at (400 x, 100 - (y + 0.075) / 1.15 * 100).
class CurveWidgetTest : public ::testing::Test {
 protected:
  void SetUp() override { process_state_release(); }
  void TearDown() override { process_state_release(); }

  // On whole pixels, as the UI library hands the pointer over.
  static ImVec2 screen(float x, float y) {
    return ImVec2(std::round(400.0f * x), std::round(100.0f - (y + 0.075f) / 1.15f * 100.0f));
  }
  static ImVec2 curve_at(ImVec2 s) { return ImVec2(s.x / 400.0f, (100.0f - s.y) / 100.0f * 1.15f - 0.075f); }
  int frame() {
    int result = 0;
    ui_.frame([&] {
      uitest::begin_test_window("curve", ImVec2(600, 300));
      CurveEdit edit(&curve_);
      result = ImCurveEdit::Edit(edit, ImVec2(400, 100), 77);
      uitest::end_test_window();
    });
    return result;
  }
  void move(ImVec2 p) {
    ui_.mouse(p.x, p.y);
    frame();
  }

  uitest::HeadlessUi ui_{ImVec2(800, 600)};
  CvarCurve curve_;
};

// A key grabbed and dragged along a path of pointer positions (curve units, one
// frame each; the last one arrives with the release when asked). After every
// frame every key is still there in its order, only the grabbed key moved, and it
// lies strictly between its neighbours and inside the unit square. At the end
// each coordinate is where its room stops it or, for kFollows, under the pointer:
// as far from it as it was when grabbed.
constexpr float kFollows = -1.0f;

TEST_F(CurveWidgetTest, ADraggedKeyMovesAloneStaysBetweenItsNeighboursAndEndsUnderThePointer) {
  struct Case {
    const char* what;
    std::vector<CvarCurve::Key> keys;
    int grabbed;
    std::vector<ImVec2> path;
    bool last_with_release;
    ImVec2 expected;
  };
  const std::vector<CvarCurve::Key> two{{0, 0}, {1, 1}};
  const std::vector<CvarCurve::Key> four{{0, 0}, {0.3f, 0.3f}, {0.6f, 0.6f}, {1, 1}};
  const Case cases[] = {
      {"the last key left past the other and the widget's edge",
       two,
       1,
       {{0.8f, 1}, {0.4f, 1}, {0.0f, 1}, {-0.3f, 1}, {-0.5f, 0.9f}},
       false,
       {kCurveKeyGap, kFollows}},
      {"the first key right past the other and the widget's edge",
       two,
       0,
       {{0.3f, 0}, {0.9f, 0.1f}, {1.0f, 0.1f}, {1.4f, 0.2f}},
       false,
       {1.0f - kCurveKeyGap, kFollows}},
      {"a middle key right past its neighbour",
       four,
       1,
       {{0.4f, 0.3f}, {0.6f, 0.3f}, {0.9f, 0.5f}},
       false,
       {0.6f - kCurveKeyGap, kFollows}},
      {"a middle key left past its neighbour",
       four,
       2,
       {{0.5f, 0.6f}, {0.3f, 0.6f}, {0.05f, 0.7f}},
       false,
       {0.3f + kCurveKeyGap, kFollows}},
      {"past the neighbour and back: under the pointer again",
       four,
       1,
       {{0.7f, 0.3f}, {0.9f, 0.3f}, {0.5f, 0.35f}, {0.45f, 0.4f}},
       false,
       {kFollows, kFollows}},
      {"a long first step: under the pointer",
       four,
       1,
       {{0.4f, 0.45f}, {0.42f, 0.45f}, {0.5f, 0.5f}},
       false,
       {kFollows, kFollows}},
      {"the last movement comes with the release", four, 2, {{0.55f, 0.6f}, {0.5f, 0.7f}}, true, {kFollows, kFollows}},
      {"far above: on the top border", four, 1, {{0.35f, 0.8f}, {0.4f, 2.5f}}, false, {kFollows, 1.0f}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    process_state_release();
    curve_.interpolation = 1;
    curve_.keys = c.keys;
    const size_t at = static_cast<size_t>(c.grabbed);
    const ImVec2 start(c.keys[at].x, c.keys[at].y);
    move(screen(start.x, start.y));
    ui_.button(0, true);
    frame();
    ASSERT_EQ(ImCurveEdit::Selection(), (std::vector<std::pair<int, int>>{{0, c.grabbed}}));
    for (size_t step = 0; step < c.path.size(); ++step) {
      SCOPED_TRACE(testing::Message() << "step " << step);
      const ImVec2 pointer = screen(c.path[step].x, c.path[step].y);
      ui_.mouse(pointer.x, pointer.y);
      if (c.last_with_release && step + 1 == c.path.size()) ui_.button(0, false);
      frame();
      ASSERT_EQ(curve_.keys.size(), c.keys.size()) << "no key removed";
      for (size_t k = 0; k < c.keys.size(); ++k) {
        if (k == at) continue;
        EXPECT_EQ(curve_.keys[k].x, c.keys[k].x) << "key " << k << " is not the dragged one";
        EXPECT_EQ(curve_.keys[k].y, c.keys[k].y) << "key " << k << " is not the dragged one";
      }
      const CvarCurve::Key moved = curve_.keys[at];
      if (at > 0) {
        EXPECT_GT(moved.x, curve_.keys[at - 1].x);
      }
      if (at + 1 < c.keys.size()) {
        EXPECT_LT(moved.x, curve_.keys[at + 1].x);
      }
      EXPECT_TRUE(moved.x >= 0.0f && moved.x <= 1.0f && moved.y >= 0.0f && moved.y <= 1.0f)
          << moved.x << ", " << moved.y;
      EXPECT_EQ(ImCurveEdit::Selection(), (std::vector<std::pair<int, int>>{{0, c.grabbed}}));
    }
    ui_.button(0, false);
    frame();
    const ImVec2 grab = curve_at(screen(start.x, start.y));
    const ImVec2 release = curve_at(screen(c.path.back().x, c.path.back().y));
    const ImVec2 under(start.x + release.x - grab.x, start.y + release.y - grab.y);
    EXPECT_NEAR(curve_.keys[at].x, c.expected.x == kFollows ? under.x : c.expected.x, 1e-5f);
    EXPECT_NEAR(curve_.keys[at].y, c.expected.y == kFollows ? under.y : c.expected.y, 1e-5f);
    move(ImVec2(500, 250));  // away from the widget before the next case
  }
}

// Keys dragged together never hold each other back: the one ahead makes room.
TEST_F(CurveWidgetTest, KeysDraggedTogetherKeepTheirOrderAndFollowThePointer) {
  curve_.interpolation = 1;
  curve_.keys = {{0, 0}, {0.2f, 0.2f}, {0.4f, 0.4f}, {0.8f, 0.8f}, {1, 1}};
  move(screen(0.2f, 0.2f));
  ui_.button(0, true);
  frame();
  ui_.button(0, false);
  frame();
  ui_.modifiers(false, true);
  move(screen(0.4f, 0.4f));
  ui_.button(0, true);
  frame();
  ui_.modifiers(false, false);
  ASSERT_EQ(ImCurveEdit::Selection(), (std::vector<std::pair<int, int>>{{0, 1}, {0, 2}}));
  move(screen(0.7f, 0.4f));  // both +0.3 in one step: the second key must move first
  EXPECT_NEAR(curve_.keys[1].x, 0.5f, 1e-4f);
  EXPECT_NEAR(curve_.keys[2].x, 0.7f, 1e-4f);
  move(screen(1.2f, 0.4f));  // against the fixed neighbour at 0.8
  EXPECT_NEAR(curve_.keys[2].x, 0.8f - kCurveKeyGap, 1e-6f);
  EXPECT_NEAR(curve_.keys[1].x, 0.8f - 2 * kCurveKeyGap, 1e-6f);
  move(screen(0.5f, 0.4f));  // back: both follow again
  ui_.button(0, false);
  frame();
  ASSERT_EQ(curve_.keys.size(), 5u);
  EXPECT_NEAR(curve_.keys[1].x, 0.3f, 1e-4f);
  EXPECT_NEAR(curve_.keys[2].x, 0.5f, 1e-4f);
  EXPECT_EQ(curve_.keys[3].x, 0.8f);
}

TEST_F(CurveWidgetTest, DoubleClickOnTheCurveAddsAKeyThere) {
  curve_.interpolation = 1;
  curve_.keys = {{0, 0}, {0.5f, 0.5f}, {1, 1}};
  const ImVec2 at = screen(0.25f, 0.25f);
  move(at);
  for (int i = 0; i < 2; ++i) {
    ui_.button(0, true);
    frame();
    ui_.button(0, false);
    frame();
  }
  ASSERT_EQ(curve_.keys.size(), 4u);
  EXPECT_NEAR(curve_.keys[1].x, 0.25f, 1e-3f);
  EXPECT_NEAR(curve_.keys[1].y, 0.25f, 1e-2f);
  EXPECT_EQ(curve_.keys[2].x, 0.5f) << "the other keys did not move";
  EXPECT_EQ(curve_.keys[2].y, 0.5f);
}

TEST_F(CurveWidgetTest, DeletingEverySelectedKeyKeepsTheEndsAndDropsTheSelection) {
  curve_.interpolation = 1;
  curve_.keys = {{0, 0}, {0.25f, 0.2f}, {0.5f, 0.4f}, {0.75f, 0.2f}, {1, 0}};
  // Rubber band over the whole widget from an empty corner.
  move(ImVec2(0, 2));
  ui_.button(0, true);
  frame();
  move(ImVec2(410, 99));
  ui_.button(0, false);
  frame();
  ASSERT_EQ(ImCurveEdit::Selection().size(), 5u);
  move(ImVec2(200, 10));  // Delete acts while the mouse is over the widget
  ui_.key(ImGuiKey_Delete, true);
  EXPECT_EQ(frame(), 1);
  ui_.key(ImGuiKey_Delete, false);
  frame();
  EXPECT_EQ(keys_of(curve_), (std::vector<std::pair<float, float>>{{0, 0}, {1, 0}}));
  EXPECT_TRUE(ImCurveEdit::Selection().empty()) << "no entry names a removed key";
  // A later drag moves nothing through stale entries.
  move(ImVec2(200, 50));
  ui_.button(0, true);
  frame();
  move(ImVec2(250, 40));
  ui_.button(0, false);
  frame();
  EXPECT_EQ(keys_of(curve_), (std::vector<std::pair<float, float>>{{0, 0}, {1, 0}}));
}

// The widget as it drew a curve before it drew many keys by pixel columns: every
// pair of keys in 19 lines through the delegate's evaluation, then every key's
// handle (none selected). A curve of a few keys still draws exactly this.
void draw_as_before(ImCurveEdit::Delegate& delegate, ImVec2 size, unsigned int id) {
  ImGui::PushStyleVar(ImGuiStyleVar_FramePadding, ImVec2(0, 0));
  ImGui::PushStyleColor(ImGuiCol_Border, 0);
  ImGui::BeginChildFrame(id, size);
  ImDrawList* draw = ImGui::GetWindowDrawList();
  const ImVec2 cursor = ImGui::GetCursorScreenPos();
  const ImVec2 offset(cursor.x, cursor.y + size.y);
  const ImVec2 min = delegate.GetMin(), max = delegate.GetMax();
  const ImVec2 range(max.x - min.x, max.y - min.y);
  auto to_screen = [&](ImVec2 p) {
    return ImVec2((p.x - min.x) / range.x * size.x + offset.x, (p.y - min.y) / range.y * -size.y + offset.y);
  };
  draw->AddRectFilled(offset, ImVec2(offset.x + size.x, offset.y - size.y), delegate.GetBackgroundColor());
  const float zero_y = offset.y + (-min.y / range.y) * -size.y;
  draw->AddLine(ImVec2(offset.x - size.x, zero_y), ImVec2(offset.x + size.x, zero_y), IM_COL32(0, 0, 0, 255), 1.5f);
  const size_t count = delegate.GetPointCount(0);
  for (size_t p = 0; p + 1 < count; ++p) {
    const float x1 = delegate.GetPoint(0, p).x, dx = delegate.GetPoint(0, p + 1).x - x1;
    for (int s = 0; s < 19; ++s) {
      const float xa = x1 + (s / 19.0f) * dx, xb = x1 + ((s + 1) / 19.0f) * dx;
      draw->AddLine(to_screen(ImVec2(xa, delegate.Evaluate(0, xa))), to_screen(ImVec2(xb, delegate.Evaluate(0, xb))),
                    delegate.GetCurveColor(0), 1.3f);
    }
  }
  const ImVec2 mouse = ImGui::GetIO().MousePos;
  for (size_t p = 0; p < count; ++p) {
    const ImVec2 c = to_screen(delegate.GetPoint(0, p));
    const ImVec2 diamond[4] = {ImVec2(c.x + 4.5f, c.y), ImVec2(c.x, c.y + 4.5f), ImVec2(c.x - 4.5f, c.y),
                               ImVec2(c.x, c.y - 4.5f)};
    const bool hovered = ImRect(ImVec2(c.x - 5, c.y - 5), ImVec2(c.x + 5, c.y + 5)).Contains(mouse);
    draw->AddConvexPolyFilled(diamond, 4, IM_COL32(0, 0, 0, 119));
    draw->AddPolyline(diamond, 4, hovered ? IM_COL32(255, 176, 128, 119) : IM_COL32(255, 128, 0, 119),
                      ImDrawFlags_Closed, 2.0f);
  }
  ImGui::EndChildFrame();
  ImGui::PopStyleColor();
  ImGui::PopStyleVar();
}

struct DrawnVertices {
  std::vector<ImDrawVert> vertices;
  std::vector<ImDrawIdx> indexes;
};

DrawnVertices child_vertices() {
  const ImDrawList* list = ImGui::GetCurrentWindow()->DC.ChildWindows.back()->DrawList;
  return {{list->VtxBuffer.begin(), list->VtxBuffer.end()}, {list->IdxBuffer.begin(), list->IdxBuffer.end()}};
}

bool same_vertices(const DrawnVertices& a, const DrawnVertices& b) {
  if (a.vertices.size() != b.vertices.size() || a.indexes != b.indexes) return false;
  for (size_t i = 0; i < a.vertices.size(); ++i) {
    const ImDrawVert &l = a.vertices[i], &r = b.vertices[i];
    if (l.pos.x != r.pos.x || l.pos.y != r.pos.y || l.uv.x != r.uv.x || l.uv.y != r.uv.y || l.col != r.col)
      return false;
  }
  return true;
}

// A curve of a few keys is drawn vertex for vertex as it always was: its lines,
// its handles, a hovered handle, keys close together or at one x.
TEST_F(CurveWidgetTest, AFewKeysDrawAsTheyAlwaysDid) {
  struct Case {
    const char* what;
    std::vector<CvarCurve::Key> keys;
    ImVec2 pointer;
  };
  const Case cases[] = {
      {"two keys", {{0, 0}, {1, 1}}, {500, 250}},
      {"five keys", {{0, 0}, {0.25f, 0.2f}, {0.5f, 0.4f}, {0.75f, 0.2f}, {1, 0}}, {500, 250}},
      {"five keys, one hovered", {{0, 0}, {0.25f, 0.2f}, {0.5f, 0.4f}, {0.75f, 0.2f}, {1, 0}}, screen(0.5f, 0.4f)},
      {"two keys a gap apart", {{0, 0}, {0.5f, 0.2f}, {0.5f + kCurveKeyGap, 0.8f}, {1, 1}}, {500, 250}},
      {"two keys at one x", {{0, 0.1f}, {0.5f, 0.2f}, {0.5f, 0.8f}, {1, 1}}, {500, 250}},
      {"a key left of the view", {{-0.4f, 0.6f}, {0.3f, 0.1f}, {1, 1}}, {500, 250}},
      {"twenty keys", {}, {500, 250}},
  };
  for (const Case& c : cases) {
    for (int code : {0, 1, 2, 5}) {
      SCOPED_TRACE(testing::Message() << c.what << ", code " << code);
      process_state_release();
      curve_.interpolation = code;
      curve_.keys = c.keys;
      if (curve_.keys.empty()) {
        for (int i = 0; i < 20; ++i) curve_.keys.push_back({i / 19.0f, 0.5f + 0.4f * std::sin(i * 1.3f)});
      }
      ui_.mouse(c.pointer.x, c.pointer.y);
      DrawnVertices widget, before;
      for (int i = 0; i < 2; ++i) {  // the second frame starts from the hover state of the first
        ui_.frame([&] {
          uitest::begin_test_window("curve", ImVec2(600, 300));
          CurveEdit edit(&curve_);
          ImCurveEdit::Edit(edit, ImVec2(400, 100), 77);
          widget = child_vertices();
          uitest::end_test_window();
        });
      }
      ui_.frame([&] {
        uitest::begin_test_window("curve", ImVec2(600, 300));
        CurveEdit edit(&curve_);
        draw_as_before(edit, ImVec2(400, 100), 77);
        before = child_vertices();
        uitest::end_test_window();
      });
      EXPECT_GT(widget.vertices.size(), 100u);
      EXPECT_TRUE(same_vertices(widget, before))
          << widget.vertices.size() << " vertices against " << before.vertices.size();
    }
  }
}

// A curve of many keys (a project file may hold hundreds of thousands) draws a
// frame in time and vertices bounded by the widget's width: only what is in
// view, a few lines and handles per pixel column. The pointer rests on the
// curve and then grabs a key among them.
TEST_F(CurveWidgetTest, ManyKeysDrawAFrameBoundedByTheWidgetsWidth) {
  constexpr float kWidth = 400.0f;
  for (size_t count : {20000u, 200000u}) {
    for (int code : {0, 1, 2}) {
      SCOPED_TRACE(testing::Message() << count << " keys, code " << code);
      process_state_release();
      curve_.interpolation = code;
      curve_.keys.clear();
      for (size_t i = 0; i < count; ++i) {
        curve_.keys.push_back({static_cast<float>(i) / static_cast<float>(count - 1),
                               0.5f + 0.4f * std::sin(static_cast<float>(i) * 0.37f)});
      }
      const CvarCurve::Key grabbed = curve_.keys[count / 3];
      ui_.mouse(screen(grabbed.x, grabbed.y).x, screen(grabbed.x, grabbed.y).y);
      for (bool down : {false, true}) {
        ui_.button(0, down);
        const double start = testenv::thread_cpu_seconds();
        frame();
        EXPECT_TRUE(testenv::cost_within(testenv::thread_cpu_seconds() - start, 1.0,
                                         std::to_string(count) + " keys, code " + std::to_string(code) +
                                             (down ? ": a frame with the button down" : ": a frame")));
        EXPECT_LT(ImGui::GetDrawData()->TotalVtxCount, 250 * kWidth);
      }
      ASSERT_EQ(ImCurveEdit::Selection().size(), 1u) << "one key grabbed";
      ui_.button(0, false);
      frame();
      ASSERT_EQ(curve_.keys.size(), count);
      // A Shift+click there, among the hundreds of keys under the pointer,
      // selects the one whose handle is drawn on top (the last of them in the
      // keys' order), as the click did; Delete then removes that one alone.
      const ImVec2 pointer = ImGui::GetIO().MousePos;
      size_t top = count;
      size_t under = 0;
      for (size_t k = 0; k < count; ++k) {
        const ImVec2 c((curve_.keys[k].x - 0.0f) / 1.0f * 400.0f,
                       (curve_.keys[k].y - -0.075f) / (1.075f - -0.075f) * -100.0f + 100.0f);
        if (ImRect(ImVec2(c.x - 5, c.y - 5), ImVec2(c.x + 5, c.y + 5)).Contains(pointer)) top = k, ++under;
      }
      ASSERT_LT(top, count);
      EXPECT_GT(under, 20u) << "keys crowd the pointer";
      ui_.modifiers(false, true);
      ui_.button(0, true);
      frame();
      ui_.button(0, false);
      frame();
      ui_.modifiers(false, false);
      EXPECT_EQ(ImCurveEdit::Selection(), (std::vector<std::pair<int, int>>{{0, static_cast<int>(top)}}));
      const CvarCurve::Key removed = curve_.keys[top];
      ui_.key(ImGuiKey_Delete, true);
      frame();
      ui_.key(ImGuiKey_Delete, false);
      frame();
      ASSERT_EQ(curve_.keys.size(), count - 1);
      EXPECT_TRUE(top == count - 1 || curve_.keys[top].x != removed.x) << "the key shown selected is the one removed";
    }
  }
}

TEST_F(CurveWidgetTest, PredefinedCurvesIgnoreDragAddAndDelete) {
  curve_.interpolation = 5;
  curve_.keys = {{0, 0.3f}, {1, 0.3f}};
  const auto original = keys_of(curve_);
  move(screen(0, 0));
  ui_.button(0, true);
  frame();
  move(ImVec2(screen(0, 0).x + 1, screen(0, 0).y));
  move(ImVec2(200, 20));
  ui_.button(0, false);
  frame();
  ui_.key(ImGuiKey_Delete, true);
  frame();
  ui_.key(ImGuiKey_Delete, false);
  frame();
  EXPECT_EQ(keys_of(curve_), original);
}

}  // namespace
