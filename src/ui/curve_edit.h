// The curve editor widget and the delegate for curve parameters.
//
// `ImCurveEdit::Edit` draws one or more curves of a delegate into a child
// frame, samples each segment in view through the delegate's Evaluate (a curve
// of many keys by pixel columns: see ui/curve_plot.h), and lets the user select
// keys (click, Shift-click: the one key whose handle is drawn on top under the
// pointer, however many lie there; rubber band), drag them (they follow the
// pointer from where the button went down; the delegate may hold a key back, and
// a drag never hands over to another key), add one by double-clicking a curve
// and remove the selected ones with Delete. Zoom (wheel)
// and vertical scrolling (middle button) change the delegate's view range.
// The interaction state is shared by every use of the widget (one user, one
// mouse), as statics of the module. The widget finds the keys in view and under
// the pointer by their order, so a delegate hands them over in order of x;
// a frame then draws and evaluates the keys in view, not the keys of the curve.
//
// `CurveEdit` is the delegate over a `CvarCurve`: codes 0-2 edit the curve's
// own keys, the predefined codes 3-5 show the fixed pair (0,0)-(1,1) and edit
// nothing. Main thread only.
#pragma once

#include <imgui.h>

#include <cstddef>
#include <cstdint>
#include <vector>

#include "engine/graph/cvar.h"

namespace ImCurveEdit {

class Delegate {
 public:
  bool focused = false;

  virtual ~Delegate() = default;
  virtual size_t GetCurveCount() = 0;
  virtual bool IsVisible(size_t curve) { return true; }
  virtual int GetCurveType(size_t curve) const { return 1; }
  virtual ImVec2& GetMin() = 0;
  virtual ImVec2& GetMax() = 0;
  virtual size_t GetPointCount(size_t curve) = 0;
  virtual uint32_t GetCurveColor(size_t curve) = 0;
  // The point numbered `point` (below GetPointCount(curve)).
  virtual ImVec2 GetPoint(size_t curve, size_t point) = 0;
  virtual int EditPoint(size_t curve, int point, ImVec2 value) = 0;
  virtual void AddPoint(size_t curve, ImVec2 value) = 0;
  virtual void DeletePoint(size_t curve, int point) = 0;
  // Deletes the points numbered in `points` (in increasing order), each as
  // DeletePoint would; by default one at a time from the highest.
  virtual void DeletePoints(size_t curve, const std::vector<int>& points) {
    for (auto it = points.rbegin(); it != points.rend(); ++it) DeletePoint(curve, *it);
  }
  virtual uint32_t GetBackgroundColor() { return 0xFF202020; }
  virtual void BeginEdit(int curve) {}
  virtual void EndEdit() {}
  virtual float Evaluate(size_t curve, float x) = 0;
};

// Draws and edits for one frame; 1 when points were moved, added or deleted.
int Edit(Delegate& delegate, const ImVec2& size, unsigned int id);

// The selection as (curve, point) pairs in order; for tests and inspection.
std::vector<std::pair<int, int>> Selection();

}  // namespace ImCurveEdit

// The least room EditPoint keeps between a key and each of its neighbours.
inline constexpr float kCurveKeyGap = 1.0e-3f;

// The part of a curve's plane a widget shows: `min` at its bottom left, `max`
// at its top right. The default shows the unit square with a margin above and
// below; the wheel zooms it and the middle button scrolls it.
struct CurveEditView {
  ImVec2 min{0.0f, -0.075f};
  ImVec2 max{1.0f, 1.075f};
  bool operator==(const CurveEditView& other) const {
    return min.x == other.min.x && min.y == other.min.y && max.x == other.max.x && max.y == other.max.y;
  }
};

// EditPoint moves one key within the unit square and strictly between its
// neighbours (at least kCurveKeyGap from each), so the keys never change order
// and the index it returns is the one it was given; with no room between the
// neighbours the key's x stays. AddPoint keeps the position it is given and puts
// it after the keys at or before its x; among keys out of order (a hand-written
// file), after the keys that, with the keys before them, reach no further than
// its x and before the first that reaches past it. So the curve (as
// engine/scene/curve_eval.h gives it) changes only in the segment that holds
// the new key's x and, in the cubic mode, in the segments beside it that read
// its value; the other keys keep their order.
// DeletePoint and DeletePoints never remove the first or the last key. Each edit
// costs at most a pass over the keys; the delegate reads the curve's keys where
// they are (nothing is copied when it is made, as the parameter row makes one
// each frame). Evaluate is the curve's value as the bake into the curve texture
// gives it (engine/scene/curve_eval.h: the same function), keys out of order
// included; it looks once at whether the keys are in order (a pass over them)
// and then finds each sample's segment by halving. The view it hands the widget (GetMin, GetMax) is `view` when
// given, which the caller keeps from frame to frame, else one of its own.
class CurveEdit : public ImCurveEdit::Delegate {
 public:
  explicit CurveEdit(CvarCurve* curve, CurveEditView* view = nullptr);
  CurveEdit(const CurveEdit&) = delete;
  CurveEdit& operator=(const CurveEdit&) = delete;

  size_t GetCurveCount() override { return 1; }
  bool IsVisible(size_t) override { return true; }
  int GetCurveType(size_t) const override { return curve_->interpolation; }
  ImVec2& GetMin() override { return view_->min; }
  ImVec2& GetMax() override { return view_->max; }
  size_t GetPointCount(size_t curve) override;
  uint32_t GetCurveColor(size_t curve) override;
  ImVec2 GetPoint(size_t curve, size_t point) override;
  int EditPoint(size_t curve, int point, ImVec2 value) override;
  void AddPoint(size_t curve, ImVec2 value) override;
  void DeletePoint(size_t curve, int point) override;
  void DeletePoints(size_t curve, const std::vector<int>& points) override;
  uint32_t GetBackgroundColor() override { return 0; }
  float Evaluate(size_t curve, float x) override;

 private:
  bool predefined() const { return curve_->interpolation >= 3; }

  CvarCurve* curve_;
  ImVec2 fixed_[2] = {ImVec2(0, 0), ImVec2(1, 1)};
  CurveEditView own_view_;
  CurveEditView* view_;
  // What Evaluate searches the keys by when they are out of order (empty when
  // in order; engine/scene/curve_eval.h), looked at once and after each edit.
  std::vector<float> reach_;
  bool reach_known_ = false;
  size_t reach_keys_ = 0;
};
