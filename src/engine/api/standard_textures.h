// The names of the standard lookup textures every fresh group of descriptor sets
// binds (binding.h says where each comes from).
#pragma once

#include <array>

inline constexpr std::array<const char*, 8> kStandardTextureNames = {
    "s_NoiseR", "s_NoiseRGBA", "s_LTC1", "s_LTC2", "s_BRDF", "s_BlueNoise", "s_Gradients", "s_Curves"};
