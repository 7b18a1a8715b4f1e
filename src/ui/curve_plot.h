// What the curve widget draws of one curve in its view, found through the keys'
// order, so that a frame costs what the view shows and not what the curve holds:
// the keys in view once each, and a bounded number of lines and handles per
// pixel column however many keys share a column.
//
// A curve whose segments in view make at most kCurvePlotLinesPerColumn lines per
// pixel column of the view's width is drawn as it always was: every segment in
// view in 19 lines through the delegate's evaluation, every key in view with its
// handle. Past that, a segment at least 19 pixels wide still gets its 19 lines,
// and narrower ones are drawn by pixel columns: the curve from a column's left
// edge to its right edge, and a vertical line over the values of the keys in the
// column where they reach past that piece; a column shows the handles of its
// keys when it holds at most kCurvePlotHandlesPerColumn of them, otherwise of its
// lowest and its highest key.
//
// The delegate's points are expected in order of x (keys sharing an x
// included), as the curve editor keeps them. Points out of order (a file may hold
// them) cost no more: the plot then follows the stored order between the keys
// its search finds at the view's edges. Main thread only.
#pragma once

#include <imgui.h>

#include <cstddef>
#include <utility>
#include <vector>

#include "ui/curve_edit.h"

inline constexpr float kCurvePlotLinesPerColumn = 4.0f;
inline constexpr size_t kCurvePlotHandlesPerColumn = 4;

// The first i in [0, count) for which before(i) is false, when it is true for a
// leading run and false after it (count when it is true throughout); for any
// other answers, some i with before(i - 1) true (or i = 0) and before(i) false
// (or i = count). Takes about log2(count) calls.
template <class Before>
size_t curve_key_search(size_t count, Before before) {
  size_t lo = 0, hi = count;
  while (lo < hi) {
    const size_t mid = lo + (hi - lo) / 2;
    if (before(mid)) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  return lo;
}

// Curve units to the screen: `min` sits at `offset` (the view's bottom left),
// `min + range` at `offset + (size.x, -size.y)`.
struct CurveView {
  ImVec2 min;
  ImVec2 range;
  ImVec2 offset;
  ImVec2 size;

  ImVec2 to_screen(ImVec2 p) const {
    return ImVec2((p.x - min.x) / range.x * size.x + offset.x, (p.y - min.y) / range.y * -size.y + offset.y);
  }
  float to_curve_x(float screen_x) const { return (screen_x - offset.x) / size.x * range.x + min.x; }
};

struct CurveLine {
  ImVec2 a;
  ImVec2 b;
};

struct CurvePlot {
  std::vector<CurveLine> lines;  // in screen units, in the order they are drawn
  std::vector<size_t> handles;   // the keys whose handles are drawn, in increasing order
};

CurvePlot curve_plot(ImCurveEdit::Delegate& delegate, size_t curve, const CurveView& view);

// The keys whose handle, a square reaching `reach` pixels to each side of the
// key, may hold a pointer at screen x `pointer_x`: [first, second), found by
// the keys' order.
std::pair<size_t, size_t> curve_plot_keys_near(ImCurveEdit::Delegate& delegate, size_t curve, const CurveView& view,
                                               float pointer_x, float reach);
