/*
 * Checks PNG decoding by building images in memory, encoding them with write_png, loading them
 * back and comparing the result with values worked out here rather than by the loader. A table of
 * cases flows through describe, write_png and decode, and expected_pixels supplies the answer from
 * the same samples. Further tests cover 16-bit grey stored as half floats, the half conversion
 * itself, and files that are cut short, damaged or too large. Refusals are judged by the message
 * list as well as by the null image, so message wording is part of what is tested. The last test
 * repeats the main outcomes through imgLoad and the log.
 */
#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "engine/api/image/image_files.h"
#include "support/image_png_writer.h"
#include "support/image_test_log.h"
#include "engine/api/image/image_type.h"
#include "system/data.h"

namespace image_png_test {

namespace {

using imagetest::PngDescription;
using imagetest::write_png;

// Decodes through a memory handle of the data-file layer, as the glTF importer does.
CpuImagePtr decode(const std::vector<uint8_t>& bytes, std::vector<std::string>& messages) {
  // The handle gets a pointer into the caller's vector, so the vector has to live until the close
  // below. A temporary such as write_png(d) passed as the argument does, because it lasts to the
  // end of the calling expression.
  DataFile* file = dataFileOpenMemory(bytes.data(), bytes.size());
  CpuImagePtr image = imgLoadTypePNG(file, messages);
  // The handle is closed before a caller looks at the pixels, so the returned image must not
  // depend on it.
  dataFileClose(file);
  return image;
}

// Matches a fragment anywhere in any message, so a test can name just the stable part of a longer
// text. An empty list gives false.
bool has_message(const std::vector<std::string>& messages, const std::string& piece) {
  return std::any_of(messages.begin(), messages.end(),
                     [&](const std::string& m) { return m.find(piece) != std::string::npos; });
}

// Puts all messages on one line for failure output; an empty list gives an empty string.
std::string joined(const std::vector<std::string>& messages) {
  std::string text;
  for (const auto& m : messages) text += m + " | ";
  return text;
}

// A sample of bit depth `depth` expanded to 8 bits, as the loader must give it.
uint8_t to_8_bits(uint16_t v, int depth) {
  // Adding 32767, half the divisor rounded down, rounds to the nearest value: 128 gives 65407 /
  // 65535 = 0, while 129 gives 65662 / 65535 = 1. The product stays below 2^32 even for 65535.
  if (depth == 16) return static_cast<uint8_t>((static_cast<uint32_t>(v) * 255 + 32767) / 65535);
  // No rounding is needed here, since 255 divides evenly by 1, 3, 15 and 255, the maxima of depths
  // 1, 2, 4 and 8. A 4-bit 7 becomes 7 * 255 / 15 = 119.
  return static_cast<uint8_t>(static_cast<uint32_t>(v) * 255 / ((1u << depth) - 1));
}

// What the loader must produce for a description, computed from the samples
// independently of the loader: r8 for grey, RGBA8 for everything else.
std::vector<uint8_t> expected_pixels(const PngDescription& d) {
  const int channels = imagetest::png_channels(d.color_type);
  std::vector<uint8_t> out;
  for (size_t p = 0; p < static_cast<size_t>(d.width) * d.height; ++p) {
    // Samples are interleaved and unpacked, one uint16_t per channel whatever the bit depth, so
    // pixel p starts at p * channels.
    const uint16_t* s = d.samples.data() + p * channels;
    switch (d.color_type) {
      case PNG_COLOR_TYPE_GRAY:
        out.push_back(to_8_bits(s[0], d.bit_depth));
        break;
      case PNG_COLOR_TYPE_GRAY_ALPHA: {
        const uint8_t g = to_8_bits(s[0], d.bit_depth);
        out.insert(out.end(), {g, g, g, to_8_bits(s[1], d.bit_depth)});
        break;
      }
      case PNG_COLOR_TYPE_PALETTE: {
        const png_color c = d.palette.at(s[0]);
        // The alpha list may be shorter than the palette, and entries past its end are opaque.
        // With three alphas, index 2 takes its own value and index 3 takes 255.
        const uint8_t a = s[0] < d.palette_alpha.size() ? d.palette_alpha[s[0]] : 255;
        out.insert(out.end(), {c.red, c.green, c.blue, a});
        break;
      }
      case PNG_COLOR_TYPE_RGB: {
        // The key is compared with the samples at their full depth, before reduction to 8 bits. At
        // 16 bits, two colours that reduce to the same bytes could otherwise both turn
        // transparent.
        const bool keyed = d.color_key && s[0] == d.key.red && s[1] == d.key.green && s[2] == d.key.blue;
        out.insert(out.end(), {to_8_bits(s[0], d.bit_depth), to_8_bits(s[1], d.bit_depth),
                               to_8_bits(s[2], d.bit_depth), static_cast<uint8_t>(keyed ? 0 : 255)});
        break;
      }
      default:
        for (int c = 0; c < 4; ++c) out.push_back(to_8_bits(s[c], d.bit_depth));
        break;
    }
  }
  return out;
}

// One row of the decoding table: the shape of the image to generate and the type the loader must
// report. describe turns it into a full description with pixel data.
struct PngCase {
  const char* label;
  int color_type;
  int bit_depth;
  uint32_t width, height;
  bool interlaced;
  int palette_size;      // palette images
  int palette_alphas;    // leading palette entries with a tRNS alpha
  bool color_key;        // grey/RGB transparency key = the first pixel's value
  // Also selects the format name expected at the end of the loader's success message.
  int32_t expected_type;
};

// Fills a description with pseudo-random samples that are legal for the case. The std::mt19937
// sequence is fixed by the standard, so a given seed yields the same image on every run and a
// failure can be repeated.
PngDescription describe(const PngCase& c, unsigned seed) {
  PngDescription d;
  d.width = c.width;
  d.height = c.height;
  d.color_type = c.color_type;
  d.bit_depth = c.bit_depth;
  d.interlaced = c.interlaced;
  std::mt19937 rng(seed);
  // Palette samples are indices and must stay below the palette size, not merely fit the bit
  // depth: 20 colours at 8 bits allow 0..19, not 0..255.
  const uint32_t max_value = c.color_type == PNG_COLOR_TYPE_PALETTE ? c.palette_size - 1 : (1u << c.bit_depth) - 1;
  const int channels = imagetest::png_channels(c.color_type);
  for (size_t i = 0; i < static_cast<size_t>(c.width) * c.height * channels; ++i) {
    d.samples.push_back(static_cast<uint16_t>(rng() % (max_value + 1)));
  }
  // Make the extremes appear whatever the random draw gave.
  d.samples.front() = static_cast<uint16_t>(max_value);
  // Both extremes are set before the key is taken below, so a keyed image has the maximum value in
  // the key's first component.
  d.samples.back() = 0;
  for (int i = 0; i < c.palette_size; ++i) {
    d.palette.push_back(png_color{static_cast<png_byte>(rng()), static_cast<png_byte>(rng()),
                                  static_cast<png_byte>(rng())});
  }
  for (int i = 0; i < c.palette_alphas; ++i) {
    // Gives 0, 60, 120, 180 for the first four entries, so fully transparent and partly
    // transparent colours both occur. A fifth would give 240, and a sixth would wrap past 255.
    d.palette_alpha.push_back(static_cast<uint8_t>(i * 60));
  }
  // The key is copied from the first pixel, which guarantees that at least one pixel matches it.
  if (c.color_key) {
    d.color_key = true;
    if (c.color_type == PNG_COLOR_TYPE_GRAY) {
      d.key.gray = d.samples[0];
    } else {
      d.key.red = d.samples[0];
      d.key.green = d.samples[1];
      d.key.blue = d.samples[2];
      // A second pixel with the key colour.
      std::copy(d.samples.begin(), d.samples.begin() + 3, d.samples.begin() + 3 * (c.width + 1));
    }
  }
  return d;
}

// Several widths leave a packed row ending inside a byte, which exercises the padding: 13 pixels
// at 1 bit fill one byte and 5 bits of the next. Plain 16-bit grey is not listed because it loads
// as r16f, which expected_pixels does not produce; it has its own test below.
const PngCase kPngCases[] = {
    {"grey 1-bit", PNG_COLOR_TYPE_GRAY, 1, 13, 3, false, 0, 0, false, IMAGE_TYPE_R8},
    {"grey 2-bit", PNG_COLOR_TYPE_GRAY, 2, 7, 5, false, 0, 0, false, IMAGE_TYPE_R8},
    {"grey 4-bit", PNG_COLOR_TYPE_GRAY, 4, 9, 4, false, 0, 0, false, IMAGE_TYPE_R8},
    {"grey 8-bit", PNG_COLOR_TYPE_GRAY, 8, 6, 4, false, 0, 0, false, IMAGE_TYPE_R8},
    // One channel has nowhere to put transparency: the key is ignored.
    {"grey 8-bit keyed", PNG_COLOR_TYPE_GRAY, 8, 6, 4, false, 0, 0, true, IMAGE_TYPE_R8},
    {"grey 4-bit interlaced", PNG_COLOR_TYPE_GRAY, 4, 11, 9, true, 0, 0, false, IMAGE_TYPE_R8},
    {"grey+alpha 8-bit", PNG_COLOR_TYPE_GRAY_ALPHA, 8, 5, 3, false, 0, 0, false, IMAGE_TYPE_RGBA8},
    {"grey+alpha 16-bit", PNG_COLOR_TYPE_GRAY_ALPHA, 16, 5, 3, false, 0, 0, false, IMAGE_TYPE_RGBA8},
    {"palette 8-bit", PNG_COLOR_TYPE_PALETTE, 8, 8, 4, false, 20, 0, false, IMAGE_TYPE_RGBA8},
    {"palette 4-bit with alpha", PNG_COLOR_TYPE_PALETTE, 4, 9, 5, false, 16, 3, false, IMAGE_TYPE_RGBA8},
    {"palette 1-bit", PNG_COLOR_TYPE_PALETTE, 1, 17, 2, false, 2, 0, false, IMAGE_TYPE_RGBA8},
    {"palette 2-bit interlaced", PNG_COLOR_TYPE_PALETTE, 2, 10, 10, true, 4, 4, false, IMAGE_TYPE_RGBA8},
    {"RGB 8-bit", PNG_COLOR_TYPE_RGB, 8, 3, 2, false, 0, 0, false, IMAGE_TYPE_RGBA8},
    {"RGB 8-bit keyed", PNG_COLOR_TYPE_RGB, 8, 4, 3, false, 0, 0, true, IMAGE_TYPE_RGBA8},
    {"RGB 16-bit", PNG_COLOR_TYPE_RGB, 16, 6, 5, false, 0, 0, false, IMAGE_TYPE_RGBA8},
    {"RGB 8-bit interlaced", PNG_COLOR_TYPE_RGB, 8, 9, 7, true, 0, 0, false, IMAGE_TYPE_RGBA8},
    {"RGBA 8-bit", PNG_COLOR_TYPE_RGB_ALPHA, 8, 7, 3, false, 0, 0, false, IMAGE_TYPE_RGBA8},
    {"RGBA 16-bit", PNG_COLOR_TYPE_RGB_ALPHA, 16, 4, 4, false, 0, 0, false, IMAGE_TYPE_RGBA8},
    {"RGBA 16-bit interlaced", PNG_COLOR_TYPE_RGB_ALPHA, 16, 12, 9, true, 0, 0, false, IMAGE_TYPE_RGBA8},
};

// Runs each table row through the full round trip and compares type, size, every byte and the
// final message. A failed ASSERT ends the whole test, so the rows after it are not tried.
TEST(PngLoading, EveryColourTypeAndBitDepthDecodesToItsPixels) {
  unsigned seed = 1;
  for (const PngCase& c : kPngCases) {
    SCOPED_TRACE(c.label);
    // Each case gets its own seed from its position in the table, so inserting a row changes the
    // random pixels of the rows after it.
    const PngDescription d = describe(c, seed++);
    const std::vector<uint8_t> file = write_png(d);
    ASSERT_FALSE(file.empty());

    std::vector<std::string> messages;
    CpuImagePtr image = decode(file, messages);
    ASSERT_NE(image, nullptr) << joined(messages);
    EXPECT_EQ(image->image_type, c.expected_type);
    EXPECT_EQ(image->width, c.width);
    EXPECT_EQ(image->height, c.height);
    const std::vector<uint8_t> expected = expected_pixels(d);
    // The sizes must agree before the bytes are compared, so that a wrong type or size shows up as
    // such and not as a long pixel mismatch.
    ASSERT_EQ(image->byte_size(), expected.size());
    EXPECT_EQ(std::vector<uint8_t>(image->pixels, image->pixels + image->byte_size()), expected);
    EXPECT_EQ(messages.back(), "loaded texture " + std::to_string(c.width) + " x " + std::to_string(c.height) +
                                   " format:" + GFXAPI::imgGetInternalImageTypeName(c.expected_type));
  }
}

// Uses literal pixels, so it does not share any arithmetic with to_8_bits or expected_pixels. It
// leaves the colour type and bit depth at the description's defaults and relies on these being
// 8-bit RGB: 18 samples for 6 pixels.
TEST(PngLoading, RgbThreeByTwoGetsOpaqueAlphaAndItsMessage) {
  PngDescription d;
  d.width = 3;
  d.height = 2;
  d.samples = {255, 0, 0, 0, 255, 0, 0, 0, 255, 1, 2, 3, 4, 5, 6, 250, 251, 252};
  std::vector<std::string> messages;
  CpuImagePtr image = decode(write_png(d), messages);
  ASSERT_NE(image, nullptr) << joined(messages);
  const std::vector<uint8_t> expected = {255, 0, 0, 255, 0, 255, 0, 255, 0,   0,   255, 255,
                                         1,   2, 3, 255, 4, 5,   6, 255, 250, 251, 252, 255};
  EXPECT_EQ(image->image_type, IMAGE_TYPE_RGBA8);
  EXPECT_EQ(std::vector<uint8_t>(image->pixels, image->pixels + image->byte_size()), expected);
  // The success line must be the only message: a clean load adds no warnings.
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0], "loaded texture 3 x 2 format:rgba8");
}

