/*
 * Builds tileable blue-noise images by the void-and-cluster method. For each channel a seed gives
 * a random binary pattern, which is relaxed until its set pixels are evenly spread; each pixel
 * then gets a rank, and the ranks are scaled to bytes. The energy field steers each of these
 * choices after the random start, and its edges wrap around. No state is shared between calls, so
 * equal arguments give equal bytes and images can be computed in parallel.
 */
#include "lookup_gen/blue_noise.h"

#include <algorithm>
#include <cmath>

namespace lookup_gen {

namespace {

// Advances the caller's state and returns a mixed copy of it, so successive calls give a sequence
// fixed by the starting value. Unsigned overflow wraps by design.
uint64_t splitmix64(uint64_t* state) {
  uint64_t z = (*state += 0x9E3779B97F4A7C15ull);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

// The energy field of a binary pattern with per-row caches of the tightest
// cluster (largest energy among set pixels) and the largest void (smallest
// energy among clear pixels), so each step rescans only the rows it touched.
class EnergyField {
 public:
  EnergyField(int size, double sigma) : size_(size) {
    // The kernel is cut off at 5.5 sigma: sigma 1.5 gives radius 9 and a 19 by 19 kernel. The cap
    // at size / 2 - 1 keeps the span below size, so a wrapped kernel never reaches the same pixel
    // twice.
    radius_ = std::min(size / 2 - 1, static_cast<int>(std::ceil(sigma * 5.5)));
    const int span = 2 * radius_ + 1;
    kernel_.resize(static_cast<size_t>(span) * span);
    for (int dy = -radius_; dy <= radius_; ++dy) {
      for (int dx = -radius_; dx <= radius_; ++dx) {
        kernel_[(dy + radius_) * span + (dx + radius_)] = std::exp(-(dx * dx + dy * dy) / (2.0 * sigma * sigma));
      }
    }
    const size_t n = static_cast<size_t>(size) * size;
    energy_.assign(n, 0.0);
    bits_.assign(n, 0);
    row_cluster_.assign(size, -1);
    row_void_.assign(size, -1);
    for (int y = 0; y < size; ++y) {
      refresh_row(y);
    }
  }

  int size() const { return size_; }
  bool bit(int index) const { return bits_[index] != 0; }

  void set(int index, bool on) {
    // Setting a bit to the value it already has must change nothing, or its kernel would be added
    // or subtracted twice.
    if (bit(index) == on) {
      return;
    }
    bits_[index] = on ? 1 : 0;
    const int px = index % size_;
    const int py = index / size_;
    const int span = 2 * radius_ + 1;
    const double sign = on ? 1.0 : -1.0;
    for (int dy = -radius_; dy <= radius_; ++dy) {
      const int y = wrap(py + dy);
      double* row = &energy_[static_cast<size_t>(y) * size_];
      const double* k = &kernel_[(dy + radius_) * span];
      for (int dx = -radius_; dx <= radius_; ++dx) {
        row[wrap(px + dx)] += sign * k[dx + radius_];
      }
    }
    // Only rows under the kernel changed energy, so the other cached rows remain valid.
    for (int dy = -radius_; dy <= radius_; ++dy) {
      refresh_row(wrap(py + dy));
    }
  }

  // The set pixel with the largest energy (first in scan order on ties), or -1.
  int tightest_cluster() const {
    int best = -1;
    for (int y = 0; y < size_; ++y) {
      const int c = row_cluster_[y];
      if (c >= 0 && (best < 0 || energy_[c] > energy_[best])) {
        best = c;
      }
    }
    return best;
  }

  // The clear pixel with the smallest energy (first in scan order on ties), or -1.
  int largest_void() const {
    int best = -1;
    for (int y = 0; y < size_; ++y) {
      const int v = row_void_[y];
      if (v >= 0 && (best < 0 || energy_[v] < energy_[best])) {
        best = v;
      }
    }
    return best;
  }

 private:
  // The % operator keeps the sign of a negative value, hence the second step: with size 128, -3
  // becomes 125.
  int wrap(int v) const { return ((v % size_) + size_) % size_; }

  void refresh_row(int y) {
    int cluster = -1;
    int hole = -1;
    const int base = y * size_;
    for (int x = 0; x < size_; ++x) {
      const int i = base + x;
      if (bits_[i]) {
        // Strict comparisons keep the leftmost pixel on ties; a row without a candidate stores -1.
        if (cluster < 0 || energy_[i] > energy_[cluster]) {
          cluster = i;
        }
      } else if (hole < 0 || energy_[i] < energy_[hole]) {
        hole = i;
      }
    }
    row_cluster_[y] = cluster;
    row_void_[y] = hole;
  }

  int size_;
  int radius_;
  std::vector<double> kernel_;
  std::vector<double> energy_;
  std::vector<uint8_t> bits_;
  std::vector<int> row_cluster_;
  std::vector<int> row_void_;
};

}  // namespace

std::vector<uint32_t> void_and_cluster_ranks(int size, uint64_t seed, double sigma) {
  const int n = size * size;
  EnergyField field(size, sigma);

  // Initial random pattern: a tenth of the pixels.
  uint64_t state = seed;
  // At least one pixel is set, so the relaxation always finds a cluster to move. Size 128 gives
  // 1638 of 16384.
  const int initial = std::max(1, n / 10);
  int placed = 0;
  while (placed < initial) {
    const int index = static_cast<int>(splitmix64(&state) % static_cast<uint64_t>(n));
    if (!field.bit(index)) {
      field.set(index, true);
      ++placed;
    }
  }
  // Relax: move the tightest cluster into the largest void until they coincide.
  for (int step = 0; step < 4 * n; ++step) {
    const int cluster = field.tightest_cluster();
    field.set(cluster, false);
    // Searched after the cluster is cleared, so the freed pixel is itself a candidate. If it wins,
    // the move changes nothing and the pattern has settled.
    const int hole = field.largest_void();
    field.set(hole, true);
    if (hole == cluster) {
      break;
    }
  }

  std::vector<uint32_t> ranks(n, 0);
  {
    // Thinning works on a copy because the growth loop below must start from the relaxed pattern.
    // The first pixel removed gets rank initial - 1, the last gets 0.
    EnergyField thinning = field;
    for (int rank = initial - 1; rank >= 0; --rank) {
      const int cluster = thinning.tightest_cluster();
      thinning.set(cluster, false);
      ranks[cluster] = static_cast<uint32_t>(rank);
    }
  }
  // Growth fills the remaining voids in order, so the ranks end up using each value from 0 to n -
  // 1 once.
  for (int rank = initial; rank < n; ++rank) {
    const int hole = field.largest_void();
    field.set(hole, true);
    ranks[hole] = static_cast<uint32_t>(rank);
  }
  return ranks;
}

std::vector<uint8_t> ranks_to_bytes(const std::vector<uint32_t>& ranks) {
  std::vector<uint8_t> bytes(ranks.size());
  const uint64_t n = ranks.size();
  for (size_t i = 0; i < ranks.size(); ++i) {
    // Ranks below n map to 0..255 in equal shares: with n = 16384, ranks 0 to 63 give 0, 64 gives
    // 1 and 16383 gives 255.
    bytes[i] = static_cast<uint8_t>(static_cast<uint64_t>(ranks[i]) * 256 / n);
  }
  return bytes;
}

uint64_t blue_noise_seed(int image_index, int channel) {
  // The shift keeps the image index clear of channels 0 to 3, so each pair starts from a different
  // state.
  uint64_t state = 0x6B6573747275ull ^ (static_cast<uint64_t>(image_index) << 8) ^ static_cast<uint64_t>(channel);
  return splitmix64(&state);
}

std::vector<uint8_t> blue_noise_rgba(int size, int image_index) {
  const size_t n = static_cast<size_t>(size) * size;
  std::vector<uint8_t> rgba(n * 4);
  for (int channel = 0; channel < 4; ++channel) {
    const std::vector<uint8_t> bytes = ranks_to_bytes(void_and_cluster_ranks(size, blue_noise_seed(image_index, channel)));
    for (size_t i = 0; i < n; ++i) {
      rgba[i * 4 + channel] = bytes[i];
    }
  }
  return rgba;
}

}  // namespace lookup_gen
