// The loader image the player shows while projects load: a dark, slightly
// graded background with a thin light ring in the middle.
#pragma once

#include <cstdint>
#include <vector>

namespace lookup_gen {

inline constexpr uint32_t kLoaderImageWidth = 640;
inline constexpr uint32_t kLoaderImageHeight = 360;

// width x height x 4 bytes, top row first, alpha 255.
std::vector<uint8_t> loader_image_rgba(uint32_t width, uint32_t height);

}  // namespace lookup_gen
