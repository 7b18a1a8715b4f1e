// Colour gradients: evaluation along a centripetal Catmull-Rom spline in CIE Lab,
// and the bake of every gradient resource into one row of the process-wide
// "ColorGradientTexture" (128 x 256 texels, rgba16f).
//
// The CPU side lives here: the evaluator, the row bake and the CPU image of the
// texture. The GPU layer installs an upload hook that creates the texture on
// first use and uploads the whole image after every bake.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "engine/graph/resource.h"
#include "engine/scene/color_space.h"

struct CpuImage;

inline constexpr int32_t kGradientTextureWidth = 128;
inline constexpr int32_t kGradientTextureRows = 256;

// Evaluates a gradient at a position. The control colours are handed to the
// Lab conversion exactly as stored (0..1 values on the converter's 0..255 RGB
// scale, not rescaled), and the result comes back on that same scale, so a
// gradient of 0..1 colours yields 0..1 colours.
class GradientCieLABCurveEvaluator {
 public:
  virtual ~GradientCieLABCurveEvaluator() = default;
  // Red, green and blue at position u (clamped to [0, 1]); an empty gradient
  // gives black.
  virtual ColorRgb evaluate(float u, const Gradient& gradient) const;
};

// Evaluates one gradient at many positions as GradientCieLABCurveEvaluator and
// gradient_evaluate_alpha do, with the same results: the entries are put in
// order of position once (nothing to do when they already are, as loaded and as
// the editor writes them), so each evaluation finds its neighbours by a binary
// search instead of a pass over every entry. A bake of n positions costs about
// n log m + m log m for m entries, not n x m. The gradient must outlive the
// sampler and keep its entries while the sampler is used.
class GradientSampler {
 public:
  explicit GradientSampler(const Gradient& gradient);
  // The neighbours of u (clamped to [0, 1]) as entry indices: `left` the entry of
  // the largest position below u, `right` the one of the smallest position at or
  // above u, the earlier entry on equal positions; a missing side takes the
  // other. Entries without a position (NaN) count only when no entry has one.
  // False for an empty gradient.
  bool neighbours(float u, size_t* left, size_t* right) const;
  ColorRgb colour(float u) const;
  float alpha(float u) const;

 private:
  const Gradient& gradient_;
  // Entry indices by position (stable), NaN positions last; empty when the
  // entries are in order already.
  std::vector<uint32_t> order_;
  size_t placed_ = 0;  // entries with a position
  float position_at(size_t k) const;
  size_t entry_at(size_t k) const { return order_.empty() ? k : order_[k]; }
};

// The fourth channel of the gradient texture: the alpha of the two neighbouring
// entries, blended linearly by the same segment parameter as the colour; 1 for
// an empty gradient.
float gradient_evaluate_alpha(float u, const Gradient& gradient);

// Bakes one row: texel j (0..127) = the evaluation at j / 127 as four half
// floats (red, green, blue, alpha). `texels` holds 128 x 4 halves.
void gradient_bake_row(const Gradient& gradient, uint16_t* texels);

// Bakes gradient i of the list into row i of the texture's CPU image (made on
// first use), stores i as the gradient's row, and hands the image to the upload
// hook. Null entries leave their row untouched. Gradients past the 256th are
// refused and get row -1; the rows that fit are still baked. The refusal is
// logged once for the gradients it refuses: a bake that refuses the same
// gradients again says nothing more, one that refuses others says it again.
// Returns the number of rows baked.
int32_t gradient_texture_update(const std::vector<Gradient*>& gradients);

// The CPU image of "ColorGradientTexture" (type 9, 128 x 256), made on first use.
CpuImage* gradient_texture_cpu_image();

// Called after every bake with the whole CPU image.
using GradientTextureUploadHook = void (*)(CpuImage* image);
void gradient_texture_set_upload_hook(GradientTextureUploadHook hook);
GradientTextureUploadHook gradient_texture_upload_hook();

