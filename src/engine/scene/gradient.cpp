/*
 * Evaluates colour gradients and bakes them into the rows of one shared CPU image. A lookup clamps
 * the position, finds the entries on either side of it, then blends colour along a spline in Lab
 * space and alpha along a straight line. One-off lookups scan the entries at each call; the
 * sampler settles their order once and then searches by halves, which suits the many texels of a
 * row. An update bakes gradient i into row i, records the row in the gradient and passes the image
 * to the upload hook, if set.
 */
#include "engine/scene/gradient.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "engine/api/image/cpu_image.h"
#include "system/half_float.h"
#include "system/log.h"
#include "system/process_state.h"

namespace {

struct GradientTextureState {
  CpuImagePtr image;
  GradientTextureUploadHook upload = nullptr;
  // The gradients the last logged refusal named (those past the last row).
  std::vector<const Gradient*> refused_said;
};

GradientTextureState& state() { return process_state<GradientTextureState>(); }

// The result lies in 0..1, with NaN taken as 0, so the neighbour searches can compare it with
// plain < and still find a side.
float clamp_position(float u) {
  if (!(u >= 0.0f)) {  // also catches NaN
    return 0.0f;
  }
  return u > 1.0f ? 1.0f : u;
}

// Neighbours of u: left = largest position strictly below u, right = smallest
// position at or above u; on equal positions the earlier entry wins. A missing
// side takes the other one. Returns false for an empty gradient.
bool find_neighbours(const Gradient& gradient, float u, size_t* left, size_t* right) {
  const auto& entries = gradient.entries;
  if (entries.empty()) {
    return false;
  }
  constexpr size_t kNone = static_cast<size_t>(-1);
  size_t l = kNone;
  size_t r = kNone;
  for (size_t i = 0; i < entries.size(); ++i) {
    const float p = entries[i].position;
    if (p < u) {
      if (l == kNone || p > entries[l].position) {
        l = i;
      }
    } else if (r == kNone || p < entries[r].position) {
      r = i;
    }
  }
  // With entries at 0.2 and 0.8, u = 0.1 has nothing below it, so both sides become the entry at
  // 0.2. Equal indices tell the blend functions to return that entry unblended.
  if (l == kNone) {
    l = r;
  }
  if (r == kNone) {
    r = l;
  }
  *left = l;
  *right = r;
  return true;
}

// a / b, or 0 for an empty knot interval (two entries at one position, or
// entries out of order), so such gradients give finite colours.
double safe_div(double a, double b) { return b != 0.0 ? a / b : 0.0; }

// Knots are spaced by the square root of the distance between positions (centripetal spacing):
// entries 0.25 apart lie 0.5 apart here. The max keeps entries listed out of order from giving the
// root of a negative number, which would be NaN.
double knot_step(double from, double to) { return std::sqrt(std::max(0.0, to - from)); }

// The colour at u (clamped) between the entries at `left` and `right` (the
// neighbours of u); the entries before and after them in the list are the
// outer control points.
ColorRgb colour_between(const Gradient& gradient, float u, size_t left, size_t right) {
  const auto& entries = gradient.entries;
  const GradientEntry& e1 = entries[left];
  const GradientEntry& e2 = entries[right];
  if (left == right) {
    return {e1.r, e1.g, e1.b};
  }
  // At either end of the list the missing control point is a copy of the end entry, moved just
  // outside 0..1. The shift keeps the outer knot interval from being empty: a first entry at 0
  // gets a step of sqrt(0.1), about 0.32.
  GradientEntry e0 = left > 0 ? entries[left - 1] : entries.front();
  if (left == 0) {
    e0.position = -0.1f;
  }
  GradientEntry e3 = right + 1 < entries.size() ? entries[right + 1] : entries.back();
  if (right + 1 >= entries.size()) {
    e3.position = 1.1f;
  }

  const ColorLab p0 = color_rgb_to_lab({e0.r, e0.g, e0.b});
  const ColorLab p1 = color_rgb_to_lab({e1.r, e1.g, e1.b});
  const ColorLab p2 = color_rgb_to_lab({e2.r, e2.g, e2.b});
  const ColorLab p3 = color_rgb_to_lab({e3.r, e3.g, e3.b});

  const double t0 = 0.0;
  const double t1 = t0 + knot_step(e0.position, e1.position);
  const double t2 = t1 + knot_step(e1.position, e2.position);
  const double t3 = t2 + knot_step(e2.position, e3.position);
  // How far u lies between the two entries: u = 0.25 between 0 and 0.5 gives s = 0.5, with weights
  // 0.5, 0.125, 0.5 and -0.125. At s = 0 only p1 counts and at s = 1 only p2, so the curve passes
  // through the entries' colours.
  const double s = safe_div(static_cast<double>(u) - e1.position, static_cast<double>(e2.position) - e1.position);
  const double s2 = s * s;
  const double s3 = s2 * s;
  const double h00 = 2.0 * s3 - 3.0 * s2 + 1.0;
  const double h10 = s3 - 2.0 * s2 + s;
  const double h01 = 3.0 * s2 - 2.0 * s3;
  const double h11 = s3 - s2;

  // One Lab channel as a cubic Hermite segment from v1 to v2. The tangents m1 and m2 are the
  // Catmull-Rom ones for uneven knots, scaled by t2 - t1 because the weights run over s in 0..1
  // and not over the knots.
  auto component = [&](double v0, double v1, double v2, double v3) {
    const double m1 = (safe_div(v1 - v0, t1 - t0) - safe_div(v2 - v0, t2 - t0) + safe_div(v2 - v1, t2 - t1)) * (t2 - t1);
    const double m2 = (safe_div(v2 - v1, t2 - t1) - safe_div(v3 - v1, t3 - t1) + safe_div(v3 - v2, t3 - t2)) * (t2 - t1);
    return h00 * v1 + h10 * m1 + h01 * v2 + h11 * m2;
  };
  const ColorLab lab{component(p0.l, p1.l, p2.l, p3.l), component(p0.a, p1.a, p2.a, p3.a),
                     component(p0.b, p1.b, p2.b, p3.b)};
  return color_lab_to_rgb(lab);
}

// The alpha at u (clamped) between the neighbours `left` and `right`.
float alpha_between(const Gradient& gradient, float u, size_t left, size_t right) {
  const GradientEntry& e1 = gradient.entries[left];
  const GradientEntry& e2 = gradient.entries[right];
  if (left == right) {
    return e1.a;
  }
  const double s = safe_div(static_cast<double>(u) - e1.position, static_cast<double>(e2.position) - e1.position);
  return static_cast<float>(e1.a + (e2.a - e1.a) * s);
}

}  // namespace

