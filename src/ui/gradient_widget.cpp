/*
 * Keeps an editable copy of each shown gradient's marks, samples it into a colour cache, and draws
 * the bar and the mark editor from that copy. A state is filled from the gradient's entries on
 * first use; after that, changes to marks go through gradient_refresh_cache, which sorts them and
 * resamples with the current evaluator. The editor changes the widget state and reports it, and
 * its caller copies the marks back into the gradient. One mark selection is shared by all
 * gradients and holds plain pointers, so a state's marks must leave it before they are freed.
 */
#include "ui/gradient_widget.h"

#include <imgui_internal.h>

#include <algorithm>
#include <cmath>

#include "engine/scene/gradient.h"
#include "system/hash_map.h"
#include "system/process_state.h"

namespace {

// Each gradient's widget state and the mark selection of the editor (none at
// start).
struct GradientWidgetState {
  // Keyed by the gradient's address. The states are held by pointer, so references handed out stay
  // good when the map grows.
  HashMap<const Gradient*, std::unique_ptr<ImGradient>> states;
  // Points at marks owned by the states above and does not keep them alive.
  GradientMarkSelection selection;
};

HashMap<const Gradient*, std::unique_ptr<ImGradient>>& states() { return process_state<GradientWidgetState>().states; }

float clamp01(float v) {
  // Written as a negated test so that NaN also becomes 0; callers turn the result into cache
  // indices and colour bytes.
  if (!(v >= 0.0f)) return 0.0f;
  return v > 1.0f ? 1.0f : v;
}

ImU32 opaque(const std::array<float, 3>& c) {
  // Rounds to the nearest byte: 0.5 gives 127.5 + 0.5 = 128.
  auto byte = [](float v) { return static_cast<int>(std::floor(clamp01(v) * 255.0f + 0.5f)); };
  return IM_COL32(byte(c[0]), byte(c[1]), byte(c[2]), 255);
}

// Compares addresses without reading through `mark`, so it can be asked about a selection that
// belongs to another gradient.
bool holds(const ImGradient& state, const ImGradientMark* mark) {
  if (!mark) return false;
  for (const auto& m : state.marks) {
    if (m.get() == mark) return true;
  }
  return false;
}

// The marks as gradient entries, in list order (alpha as the marks hold it).
Gradient marks_as_gradient(const ImGradient& state) {
  Gradient gradient;
  gradient.entries.reserve(state.marks.size());
  for (const auto& m : state.marks) {
    gradient.entries.push_back({m->color[0], m->color[1], m->color[2], m->color[3], m->position});
  }
  return gradient;
}

// The evaluator a gradient's interpolation draws with.
const ImGradient::ImGradientEvaluator* evaluator_of(const Gradient& gradient) {
  // A value other than 1 draws as linear, the same choice the manager's combo shows for it.
  if (gradient.interpolation == 1) return &ImGradientCieLABCurveEvaluator::instance();
  return &ImGradientDefaultEvaluator::instance();
}

// The right edge of the region widgets may use, in screen coordinates.
float region_right() { return ImGui::GetContentRegionMaxAbs().x; }

}  // namespace

ImGradient::ImGradient() : evaluator(&ImGradientDefaultEvaluator::instance()) {}

// Appends at the end, whatever the position, and leaves the cache as it was;
// gradient_refresh_cache puts the mark in order. The returned pointer survives growth and sorting,
// because the list moves the owning pointers and not the marks.
ImGradientMark* ImGradient::add_mark(float r, float g, float b, float a, float position) {
  auto mark = std::make_unique<ImGradientMark>();
  mark->color[0] = r;
  mark->color[1] = g;
  mark->color[2] = b;
  mark->color[3] = a;
  mark->position = position;
  marks.push_back(std::move(mark));
  return marks.back().get();
}