// Value of an IEEE half, decoded independently of the loader.
double half_value(uint16_t h) {
  // A half has 1 sign bit, 5 exponent bits and 10 mantissa bits.
  const int exponent = (h >> 10) & 0x1f;
  const int mantissa = h & 0x3ff;
  double v;
  if (exponent == 0) {
    // Exponent 0 means zero or a subnormal, with no implied leading bit: 0x0100 is 256 * 2^-24 =
    // 2^-16.
    v = std::ldexp(mantissa, -24);
  } else if (exponent == 31) {
    v = mantissa ? NAN : INFINITY;
  } else {
    // The 1024 is the implied leading bit, and 25 is the exponent bias of 15 plus the 10 mantissa
    // bits. For 0x3c00 the exponent is 15 and the mantissa 0, giving 1024 * 2^-10 = 1.
    v = std::ldexp(1024 + mantissa, exponent - 25);
  }
  return (h & 0x8000) ? -v : v;
}

// Reads a texel by its index, not its byte offset. The copy through memcpy avoids reading a byte
// buffer through a uint16_t pointer, which alignment and aliasing rules may forbid.
uint16_t half_at(const CpuImage& image, size_t index) {
  uint16_t h;
  std::memcpy(&h, image.pixels + index * 2, 2);
  return h;
}

