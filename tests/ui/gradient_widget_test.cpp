/*
 * Tests the gradient bar's state and editor without a real window. Marks go into an ImGradient,
 * gradient_refresh_cache sorts them and fills a 256-entry colour cache, and the evaluators are
 * then asked for colours at chosen positions. The editor tests feed pointer input to a headless UI
 * and draw one frame at a time, then look at the marks and at the shared mark selection. States
 * are looked up by gradient address and outlive a single call, so the fixtures release process
 * state around each test.
 */
#include "ui/gradient_widget.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "headless_ui.h"
#include "support/thread_time.h"
#include "system/process_state.h"

namespace {

struct MarkSpec {
  float r, g, b, position;
};

// Marks are added in list order with alpha 1, so callers run gradient_refresh_cache afterwards to
// get them sorted.
void fill(ImGradient& state, const std::vector<MarkSpec>& marks) {
  for (const MarkSpec& m : marks) state.add_mark(m.r, m.g, m.b, 1.0f, m.position);
}

struct Rgb {
  float r, g, b;
};

Rgb eval(const ImGradient::ImGradientEvaluator& evaluator, const ImGradient& state, float x) {
  // The -1 values lie outside the expected colours, so an evaluator that wrote nothing would fail
  // even the cases that expect black.
  float out[4] = {-1, -1, -1, -1};
  evaluator.evaluate(out, x, state);
  return {out[0], out[1], out[2]};
}

class GradientWidgetTest : public ::testing::Test {
 protected:
  void SetUp() override { process_state_release(); }
  void TearDown() override { process_state_release(); }
};

TEST_F(GradientWidgetTest, EvaluatorsFollowTheirMarks) {
  const auto& linear = ImGradientDefaultEvaluator::instance();
  const auto& spline = ImGradientCieLABCurveEvaluator::instance();
  struct Case {
    const char* what;
    const ImGradient::ImGradientEvaluator* evaluator;
    std::vector<MarkSpec> marks;
    float x;
    Rgb expected;
    // Zero makes EXPECT_NEAR demand the exact value, used where a mark's own colour or black must
    // come back unchanged.
    float tolerance;
  };
  const std::vector<MarkSpec> one{{0.2f, 0.4f, 0.6f, 0.4f}};
  // The gaps before 0.2 and after 0.8 let the cases test outside the marks. Half way is (0.5 -
  // 0.2) / (0.8 - 0.2) = 0.5, so half red and half blue.
  const std::vector<MarkSpec> red_blue{{1, 0, 0, 0.2f}, {0, 0, 1, 0.8f}};
  const std::vector<MarkSpec> ends{{1, 0, 0, 0.0f}, {0, 0, 1, 1.0f}};
  const std::vector<MarkSpec> three{{0.9f, 0.1f, 0.2f, 0.1f}, {0.2f, 0.8f, 0.3f, 0.5f}, {0.1f, 0.3f, 0.7f, 0.9f}};
  const Case cases[] = {
      {"linear, one mark, left of it", &linear, one, 0.0f, {0.2f, 0.4f, 0.6f}, 0},
      {"linear, one mark, right of it", &linear, one, 1.0f, {0.2f, 0.4f, 0.6f}, 0},
      {"spline, one mark, left of it", &spline, one, 0.0f, {0.2f, 0.4f, 0.6f}, 1e-5f},
      {"spline, one mark, right of it", &spline, one, 0.9f, {0.2f, 0.4f, 0.6f}, 1e-5f},
      {"linear, below the first mark", &linear, red_blue, 0.1f, {1, 0, 0}, 0},
      {"linear, on the first mark", &linear, red_blue, 0.2f, {1, 0, 0}, 0},
      {"linear, half way", &linear, red_blue, 0.5f, {0.5f, 0, 0.5f}, 1e-6f},
      {"linear, above the last mark", &linear, red_blue, 0.9f, {0, 0, 1}, 0},
      {"linear, position clamped", &linear, red_blue, 7.0f, {0, 0, 1}, 0},
      {"spline, marks at the ends: the average half way", &spline, ends, 0.5f, {0.5f, 0, 0.5f}, 1e-3f},
      {"spline through its first mark", &spline, three, 0.1f, {0.9f, 0.1f, 0.2f}, 1e-4f},
      {"spline through its middle mark", &spline, three, 0.5f, {0.2f, 0.8f, 0.3f}, 1e-4f},
      {"spline through its last mark", &spline, three, 0.9f, {0.1f, 0.3f, 0.7f}, 1e-4f},
      {"linear, no marks: black", &linear, {}, 0.5f, {0, 0, 0}, 0},
      {"spline, no marks: black", &spline, {}, 0.5f, {0, 0, 0}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ImGradient state;
    fill(state, c.marks);
    gradient_refresh_cache(state);
    const Rgb got = eval(*c.evaluator, state, c.x);
    EXPECT_NEAR(got.r, c.expected.r, c.tolerance);
    EXPECT_NEAR(got.g, c.expected.g, c.tolerance);
    EXPECT_NEAR(got.b, c.expected.b, c.tolerance);
  }
}

TEST_F(GradientWidgetTest, MarksAtOnePositionGiveFiniteColours) {
  // The casts give both list elements one pointer type; without them the type of the braced list
  // could not be deduced.
  for (const ImGradient::ImGradientEvaluator* evaluator :
       {static_cast<const ImGradient::ImGradientEvaluator*>(&ImGradientDefaultEvaluator::instance()),
        static_cast<const ImGradient::ImGradientEvaluator*>(&ImGradientCieLABCurveEvaluator::instance())}) {
    ImGradient state;
    // Three marks at 0.5 make spans of zero length, where dividing by the span would give infinity
    // or NaN.
    fill(state, {{0, 1, 0, 0.0f}, {1, 0, 0, 0.5f}, {0, 0, 1, 0.5f}, {1, 1, 1, 0.5f}});
    state.evaluator = evaluator;
    gradient_refresh_cache(state);
    for (int i = 0; i < 256; ++i) {
      for (float c : state.cache[i]) ASSERT_TRUE(std::isfinite(c)) << i;
    }
  }
}

TEST_F(GradientWidgetTest, RefreshSortsTheMarksAndFillsTheCache) {
  ImGradient state;
  // The marks go in last position first, so marks[0] is at 0 only if the refresh sorted them.
  // Entry i stands for position i / 255, for example 51 / 255 = 0.2, and entry 255 is exactly the
  // end.
  fill(state, {{1, 1, 1, 1.0f}, {0, 0, 0, 0.0f}});
  gradient_refresh_cache(state);
  EXPECT_EQ(state.marks[0]->position, 0.0f);
  for (int i : {0, 51, 128, 255}) EXPECT_NEAR(state.cache[i][0], i / 255.0f, 1e-6f) << i;
}

// A bar is made in one pass over the marks and holds what each evaluator gives
// at each of its 256 positions, for marks in any order, several at one
// position, and 2,000,000 of them (a pass over every mark per position took
// seconds for the spline, which also copied every mark at each).
TEST_F(GradientWidgetTest, ABarHoldsTheEvaluatorsColoursAndIsMadeInOnePass) {
  std::vector<MarkSpec> shuffled;
  for (int i = 0; i < 300; ++i) {
    // 53 and 97 share no factor, so 97 steps visit 97 different positions out of order: 0, 53/96,
    // 9/96 and so on. 300 marks therefore put three or four on each position, and i % 5 gives
    // those sharing one different greens, so picking another of them shows.
    const float p = static_cast<float>((i * 53) % 97) / 96.0f;
    shuffled.push_back({p, static_cast<float>(i % 5) / 4.0f, 1.0f - p, p});
  }
  const struct {
    const char* what;
    std::vector<MarkSpec> marks;
  } cases[] = {
      {"none", {}},
      {"one", {{0.2f, 0.4f, 0.6f, 0.4f}}},
      {"three at one position", {{0, 1, 0, 0.0f}, {1, 0, 0, 0.5f}, {0, 0, 1, 0.5f}, {1, 1, 1, 0.5f}}},
      {"300 shuffled with repeats", shuffled},
  };
  for (const ImGradient::ImGradientEvaluator* evaluator :
       {static_cast<const ImGradient::ImGradientEvaluator*>(&ImGradientDefaultEvaluator::instance()),
        static_cast<const ImGradient::ImGradientEvaluator*>(&ImGradientCieLABCurveEvaluator::instance())}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.what);
      ImGradient state;
      fill(state, c.marks);
      state.evaluator = evaluator;
      gradient_refresh_cache(state);
      for (int i = 0; i < 256; ++i) {
        // ASSERT_EQ leaves no room for rounding, so the position is divided in double and then
        // narrowed; rounding it another way could change a colour's last bit.
        const Rgb one = eval(*evaluator, state, static_cast<float>(i / 255.0));
        ASSERT_EQ(state.cache[i][0], one.r) << i;
        ASSERT_EQ(state.cache[i][1], one.g) << i;
        ASSERT_EQ(state.cache[i][2], one.b) << i;
      }
    }
  }
  ImGradient many;
  for (int i = 0; i < 2000000; ++i) {
    const float p = static_cast<float>(i) / 1999999.0f;
    many.add_mark(p, 0.5f, 1.0f - p, 1.0f, p);
  }
  many.evaluator = &ImGradientCieLABCurveEvaluator::instance();
  // The clock starts after the marks are built, so only the refresh counts towards the bound.
  const double start = testenv::thread_cpu_seconds();
  gradient_refresh_cache(many);
  EXPECT_TRUE(testenv::cost_within(testenv::thread_cpu_seconds() - start, 2.0, "the bar of 2,000,000 marks"));
  EXPECT_NEAR(many.cache[255][0], 1.0f, 1e-3f);
}

