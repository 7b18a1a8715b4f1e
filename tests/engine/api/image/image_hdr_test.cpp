/*
 * Tests the Radiance HDR reader at two levels. radiance_hdr_read is fed files built in memory, and
 * its floats are compared with hdr_value of the pixels that went in, for the old repeat-code
 * encoding, the per-channel run-length encoding and a mix of both. Damaged files must fail with
 * the reason in the log and an empty image. GFXAPI::imgLoadTypeHDR is then run on files in an
 * asset folder, to check the three pixel types it gives and that its failures name the path.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "engine/api/image/image_files.h"
#include "support/image_hdr_writer.h"
#include "support/image_test_log.h"
#include "engine/api/image/image_type.h"

namespace {

using imagetest::hdr_bytes;
using imagetest::hdr_flat;
using imagetest::hdr_header;
using imagetest::hdr_rle_scanline;
using imagetest::hdr_value;
using imagetest::Rgbe;

// The size is passed along, so zero bytes inside the string do not end the file.
bool read_hdr(const std::string& file, RadianceHdrImage* out) {
  return radiance_hdr_read(reinterpret_cast<const uint8_t*>(file.data()), file.size(), out);
}

// The floats the reader must give for a grid of RGBE pixels.
std::vector<float> expected_floats(const std::vector<Rgbe>& pixels) {
  std::vector<float> out;
  for (const Rgbe& p : pixels) {
    out.push_back(hdr_value(p.r, p.e));
    out.push_back(hdr_value(p.g, p.e));
    out.push_back(hdr_value(p.b, p.e));
  }
  return out;
}

// Random pixels with plenty of runs, none starting a scanline with a repeat code.
std::vector<Rgbe> random_pixels(size_t count, unsigned seed) {
  std::mt19937 rng(seed);
  std::vector<Rgbe> pixels;
  while (pixels.size() < count) {
    // Red stays within 10 to 13, so no pixel can look like a repeat code (1, 1, 1) or a run-length
    // header (2, 2). That must hold for each pixel, since the tests cut the list into rows of
    // their own width.
    Rgbe p{static_cast<uint8_t>(rng() % 4 + 10), static_cast<uint8_t>(rng()), static_cast<uint8_t>(rng() % 256),
           static_cast<uint8_t>(120 + rng() % 16)};
    const size_t repeat = rng() % 3 == 0 ? rng() % 20 + 1 : 1;
    for (size_t k = 0; k < repeat && pixels.size() < count; ++k) pixels.push_back(p);
  }
  return pixels;
}

TEST(HdrReading, PixelsConvertFromSharedExponents) {
  RadianceHdrImage image;
  // A channel is worth c / 256 * 2^(e - 128). With e = 129, 128 gives 0.5 * 2 = 1.0, 64 gives 0.5
  // and 32 gives 0.25.
  ASSERT_TRUE(read_hdr(hdr_header(3, 1) + hdr_flat({{128, 64, 32, 129}, {0, 0, 0, 0}, {128, 255, 1, 0}}), &image));
  EXPECT_EQ(image.width, 3);
  EXPECT_EQ(image.height, 1);
  ASSERT_EQ(image.rgb.size(), 9u);
  EXPECT_EQ(image.rgb[0], 1.0f);
  EXPECT_EQ(image.rgb[1], 0.5f);
  EXPECT_EQ(image.rgb[2], 0.25f);
  EXPECT_EQ(image.rgb[3], 0.0f);
  // An exponent of 0 is not special: 128 / 256 * 2^-128.
  EXPECT_EQ(image.rgb[6], std::ldexp(1.0f, -129));
  // 255 / 256 * 2^-128 is a subnormal float and must not be flushed to zero.
  EXPECT_GT(image.rgb[7], 0.0f);
}

TEST(HdrReading, OldEncodingRepeatsGrowByEightBitsAtATime) {
  const Rgbe p{10, 20, 30, 128};
  RadianceHdrImage image;
  // P, then repeat 3, then repeat 1 << 8: P appears 1 + 3 + 256 times.
  ASSERT_TRUE(read_hdr(hdr_header(260, 1) + hdr_flat({p}) + hdr_bytes({1, 1, 1, 3, 1, 1, 1, 1}), &image));
  ASSERT_EQ(image.rgb.size(), 260u * 3);
  EXPECT_EQ(image.rgb, expected_floats(std::vector<Rgbe>(260, p)));

  // A plain pixel between repeat codes starts the count again from 0 bits.
  const Rgbe q{40, 50, 60, 130};
  // Each repeat code adds 2 copies. Had the shift not gone back to 0 at q, the second code would
  // mean 2 << 8 = 512 copies and run past the width.
  std::vector<Rgbe> expected = {p, p, p, q, q, q};
  ASSERT_TRUE(read_hdr(hdr_header(6, 1) + hdr_flat({p}) + hdr_bytes({1, 1, 1, 2}) + hdr_flat({q}) +
                           hdr_bytes({1, 1, 1, 2}),
                       &image));
  EXPECT_EQ(image.rgb, expected_floats(expected));

  // Repeat codes of 0 change nothing but still widen the following count.
  ASSERT_TRUE(read_hdr(hdr_header(3, 1) + hdr_flat({p}) + hdr_bytes({1, 1, 1, 0, 1, 1, 1, 0}) + hdr_flat({q, q}),
                       &image));
  EXPECT_EQ(image.rgb, expected_floats({p, q, q}));
}

// {2, 2, 0, 7} is exactly the header a run-length row of width 7 would have, so only the width
// rule tells them apart: the run-length form starts at width 8. {1, 2, 3, 130} is no repeat code
// either, because that needs all three colour bytes to be 1.
TEST(HdrReading, NarrowScanlinesAlwaysUseTheOldEncoding) {
  // Width 7: a first pixel that looks like a run-length header is a pixel.
  const std::vector<Rgbe> row = {{2, 2, 0, 7}, {1, 2, 3, 130}, {4, 5, 6, 131}, {7, 8, 9, 132},
                                 {2, 2, 0, 7}, {5, 5, 5, 128}, {9, 9, 9, 127}};
  RadianceHdrImage image;
  ASSERT_TRUE(read_hdr(hdr_header(7, 2) + hdr_flat(row) + hdr_flat(row), &image));
  std::vector<Rgbe> both = row;
  both.insert(both.end(), row.begin(), row.end());
  EXPECT_EQ(image.rgb, expected_floats(both));
}

TEST(HdrReading, RunLengthScanlinesDecode) {
  // 300 needs both width bytes of the row header (1 * 256 + 44) and is more than one count byte
  // can cover, so each channel is split into several codes.
  const int width = 300;
  const int height = 6;
  const std::vector<Rgbe> pixels = random_pixels(static_cast<size_t>(width) * height, 5);
  std::string file = hdr_header(width, height);
  for (int y = 0; y < height; ++y) {
    file += hdr_rle_scanline(std::vector<Rgbe>(pixels.begin() + y * width, pixels.begin() + (y + 1) * width));
  }
  RadianceHdrImage image;
  ASSERT_TRUE(read_hdr(file, &image));
  EXPECT_EQ(image.width, width);
  EXPECT_EQ(image.height, height);
  EXPECT_EQ(image.rgb, expected_floats(pixels));
}

TEST(HdrReading, ScanlinesOfBothEncodingsMix) {
  const int width = 12;
  const std::vector<Rgbe> pixels = random_pixels(width * 4, 9);
  auto row = [&](int y) { return std::vector<Rgbe>(pixels.begin() + y * width, pixels.begin() + (y + 1) * width); };
  std::vector<Rgbe> expected = pixels;
  // Row 2 starts with 2 but is no run-length header (second byte not 2, or a
  // width byte of 128 or more): its first four bytes are its first pixel.
  std::vector<Rgbe> row2 = row(2);
  row2[0] = {2, 5, 0, 130};
  std::vector<Rgbe> row3 = row(3);
  // As the high byte of a width, 200 would mean 51200 or more; the top bit marks the row as plain
  // pixels.
  row3[0] = {2, 2, 200, 131};
  expected[2 * width] = row2[0];
  expected[3 * width] = row3[0];
  const std::string file = hdr_header(width, 4, "") + hdr_rle_scanline(row(0)) + hdr_flat(row(1)) + hdr_flat(row2) +
                           hdr_flat(row3);
  RadianceHdrImage image;
  ASSERT_TRUE(read_hdr(file, &image));
  EXPECT_EQ(image.rgb, expected_floats(expected));
}

TEST(HdrReading, HeaderLinesAreSkippedAndNotInterpreted) {
  const std::vector<Rgbe> row = {{100, 100, 100, 128}};
  for (const std::string& lines :
       {std::string(""), std::string("FORMAT=32-bit_rle_rgbe\nEXPOSURE=2.0\n# made by hand\n"),
        std::string("GAMMA=1\nPRIMARIES=0 0 0 0 0 0 0 0\n")}) {
    RadianceHdrImage image;
    ASSERT_TRUE(read_hdr(hdr_header(1, 1, lines) + hdr_flat(row), &image)) << lines;
    EXPECT_EQ(image.rgb, expected_floats(row));
  }
  // Spaces inside the resolution line are free.
  RadianceHdrImage image;
  ASSERT_TRUE(read_hdr("#?RADIANCE\n\n-Y  1   +X 1 \n" + hdr_flat(row), &image));
  EXPECT_EQ(image.rgb, expected_floats(row));
}

struct RefusedCase {
  const char* label;
  std::string file;
  const char* message;
};

// The second-row case pads row 0 with zero repeats, so that the 16 bytes pass the early size check
// and the end is met while decoding.
TEST(HdrReading, MalformedFilesAreRefusedWithTheReason) {
  const std::string px = hdr_flat({{9, 9, 9, 128}});
  // 4 + 250 + 5 = 259 bytes with its newline, over the limit of 200 although the tokens are valid.
  const std::string long_line = "-Y 1" + std::string(250, ' ') + "+X 1\n";
  // In the run-length cases a byte above 128 is a run of byte - 128, so 128 + 9 is a run of 9 in a
  // row of 8. In the later-channel case two runs of 8 fill channels 0 and 1, 5 literals leave 3 in
  // channel 2, and a run of 4 no longer fits. In the shifted repeat 1 pixel and 1 copy leave 298,
  // then 2 << 8 asks for 512. Four zero codes bring the shift to 32, where shifting a 32-bit count
  // is undefined in C++, yet the code must still be refused.
  const std::vector<RefusedCase> cases = {
      {"other magic", "#?RGBE\n\n-Y 1 +X 1\n" + px, "missing the #?RADIANCE signature"},
      {"empty file", "", "missing the #?RADIANCE signature"},
      {"only the magic", "#?RADIANCE", "the header has no end"},
      {"no empty line", "#?RADIANCE\nFORMAT=32-bit_rle_rgbe\n-Y 1 +X 1\n" + px, "the header has no end"},
      {"flipped rows", "#?RADIANCE\n\n+Y 1 +X 1\n" + px, "unsupported resolution line <+Y 1 +X 1>"},
      {"mirrored columns", "#?RADIANCE\n\n-Y 1 -X 1\n" + px, "unsupported resolution line <-Y 1 -X 1>"},
      {"columns first", "#?RADIANCE\n\n+X 1 -Y 1\n" + px, "unsupported resolution line <+X 1 -Y 1>"},
      {"missing width", "#?RADIANCE\n\n-Y 1 +X\n" + px, "unsupported resolution line <-Y 1 +X>"},
      {"eleven digits", "#?RADIANCE\n\n-Y 12345678901 +X 1\n" + px, "unsupported resolution line"},
      {"long resolution line", "#?RADIANCE\n\n" + long_line + px, "resolution line missing or longer than 200 bytes"},
      {"no resolution line", "#?RADIANCE\n\n-Y 1 +X 1", "resolution line missing or longer than 200 bytes"},
      {"zero height", hdr_header(5, 0) + px, "image size 5 x 0 is outside 1..16384"},
      {"negative height", hdr_header(2, -3) + px, "image size 2 x -3 is outside 1..16384"},
      {"too wide", hdr_header(16385, 1) + px, "image size 16385 x 1 is outside 1..16384"},
      {"too tall and wide", hdr_header(4000000000L, 4000000000L) + px, "is outside 1..16384"},
      {"too short for its rows", hdr_header(2, 100) + px + px, "8 bytes of pixel data cannot hold 100 scanlines"},
      {"run past the scanline", hdr_header(8, 1) + hdr_bytes({2, 2, 0, 8, 128 + 9, 5}) + std::string(20, '\x01'),
       "run of 9 runs past the end of scanline 0 (channel 0, 8 left)"},
      {"literal past the scanline", hdr_header(8, 1) + hdr_bytes({2, 2, 0, 8, 9}) + std::string(20, '\x01'),
       "9 literal bytes run past the end of scanline 0 (channel 0, 8 left)"},
      {"run past the scanline in a later channel",
       hdr_header(8, 1) + hdr_bytes({2, 2, 0, 8, 128 + 8, 1, 128 + 8, 2, 5, 1, 2, 3, 4, 5, 128 + 4, 7}) +
           std::string(20, '\x01'),
       "run of 4 runs past the end of scanline 0 (channel 2, 3 left)"},
      {"scanline width differs", hdr_header(8, 1) + hdr_bytes({2, 2, 0, 9}) + std::string(40, '\x01'),
       "scanline 0 says width 9, the image is 8 wide"},
      {"repeat past the scanline", hdr_header(4, 1) + px + hdr_bytes({1, 1, 1, 4}),
       "repeat run runs past the end of scanline 0 (3 pixels left)"},
      {"shifted repeat past the scanline", hdr_header(300, 1) + px + hdr_bytes({1, 1, 1, 1, 1, 1, 1, 2}),
       "repeat run runs past the end of scanline 0 (298 pixels left)"},
      {"repeat shifted beyond 32 bits",
       hdr_header(3, 1) + px + hdr_bytes({1, 1, 1, 0, 1, 1, 1, 0, 1, 1, 1, 0, 1, 1, 1, 0, 1, 1, 1, 1}),
       "repeat run runs past the end of scanline 0 (2 pixels left)"},
      {"repeat with nothing before it", hdr_header(2, 1) + hdr_bytes({1, 1, 1, 1}) + px,
       "repeat code at the start of scanline 0"},
      {"second row missing", hdr_header(2, 2) + px + hdr_bytes({1, 1, 1, 0, 1, 1, 1, 0}) + px,
       "file ends inside scanline 1 (pixel 0 of 2)"},
  };
  testenv::LogCapture log;
  for (const RefusedCase& c : cases) {
    log.clear();
    RadianceHdrImage image;
    EXPECT_FALSE(read_hdr(c.file, &image)) << c.label;
    EXPECT_TRUE(log.contains(c.message)) << c.label << ": " << log.text();
    // Both must show the empty state, however much was decoded before the fault.
    EXPECT_EQ(image.width, 0) << c.label;
    EXPECT_TRUE(image.rgb.empty()) << c.label;
  }
}

TEST(HdrReading, TruncatedFilesAreRefusedAtEveryLength) {
  const int width = 20;
  const int height = 3;
  const std::vector<Rgbe> pixels = random_pixels(width * height, 3);
  std::string rle = hdr_header(width, height);
  std::string old = hdr_header(width, height);
  for (int y = 0; y < height; ++y) {
    const std::vector<Rgbe> row(pixels.begin() + y * width, pixels.begin() + (y + 1) * width);
    rle += hdr_rle_scanline(row);
    old += hdr_flat(row);
  }
  testenv::LogCapture log;
  for (const std::string* file : {&rle, &old}) {
    RadianceHdrImage image;
    // The whole files must read first, or the refusals below would say nothing about the cut.
    ASSERT_TRUE(read_hdr(*file, &image));
    EXPECT_EQ(image.rgb, expected_floats(pixels));
    for (size_t length = 0; length < file->size(); ++length) {
      RadianceHdrImage cut;
      EXPECT_FALSE(read_hdr(file->substr(0, length), &cut)) << "length " << length;
    }
  }
}

// Float pixels of a loaded image.
std::vector<float> floats_of(const CpuImage& image) {
  // Meant for the 32F types only: a half-float image would give half as many, meaningless values.
  std::vector<float> out(image.byte_size() / sizeof(float));
  std::memcpy(out.data(), image.pixels, image.byte_size());
  return out;
}

TEST(HdrLoading, LoadsAsRgb32fRgba32fOrRgba16f) {
  testenv::LogCapture log;
  imagetest::AssetDir assets;
  // The third pixel's red is 1 / 256 * 2^-8 = 2^-16, which is subnormal as a half, and the
  // fourth's is 200 / 256 * 2^12 = 3200, so the RGBA16F pass covers small and large values.
  const std::vector<Rgbe> pixels = {{128, 64, 32, 129}, {255, 0, 128, 128}, {1, 2, 3, 120}, {200, 100, 50, 140}};
  assets.write("env/sky.hdr", hdr_header(2, 2) + hdr_flat(pixels));
  const std::vector<float> rgb = expected_floats(pixels);

  CpuImagePtr image = GFXAPI::imgLoadTypeHDR("env/sky.hdr", IMAGE_TYPE_RGB32F);
  ASSERT_NE(image, nullptr) << log.text();
  EXPECT_EQ(image->image_type, IMAGE_TYPE_RGB32F);
  EXPECT_EQ(image->width, 2u);
  EXPECT_EQ(image->height, 2u);
  EXPECT_EQ(floats_of(*image), rgb);

  image = GFXAPI::imgLoadTypeHDR("env/sky.hdr", IMAGE_TYPE_RGBA32F);
  ASSERT_NE(image, nullptr);
  std::vector<float> rgba;
  // The file has no alpha; the loader must fill in 1.0.
  for (size_t i = 0; i < 4; ++i) rgba.insert(rgba.end(), {rgb[i * 3], rgb[i * 3 + 1], rgb[i * 3 + 2], 1.0f});
  EXPECT_EQ(floats_of(*image), rgba);

  image = GFXAPI::imgLoadTypeHDR("env/sky.hdr", IMAGE_TYPE_RGBA16F);
  ASSERT_NE(image, nullptr);
  ASSERT_EQ(image->byte_size(), 4u * 8);
  std::vector<uint16_t> halves(16);
  std::memcpy(halves.data(), image->pixels, 32);
  std::vector<uint16_t> expected;
  for (float v : rgba) expected.push_back(image_half_from_float(v));
  EXPECT_EQ(halves, expected);
  // Literal bits, because the expected list above comes from image_half_from_float and would share
  // a fault in it.
  EXPECT_EQ(halves[0], 0x3c00);  // 1.0
  EXPECT_EQ(halves[1], 0x3800);  // 0.5
  EXPECT_EQ(halves[3], 0x3c00);  // alpha
}

TEST(HdrLoading, FailuresAreLoggedWithThePath) {
  testenv::LogCapture log;
  imagetest::AssetDir assets;
  // Valid up to the pixel data, which is 2 bytes long where one pixel needs 4.
  assets.write("env/bad.hdr", "#?RADIANCE\n\n-Y 1 +X 1\n\x01\x01");
  assets.write("env/good.hdr", hdr_header(1, 1) + hdr_flat({{1, 2, 3, 128}}));

  log.clear();
  EXPECT_EQ(GFXAPI::imgLoadTypeHDR("env/missing.hdr", IMAGE_TYPE_RGB32F), nullptr);
  EXPECT_TRUE(log.contains("LoadFile: Failed to find a file: env/missing.hdr")) << log.text();

  log.clear();
  EXPECT_EQ(GFXAPI::imgLoadTypeHDR("env/bad.hdr", IMAGE_TYPE_RGB32F), nullptr);
  EXPECT_TRUE(log.contains("2 bytes of pixel data cannot hold 1 scanlines")) << log.text();
  // Two messages for one failure: the reader gives the reason, the loader adds the path.
  EXPECT_TRUE(log.contains("Unable to read <env/bad.hdr> ")) << log.text();

  log.clear();
  // The file itself is good; only the asked pixel type, 8-bit RGBA, is refused.
  EXPECT_EQ(GFXAPI::imgLoadTypeHDR("env/good.hdr", IMAGE_TYPE_RGBA8), nullptr);
  EXPECT_TRUE(log.contains("Unable to load <env/good.hdr> as image type 1")) << log.text();
}

}  // namespace
