// Spectral check of a noise pattern for the blue-noise tests: the power
// spectrum of the pattern (mean removed) by a 2-D discrete Fourier transform,
// and the mean power of the low frequencies relative to the mean power of all
// frequencies. White noise gives about 1; blue noise has little energy at low
// frequencies, so it gives a small ratio.
#pragma once

#include <cmath>
#include <complex>
#include <cstdint>
#include <vector>

namespace spectrum {

// Power |F(kx, ky)|^2 of a size x size pattern read with `stride` bytes
// between samples (row-major), for kx, ky in [0, size).
inline std::vector<double> power(const uint8_t* values, int size, int stride) {
  const double pi = 3.14159265358979323846;
  const size_t n = static_cast<size_t>(size) * size;
  double mean = 0.0;
  for (size_t i = 0; i < n; ++i) mean += values[i * stride];
  mean /= static_cast<double>(n);
  std::vector<std::complex<double>> twiddle(size);
  for (int k = 0; k < size; ++k) twiddle[k] = std::polar(1.0, -2.0 * pi * k / size);
  // Rows first, then columns.
  std::vector<std::complex<double>> rows(n), full(n);
  for (int y = 0; y < size; ++y) {
    for (int k = 0; k < size; ++k) {
      std::complex<double> sum = 0.0;
      for (int x = 0; x < size; ++x) sum += (values[(static_cast<size_t>(y) * size + x) * stride] - mean) * twiddle[(k * x) % size];
      rows[static_cast<size_t>(y) * size + k] = sum;
    }
  }
  for (int kx = 0; kx < size; ++kx) {
    for (int ky = 0; ky < size; ++ky) {
      std::complex<double> sum = 0.0;
      for (int y = 0; y < size; ++y) sum += rows[static_cast<size_t>(y) * size + kx] * twiddle[(ky * y) % size];
      full[static_cast<size_t>(ky) * size + kx] = sum;
    }
  }
  std::vector<double> p(n);
  for (size_t i = 0; i < n; ++i) p[i] = std::norm(full[i]);
  return p;
}

// Mean power at frequencies 0 < |k| <= size * band (in cycles per pattern)
// over the mean power of every frequency but 0.
inline double low_frequency_ratio(const uint8_t* values, int size, int stride, double band = 1.0 / 16.0) {
  const std::vector<double> p = power(values, size, stride);
  double low = 0.0, all = 0.0;
  int low_count = 0, all_count = 0;
  const double limit = size * band;
  for (int ky = 0; ky < size; ++ky) {
    for (int kx = 0; kx < size; ++kx) {
      if (kx == 0 && ky == 0) continue;
      const int fx = kx <= size / 2 ? kx : kx - size;
      const int fy = ky <= size / 2 ? ky : ky - size;
      const double r = std::sqrt(static_cast<double>(fx * fx + fy * fy));
      const double v = p[static_cast<size_t>(ky) * size + kx];
      all += v;
      ++all_count;
      if (r <= limit) {
        low += v;
        ++low_count;
      }
    }
  }
  return (low / low_count) / (all / all_count);
}

// Pearson correlation of two patterns read with a stride.
inline double correlation(const uint8_t* a, const uint8_t* b, size_t count, int stride) {
  double ma = 0, mb = 0;
  for (size_t i = 0; i < count; ++i) {
    ma += a[i * stride];
    mb += b[i * stride];
  }
  ma /= count;
  mb /= count;
  double sab = 0, saa = 0, sbb = 0;
  for (size_t i = 0; i < count; ++i) {
    const double da = a[i * stride] - ma, db = b[i * stride] - mb;
    sab += da * db;
    saa += da * da;
    sbb += db * db;
  }
  return sab / std::sqrt(saa * sbb);
}

}  // namespace spectrum
