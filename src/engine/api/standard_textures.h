// The standard textures every pass can rely on: the names of the lookup textures
// every fresh group of descriptor sets binds (binding.h says where each comes
// from), and the fallback textures that stand in where nothing else is bound.
//
// Main thread only.
#pragma once

#include <array>
#include <cstdint>

struct RenderContext;
struct Texture;

inline constexpr std::array<const char*, 8> kStandardTextureNames = {
    "s_NoiseR", "s_NoiseRGBA", "s_LTC1", "s_LTC2", "s_BRDF", "s_BlueNoise", "s_Gradients", "s_Curves"};

// ----- fallbacks

enum FallbackKind : int32_t {
  kFallbackWhite2D = 0,     // "txtFallbackWhite": 2 x 2 rgba8, every byte 0xFF
  kFallbackWhiteArray = 1,  // 2 x 2 x 2 layers, white
  kFallbackWhiteCube = 2,   // 2 x 2 cube, white
  kFallbackWhite3D = 3,     // 2 x 2 x 2 volume, white
  kFallbackDepth = 4,       // 2 x 2 depth at 1.0 (shadow maps)
};
inline constexpr int32_t kFallbackKindCount = 5;

// The shared white texture, made and uploaded on the first call (one-shot).
Texture* texture_fallback_white();
// The fallback of a kind, made on first use; its contents are recorded on `ctx` (or
// on a one-shot recording when ctx is null or inactive). Null (logged) when it cannot
// be made.
Texture* texture_fallback(RenderContext* ctx, int32_t kind);

// Releases the fallback textures now (tests that restart the device mid-test); they
// also go with the device and at the release of the process state.
void standard_textures_test_clear();
