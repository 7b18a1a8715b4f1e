// The capture ring and the spectrum analysis, fed through the ring's writer the
// way the capture callback feeds it (no sound server needed).
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <memory>
#include <numbers>
#include <thread>
#include <vector>

#include "support/test_env.h"
#include "system/audio_capture.h"
#include "system/audio_spectrum.h"
#include "system/process_state.h"

namespace {

// Stereo frames with the same value in both channels.
std::vector<float> stereo(const std::vector<float>& mono) {
  std::vector<float> out(mono.size() * 2);
  for (std::size_t i = 0; i < mono.size(); ++i) out[2 * i] = out[2 * i + 1] = mono[i];
  return out;
}

void feed(AudioRing& ring, const std::vector<float>& mono) {
  const std::vector<float> frames = stereo(mono);
  audio_ring_write_stereo(ring, frames.data(), static_cast<uint32_t>(mono.size()));
}

std::array<float, kSpectrumBins> analyse(const AudioRing& ring) {
  std::array<float, kSpectrumBins> bins{};
  audio_spectrum_analyse(ring, bins);
  return bins;
}

std::vector<float> sine_at_bin(double bin, std::size_t count, double amplitude = 1.0) {
  std::vector<float> s(count);
  for (std::size_t n = 0; n < count; ++n) {
    s[n] = static_cast<float>(amplitude * std::sin(2.0 * std::numbers::pi * bin * static_cast<double>(n) / 1024.0));
  }
  return s;
}

}  // namespace

TEST(AudioSpectrum, SilenceAndAFreshRingGiveZeroBins) {
  auto ring = std::make_unique<AudioRing>();
  for (float v : analyse(*ring)) EXPECT_EQ(v, 0.0f);
  feed(*ring, std::vector<float>(3000, 0.0f));
  for (float v : analyse(*ring)) EXPECT_EQ(v, 0.0f);
}

TEST(AudioSpectrum, UnitSineAtBinFiftyPeaksThere) {
  auto ring = std::make_unique<AudioRing>();
  feed(*ring, sine_at_bin(50.0, 1024));
  const auto bins = analyse(*ring);
  EXPECT_NEAR(bins[50], 127.9, 0.1);
  EXPECT_NEAR(bins[49], 64.0, 0.1);
  EXPECT_NEAR(bins[51], 64.0, 0.1);
  const auto peak = std::max_element(bins.begin(), bins.end()) - bins.begin();
  EXPECT_EQ(peak, 50);
  // Away from the Hann window's main lobe there is only leakage.
  for (std::size_t k = 0; k < kSpectrumBins; ++k) {
    if (k < 47 || k > 53) {
      EXPECT_LT(bins[k], 0.5f) << "bin " << k;
    }
  }
}

TEST(AudioSpectrum, ConstantOneFillsBinZero) {
  auto ring = std::make_unique<AudioRing>();
  feed(*ring, std::vector<float>(1024, 1.0f));
  const auto bins = analyse(*ring);
  EXPECT_NEAR(bins[0], 255.75, 0.01);
  EXPECT_NEAR(bins[1], 127.9, 0.2);  // the window's own lobe
}

TEST(AudioSpectrum, EveryBinMatchesTheDirectTransformOfTheWindowedBlock) {
  // An uneven block: two tones, a slope and a fixed pseudo-random hiss.
  std::vector<float> block(kSpectrumBlock);
  uint32_t seed = 12345;
  for (std::size_t n = 0; n < block.size(); ++n) {
    seed = seed * 1664525u + 1013904223u;
    const double hiss = (static_cast<double>(seed >> 8) / 16777216.0 - 0.5) * 0.2;
    block[n] = static_cast<float>(0.7 * std::sin(0.37 * n) + 0.2 * std::cos(1.9 * n + 0.5) + 0.001 * n + hiss);
  }
  std::array<float, kSpectrumBins> bins{};
  audio_spectrum_from_block(std::span<const float, kSpectrumBlock>(block.data(), kSpectrumBlock), bins);
  std::vector<double> windowed(kSpectrumBlock);
  for (std::size_t n = 0; n < kSpectrumBlock; ++n) {
    windowed[n] = static_cast<float>(block[n] * (0.5 - 0.5 * std::cos(2.0 * std::numbers::pi * n / 1023.0)));
  }
  auto dft = [&](std::size_t k) {
    double re = 0.0, im = 0.0;
    for (std::size_t n = 0; n < kSpectrumBlock; ++n) {
      const double a = -2.0 * std::numbers::pi * static_cast<double>(k * n % kSpectrumBlock) / 1024.0;
      re += windowed[n] * std::cos(a);
      im += windowed[n] * std::sin(a);
    }
    return std::pair{re, im};
  };
  const auto [dc, unused_dc] = dft(0);
  const auto [nyquist, unused_nyquist] = dft(512);
  EXPECT_NEAR(bins[0], 0.5 * std::sqrt(dc * dc + nyquist * nyquist), 1e-3 + 1e-4 * bins[0]);
  for (std::size_t k = 1; k < kSpectrumBins; ++k) {
    const auto [re, im] = dft(k);
    const double expected = 0.5 * std::sqrt(re * re + im * im);
    EXPECT_NEAR(bins[k], expected, 2e-3 + 1e-4 * expected) << "bin " << k;
  }
}

