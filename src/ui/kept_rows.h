// A list drawn one row under another whose rows have heights the UI knows only
// once it has drawn them (a text that wraps, buttons that continue on the next
// line in a narrow window): only the rows in view are drawn, and each row out of
// view stands in by the height it took when it was last drawn (a row never drawn
// by the height of the row drawn last). The caller keeps one KeptRows per list
// from frame to frame, rows in the list's order.
//
// Use, inside the window or table cell the list is drawn in:
//   const KeptRowSpan span = kept_rows_in_view(rows, count, ImGui::GetCursorScreenPos().y, view_top, view_bottom);
//   space of span.above; for each row i of [span.first, span.last): draw it and
//   give kept_rows_drawn its height; space of span.below.
// A frame costs the rows in view and a search among the rows' tops; the tops are
// summed again only in a frame in which a height changed.
//
// Main thread only.
#pragma once

#include <cstddef>
#include <vector>

struct KeptRows {
  std::vector<float> heights;  // per row: as last drawn, or below 0 when never drawn
  std::vector<double> tops;    // the top of each row from the list's top, then the list's end
  bool tops_stale = true;
  float last_drawn = 0.0f;  // the height of the row drawn last (the guess for rows never drawn)
};

// The rows to draw and the space above and below them.
struct KeptRowSpan {
  size_t first = 0;
  size_t last = 0;  // one past
  float above = 0.0f;
  float below = 0.0f;
};

// The rows are other rows now (the list changed): every height is forgotten; the
// height of the row drawn last stays the guess.
void kept_rows_reset(KeptRows& rows);

// The rows of a list of `count` rows, whose top is at `list_top` (screen y), that
// meet the view from `view_top` to `view_bottom` (screen y). `guess` is the height
// of a row never drawn while no row has been drawn yet.
KeptRowSpan kept_rows_in_view(KeptRows& rows, size_t count, float list_top, float view_top, float view_bottom,
                              float guess);

// Row `row` was drawn `height` high.
void kept_rows_drawn(KeptRows& rows, size_t row, float height);