// The editor at the origin of a 600-pixel window: the bar starts at x = 10 and
// is 580 pixels wide, 40 high; mark handles hang below it (y 40..52).
class GradientEditorTest : public GradientWidgetTest {
 protected:
  // Draws one editor frame with the input set since the last one and passes on whether the editor
  // reported a change. Tests draw a frame before pressing because ImGui finds the hovered window
  // from windows it already knows.
  bool frame() {
    bool changed = false;
    ui_.frame([&] {
      uitest::begin_test_window("gradient", ImVec2(600, 500));
      changed = gradient_editor(state_);
      uitest::end_test_window();
    });
    return changed;
  }
  static float bar_x(float position) { return 10.0f + 580.0f * position; }

  void SetUp() override {
    // The base releases process state, so it must run before the state is fetched, or state_ could
    // be left dangling.
    GradientWidgetTest::SetUp();
    // The address of ui_ serves only as a unique key. No Gradient lives there, so nothing may read
    // through it.
    state_ = &gradient_state_get(reinterpret_cast<const Gradient*>(&ui_));
  }

  uitest::HeadlessUi ui_{ImVec2(800, 600)};
  ImGradient* state_ = nullptr;
};

TEST_F(GradientEditorTest, ClickingTheBarAddsASelectedMarkWithTheCachedColour) {
  fill(*state_, {{0, 0, 0, 0.0f}, {1, 1, 1, 1.0f}});
  gradient_refresh_cache(*state_);
  ui_.mouse(bar_x(0.3f), 20);
  frame();
  ui_.button(0, true);
  EXPECT_TRUE(frame());
  ui_.button(0, false);
  frame();
  ASSERT_EQ(state_->marks.size(), 3u);
  // The new mark is sorted in between the ends at 0 and 1, hence index 1.
  const ImGradientMark* added = state_->marks[1].get();
  EXPECT_NEAR(added->position, 0.3f, 1e-6f);
  // The position stays at 0.3, but the colour comes from a cache step: int(76.5) = 76, so about
  // 0.298.
  EXPECT_FLOAT_EQ(added->color[0], 76 / 255.0f) << "cache entry int(0.3 * 255)";
  // A clicked mark starts with alpha 0, unlike those from fill; the manager's edit test expects
  // alpha 1 in the entries copied back.
  EXPECT_EQ(added->color[3], 0.0f);
  EXPECT_EQ(gradient_mark_selection().selected, added);
}