// Covers all 65536 possible samples in one 256 x 256 image. They are written in ascending order,
// so the texel index equals the sample value, and interlacing also shows that rows are put back in
// their places.
TEST(PngLoading, SixteenBitGreyBecomesTheNearestHalf) {
  PngDescription d;
  d.color_type = PNG_COLOR_TYPE_GRAY;
  d.bit_depth = 16;
  d.width = 256;
  d.height = 256;
  d.interlaced = true;
  for (uint32_t v = 0; v < 65536; ++v) d.samples.push_back(static_cast<uint16_t>(v));

  std::vector<std::string> messages;
  CpuImagePtr image = decode(write_png(d), messages);
  ASSERT_NE(image, nullptr) << joined(messages);
  EXPECT_EQ(image->image_type, IMAGE_TYPE_R16F);
  EXPECT_EQ(messages.back(), "loaded texture 256 x 256 format:r16f");

  EXPECT_EQ(half_at(*image, 0), 0x0000);
  EXPECT_EQ(half_at(*image, 65535), 0x3c00);  // 1.0
  EXPECT_EQ(half_at(*image, 32768), 0x3800);  // 0.500008 -> 0.5
  EXPECT_EQ(half_at(*image, 1), 0x0100);      // 1/65535 is a subnormal half
  // Every sample: no half lies closer to v / 65535 than the one stored.
  for (uint32_t v = 0; v < 65536; ++v) {
    // For halves that are not negative, neighbouring bit patterns are neighbouring values.
    // Checking h - 1 and h + 1 is therefore enough to prove that no other half is closer.
    const uint16_t h = half_at(*image, v);
    const double target = v / 65535.0;
    const double error = std::fabs(half_value(h) - target);
    // Zero has no lower neighbour here: h - 1 would wrap to 0xffff, a NaN, and the comparison
    // would fail.
    if (h > 0) {
      ASSERT_LE(error, std::fabs(half_value(h - 1) - target)) << v;
    }
    ASSERT_LE(error, std::fabs(half_value(h + 1) - target)) << v;
  }
}

