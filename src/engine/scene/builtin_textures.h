// The built-in lookup textures every lighting and material shader samples, made
// once at start-up, and the start-up step that makes them together with the
// root materials:
//
//   "LTC1", "LTC2"      64 x 64 rgba32f, the LTC tables compiled into the program
//   "BRDF"              256 x 256 rg16f, "internal/brdf_256_256_halffloat.raw"
//   "noiseR"            256 x 256 r8, white noise from a fixed seed
//   "noiseRGBA"         256 x 256 rgba8, white noise, green a shifted copy of red
//   "BlueNoiseArray"    128 x 128 rgba8, 16 layers,
//                       "internal/textures/bluenoise/128/LDR_RGBA_{0}.png"
//
// Shaders reach them as the standard samplers "s_LTC1", "s_LTC2", "s_BRDF",
// "s_NoiseR", "s_NoiseRGBA" and "s_BlueNoise". A missing or short file gives a
// neutral texture of the right size and type (logged), never an over-read.
//
// The textures belong to the device they were made on and go with it, or at the
// release of the process state. Main thread only.
#pragma once

#include <cstdint>

struct Texture;
struct TextureArrayDesc;

enum BuiltinTextureSlot : int32_t {
  kBuiltinLtc1 = 0,
  kBuiltinLtc2 = 1,
  kBuiltinBrdf = 2,
  kBuiltinNoiseR = 3,
  kBuiltinNoiseRgba = 4,
  kBuiltinBlueNoise = 5,
  kBuiltinTextureCount = 6,
};

// "LTC1", "LTC2", "BRDF", "noiseR", "noiseRGBA", "BlueNoiseArray"; "" for another slot.
const char* builtin_texture_name(int32_t slot);

// Makes the six textures (once per device; later calls change nothing). False
// when any of them could not be made on the device, or there is no device
// (logged).
bool builtin_lookup_textures_create();

// The texture id of a slot; 0 before the textures exist or when it failed.
int32_t builtin_texture_id(int32_t slot);
// The 2D textures (slots 0 to 4); null before they exist and for the array slot.
Texture* builtin_texture(int32_t slot);
// The blue-noise array; null before it exists.
const TextureArrayDesc* builtin_blue_noise_array();

// Makes the render context's standard samplers ("s_NoiseR", "s_NoiseRGBA",
// "s_LTC1", "s_LTC2", "s_BRDF", "s_BlueNoise", "s_Gradients", "s_Curves") take
// their textures from this module and the gradient and curve textures (white
// while those two do not exist; the start-up makes them).
void builtin_textures_register_standard_sources();

// The start-up step: the lookup textures, the gradient and curve textures, then
// the thirteen root materials. (The
// standard sampler sources and the other modules' hooks are installed by the
// program's wiring before it.)
void builtin_textures_load();

// The loader image shown while projects load: the texture "loader" from
// "sorvek_images/dummy.png", made on the first call on the device and released
// with it; null (logged) without a device, when the file cannot be read or the
// texture cannot be made.
Texture* builtin_loader_texture();
