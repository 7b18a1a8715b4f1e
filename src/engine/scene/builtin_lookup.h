// The CPU halves of the global lookup textures made at start-up: the two LTC
// tables compiled into the program, the BRDF table file, the two white-noise
// images and the blue-noise images. The GPU layer turns each image into its
// texture ("LTC1", "LTC2", "BRDF", "noiseR", "noiseRGBA", "BlueNoiseArray").
//
// A missing or short file is never read past its end: it is logged and replaced
// by a neutral image of the expected size and type, so start-up goes on.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "engine/api/image/cpu_image.h"

inline constexpr const char* kBrdfTablePath = "internal/brdf_256_256_halffloat.raw";
inline constexpr uint32_t kBrdfTableSize = 256;
inline constexpr uint32_t kBrdfTableBytes = 256 * 256 * 4;  // two halves per texel
inline constexpr uint32_t kNoiseImageSize = 256;
inline constexpr int32_t kBlueNoiseLayers = 16;
inline constexpr uint32_t kBlueNoiseSize = 128;

// "internal/textures/bluenoise/128/LDR_RGBA_{0}.png" with the layer.
std::string blue_noise_image_path(int32_t layer);

// A 64 x 64 rgba32f image holding LTC table 1 or 2; null (logged) for another number.
CpuImagePtr builtin_ltc_image(int32_t table);

// The BRDF table (256 x 256 rg16f) from its file: the first 262,144 bytes are
// copied as they are. A missing or short file is logged and gives the neutral
// table (scale 1, bias 0 everywhere).
CpuImagePtr builtin_brdf_image_load();

// Marsaglia's xorshift generator of period 2^96 - 1 with the start state the
// noise textures use.
struct Xorshift96 {
  uint32_t x = 1249219u;
  uint32_t y = 880833023u;
  uint32_t z = 363685288u;
  uint32_t next() {
    uint32_t t = x ^ (x << 16);
    t ^= t >> 5;
    t ^= t << 1;
    x = y;
    y = z;
    z = t ^ x ^ y;
    return z;
  }
};

// "noiseR" (256 x 256 r8) and "noiseRGBA" (256 x 256 rgba8): four draws per texel
// in row-major order (noiseR, then red, blue and alpha of noiseRGBA, low bytes);
// then the green of texel ((r + 17) mod 256, (c + 37) mod 256) is the red of (r, c).
struct BuiltinNoiseImages {
  CpuImagePtr noise_r;
  CpuImagePtr noise_rgba;
};
BuiltinNoiseImages builtin_noise_images_create();

// The 16 blue-noise layers (128 x 128 rgba8). A layer whose file is missing,
// unreadable or not a 128 x 128 RGBA image is logged and replaced by a neutral
// layer (every channel 128), so uploading a layer can never read or write past it.
std::vector<CpuImagePtr> builtin_blue_noise_images_load();
