// The gradient widget: a colour bar with draggable marks, a compact button form
// and the full editor, over one widget state (`ImGradient`) per `Gradient`.
//
// A state holds its marks (heap objects it owns), a cache of 256 colours
// (entry i is the colour at i / 255) and the evaluator it uses: linear RGB
// between neighbouring marks, or a Catmull-Rom spline through four neighbours
// in CIE L*a*b* (the scene model's gradient evaluator, so the bar shows what the
// gradient texture bakes). The cache is made only when the marks or the
// evaluator change (gradient_refresh_cache), in one pass over the marks; a
// window draws its bar from the cache. One mark is selected and one dragged
// across all states. States are made on first look-up; the gradient manager
// drops the state of a gradient it deletes (gradient_state_forget), so a later
// gradient at the same address starts fresh. Main thread only.
#pragma once

#include <imgui.h>

#include <array>
#include <memory>
#include <vector>

#include "engine/graph/resource.h"

struct ImGradientMark {
  float color[4] = {0, 0, 0, 0};
  float position = 0.0f;
};

struct ImGradient {
  using Cache = std::array<std::array<float, 3>, 256>;
  class ImGradientEvaluator {
   public:
    virtual ~ImGradientEvaluator() = default;
    // RGBA at one position into `out` (only RGB is meaningful); returns `out`.
    // It reads every mark: a whole bar is made by sample().
    virtual float* evaluate(float* out, float position, const ImGradient& state) const = 0;
    // The colours at i / 255 (i = 0 .. 255) into `cache`, as evaluate() gives
    // them, reading the marks once: about 256 x log(marks) + marks, not 256 x marks.
    virtual void sample(Cache& cache, const ImGradient& state) const = 0;
  };

  std::vector<std::unique_ptr<ImGradientMark>> marks;
  Cache cache{};
  const ImGradientEvaluator* evaluator = nullptr;

  ImGradient();
  // Appends a mark; the cache is not refreshed.
  ImGradientMark* add_mark(float r, float g, float b, float a, float position);
};

class ImGradientDefaultEvaluator : public ImGradient::ImGradientEvaluator {
 public:
  float* evaluate(float* out, float position, const ImGradient& state) const override;
  void sample(ImGradient::Cache& cache, const ImGradient& state) const override;
  static const ImGradientDefaultEvaluator& instance();
};

class ImGradientCieLABCurveEvaluator : public ImGradient::ImGradientEvaluator {
 public:
  float* evaluate(float* out, float position, const ImGradient& state) const override;
  void sample(ImGradient::Cache& cache, const ImGradient& state) const override;
  static const ImGradientCieLABCurveEvaluator& instance();
};

// The state of the gradient, or null when it has none (nothing is made).
ImGradient* gradient_state_find(const Gradient* gradient);

struct GradientMarkSelection {
  ImGradientMark* selected = nullptr;
  ImGradientMark* dragged = nullptr;
};
GradientMarkSelection& gradient_mark_selection();

// The state of the gradient, made empty (default evaluator) when missing.
ImGradient& gradient_state_get(const Gradient* gradient);
// The state of the gradient; a missing one is made from the gradient's entries
// (their colours with alpha 0, positions clamped to [0, 1], cache refreshed), so
// whichever window shows a gradient first, the state holds its marks.
ImGradient& gradient_state_of(const Gradient& gradient);
// Forgets the gradient's state and any mark selection inside it.
void gradient_state_forget(const Gradient* gradient);
// The state of the gradient as a window shows it: gradient_state_of with the
// evaluator of the gradient's interpolation (1: the spline, else linear), its
// cache made again only when that evaluator changed.
ImGradient& gradient_state_shown(const Gradient& gradient);

// Sorts the marks by position and recomputes the cache.
void gradient_refresh_cache(ImGradient& state);

void gradient_draw_bar(const ImGradient& state, ImVec2 position, float width, float height);
void gradient_draw_marks(ImGradient& state, ImVec2 position, float width, float height);
// A bar `width` pixels wide and 25 high; true when clicked. Null state: false.
bool gradient_button(ImGradient* state, float width);
// The full editor (bar, marks, colour picker); true when the marks changed.
bool gradient_editor(ImGradient* state);
