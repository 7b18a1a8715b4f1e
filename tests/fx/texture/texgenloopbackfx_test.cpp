// The audio loopback generator fed through the capture's test ring: the scrolling
// spectrogram, narrow and wide rows, R8, the half conversion of the bins, and the
// black texture with one warning when no monitor can be captured.
#include "texgen_test_env.h"

#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <numbers>
#include <utility>

#include "fx/texture/texgenloopbackfx.h"

namespace {

void feed_sine_at_bin(AudioRing* ring, double bin) {
  std::vector<float> frames(2048);
  for (std::size_t n = 0; n < 1024; ++n) {
    frames[2 * n] = frames[2 * n + 1] =
        static_cast<float>(std::sin(2.0 * std::numbers::pi * bin * static_cast<double>(n) / 1024.0));
  }
  audio_ring_write_stereo(*ring, frames.data(), 1024);
}

void feed_silence(AudioRing* ring) {
  const std::vector<float> frames(2048, 0.0f);
  audio_ring_write_stereo(*ring, frames.data(), 1024);
}

}  // namespace

TEST(SpectrogramHalves, BinsBecomeHalvesAsTheConversionTableSays) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  struct Case {
    float bin;
    uint16_t half;
  };
  const Case cases[] = {
      {0.0f, 0x0000},
      {-0.0f, 0x8000},
      {1.0f, 0x3C00},
      {1.0f + 1.0f / 2048.0f, 0x3C01},  // halfway: away from zero
      {nan, 0x7E00},
      {-nan, 0xFE00},
      {inf, 0x7C00},
      {-inf, 0xFC00},
      {65504.0f, 0x7BFF},
      {65519.0f, 0x7BFF},
      {65520.0f, 0x7C00},  // rounds up into infinity
      {1e10f, 0x7C00},
      {std::ldexp(1.0f, -14), 0x0400},  // smallest normal half
      {std::ldexp(1.0f, -15), 0x0200},  // subnormal band (e = 112)
      {std::ldexp(1.0f, -24), 0x0001},  // smallest subnormal half
      {std::ldexp(1.0f, -25), 0x0001},  // e = 102: rounds up to it
      {std::ldexp(1.0f, -26), 0x0000},  // e = 101: zero
      {-std::ldexp(1.0f, -26), 0x8000},
      {std::ldexp(1.5f, -24), 0x0002},  // 1.5 x the smallest: halfway up
  };
  CpuImagePtr image = imgCreate(std::size(cases), 1, IMAGE_TYPE_R16F);
  std::array<float, kSpectrumBins> bins{};
  for (std::size_t i = 0; i < std::size(cases); ++i) bins[i] = cases[i].bin;
  spectrogram_scroll(image.get(), bins);
  const auto* row = reinterpret_cast<const uint16_t*>(image->row(0));
  for (std::size_t i = 0; i < std::size(cases); ++i) EXPECT_EQ(row[i], cases[i].half) << "case " << i;
}

TEST(SpectrogramScroll, RowsMoveDownAndNarrowRowsTakeWhatFits) {
  std::array<float, kSpectrumBins> first{}, second{};
  for (uint32_t i = 0; i < kSpectrumBins; ++i) {
    first[i] = 1.0f;
    second[i] = 2.0f;
  }
  for (uint32_t width : {1u, 7u, 512u, 600u}) {
    SCOPED_TRACE(width);
    CpuImagePtr image = imgCreate(width, 3, IMAGE_TYPE_R16F);
    spectrogram_scroll(image.get(), first);
    spectrogram_scroll(image.get(), second);
    for (uint32_t y = 0; y < 3; ++y) {
      const auto* row = reinterpret_cast<const uint16_t*>(image->row(y));
      for (uint32_t x = 0; x < width; ++x) {
        const uint16_t expected = x >= kSpectrumBins ? 0 : y == 0 ? 0x4000 : y == 1 ? 0x3C00 : 0;
        ASSERT_EQ(row[x], expected) << x << "," << y;
      }
    }
  }
  CpuImagePtr one_row = imgCreate(4, 1, IMAGE_TYPE_R16F);
  spectrogram_scroll(one_row.get(), first);
  spectrogram_scroll(one_row.get(), second);
  EXPECT_EQ(reinterpret_cast<const uint16_t*>(one_row->row(0))[3], 0x4000);
}