// One pass finds the nearest mark on either side, so the list need not be sorted. `out` needs room
// for four floats, and its alpha is set to 1 whatever the marks hold. Outside the outermost marks
// the colour stays flat.
float* ImGradientDefaultEvaluator::evaluate(float* out, float position, const ImGradient& state) const {
  const float x = clamp01(position);
  const ImGradientMark* lower = nullptr;
  const ImGradientMark* upper = nullptr;
  for (const auto& m : state.marks) {
    // A mark exactly at x counts as the upper one, so t is 1 there and its own colour comes out.
    // The strict comparisons keep the earlier of two marks at one position.
    if (m->position < x) {
      if (!lower || m->position > lower->position) lower = m.get();
    } else if (!upper || m->position < upper->position) {
      upper = m.get();
    }
  }
  out[3] = 1.0f;
  if (!lower && !upper) {
    out[0] = out[1] = out[2] = 0.0f;
  } else if (!upper) {
    std::copy(lower->color, lower->color + 3, out);
  } else if (!lower || lower == upper) {
    std::copy(upper->color, upper->color + 3, out);
  } else {
    // lower->position < x <= upper->position, so the span is never empty.
    const float t = (x - lower->position) / (upper->position - lower->position);
    for (int c = 0; c < 3; ++c) out[c] = lower->color[c] + (upper->color[c] - lower->color[c]) * t;
  }
  return out;
}

const ImGradientDefaultEvaluator& ImGradientDefaultEvaluator::instance() {
  // One shared instance, so gradient_state_shown can detect a changed evaluator by comparing
  // addresses.
  static const ImGradientDefaultEvaluator evaluator;
  return evaluator;
}

void ImGradientDefaultEvaluator::sample(ImGradient::Cache& cache, const ImGradient& state) const {
  // The scene model's sampler finds the same neighbours (the largest position
  // below, the smallest at or above, the earlier mark on equal positions) by a
  // search over the marks put in order once.
  const Gradient gradient = marks_as_gradient(state);
  const GradientSampler sampler(gradient);
  for (size_t i = 0; i < cache.size(); ++i) {
    // Entry i stands for position i / 255, entry 51 for 0.2; the bar and the editor index with
    // position * 255.
    const float x = clamp01(static_cast<float>(static_cast<double>(i) / 255.0));
    size_t left = 0;
    size_t right = 0;
    // Without marks there are no neighbours, and the cache turns black as evaluate() would.
    if (!sampler.neighbours(x, &left, &right)) {
      cache[i] = {0.0f, 0.0f, 0.0f};
      continue;
    }
    const GradientEntry& lower = gradient.entries[left];
    const GradientEntry& upper = gradient.entries[right];
    // A missing side takes the other's mark: its colour, as evaluate() gives it.
    if (left == right) {
      cache[i] = {lower.r, lower.g, lower.b};
      continue;
    }
    const float t = (x - lower.position) / (upper.position - lower.position);
    cache[i] = {lower.r + (upper.r - lower.r) * t, lower.g + (upper.g - lower.g) * t,
                lower.b + (upper.b - lower.b) * t};
  }
}

float* ImGradientCieLABCurveEvaluator::evaluate(float* out, float position, const ImGradient& state) const {
  // The marks as gradient entries, in list order: the scene model's evaluator
  // picks the neighbours and the outer control points the same way, and keeps
  // empty knot intervals (marks at one position) finite.
  static const GradientCieLABCurveEvaluator spline;
  // Converts all marks on every call; for a whole cache, sample() converts them once.
  const ColorRgb rgb = spline.evaluate(position, marks_as_gradient(state));
  out[0] = static_cast<float>(rgb.r);
  out[1] = static_cast<float>(rgb.g);
  out[2] = static_cast<float>(rgb.b);
  out[3] = 1.0f;
  return out;
}