// Feeds chosen doubles to image_half_from_float around each boundary of the format. 65504 is the
// largest finite half and the next step would be 65536, so 65520, halfway between, is the first
// value to become infinity.
TEST(HalfFloat, RoundsToTheNearestAndTiesToEven) {
  const struct {
    double value;
    uint16_t half;
  } cases[] = {
      {0.0, 0x0000},
      {-0.0, 0x8000},
      {1.0, 0x3c00},
      {-2.0, 0xc000},
      {0.5, 0x3800},
      {65504.0, 0x7bff},
      {65519.99, 0x7bff},
      {65520.0, 0x7c00},
      {1e9, 0x7c00},
      {INFINITY, 0x7c00},
      {-INFINITY, 0xfc00},
      {std::ldexp(1.0, -14), 0x0400},  // smallest normal
      {std::ldexp(1.0, -24), 0x0001},  // smallest subnormal
      {std::ldexp(1.0, -25), 0x0000},  // tie between 0 and 2^-24: even
      {std::ldexp(3.0, -25), 0x0002},  // tie between 1 and 2: even
      {1.0 + std::ldexp(1.0, -11), 0x3c00},  // tie: even mantissa 0
      {1.0 + std::ldexp(3.0, -11), 0x3c02},  // tie: even mantissa 2
      {std::ldexp(1023.5, -24), 0x0400},     // rounds up out of the subnormals
  };
  for (const auto& c : cases) {
    EXPECT_EQ(image_half_from_float(c.value), c.half) << c.value;
  }
  // A NaN has many valid encodings. The checks ask only for a full exponent and a mantissa that is
  // not zero, leaving sign and payload open.
  EXPECT_EQ(image_half_from_float(NAN) & 0x7c00, 0x7c00);
  EXPECT_NE(image_half_from_float(NAN) & 0x03ff, 0);
}

