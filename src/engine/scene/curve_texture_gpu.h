// The GPU side of "CurveTexture" (128 x 256 r16f): made when missing; each baked
// curve row is uploaded on its own (128 x 1 texels), and curve_texture_update
// uploads the whole CPU image. Shaders reach it as the standard sampler
// "s_Curves".
//
// Main thread only.
#pragma once

#include <cstdint>

struct Texture;

inline constexpr const char* kCurveTextureName = "CurveTexture";

// Installs the row upload after every curve bake.
void curve_texture_gpu_install();

// Creates the texture when missing, then uploads its whole CPU image.
void curve_texture_update();

// The texture, or null while it was never made.
Texture* curve_texture();

// The texture's id for binding, made (and filled from the CPU image) when
// missing; 0 when it cannot be made.
int32_t curve_texture_binding_id();

// Releases the texture; the next use makes it again. (It goes with its device and
// at the release of the process state by itself.)
void curve_texture_gpu_release();
