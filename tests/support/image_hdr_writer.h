// Builds Radiance HDR files by hand for the HDR reader tests.
#pragma once

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

namespace imagetest {

struct Rgbe {
  uint8_t r, g, b, e;
};

inline std::string hdr_header(long width, long height, const std::string& header_lines = "FORMAT=32-bit_rle_rgbe\n") {
  return "#?RADIANCE\n" + header_lines + "\n-Y " + std::to_string(height) + " +X " + std::to_string(width) + "\n";
}

inline std::string hdr_bytes(std::initializer_list<int> values) {
  std::string s;
  for (int v : values) s += static_cast<char>(static_cast<uint8_t>(v));
  return s;
}

// Pixels in the old encoding, written as they are (no repeat codes).
inline std::string hdr_flat(const std::vector<Rgbe>& pixels) {
  std::string s;
  for (const Rgbe& p : pixels) s += hdr_bytes({p.r, p.g, p.b, p.e});
  return s;
}

// One channel of a run-length scanline: runs of 3 or more equal bytes become
// run codes (up to 127 long), everything else literal blocks (up to 128 long).
inline std::string hdr_rle_channel(const std::vector<uint8_t>& bytes) {
  std::string s;
  size_t i = 0;
  auto run_at = [&](size_t k) {
    size_t r = 1;
    while (k + r < bytes.size() && r < 127 && bytes[k + r] == bytes[k]) ++r;
    return r;
  };
  while (i < bytes.size()) {
    const size_t run = run_at(i);
    if (run >= 3) {
      s += static_cast<char>(128 + run);
      s += static_cast<char>(bytes[i]);
      i += run;
      continue;
    }
    size_t start = i;
    while (i < bytes.size() && i - start < 128 && run_at(i) < 3) ++i;
    s += static_cast<char>(i - start);
    for (size_t k = start; k < i; ++k) s += static_cast<char>(bytes[k]);
  }
  return s;
}

// One scanline in the run-length encoding (width 8..32767).
inline std::string hdr_rle_scanline(const std::vector<Rgbe>& row) {
  std::string s = hdr_bytes({2, 2, static_cast<int>(row.size() >> 8), static_cast<int>(row.size() & 0xff)});
  for (int channel = 0; channel < 4; ++channel) {
    std::vector<uint8_t> bytes;
    for (const Rgbe& p : row) bytes.push_back(channel == 0 ? p.r : channel == 1 ? p.g : channel == 2 ? p.b : p.e);
    s += hdr_rle_channel(bytes);
  }
  return s;
}

// The value a channel must decode to: m / 256 * 2^(e - 128).
inline float hdr_value(uint8_t m, uint8_t e) { return static_cast<float>(m / 256.0 * std::pow(2.0, e - 128.0)); }

}  // namespace imagetest