// Encodes an RGBA image with a fixed seed, so the corruption tests start from the same valid
// pixels each time.
std::vector<uint8_t> sample_rgba_png(uint32_t width, uint32_t height) {
  PngCase c{"rgba", PNG_COLOR_TYPE_RGB_ALPHA, 8, width, height, false, 0, 0, false, IMAGE_TYPE_RGBA8};
  return write_png(describe(c, 99));
}

// Tries each proper prefix of a valid file, from empty to one byte short, so even a file missing
// just its tail must be refused. Neither a partial image nor a success message is allowed.
TEST(PngLoading, TruncatedFilesAreRefusedAtEveryLength) {
  const std::vector<uint8_t> file = sample_rgba_png(16, 16);
  ASSERT_GT(file.size(), 100u);
  for (size_t length = 0; length < file.size(); ++length) {
    std::vector<uint8_t> cut(file.begin(), file.begin() + length);
    std::vector<std::string> messages;
    EXPECT_EQ(decode(cut, messages), nullptr) << "length " << length;
    EXPECT_FALSE(has_message(messages, "loaded texture")) << "length " << length;
    // The PNG signature is 8 bytes long. A shorter file fails that check and must give exactly one
    // message; from 8 bytes on the signature is whole and the failure arises later, in the
    // decoding itself.
    if (length < 8) {
      EXPECT_EQ(messages, std::vector<std::string>{"Not a png file"}) << "length " << length;
    } else {
      EXPECT_TRUE(has_message(messages, "Error during setjmp")) << "length " << length << ": " << joined(messages);
    }
  }
}