void ImGradientCieLABCurveEvaluator::sample(ImGradient::Cache& cache, const ImGradient& state) const {
  const Gradient gradient = marks_as_gradient(state);
  // Built once for the whole cache, so the loop does not repeat the conversion of the marks.
  const GradientSampler sampler(gradient);
  for (size_t i = 0; i < cache.size(); ++i) {
    const ColorRgb rgb = sampler.colour(static_cast<float>(static_cast<double>(i) / 255.0));
    cache[i] = {static_cast<float>(rgb.r), static_cast<float>(rgb.g), static_cast<float>(rgb.b)};
  }
}

const ImGradientCieLABCurveEvaluator& ImGradientCieLABCurveEvaluator::instance() {
  static const ImGradientCieLABCurveEvaluator evaluator;
  return evaluator;
}

GradientMarkSelection& gradient_mark_selection() { return process_state<GradientWidgetState>().selection; }

// Creates an empty state when there is none and does not fill it. Since gradient_state_of returns
// a state it finds as it is, one created here first stays without the gradient's entries until
// marks are added.
ImGradient& gradient_state_get(const Gradient* gradient) {
  std::unique_ptr<ImGradient>& slot = states()[gradient];
  if (!slot) slot = std::make_unique<ImGradient>();
  return *slot;
}

// The entries are copied on the first call only. Later changes to the gradient's entries do not
// reach the state until it is forgotten and built again.
ImGradient& gradient_state_of(const Gradient& gradient) {
  if (ImGradient* found = gradient_state_find(&gradient)) return *found;
  ImGradient& state = gradient_state_get(&gradient);
  for (const GradientEntry& e : gradient.entries) {
    // The mark's alpha of 0 has no effect on the drawing, as both evaluators put out an alpha of
    // 1.
    state.add_mark(e.r, e.g, e.b, 0.0f, std::clamp(e.position, 0.0f, 1.0f));
  }
  gradient_refresh_cache(state);
  return state;
}

// Unlike gradient_state_get, this adds nothing to the map and returns null for an unknown
// gradient.
ImGradient* gradient_state_find(const Gradient* gradient) {
  auto it = states().find(gradient);
  return it == states().end() ? nullptr : it->second.get();
}

void gradient_state_forget(const Gradient* gradient) {
  auto it = states().find(gradient);
  if (it == states().end()) return;
  GradientMarkSelection& selection = gradient_mark_selection();
  // The selection is cleared before the erase, which frees the marks it may point at. A selection
  // inside another gradient is left alone.
  if (holds(*it->second, selection.selected)) selection.selected = nullptr;
  if (holds(*it->second, selection.dragged)) selection.dragged = nullptr;
  states().erase(it);
}

ImGradient& gradient_state_shown(const Gradient& gradient) {
  ImGradient& state = gradient_state_of(gradient);
  const ImGradient::ImGradientEvaluator* evaluator = evaluator_of(gradient);
  // A new state starts with the linear evaluator, so a gradient with interpolation 1 is resampled
  // here when first shown.
  if (state.evaluator != evaluator) {
    state.evaluator = evaluator;
    gradient_refresh_cache(state);
  }
  return state;
}

// Has to follow any change to a mark's position or colour, or to the list, since the bar draws
// from the cache alone. The stable sort keeps marks at one position in their order, and pointers
// to marks stay valid through it.
void gradient_refresh_cache(ImGradient& state) {
  std::stable_sort(state.marks.begin(), state.marks.end(),
                   [](const auto& l, const auto& r) { return l->position < r->position; });
  const ImGradient::ImGradientEvaluator* evaluator =
      state.evaluator ? state.evaluator : &ImGradientDefaultEvaluator::instance();
  evaluator->sample(state.cache, state);
}

