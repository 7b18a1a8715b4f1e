// Rectangles by key, found again by the region they may meet: what the node
// canvas uses to find the nodes and the link curves in view without looking at
// every node and link of a project.
//
// Each rectangle is kept in one cell of a grid whose cells are at least as large
// as the rectangle (one grid per power of two of the smallest cell, kRectCell),
// at the cell that holds its top-left corner. A rectangle meeting a region then
// has its corner in one of the cells of that grid from one left of and above the
// region's to the region's bottom-right one, so a query looks at those cells in
// each grid that holds a rectangle: its cost is the rectangles near the region
// (and the few cells around it), not the rectangles kept. A rectangle that is not
// finite, or lies farther out than kRectFar, is kept aside and offered to every
// query. A region too large for its cells to be listed is answered by looking at
// every kept cell.
//
// Keys are small numbers the owner hands out (they index a table). Main thread
// only, as its owners.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "system/hash_map.h"

inline constexpr float kRectCell = 256.0f;
inline constexpr double kRectFar = 1e15;

struct RectCellKey {
  int64_t x = 0;
  int64_t y = 0;
  int32_t level = 0;
  bool operator==(const RectCellKey&) const = default;
  template <typename H>
  friend H AbslHashValue(H h, const RectCellKey& k) {
    return H::combine(std::move(h), k.x, k.y, k.level);
  }
};

class RectIndex {
 public:
  // Keeps the rectangle [x0, x1] x [y0, y1] under the key (replacing what the key had).
  void set(uint32_t key, float x0, float y0, float x1, float y1);
  // The key no longer has a rectangle (nothing happens when it has none).
  void erase(uint32_t key);
  bool contains(uint32_t key) const { return key < entries_.size() && entries_[key].kept; }
  void clear();
  size_t size() const { return count_; }

  // Calls visit(key) once for each kept rectangle that may meet the region
  // [x0, x1] x [y0, y1]: every one that meets it, and some near it that do not
  // (the caller tells them apart). `visit` must not change the index.
  template <class Visit>
  void query(float x0, float y0, float x1, float y1, Visit&& visit) const;

 private:
  struct Entry {
    RectCellKey cell;
    uint32_t slot = 0;  // its place in its cell's list (or in the list kept aside)
    bool kept = false;
    bool aside = false;
  };
  static constexpr int kLevels = 48;

  static bool cell_of(float x0, float y0, float x1, float y1, RectCellKey* cell);
  void remove(Entry& entry);
  // The cells of a level a query looks at; false when there are too many to list.
  bool level_range(int level, double x0, double y0, double x1, double y1, RectCellKey* lo, RectCellKey* hi) const;

  std::vector<Entry> entries_;
  HashMap<RectCellKey, std::vector<uint32_t>> cells_;
  std::vector<uint32_t> aside_;
  size_t level_counts_[kLevels] = {};
  size_t count_ = 0;
};

template <class Visit>
void RectIndex::query(float x0, float y0, float x1, float y1, Visit&& visit) const {
  for (uint32_t key : aside_) visit(key);
  if (count_ == aside_.size()) return;
  const bool finite = std::isfinite(x0) && std::isfinite(y0) && std::isfinite(x1) && std::isfinite(y1);
  // A region past the far limit reaches every rectangle out there: it is
  // clamped, which keeps what it meets among the kept ones.
  const auto clamp = [](double v) { return v < -kRectFar ? -kRectFar : v > kRectFar ? kRectFar : v; };
  const double qx0 = clamp(x0), qy0 = clamp(y0), qx1 = clamp(x1), qy1 = clamp(y1);
  RectCellKey lo[kLevels], hi[kLevels];
  bool listed[kLevels] = {};
  bool every_cell = !finite;
  for (int level = 0; level < kLevels && !every_cell; ++level) {
    if (level_counts_[level] == 0) continue;
    listed[level] = level_range(level, qx0, qy0, qx1, qy1, &lo[level], &hi[level]);
    every_cell = !listed[level];
  }
  if (every_cell) {
    for (const auto& [cell, keys] : cells_) {
      for (uint32_t key : keys) visit(key);
    }
    return;
  }
  for (int level = 0; level < kLevels; ++level) {
    if (!listed[level]) continue;
    for (int64_t x = lo[level].x; x <= hi[level].x; ++x) {
      for (int64_t y = lo[level].y; y <= hi[level].y; ++y) {
        const auto it = cells_.find(RectCellKey{x, y, level});
        if (it == cells_.end()) continue;
        for (uint32_t key : it->second) visit(key);
      }
    }
  }
}