TEST_F(GradientEditorTest, DraggingAMarkClampsItAndFarBelowTheBarRemovesIt) {
  fill(*state_, {{0, 0, 0, 0.0f}, {1, 0, 0, 0.5f}, {1, 1, 1, 1.0f}});
  gradient_refresh_cache(*state_);
  // The marks are held through owning pointers, so this address survives sorting during the drag,
  // but not the mark's removal.
  ImGradientMark* middle = state_->marks[1].get();
  // y = 46 is on the handles; a press on the bar itself, above 40, would add a mark instead.
  ui_.mouse(bar_x(0.5f), 46);
  frame();
  ui_.button(0, true);
  frame();
  ASSERT_EQ(gradient_mark_selection().dragged, middle);
  ui_.mouse(bar_x(0.5f) + 290, 46);  // past the right end, within 40 pixels of it
  EXPECT_TRUE(frame());
  EXPECT_EQ(middle->position, 1.0f);
  ui_.mouse(bar_x(0.5f) + 290, 40 + 75);  // 70 or more below the bar
  EXPECT_TRUE(frame());
  ui_.button(0, false);
  frame();
  EXPECT_EQ(state_->marks.size(), 2u);
  // The selection must let go of the removed mark, or the next frame would follow a pointer to
  // freed memory.
  EXPECT_EQ(gradient_mark_selection().dragged, nullptr);
}