ColorRgb GradientCieLABCurveEvaluator::evaluate(float position, const Gradient& gradient) const {
  const float u = clamp_position(position);
  size_t left = 0;
  size_t right = 0;
  if (!find_neighbours(gradient, u, &left, &right)) {
    return {0.0, 0.0, 0.0};
  }
  return colour_between(gradient, u, left, right);
}

// Alpha has no spline: it is linear between the neighbours, so it cannot overshoot their values.
// An empty gradient is opaque, though its colour is black.
float gradient_evaluate_alpha(float position, const Gradient& gradient) {
  const float u = clamp_position(position);
  size_t left = 0;
  size_t right = 0;
  if (!find_neighbours(gradient, u, &left, &right)) {
    return 1.0f;
  }
  return alpha_between(gradient, u, left, right);
}

GradientSampler::GradientSampler(const Gradient& gradient) : gradient_(gradient) {
  const auto& entries = gradient.entries;
  bool in_order = true;
  // Equal positions count as in order, but a NaN does not. An ordered list leaves order_ empty and
  // needs no sort.
  for (size_t i = 0; i < entries.size() && in_order; ++i) {
    const float p = entries[i].position;
    in_order = !std::isnan(p) && (i == 0 || !(p < entries[i - 1].position));
  }
  if (in_order) {
    placed_ = entries.size();
    return;
  }
  order_.resize(entries.size());
  for (size_t i = 0; i < entries.size(); ++i) order_[i] = static_cast<uint32_t>(i);
  // NaN positions go last and rank equal among themselves; a plain < would not be the strict weak
  // ordering that the sort requires. Stability keeps entries of one position in list order.
  // Positions 0.8, NaN, 0.2 give the order 2, 0, 1, with placed_ = 2.
  std::stable_sort(order_.begin(), order_.end(), [&](uint32_t a, uint32_t b) {
    const float pa = entries[a].position;
    const float pb = entries[b].position;
    return !std::isnan(pa) && (std::isnan(pb) || pa < pb);
  });
  placed_ = static_cast<size_t>(
      std::count_if(entries.begin(), entries.end(), [](const GradientEntry& e) { return !std::isnan(e.position); }));
}

// Here k is a rank in position order, not an index into the entries.
float GradientSampler::position_at(size_t k) const { return gradient_.entries[entry_at(k)].position; }

