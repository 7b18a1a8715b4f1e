// Blue-noise threshold patterns by Ulichney's void-and-cluster method on a torus.
//
// The energy of a pixel is the sum of a Gaussian (sigma 1.5) of the toroidal
// distance to every set pixel. A random initial pattern of a tenth of the pixels
// is relaxed by moving the tightest cluster into the largest void until that
// changes nothing; then pixels are ranked by removing tightest clusters (down to
// rank 0) and by filling largest voids (up to the last rank). Everything is
// driven by a seed, so the patterns are the same on every machine.
#pragma once

#include <cstdint>
#include <vector>

namespace lookup_gen {

inline constexpr int kBlueNoiseSize = 128;
inline constexpr int kBlueNoiseImages = 16;

// The rank (0 .. size*size-1) of every pixel, row-major.
std::vector<uint32_t> void_and_cluster_ranks(int size, uint64_t seed, double sigma = 1.5);

// Ranks scaled to 8 bits: rank * 256 / pixel count, so every level occurs equally often.
std::vector<uint8_t> ranks_to_bytes(const std::vector<uint32_t>& ranks);

// One RGBA image (size x size x 4 bytes, row-major); each channel is its own
// pattern, seeded from the image index and the channel.
std::vector<uint8_t> blue_noise_rgba(int size, int image_index);

// The seed of a channel of an image.
uint64_t blue_noise_seed(int image_index, int channel);

}  // namespace lookup_gen
