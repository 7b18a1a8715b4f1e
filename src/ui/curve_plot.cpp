#include "ui/curve_plot.h"

#include <algorithm>
#include <cmath>

namespace {

// The lines of a segment, as the widget always drew them.
constexpr int kSteps = 19;
// How far past the view's sides a key's handle still shows (its half width of
// 4.5 pixels and its outline).
constexpr float kHandleMargin = 6.0f;

// The handles a run of pixel columns shows: up to kCurvePlotHandlesPerColumn keys
// of a column, or its lowest and highest key when it holds more.
class HandleColumns {
 public:
  HandleColumns(float left, float right) : left_(std::floor(left)) {
    const float span = std::floor(right) - left_;
    if (span >= 0.0f && span < 65536.0f) columns_.resize(static_cast<size_t>(span) + 1);
  }

  void add(size_t key, ImVec2 at) {
    if (!(at.x >= left_)) return;
    const float column = std::floor(at.x) - left_;
    if (!(column < static_cast<float>(columns_.size()))) return;
    Column& c = columns_[static_cast<size_t>(column)];
    if (c.count < kCurvePlotHandlesPerColumn) c.keys[c.count] = key;
    // Screen y grows downwards: the highest key has the smallest y.
    if (c.count == 0 || at.y > c.low_y) {
      c.lowest = key;
      c.low_y = at.y;
    }
    if (c.count == 0 || at.y < c.high_y) {
      c.highest = key;
      c.high_y = at.y;
    }
    ++c.count;
  }

  void emit(std::vector<size_t>& handles) const {
    for (const Column& c : columns_) {
      if (c.count <= kCurvePlotHandlesPerColumn) {
        handles.insert(handles.end(), c.keys, c.keys + c.count);
      } else {
        handles.push_back(std::min(c.lowest, c.highest));
        if (c.lowest != c.highest) handles.push_back(std::max(c.lowest, c.highest));
      }
    }
    // Keys out of order fill the columns out of order.
    if (!std::is_sorted(handles.begin(), handles.end())) {
      std::sort(handles.begin(), handles.end());
      handles.erase(std::unique(handles.begin(), handles.end()), handles.end());
    }
  }

 private:
  struct Column {
    size_t count = 0;
    size_t keys[kCurvePlotHandlesPerColumn] = {};
    size_t lowest = 0, highest = 0;
    float low_y = 0.0f, high_y = 0.0f;
  };
  float left_;
  std::vector<Column> columns_;
};

struct PlotInputs {
  ImCurveEdit::Delegate& delegate;
  size_t curve;
  const CurveView& view;