TEST(AudioSpectrum, ChannelsAreAveraged) {
  auto ring = std::make_unique<AudioRing>();
  const float frames[] = {1.0f, 3.0f, -2.0f, 0.0f};  // (L, R) pairs
  audio_ring_write_stereo(*ring, frames, 2);
  std::array<float, 2> latest{};
  audio_ring_copy_latest(*ring, latest);
  EXPECT_EQ(latest[0], 2.0f);
  EXPECT_EQ(latest[1], -1.0f);
  EXPECT_EQ(ring->write_position.load(), 2u);
}

TEST(AudioSpectrum, TheRingWrapsAndTheCopySpansTheSeam) {
  auto ring = std::make_unique<AudioRing>();
  // Stop 300 samples short of the end, then write 1000 numbered samples across it.
  feed(*ring, std::vector<float>(kAudioRingCapacity - 300, 0.0f));
  EXPECT_EQ(ring->write_position.load(), kAudioRingCapacity - 300);
  std::vector<float> numbered(1000);
  for (std::size_t i = 0; i < numbered.size(); ++i) numbered[i] = static_cast<float>(i + 1);
  feed(*ring, numbered);
  EXPECT_EQ(ring->write_position.load(), 700u);
  EXPECT_EQ(ring->samples[kAudioRingCapacity - 1].load(), 300.0f);
  EXPECT_EQ(ring->samples[0].load(), 301.0f);
  std::vector<float> latest(1000);
  audio_ring_copy_latest(*ring, latest);
  EXPECT_EQ(latest, numbered);

  // The analysis of a block across the seam equals the one of the same block
  // written without a seam.
  auto flat = std::make_unique<AudioRing>();
  auto seam = std::make_unique<AudioRing>();
  const std::vector<float> sine = sine_at_bin(80.5, 1024, 0.25);
  feed(*flat, sine);
  feed(*seam, std::vector<float>(kAudioRingCapacity - 512, 0.0f));
  feed(*seam, sine);
  EXPECT_EQ(analyse(*flat), analyse(*seam));
}

TEST(AudioSpectrum, AReaderSeesCompleteBlocksWhileTheWriterRuns) {
  // The writer only ever writes blocks of the same unit sine; whatever position the
  // reader takes, the 1024 samples before it are a sine in some phase, whose
  // magnitude at bin 64 (a whole number of periods in 16 samples) is the same.
  auto ring = std::make_unique<AudioRing>();
  const std::vector<float> frames = stereo(sine_at_bin(64.0, 1024));
  audio_ring_write_stereo(*ring, frames.data(), 1024);
  const float expected = analyse(*ring)[64];
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    while (!stop.load()) audio_ring_write_stereo(*ring, frames.data(), 16);
  });
  for (int i = 0; i < 200; ++i) EXPECT_NEAR(analyse(*ring)[64], expected, 1e-3f);
  stop.store(true);
  writer.join();
}

TEST(AudioCapture, TestRingStandsInForTheDeviceAndIsNotReplaced) {
  process_state_release();
  EXPECT_FALSE(audio_capture_attempted());
  AudioRing* ring = audio_capture_test_install_ring();
  EXPECT_TRUE(audio_capture_attempted());
  EXPECT_EQ(audio_capture_start(), ring);
  EXPECT_EQ(audio_capture_ring(), ring);
  audio_capture_stop();
  audio_capture_stop();  // twice is harmless; the ring stays readable
  EXPECT_EQ(audio_capture_ring(), ring);
  process_state_release();  // the release under test
  EXPECT_EQ(audio_capture_ring(), nullptr);
}

// A test names the backends to try; the process environment stays as it was (a
// setenv under a running GPU driver's threads crashed their getenv), and the
// release forgets the names.
TEST(AudioCapture, BackendsNamedByATestAreTriedWithoutChangingTheEnvironment) {
  process_state_release();
  auto variable = [](const char* name) -> std::optional<std::string> {
    const char* value = std::getenv(name);
    return value ? std::optional<std::string>(value) : std::nullopt;
  };
  char** const environment = environ;
  const std::optional<std::string> sdl_driver = variable("SDL_AUDIODRIVER");
  const std::optional<std::string> pulse_server = variable("PULSE_SERVER");
  testenv::LogCapture log;
  audio_capture_test_set_backends(
      "dummy", "unix:" + (std::filesystem::temp_directory_path() / "kestrune-no-pulse-server").string());
  EXPECT_EQ(audio_capture_start(), nullptr);
  EXPECT_EQ(log.count("(driver dummy)"), 1u) << "SDL ran the driver named: " << log.text();
  EXPECT_EQ(log.count("no monitor through PulseAudio either"), 1u) << log.text();
  EXPECT_EQ(environ, environment);
  EXPECT_EQ(variable("SDL_AUDIODRIVER"), sdl_driver);
  EXPECT_EQ(variable("PULSE_SERVER"), pulse_server);
  process_state_release();
  EXPECT_FALSE(audio_capture_attempted());
}