void gradient_draw_bar(const ImGradient& state, ImVec2 position, float width, float height) {
  ImDrawList* draw = ImGui::GetWindowDrawList();
  const float x = position.x, y = position.y;
  draw->AddRectFilled(ImVec2(x - 2, y - 2), ImVec2(x + width + 2, y + height + 2), IM_COL32(100, 100, 100, 255));
  if (state.marks.empty()) {
    draw->AddRectFilled(ImVec2(x, y), ImVec2(x + width, y + height), IM_COL32(255, 255, 255, 255));
  }
  if (width > 2.0f) {
    ImU32 left = opaque(state.cache[0]);
    float previous = 0.0f;
    // Strips are 2 pixels wide, and each starts with the colour the last one ended on, so no steps
    // show between them. With width 100, m = 50 reads entry 127.
    for (float m = 2.0f; m < width; m += 2.0f) {
      const int index = static_cast<int>(clamp01(m / width) * 255.0f);
      const ImU32 right = opaque(state.cache[index]);
      // Corner colours run clockwise from the top left, which makes the blend purely horizontal.
      draw->AddRectFilledMultiColor(ImVec2(x + previous, y), ImVec2(x + m, y + height), left, right, right, left);
      left = right;
      previous = m;
    }
  }
  ImGui::SetCursorScreenPos(ImVec2(x, y + height + 10));
}

void gradient_draw_marks(ImGradient& state, ImVec2 position, float width, float height) {
  GradientMarkSelection& selection = gradient_mark_selection();
  // Happens only when nothing is selected at all; a selection in another gradient stays, and no
  // mark is highlighted here.
  if (!selection.selected && !state.marks.empty()) selection.selected = state.marks.front().get();
  ImDrawList* draw = ImGui::GetWindowDrawList();
  const float y = position.y, h = height;
  for (const auto& mark : state.marks) {
    const float X = position.x + width * mark->position;
    const ImU32 grey = IM_COL32(100, 100, 100, 255);
    const ImU32 green = IM_COL32(0, 255, 0, 255);
    draw->AddTriangleFilled(ImVec2(X, y + h - 6), ImVec2(X - 6, y + h), ImVec2(X + 6, y + h), grey);
    draw->AddRectFilled(ImVec2(X - 6, y + h), ImVec2(X + 6, y + h + 12), grey, 1.0f, ImDrawFlags_RoundCornersTopLeft);
    draw->AddRectFilled(ImVec2(X - 5, y + h + 1), ImVec2(X + 5, y + h + 11), IM_COL32(0, 0, 0, 255), 1.0f,
                        ImDrawFlags_RoundCornersTopLeft);
    if (selection.selected == mark.get()) {
      draw->AddTriangleFilled(ImVec2(X, y + h - 3), ImVec2(X - 4, y + h + 1), ImVec2(X + 4, y + h + 1), green);
      draw->AddRect(ImVec2(X - 5, y + h + 1), ImVec2(X + 5, y + h + 11), green, 1.0f, ImDrawFlags_RoundCornersTopLeft,
                    1.0f);
    }
    const std::array<float, 3> rgb{mark->color[0], mark->color[1], mark->color[2]};
    draw->AddRectFilled(ImVec2(X - 3, y + h + 3), ImVec2(X + 3, y + h + 9), opaque(rgb));
    ImGui::SetCursorScreenPos(ImVec2(X - 6, y + h));
    ImGui::InvisibleButton("mark", ImVec2(12, 12));
    // Taken on the press and not on the release, so the same press can carry on as a drag.
    if (ImGui::IsItemHovered() && ImGui::IsMouseClicked(0)) {
      selection.selected = mark.get();
      selection.dragged = mark.get();
    }
  }
  // Leaves room for the mark boxes, which reach 12 pixels below the bar.
  ImGui::SetCursorScreenPos(ImVec2(position.x, y + h + 20));
}

bool gradient_button(ImGradient* state, float width) {
  if (!state) return false;
  const ImVec2 cursor = ImGui::GetCursorScreenPos();
  // ImGui needs a size other than zero here; the manager passes at least 1.
  const bool clicked = ImGui::InvisibleButton("gradient_bar", ImVec2(width, 25));
  const ImVec2 after = ImGui::GetCursorScreenPos();
  gradient_draw_bar(*state, cursor, width, 25);
  // The bar moves the cursor below itself; the button already laid out the row.
  ImGui::SetCursorScreenPos(after);
  return clicked;
}