// Offset of the first chunk of a type, or 0.
size_t find_chunk(const std::vector<uint8_t>& file, const char* type) {
  // Chunks follow the 8-byte signature, so 0 can never be a real offset. The returned position is
  // that of the length field; the type is 4 bytes further on and the data 8.
  for (size_t pos = 8; pos + 8 <= file.size();) {
    const uint32_t length = (uint32_t{file[pos]} << 24) | (uint32_t{file[pos + 1]} << 16) |
                            (uint32_t{file[pos + 2]} << 8) | file[pos + 3];
    if (std::memcmp(&file[pos + 4], type, 4) == 0) return pos;
    // A chunk takes 12 bytes besides its data: length, type and CRC, 4 bytes each. IHDR at 8 with
    // 13 data bytes puts the next chunk at 33.
    pos += 12 + length;
  }
  return 0;
}

// Overwrites four bytes in big-endian order, as PNG stores its integers: 16385 becomes 00 00 40
// 01. The caller must make sure that pos + 3 lies inside the file.
void put_u32(std::vector<uint8_t>& file, size_t pos, uint32_t v) {
  file[pos] = static_cast<uint8_t>(v >> 24);
  file[pos + 1] = static_cast<uint8_t>(v >> 16);
  file[pos + 2] = static_cast<uint8_t>(v >> 8);
  file[pos + 3] = static_cast<uint8_t>(v);
}

// Rewrites the IHDR size and fixes its CRC, so only the size is wrong.
std::vector<uint8_t> with_size(std::vector<uint8_t> file, uint32_t width, uint32_t height) {
  // The file was passed by value, so the caller's good copy stays intact for the next case.
  const size_t ihdr = find_chunk(file, "IHDR");
  put_u32(file, ihdr + 8, width);
  put_u32(file, ihdr + 12, height);
  // The CRC covers the chunk type and the 13 data bytes but not the length field, so it starts at
  // offset 4. It is stored right after the data, at offset 8 + 13 = 21.
  const uLong crc = crc32(0, &file[ihdr + 4], 4 + 13);
  put_u32(file, ihdr + 8 + 13, static_cast<uint32_t>(crc));
  return file;
}