  ImVec2 key(size_t k) const { return delegate.GetPoint(curve, k); }
  ImVec2 key_on_screen(size_t k) const { return view.to_screen(key(k)); }
  // The curve at x, on the screen.
  ImVec2 curve_at(float x) const { return view.to_screen(ImVec2(x, delegate.Evaluate(curve, x))); }
};

void segment_lines(const PlotInputs& in, size_t p, std::vector<CurveLine>& lines) {
  const float x1 = in.key(p).x, dx = in.key(p + 1).x - x1;
  for (int s = 0; s < kSteps; ++s) {
    const float xa = x1 + (s / 19.0f) * dx, xb = x1 + ((s + 1) / 19.0f) * dx;
    lines.push_back({in.curve_at(xa), in.curve_at(xb)});
  }
}

// Past a few lines per pixel column: segments of at least a pixel per line as
// always, narrower ones by pixel columns. The drawing goes from left to right
// and never back, so it draws at most about three lines per column and one per
// pixel of the wide segments, keys out of order included: a key behind the
// drawing joins the column the drawing is in.
void plot_by_columns(const PlotInputs& in, size_t first, size_t last, float left, float right, CurvePlot& plot) {
  HandleColumns handles(left, right);
  std::vector<CurveLine>& lines = plot.lines;
  size_t p = first;
  ImVec2 a = in.key_on_screen(p);
  handles.add(p, a);
  // Where the drawing has got to, the column it is in, and the screen y span of
  // the keys met in that column since.
  ImVec2 from = a.x >= left ? ImVec2(a.x, in.curve_at(in.key(p).x).y) : in.curve_at(in.view.to_curve_x(left));
  from.x = std::max(from.x, left);
  float column = std::floor(from.x);
  float low = from.y, high = from.y;
  // The piece of the curve from `from` to `to`, and the keys' span where it
  // reaches past that piece; the drawing then goes on from `to`.
  auto piece_to = [&](ImVec2 to) {
    if (to.x != from.x || to.y != from.y) lines.push_back({from, to});
    if (low < std::min(from.y, to.y) || high > std::max(from.y, to.y)) {
      const float x = 0.5f * (from.x + to.x);
      lines.push_back({ImVec2(x, low), ImVec2(x, high)});
    }
    from = to;
    low = high = to.y;
  };
  while (p < last && from.x <= right) {
    const ImVec2 b = in.key_on_screen(p + 1);
    // (The end of a segment's last line may lie a rounding short of its key.)
    if (a.x + 1.0f >= from.x && b.x - a.x >= kSteps) {
      if (a.x > from.x || low != high) piece_to(ImVec2(std::max(a.x, from.x), in.curve_at(in.key(p).x).y));
      segment_lines(in, p, lines);
      from = lines.back().b;
      column = std::floor(from.x);
      low = high = from.y;
      a = b;
      handles.add(++p, a);
      continue;
    }
    if (b.x < column + 1.0f) {
      low = std::min(low, b.y);
      high = std::max(high, b.y);
      a = b;
      handles.add(++p, a);
      continue;
    }
    const float edge = column + 1.0f;
    piece_to(in.curve_at(in.view.to_curve_x(edge)));
    from.x = edge;
    column = edge;
  }
  if (p == last && from.x <= right) {
    piece_to(ImVec2(a.x > from.x ? a.x : from.x, in.curve_at(in.key(p).x).y));
  }
  handles.emit(plot.handles);
}

}  // namespace

CurvePlot curve_plot(ImCurveEdit::Delegate& delegate, size_t curve, const CurveView& view) {
  CurvePlot plot;
  const size_t count = delegate.GetPointCount(curve);
  if (count == 0) return plot;
  const PlotInputs in{delegate, curve, view};
  const float left = view.offset.x - kHandleMargin, right = view.offset.x + view.size.x + kHandleMargin;
  const float left_x = view.to_curve_x(left), right_x = view.to_curve_x(right);
  // The key before the view (its segment reaches into it) to the first key past it.
  size_t first = curve_key_search(count, [&](size_t i) { return in.key(i).x < left_x; });
  if (first > 0) --first;
  size_t last = curve_key_search(count, [&](size_t i) { return in.key(i).x <= right_x; });
  last = std::max(first, std::min(last, count - 1));

  const double lines_as_always = static_cast<double>(last - first) * kSteps;
  if (lines_as_always <= kCurvePlotLinesPerColumn * std::max(view.size.x, 1.0f)) {
    for (size_t p = first; p < last; ++p) segment_lines(in, p, plot.lines);
    for (size_t k = first; k <= last; ++k) plot.handles.push_back(k);
    return plot;
  }
  plot_by_columns(in, first, last, left, right, plot);
  return plot;
}

std::pair<size_t, size_t> curve_plot_keys_near(ImCurveEdit::Delegate& delegate, size_t curve, const CurveView& view,
                                               float pointer_x, float reach) {
  const size_t count = delegate.GetPointCount(curve);
  auto screen_x = [&](size_t k) { return view.to_screen(delegate.GetPoint(curve, k)).x; };
  const size_t first = curve_key_search(count, [&](size_t k) { return !(screen_x(k) + reach > pointer_x); });
  const size_t end = curve_key_search(count, [&](size_t k) { return !(screen_x(k) - reach > pointer_x); });
  return {first, std::max(first, end)};
}
