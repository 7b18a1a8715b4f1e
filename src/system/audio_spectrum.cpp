/*
 * Carries mono samples from a capture thread to an analysing one through a ring, and turns the
 * newest block into magnitudes. The writer alone moves the position; a reader copies the samples
 * behind it to its stack, then windows and transforms them. The transform's tables are the one
 * state kept here, shared by all calls.
 */
#include "system/audio_spectrum.h"

#include <kissfft/kiss_fftr.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <numbers>

namespace {

struct FftrConfigFree {
  void operator()(kiss_fftr_cfg cfg) const { kiss_fftr_free(cfg); }
};

// The forward 1024-point real transform's tables, made on first use and kept for
// the run (kiss_fftr only reads them, so analyses on any thread may share them).
kiss_fftr_cfg forward_config() {
  // A static local is initialised once even when threads arrive together, so this needs no lock.
  static const std::unique_ptr<kiss_fftr_state, FftrConfigFree> cfg(
      kiss_fftr_alloc(static_cast<int>(kSpectrumBlock), 0, nullptr, nullptr));
  return cfg.get();
}

}  // namespace

void audio_ring_write_stereo(AudioRing& ring, const float* interleaved, uint32_t frames) {
  if (!interleaved || frames == 0) return;
  // Relaxed is enough here, since only the writer changes the position.
  uint32_t position = ring.write_position.load(std::memory_order_relaxed);
  for (uint32_t i = 0; i < frames; ++i) {
    const float sample = (interleaved[2 * i + 1] + interleaved[2 * i]) * 0.5f;
    ring.samples[position].store(sample, std::memory_order_relaxed);
    position = (position + 1) & (kAudioRingCapacity - 1);
  }
  ring.write_position.store(position, std::memory_order_release);
}

void audio_ring_copy_latest(const AudioRing& ring, std::span<float> out) {
  // An `out` longer than the ring keeps its tail unwritten.
  const uint32_t count = static_cast<uint32_t>(std::min<std::size_t>(out.size(), kAudioRingCapacity));
  const uint32_t position = ring.write_position.load(std::memory_order_acquire);
  for (uint32_t i = 0; i < count; ++i) {
    // Adding the capacity first keeps the unsigned difference from wrapping: position 10, count
    // 1024 and i 0 give 64522.
    const uint32_t index = (position + kAudioRingCapacity - count + i) & (kAudioRingCapacity - 1);
    out[i] = ring.samples[index].load(std::memory_order_relaxed);
  }
}

void audio_spectrum_from_block(std::span<const float, kSpectrumBlock> block, std::span<float, kSpectrumBins> out) {
  kiss_fft_scalar windowed[kSpectrumBlock];
  for (uint32_t i = 0; i < kSpectrumBlock; ++i) {
    const double factor =
        0.5 - 0.5 * std::cos(2.0 * std::numbers::pi * static_cast<double>(i) / static_cast<double>(kSpectrumBlock - 1));
    windowed[i] = static_cast<float>(block[i] * factor);
  }
  // 1024 real inputs give 513 outputs, 0 to 512; the last is the Nyquist term.
  kiss_fft_cpx spectrum[kSpectrumBlock / 2 + 1];
  kiss_fftr(forward_config(), windowed, spectrum);
  // Bin 0 folds the Nyquist term in, as the packed real-FFT layout does.
  out[0] = 0.5f * std::sqrt(spectrum[0].r * spectrum[0].r + spectrum[kSpectrumBins].r * spectrum[kSpectrumBins].r);
  for (uint32_t k = 1; k < kSpectrumBins; ++k) {
    out[k] = 0.5f * std::sqrt(spectrum[k].r * spectrum[k].r + spectrum[k].i * spectrum[k].i);
  }
}

void audio_spectrum_analyse(const AudioRing& ring, std::span<float, kSpectrumBins> out) {
  float block[kSpectrumBlock];
  audio_ring_copy_latest(ring, block);
  audio_spectrum_from_block(block, out);
}