// Order matters within a frame: a press on the bar adds a mark, then bar and marks are drawn,
// which may start a drag, and then the drag and the colour picker are applied. Changes made after
// the drawing show in the next frame. Returns true when a mark was added, moved, removed or
// recoloured.
bool gradient_editor(ImGradient* state) {
  if (!state) return false;
  GradientMarkSelection& selection = gradient_mark_selection();
  ImGuiIO& io = ImGui::GetIO();
  bool changed = false;
  const ImVec2 cursor = ImGui::GetCursorScreenPos();
  const float x = cursor.x + 10.0f, y = cursor.y;
  // The bar is inset by 10 pixels on both sides: a cursor at 100 and a right edge at 520 give x =
  // 110 and w = 400. In a very narrow region w can be zero or negative, hence the checks on it
  // below.
  const float w = region_right() - cursor.x - 20.0f;
  const float bottom = y + 40.0f;
  ImGui::InvisibleButton("gradient_editor_bar", ImVec2(std::max(w, 1.0f), 40));
  if (ImGui::IsItemHovered() && ImGui::IsMouseClicked(0) && w > 0.0f) {
    // With x = 110 and w = 400, a press at 210 gives p = 0.25 and reads entry 63. The new mark
    // takes the colour already shown there, and a press left of the bar lands on 0.
    const float p = clamp01((io.MousePos.x - x) / w);
    const std::array<float, 3> c = state->cache[static_cast<int>(p * 255.0f)];
    selection.selected = state->add_mark(c[0], c[1], c[2], 0.0f, p);
    gradient_refresh_cache(*state);
    changed = true;
  }
  gradient_draw_bar(*state, ImVec2(x, y), w, 40);
  gradient_draw_marks(*state, ImVec2(x, y), w, 40);

  // Cleared before the drag code, so a released mark no longer follows the mouse.
  if (!ImGui::IsMouseDown(0)) selection.dragged = nullptr;
  // Only a mark of this gradient is moved or removed here.
  if (ImGui::IsMouseDragging(0) && holds(*state, selection.dragged) && w > 0.0f) {
    // Mouse movement as a share of the bar: 20 pixels on a width of 400 move the mark by 0.05.
    const float d = io.MouseDelta.x / w;
    // Beyond 40 pixels past either end of the bar the mark stops following.
    if (d != 0.0f && io.MousePos.x > x - 40.0f && io.MousePos.x < x + w + 40.0f) {
      selection.dragged->position = clamp01(selection.dragged->position + d);
      gradient_refresh_cache(*state);
      changed = true;
    }
    // Pulling a mark 70 pixels or more below the bar's lower edge removes it. The search finds it,
    // as holds() has just confirmed it is in this list.
    if (io.MousePos.y - bottom >= 70.0f) {
      auto it = std::find_if(state->marks.begin(), state->marks.end(),
                             [&](const auto& m) { return m.get() == selection.dragged; });
      state->marks.erase(it);
      gradient_refresh_cache(*state);
      // The erase freed the mark, so both pointers are dropped before anything reads them.
      selection.dragged = nullptr;
      selection.selected = nullptr;
      changed = true;
    }
  }
  // After a removal the leftmost remaining mark is selected, as the list was just sorted. With no
  // marks left, the selection stays null and no picker appears.
  if (!selection.selected && !state->marks.empty()) selection.selected = state->marks.front().get();
  if (holds(*state, selection.selected)) {
    // The picker writes straight into the mark's colour, so only the cache is left to update.
    if (ImGui::ColorPicker3("##SelectedColorEditor", selection.selected->color, ImGuiColorEditFlags_NoAlpha)) {
      gradient_refresh_cache(*state);
      changed = true;
    }
  }
  return changed;
}
