// The GPU side of "ColorGradientTexture" (128 x 256 rgba16f): the texture is made
// on first use and takes the whole CPU image after every gradient bake. Shaders
// reach it as the standard sampler "s_Gradients".
//
// Main thread only.
#pragma once

#include <cstdint>

struct Texture;

inline constexpr const char* kGradientTextureName = "ColorGradientTexture";

// Installs the upload after every bake (and the resource loader's bake hook).
void gradient_texture_gpu_install();

// The texture, or null while it was never made.
Texture* gradient_texture();

// The texture's id for binding: when it does not exist yet an empty bake makes
// it (the CPU image, zeroed, is uploaded). 0 when it cannot be made.
int32_t gradient_texture_binding_id();
