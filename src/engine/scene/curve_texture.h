// Scalar curves baked into rows of the process-wide "CurveTexture" (128 x 256
// texels, r16f). Every curve handed to a shader in a frame takes the next free
// row; the frame renderer starts the rows again at 0 for every project render.
//
// The CPU side lives here: the sampling of a curve, the row counter and the CPU
// image of the texture. The GPU layer installs an upload hook that creates the
// texture when missing and uploads the 128 x 1 region of a freshly baked row.
#pragma once

#include <cstdint>

#include "engine/graph/cvar.h"

struct CpuImage;

inline constexpr int32_t kCurveTextureWidth = 128;
inline constexpr int32_t kCurveTextureRows = 256;

// The curve's value at d (x in the curve's own units), as engine/scene/
// curve_eval.h evaluates a curve (the editor's curve widget draws the same),
// the key at or past d found by a look over the keys from the first: one sample
// costs up to the keys.
float curve_sample(const CvarCurve& curve, float d);

// The 128 samples of a row: sample i is taken at (i / 127) x the largest key x
// (0 when there are no keys or all are negative), each what curve_sample gives,
// in time proportional to the samples plus the keys, whatever their order.
void curve_bake_values(const CvarCurve& curve, float values[kCurveTextureWidth]);

// Bakes the curve into the next row of the CPU image (made on first use) as half
// floats, stores the row in the curve, advances the counter, hands the row to the
// upload hook and returns it. When all 256 rows of this frame are taken the
// curve is refused: an error is logged (once until the rows start again), the
// curve's row becomes -1 and -1 is returned; nothing is written.
int32_t curve_texture_add_curve(CvarCurve* curve);

// Starts the rows again at 0 (the frame renderer calls it before each project render).
void curve_texture_reset_rows();
int32_t curve_texture_next_row();

// The CPU image of "CurveTexture" (type 11, 128 x 256), made on first use.
CpuImage* curve_texture_cpu_image();

// Called after a row was baked, with the whole CPU image and the row.
using CurveTextureUploadHook = void (*)(CpuImage* image, int32_t row);
void curve_texture_set_upload_hook(CurveTextureUploadHook hook);
CurveTextureUploadHook curve_texture_upload_hook();