bool GradientSampler::neighbours(float position, size_t* left, size_t* right) const {
  const size_t count = gradient_.entries.size();
  if (count == 0) {
    return false;
  }
  // Every position is NaN, so there is nothing to search: the first entry serves for the whole
  // range.
  if (placed_ == 0) {
    *left = *right = entry_at(0);
    return true;
  }
  const float u = clamp_position(position);
  // The first placed entry at or above u, and the first of the run of equal
  // positions just below it: in a stable order each is the earliest entry of its
  // position.
  const auto first_at_or_above = [&](size_t end, float p) {
    size_t low = 0;
    size_t high = end;
    while (low < high) {
      const size_t mid = low + (high - low) / 2;
      if (position_at(mid) < p) {
        low = mid + 1;
      } else {
        high = mid;
      }
    }
    return low;
  };
  // With positions 0, 0.5, 0.5, 1 and u = 0.7, above is 3; the second search, for 0.5 among the
  // ranks before it, gives 1, the earlier of the two equal entries. As placed_ is not 0 here, at
  // least one side exists.
  const size_t above = first_at_or_above(placed_, u);
  const bool has_right = above < placed_;
  const bool has_left = above > 0;
  const size_t below = has_left ? first_at_or_above(above, position_at(above - 1)) : 0;
  *right = entry_at(has_right ? above : below);
  *left = entry_at(has_left ? below : above);
  return true;
}

ColorRgb GradientSampler::colour(float position) const {
  const float u = clamp_position(position);
  size_t left = 0;
  size_t right = 0;
  if (!neighbours(u, &left, &right)) {
    return {0.0, 0.0, 0.0};
  }
  return colour_between(gradient_, u, left, right);
}

float GradientSampler::alpha(float position) const {
  const float u = clamp_position(position);
  size_t left = 0;
  size_t right = 0;
  if (!neighbours(u, &left, &right)) {
    return 1.0f;
  }
  return alpha_between(gradient_, u, left, right);
}

// `texels` must have room for four half floats per texel of the row.
void gradient_bake_row(const Gradient& gradient, uint16_t* texels) {
  const GradientSampler sampler(gradient);
  for (int32_t j = 0; j < kGradientTextureWidth; ++j) {
    // Texel 0 samples position 0 and texel 127 position 1.
    const float u = static_cast<float>(j) / 127.0f;
    const ColorRgb c = sampler.colour(u);
    uint16_t* t = texels + 4 * j;
    t[0] = float_to_half(static_cast<float>(c.r));
    t[1] = float_to_half(static_cast<float>(c.g));
    t[2] = float_to_half(static_cast<float>(c.b));
    t[3] = float_to_half(sampler.alpha(u));
  }
}

// Made at the first call and kept in the state, which owns it. After a failure the next call tries
// again; until one succeeds the result is null.
CpuImage* gradient_texture_cpu_image() {
  GradientTextureState& s = state();
  if (!s.image) {
    s.image = imgCreate(kGradientTextureWidth, kGradientTextureRows, 9);
    if (!s.image) {
      LOG_ERROR("Could not create the CPU image of ColorGradientTexture");
    }
  }
  return s.image.get();
}

// Returns how many rows were baked. Without an image it returns 0 before touching any gradient's
// row or calling the hook.
int32_t gradient_texture_update(const std::vector<Gradient*>& gradients) {
  CpuImage* image = gradient_texture_cpu_image();
  if (!image) {
    return 0;
  }
  const size_t count = gradients.size();
  // Said once for the gradients it refuses: a bake runs at every edit of a
  // gradient, and the same refusal said at each would fill the log.
  const size_t rows = static_cast<size_t>(kGradientTextureRows);
  // These pointers are only compared, never followed, so an entry may outlast its gradient.
  std::vector<const Gradient*>& said = state().refused_said;
  const bool refused_as_said =
      count > rows ? std::equal(gradients.begin() + rows, gradients.end(), said.begin(), said.end()) : said.empty();
  if (!refused_as_said) {
    if (count > rows) {
      LOG_ERROR("ColorGradientTexture holds %d rows: %zu gradients refused (they get row -1)", kGradientTextureRows,
                count - rows);
      said.assign(gradients.begin() + rows, gradients.end());
    } else {
      // Everything fits again, so a later overflow is logged even if it refuses the same
      // gradients.
      said.clear();
    }
  }
  int32_t baked = 0;
  for (size_t i = 0; i < count; ++i) {
    Gradient* gradient = gradients[i];
    // A null still takes up its index: the gradients after it keep their rows, and its own row
    // keeps the texels it had.
    if (!gradient) {
      continue;
    }
    if (i >= static_cast<size_t>(kGradientTextureRows)) {
      gradient->row = -1;
      continue;
    }
    uint16_t texels[kGradientTextureWidth * 4];
    gradient_bake_row(*gradient, texels);
    std::memcpy(image->row(static_cast<uint32_t>(i)), texels, sizeof(texels));
    gradient->row = static_cast<int32_t>(i);
    ++baked;
  }
  // Called once, after all rows are written, even when none was baked. With no hook only the CPU
  // image changes.
  if (state().upload) {
    state().upload(image);
  }
  return baked;
}

// Setting a hook uploads nothing by itself: it first receives the image at the next update. Null
// turns uploading off.
void gradient_texture_set_upload_hook(GradientTextureUploadHook hook) { state().upload = hook; }
GradientTextureUploadHook gradient_texture_upload_hook() { return state().upload; }


