// The ring of mono samples that the audio capture fills and the spectrum of its
// newest block: 1024 samples, Hann-windowed, through a real FFT into 512
// magnitude bins (bin k at k x 44100 / 1024 Hz for 44.1 kHz input).
//
// Two threads share a ring: one writer (the capture callback) stores samples and
// then publishes the new write position with release order; readers load the
// position with acquire order and copy the samples before it, so they always see
// what was written before the position they read. The samples themselves are
// relaxed atomics: a reader overtaken by a writer that laps the whole ring reads
// newer samples, never torn ones.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <span>

inline constexpr uint32_t kAudioRingCapacity = 65536;  // a power of two
inline constexpr uint32_t kSpectrumBlock = 1024;
inline constexpr uint32_t kSpectrumBins = 512;

struct AudioRing {
  std::atomic<uint32_t> write_position{0};                       // index of the next sample, 0 .. capacity - 1
  std::array<std::atomic<float>, kAudioRingCapacity> samples{};  // zero at start
};

// The writer's side: `frames` interleaved stereo frames, each stored as
// (right + left) x 0.5; the position advances by `frames` (mod capacity) and is
// published once at the end. Constant work per frame, no allocation.
void audio_ring_write_stereo(AudioRing& ring, const float* interleaved, uint32_t frames);

// The reader's side: the `out.size()` samples before the write position, oldest
// first (out.size() at most the capacity).
void audio_ring_copy_latest(const AudioRing& ring, std::span<float> out);

// The spectrum of one block of 1024 samples: Hann window over 1023 intervals
// (factor in double, product in float), real FFT, then out[k] = |X(k)| / 2 for
// k = 1 .. 511 and out[0] = sqrt(X(0)^2 + X(512)^2) / 2.
void audio_spectrum_from_block(std::span<const float, kSpectrumBlock> block, std::span<float, kSpectrumBins> out);

// The spectrum of the ring's newest 1024 samples.
void audio_spectrum_analyse(const AudioRing& ring, std::span<float, kSpectrumBins> out);