// Each case is a damaged copy of one good file, paired with a fragment of the message it must
// cause. The fragment matters because a null image alone would not show that the file was refused
// for the intended reason.
TEST(PngLoading, CorruptAndOversizedFilesAreRefused) {
  const std::vector<uint8_t> good = sample_rgba_png(16, 16);
  const size_t idat = find_chunk(good, "IDAT");
  const size_t ihdr = find_chunk(good, "IHDR");
  ASSERT_NE(idat, 0u);
  ASSERT_NE(ihdr, 0u);

  struct Case {
    const char* label;
    std::vector<uint8_t> bytes;
    const char* message;
  };
  std::vector<Case> cases;
  {
    std::vector<uint8_t> b = good;
    // Offset 20 skips the length and type fields and lands 12 bytes into the compressed data.
    b[idat + 20] ^= 0x55;
    // zlib notices first: the deflate stream's checksum fails.
    cases.push_back({"flipped IDAT byte", b, "IDAT"});
  }
  {
    std::vector<uint8_t> b = good;
    // This changes the top byte of the width, turning 16 into 16777232. The stored CRC no longer
    // matches, so the expected complaint is about the CRC and not about the size.
    b[ihdr + 8] ^= 0x01;
    cases.push_back({"flipped IHDR byte", b, "CRC error"});
  }
  {
    std::vector<uint8_t> b = good;
    b[3] = 'X';
    cases.push_back({"damaged signature", b, "Not a png file"});
  }
  cases.push_back({"GIF file", {'G', 'I', 'F', '8', '9', 'a', 1, 0, 1, 0, 0, 0, 0}, "Not a png file"});
  // Sizes past the bounds are refused in the program's own words, with the size
  // and the bound, before the library reads the header.
  cases.push_back({"width above the limit", with_size(good, 20000, 16), "Image size 20000 x 16 is outside 1..16384"});
  cases.push_back({"height above the limit", with_size(good, 16, 16385), "Image size 16 x 16385 is outside 1..16384"});
  cases.push_back({"both far above", with_size(good, 0x7fffffff, 0x7fffffff),
                   "Image size 2147483647 x 2147483647 is outside 1..16384"});
  cases.push_back({"past the library's own bound on a side", with_size(good, 0xffffffff, 1),
                   "Image size 4294967295 x 1 is outside 1..16384"});
  cases.push_back({"zero width", with_size(good, 0, 16), "Image size 0 x 16 is outside 1..16384"});
  // Each side is within 16384, but 16384 * 4097 is 67125248, one row of 16384 pixels more than the
  // limit of 67108864.
  cases.push_back({"sides within, pixels past", with_size(good, 16384, 4097),
                   "Image size 16384 x 4097 is more than 67108864 pixels"});
  // A size inside the limits that the data does not fill: the file ends early.
  cases.push_back({"more rows than data", with_size(good, 16, 4000), "Error during setjmp"});
  {
    // A size past the bound in a header whose CRC does not hold: the damage is
    // what the file is refused for.
    std::vector<uint8_t> b = with_size(good, 16385, 16);
    // Offset 21 is the first byte of the stored CRC, so the width remains 16385 and only the
    // checksum is broken.
    b[ihdr + 21] ^= 0x01;
    cases.push_back({"size past the bound with a damaged header", b, "CRC error"});
  }

  for (const Case& c : cases) {
    std::vector<std::string> messages;
    EXPECT_EQ(decode(c.bytes, messages), nullptr) << c.label;
    EXPECT_TRUE(has_message(messages, c.message)) << c.label << ": " << joined(messages);
    // A size refusal must be the only message, which shows that the library was not left to
    // complain about the same header.
    if (std::string(c.message).starts_with("Image size")) {
      EXPECT_EQ(messages.size(), 1u) << c.label << ": the library said something too: " << joined(messages);
    }
  }
}