TEST_F(TexGenTest, LoopbackScrollsTheSpectrumOfTheCapture) {
  AudioRing* ring = audio_capture_test_install_ring();
  auto* node = static_cast<texgenloopbackfx*>(create("TextureGeneratorLoopback", "A"));
  cvar(node, "Height")->value[0] = 4;
  node->OnCvarChanged(cvar(node, "Height"));
  ASSERT_EQ(node->output->height, 4);
  auto* twin = static_cast<texgenloopbackfx*>(create("TextureGeneratorLoopback", "B"));
  feed_sine_at_bin(ring, 50.0);
  generate(node);
  generate(twin);
  feed_silence(ring);
  generate(node);
  const std::vector<uint8_t> px = read_level(node->output);
  ASSERT_EQ(px.size(), 512u * 4u * 2u);
  auto at = [&](int x, int y) { return half_to_float(texgentest::read_u16(px, y * 512 + x)); };
  // Row 0: silence; row 1: the sine's spectrum of the frame before; rows 2, 3 black.
  EXPECT_EQ(at(50, 0), 0.0f);
  EXPECT_NEAR(at(50, 1), 127.9f, 0.1f);
  EXPECT_NEAR(at(49, 1), 64.0f, 0.1f);
  EXPECT_NEAR(at(51, 1), 64.0f, 0.1f);
  EXPECT_LT(at(200, 1), 0.5f);
  for (int x = 0; x < 512; ++x) {
    ASSERT_EQ(at(x, 2), 0.0f);
    ASSERT_EQ(at(x, 3), 0.0f);
  }
  // The second node, fed by the same capture, showed the same spectrum.
  const std::vector<uint8_t> twin_px = read_level(twin->output);
  EXPECT_EQ(std::vector<uint8_t>(twin_px.begin(), twin_px.begin() + 1024),
            std::vector<uint8_t>(px.begin() + 1024, px.begin() + 2048));
}

TEST_F(TexGenTest, LoopbackRebuildClampsSizesAndR8StaysBlack) {
  AudioRing* ring = audio_capture_test_install_ring();
  auto* node = static_cast<texgenloopbackfx*>(create("TextureGeneratorLoopback", "A"));
  cvar(node, "Width")->value[0] = 0.0f;
  node->OnCvarChanged(cvar(node, "Width"));
  EXPECT_EQ(cvar(node, "Width")->value[0], 1.0f);
  EXPECT_EQ(node->output->width, 1);
  EXPECT_EQ(node->image->width, 1u);
  cvar(node, "Width")->value[0] = 40.0f;
  cvar(node, "Height")->value[0] = 1e9f;
  node->OnCvarChanged(cvar(node, "Height"));
  EXPECT_EQ(node->output->height, kTexGenMaxSize);
  cvar(node, "Height")->value[0] = 2.0f;
  node->OnCvarChanged(cvar(node, "Height"));
  feed_sine_at_bin(ring, 10.0);
  generate(node);
  std::vector<uint8_t> px = read_level(node->output);
  ASSERT_EQ(px.size(), 40u * 2u * 2u);
  EXPECT_NEAR(half_to_float(texgentest::read_u16(px, 10)), 127.9f, 0.1f);

  cvar(node, "Type")->value[0] = 0.0f;  // R8
  node->OnCvarChanged(cvar(node, "Type"));
  EXPECT_EQ(node->output->image_type, IMAGE_TYPE_R8);
  generate(node);
  for (uint8_t v : read_level(node->output)) ASSERT_EQ(v, 0);
}

TEST_F(TexGenTest, WithoutAMonitorTheTextureStaysBlackWithOneWarning) {
  // SDL's dummy driver has no monitor to capture, and the PulseAudio server named
  // is a socket nobody listens on: a machine without a sound server. Both ways
  // are tried, and one warning names both. The backends are named to the capture,
  // not through the environment: the device's threads may be reading it.
  char** const environment = environ;
  audio_capture_test_set_backends(
      "dummy", "unix:" + (std::filesystem::temp_directory_path() / "kestrune-no-pulse-server").string());
  auto* node = static_cast<texgenloopbackfx*>(create("TextureGeneratorLoopback", "A"));
  testenv::LogCapture log;
  for (int i = 0; i < 3; ++i) generate(node);
  EXPECT_TRUE(audio_capture_attempted());
  EXPECT_EQ(audio_capture_ring(), nullptr);
  EXPECT_EQ(environ, environment) << "the environment was changed under the device's threads";
  EXPECT_EQ(log.count("Audio loopback:"), 1u) << log.text();
  EXPECT_EQ(log.count("no monitor of the default output among SDL's capture devices (driver dummy)"), 1u)
      << log.text();
  EXPECT_EQ(log.count("no monitor through PulseAudio either"), 1u) << log.text();
  for (uint8_t v : read_level(node->output)) ASSERT_EQ(v, 0);
}
