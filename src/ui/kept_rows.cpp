#include "ui/kept_rows.h"

#include <algorithm>

void kept_rows_reset(KeptRows& rows) {
  rows.heights.clear();
  rows.tops.clear();
  rows.tops_stale = true;
}

KeptRowSpan kept_rows_in_view(KeptRows& rows, size_t count, float list_top, float view_top, float view_bottom,
                              float guess) {
  if (rows.heights.size() != count) {
    rows.heights.resize(count, -1.0f);
    rows.tops_stale = true;
  }
  if (rows.tops_stale) {
    const float unknown = rows.last_drawn > 0.0f ? rows.last_drawn : guess;
    rows.tops.resize(count + 1);
    // Summed in double: a list of hundreds of thousands of rows passes the range
    // where a float holds every whole pixel.
    double top = 0.0;
    for (size_t i = 0; i < count; ++i) {
      rows.tops[i] = top;
      top += static_cast<double>(rows.heights[i] >= 0.0f ? rows.heights[i] : unknown);
    }
    rows.tops[count] = top;
    rows.tops_stale = false;
  }
  KeptRowSpan span;
  if (count == 0) return span;
  const double from = static_cast<double>(view_top - list_top);
  const double to = static_cast<double>(view_bottom - list_top);
  // The first row whose bottom is below the view's top, the first whose top is
  // at or below the view's bottom.
  const auto tops_end = rows.tops.end() - 1;
  span.first =
      static_cast<size_t>(std::upper_bound(rows.tops.begin() + 1, rows.tops.end(), from) - rows.tops.begin()) - 1;
  span.first = std::min(span.first, count);
  span.last = static_cast<size_t>(
      std::lower_bound(rows.tops.begin() + static_cast<std::ptrdiff_t>(span.first), tops_end, to) - rows.tops.begin());
  span.last = std::max(span.last, span.first);
  span.above = static_cast<float>(rows.tops[span.first]);
  span.below = static_cast<float>(rows.tops[count] - rows.tops[span.last]);
  return span;
}

void kept_rows_drawn(KeptRows& rows, size_t row, float height) {
  if (row >= rows.heights.size()) return;
  rows.last_drawn = height;
  if (rows.heights[row] != height) {
    rows.heights[row] = height;
    rows.tops_stale = true;
  }
}