// Files of one row or one column at the bound load; one texel more on either
// side is refused with the program's own line, never the library's.
TEST(PngLoading, TheLargestAcceptedSizeLoadsAndOneMoreIsRefused) {
  struct Case {
    uint32_t width;
    uint32_t height;
    const char* refusal;  // null: it loads
  };
  const Case cases[] = {
      {kMaxImageFileDimension, 1, nullptr},
      {1, kMaxImageFileDimension, nullptr},
      {kMaxImageFileDimension + 1, 1, "Image size 16385 x 1 is outside 1..16384"},
      {1, kMaxImageFileDimension + 1, "Image size 1 x 16385 is outside 1..16384"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.width << " x " << c.height);
    PngDescription d;
    d.color_type = PNG_COLOR_TYPE_GRAY;
    d.bit_depth = 8;
    d.width = c.width;
    d.height = c.height;
    // All texels but the last hold 7, so a result that is shifted or cut short by one texel shows
    // at the end.
    d.samples.assign(static_cast<size_t>(d.width) * d.height, 7);
    d.samples.back() = 9;
    std::vector<std::string> messages;
    CpuImagePtr image = decode(write_png(d), messages);
    if (!c.refusal) {
      ASSERT_NE(image, nullptr) << joined(messages);
      EXPECT_EQ(image->width, c.width);
      EXPECT_EQ(image->height, c.height);
      // One side is 1, so in both orientations the last texel has linear index 16383. For the
      // column this also requires rows of one byte with no padding between them.
      EXPECT_EQ(image->pixels[kMaxImageFileDimension - 2], 7);
      EXPECT_EQ(image->pixels[kMaxImageFileDimension - 1], 9);
      continue;
    }
    EXPECT_EQ(image, nullptr);
    // Comparing the whole list also rules out any extra message.
    EXPECT_EQ(messages, std::vector<std::string>{c.refusal});
  }
}

// Goes through imgLoad by path, where the messages end up in the log together with the file name.
// The log is cleared before each load so that a check cannot be met by text from an earlier one.
TEST(PngLoading, LoadsFilesThroughTheAssetFolderAndLogsFailures) {
  testenv::LogCapture log;
  imagetest::AssetDir assets;
  PngDescription d;
  d.color_type = PNG_COLOR_TYPE_GRAY;
  d.width = 2;
  d.height = 2;
  d.samples = {0, 85, 170, 255};
  assets.write("images/grey.png", imagetest::as_string(write_png(d)));
  assets.write("images/bad.png", "not an image at all");

  log.clear();
  CpuImagePtr image = GFXAPI::imgLoad("images/grey.png");
  ASSERT_NE(image, nullptr) << log.text();
  EXPECT_EQ(image->image_type, IMAGE_TYPE_R8);
  EXPECT_EQ(std::vector<uint8_t>(image->pixels, image->pixels + 4), (std::vector<uint8_t>{0, 85, 170, 255}));

  log.clear();
  // A missing file fails on opening, so its message differs from those for files that open but do
  // not decode.
  EXPECT_EQ(GFXAPI::imgLoad("images/missing.png"), nullptr);
  EXPECT_TRUE(log.contains("Failed to open file <images/missing.png>")) << log.text();

  log.clear();
  EXPECT_EQ(GFXAPI::imgLoad("images/bad.png"), nullptr);
  EXPECT_TRUE(log.contains("Unable to load PNG <images/bad.png>: Not a png file")) << log.text();

  // Reuses the description for a valid grey PNG one texel wider than allowed. The samples are
  // reassigned to match the new size.
  d.width = kMaxImageFileDimension + 1;
  d.height = 1;
  d.samples.assign(d.width, 0);
  assets.write("images/wide.png", imagetest::as_string(write_png(d)));
  log.clear();
  EXPECT_EQ(GFXAPI::imgLoad("images/wide.png"), nullptr);
  EXPECT_TRUE(log.contains("Unable to load PNG <images/wide.png>: Image size 16385 x 1 is outside 1..16384"))
      << log.text();
  // The refusal has to come from the program's own size check, with nothing from the library in
  // the log.
  EXPECT_FALSE(log.contains("libpng")) << log.text();
}

}  // namespace

}  // namespace image_png_test