TEST_F(GradientEditorTest, MovementFarPastTheBarEndIsIgnored) {
  fill(*state_, {{0, 0, 0, 0.0f}, {1, 0, 0, 0.5f}, {1, 1, 1, 1.0f}});
  gradient_refresh_cache(*state_);
  ImGradientMark* middle = state_->marks[1].get();
  ui_.mouse(bar_x(0.5f), 46);
  frame();
  ui_.button(0, true);
  frame();
  // This is x = 650, with the end at 590. The mark keeps 0.5 instead of being clamped to 1, and y
  // stays at handle height so that removal plays no part.
  ui_.mouse(bar_x(1.0f) + 60, 46);  // more than 40 pixels past the end
  frame();
  EXPECT_EQ(middle->position, 0.5f);
  ui_.button(0, false);
  frame();
}

TEST_F(GradientWidgetTest, ForgettingAStateDropsTheSelectionInsideIt) {
  // Made-up addresses work because the state functions use them only as keys; reading through one
  // would crash.
  const Gradient* a = reinterpret_cast<const Gradient*>(0x1000);
  const Gradient* b = reinterpret_cast<const Gradient*>(0x2000);
  ImGradient& first = gradient_state_get(a);
  first.add_mark(1, 0, 0, 1, 0.5f);
  // first is used again below, so adding a second state must not move the one already stored.
  ImGradient& second = gradient_state_get(b);
  second.add_mark(0, 1, 0, 1, 0.5f);
  gradient_mark_selection().selected = first.marks[0].get();
  gradient_mark_selection().dragged = first.marks[0].get();
  gradient_state_forget(b);
  EXPECT_NE(gradient_mark_selection().selected, nullptr) << "another state's selection stays";
  gradient_state_forget(a);
  EXPECT_EQ(gradient_mark_selection().selected, nullptr);
  EXPECT_EQ(gradient_mark_selection().dragged, nullptr);
  // Looked up with find before the get below, because get creates a missing state and would hide
  // one that was not dropped.
  EXPECT_EQ(gradient_state_find(a), nullptr);
  EXPECT_TRUE(gradient_state_get(a).marks.empty()) << "a later gradient at the address starts empty";
}

}  // namespace
