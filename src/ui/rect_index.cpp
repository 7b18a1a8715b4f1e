/*
 * Files each key under one grid cell or in the aside list, and keeps the counts that steer
 * queries. An entry remembers its list and its slot there, so removal needs no search. cell_of and
 * level_range must agree on cell size and rounding, or queries would miss rectangles.
 */
#include "ui/rect_index.h"

#include <algorithm>

bool RectIndex::cell_of(float x0, float y0, float x1, float y1, RectCellKey* cell) {
  if (!(std::isfinite(x0) && std::isfinite(y0) && std::isfinite(x1) && std::isfinite(y1))) return false;
  if (std::fabs(static_cast<double>(x0)) > kRectFar || std::fabs(static_cast<double>(y0)) > kRectFar) return false;
  const double extent = std::max({static_cast<double>(x1) - x0, static_cast<double>(y1) - y0, 0.0});
  double size = kRectCell;
  int level = 0;
  while (size < extent) {
    size *= 2.0;
    if (++level >= kLevels) return false;
  }
  // Floor, unlike a cast, rounds negative positions down: a rectangle 300 wide and 100 high at x0
  // = -10 gets level 1 (size 512), column -1.
  cell->x = static_cast<int64_t>(std::floor(static_cast<double>(x0) / size));
  cell->y = static_cast<int64_t>(std::floor(static_cast<double>(y0) / size));
  cell->level = level;
  return true;
}

bool RectIndex::level_range(int level, double x0, double y0, double x1, double y1, RectCellKey* lo,
                            RectCellKey* hi) const {
  const double size = std::ldexp(static_cast<double>(kRectCell), level);
  // One cell further left and up, since a rectangle starting there can still reach in: at level 0,
  // x from 600 to 900 gives columns 1 to 3.
  lo->x = static_cast<int64_t>(std::floor(x0 / size)) - 1;
  lo->y = static_cast<int64_t>(std::floor(y0 / size)) - 1;
  hi->x = static_cast<int64_t>(std::floor(x1 / size));
  hi->y = static_cast<int64_t>(std::floor(y1 / size));
  if (hi->x < lo->x || hi->y < lo->y) {
    *hi = *lo;
    hi->x = lo->x - 1;  // no cell
    return true;
  }
  // Listed while they are fewer than the cells kept (and a few): past that,
  // looking at every kept cell costs less.
  const double listed = static_cast<double>(hi->x - lo->x + 1) * static_cast<double>(hi->y - lo->y + 1);
  return listed <= static_cast<double>(cells_.size()) + 64.0;
}

void RectIndex::remove(Entry& entry) {
  if (!entry.kept) return;
  std::vector<uint32_t>& list = entry.aside ? aside_ : cells_[entry.cell];
  // The last of the list takes the place of the one that goes.
  const uint32_t moved = list.back();
  list[entry.slot] = moved;
  entries_[moved].slot = entry.slot;
  list.pop_back();
  if (!entry.aside) {
    --level_counts_[entry.cell.level];
    if (list.empty()) cells_.erase(entry.cell);
  }
  entry.kept = false;
  --count_;
}

void RectIndex::set(uint32_t key, float x0, float y0, float x1, float y1) {
  if (key >= entries_.size()) entries_.resize(static_cast<size_t>(key) + 1);
  RectCellKey cell;
  const bool aside = !cell_of(x0, y0, x1, y1, &cell);
  Entry& entry = entries_[key];
  // Coordinates are not stored, only the cell, so a move within it changes nothing.
  if (entry.kept && entry.aside == aside && (aside || entry.cell == cell)) return;
  remove(entry);
  // Looked up after remove, which needs the old entry.cell and may erase a cell from the map.
  std::vector<uint32_t>& list = aside ? aside_ : cells_[cell];
  entry.cell = cell;
  entry.aside = aside;
  entry.slot = static_cast<uint32_t>(list.size());
  entry.kept = true;
  list.push_back(key);
  if (!aside) ++level_counts_[cell.level];
  ++count_;
}

void RectIndex::erase(uint32_t key) {
  if (key < entries_.size()) remove(entries_[key]);
}

void RectIndex::clear() {
  entries_.clear();
  cells_.clear();
  aside_.clear();
  std::fill(std::begin(level_counts_), std::end(level_counts_), size_t{0});
  count_ = 0;
}
