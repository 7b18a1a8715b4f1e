// Bounded random-input tests of the two image readers: valid files are mutated
// with a fixed seed and decoded; every input must either load as a consistent
// image or be refused, never crash, hang or touch memory it does not own (run
// the suite under AddressSanitizer to check the latter).
#include <gtest/gtest.h>
#include <zlib.h>

#include <numeric>
#include <random>
#include <string>
#include <vector>

#include "engine/api/image/image_files.h"
#include "support/image_hdr_writer.h"
#include "support/image_png_writer.h"
#include "support/test_env.h"
#include "system/data.h"

namespace {

// The generators have fixed seeds, so a failing input number names the same bytes on the next run.
constexpr int kInputsPerReader = 4000;

using Bytes = std::vector<uint8_t>;

// Damages a byte string in random ways. One generator supplies both the choices and the new bytes,
// so an extra call to below() anywhere changes the inputs that follow it.
class Mutator {
 public:
  explicit Mutator(uint32_t seed) : rng_(seed) {}

  // Returns 0 for n == 0, since a modulo by zero is undefined.
  uint32_t below(uint32_t n) { return n == 0 ? 0 : static_cast<uint32_t>(rng_() % n); }

  // Takes its own copy, so the seed file stays whole for later inputs, and applies one to four
  // edits in a row.
  Bytes mutate(Bytes data) {
    const int steps = 1 + static_cast<int>(below(4));
    for (int i = 0; i < steps; ++i) {
      mutate_once(data);
    }
    return data;
  }

 private:
  void mutate_once(Bytes& data) {
    static const uint8_t kInteresting[] = {0, 1, 2, 7, 8, 0x7f, 0x80, 0x81, 0xfe, 0xff};
    const uint32_t size = static_cast<uint32_t>(data.size());
    switch (below(7)) {
      case 0:  // flip one bit
        if (size) data[below(size)] ^= static_cast<uint8_t>(1u << below(8));
        break;
      case 1:  // a random byte
        if (size) data[below(size)] = static_cast<uint8_t>(rng_());
        break;
      case 2:  // a byte that often sits on a boundary of the formats
        if (size) data[below(size)] = kInteresting[below(sizeof kInteresting)];
        break;
      case 3:  // cut the end off
        // The new size is 0 to size, so the result may be empty or unchanged; the other edits have
        // to cope with an empty file.
        data.resize(below(size + 1));
        break;
      case 4: {  // remove a span
        if (!size) break;
        const uint32_t start = below(size);
        // start is below size, so at least one byte remains and the span cannot pass the end: size
        // 10 and start 8 allow a length of 1 or 2.
        const uint32_t length = 1 + below(std::min<uint32_t>(64, size - start));
        data.erase(data.begin() + start, data.begin() + start + length);
        break;
      }
      case 5: {  // repeat a span
        if (!size) break;
        const uint32_t start = below(size);
        const uint32_t length = 1 + below(std::min<uint32_t>(64, size - start));
        // Copied first because a vector must not be given a range of itself to insert.
        const Bytes span(data.begin() + start, data.begin() + start + length);
        data.insert(data.begin() + below(size + 1), span.begin(), span.end());
        break;
      }
      default: {  // insert random bytes
        const uint32_t length = 1 + below(16);
        Bytes noise(length);
        for (uint8_t& b : noise) b = static_cast<uint8_t>(rng_());
        data.insert(data.begin() + below(size + 1), noise.begin(), noise.end());
        break;
      }
    }
  }

  std::mt19937 rng_;
};

// Recomputes the CRC of every chunk whose length fits the file, so mutations
// reach the decoder behind the checksums.
void fix_png_crcs(Bytes& file) {
  // Skips the 8-byte PNG signature.
  size_t pos = 8;
  // 12 bytes are the smallest chunk: length, type and CRC with no data.
  while (pos + 12 <= file.size()) {
    const uint32_t length = (uint32_t{file[pos]} << 24) | (uint32_t{file[pos + 1]} << 16) |
                            (uint32_t{file[pos + 2]} << 8) | file[pos + 3];
    // Subtracting from the file size cannot go below zero here, thanks to the loop condition. A
    // damaged length ends the walk, and the chunks after it keep the CRCs they have.
    if (length > file.size() - pos - 12) break;
    // The CRC covers the type and the data but not the length.
    const uLong crc = crc32(0, &file[pos + 4], 4 + length);
    const size_t at = pos + 8 + length;
    file[at] = static_cast<uint8_t>(crc >> 24);
    file[at + 1] = static_cast<uint8_t>(crc >> 16);
    file[at + 2] = static_cast<uint8_t>(crc >> 8);
    file[at + 3] = static_cast<uint8_t>(crc);
    // For IHDR, pos is 8 and length 13, so the CRC sits at 29 and the next chunk starts at 33.
    pos = at + 4;
  }
}

Bytes png_seed(int color_type, int bit_depth, uint32_t width, uint32_t height, bool interlaced, unsigned seed) {
  imagetest::PngDescription d;
  d.color_type = color_type;
  d.bit_depth = bit_depth;
  d.width = width;
  d.height = height;
  d.interlaced = interlaced;
  std::mt19937 rng(seed);
  // A depth of 4 gives 15 and a depth of 16 gives 65535.
  uint32_t max_value = (1u << bit_depth) - 1;
  if (color_type == PNG_COLOR_TYPE_PALETTE) {
    for (int i = 0; i < 6; ++i) d.palette.push_back({static_cast<png_byte>(rng()), 0, static_cast<png_byte>(i)});
    d.palette_alpha = {0, 128};
    // The palette has six colours, so larger indices would make the seed itself invalid.
    max_value = 5;
  }
  const size_t samples = static_cast<size_t>(width) * height * imagetest::png_channels(color_type);
  for (size_t i = 0; i < samples; ++i) d.samples.push_back(static_cast<uint16_t>(rng() % (max_value + 1)));
  return imagetest::write_png(d);
}

// Reads every byte of the image, so a wrong size shows up under AddressSanitizer.
uint64_t checksum(const CpuImage& image) {
  return std::accumulate(image.pixels, image.pixels + image.byte_size(), uint64_t{0});
}

TEST(ImageFuzz, MutatedPngFilesLoadOrAreRefused) {
  testenv::LogCapture log;  // keeps the console quiet
  const std::vector<Bytes> seeds = {
      png_seed(PNG_COLOR_TYPE_GRAY, 4, 13, 7, true, 1),     png_seed(PNG_COLOR_TYPE_GRAY, 16, 9, 5, false, 2),
      png_seed(PNG_COLOR_TYPE_PALETTE, 4, 10, 6, false, 3), png_seed(PNG_COLOR_TYPE_GRAY_ALPHA, 8, 7, 7, true, 4),
      png_seed(PNG_COLOR_TYPE_RGB, 16, 6, 4, false, 5),     png_seed(PNG_COLOR_TYPE_RGB_ALPHA, 8, 12, 9, false, 6),
  };
  for (const Bytes& seed : seeds) ASSERT_FALSE(seed.empty());

  Mutator mutator(20240611);
  int loaded = 0;
  for (int i = 0; i < kInputsPerReader; ++i) {
    Bytes input = mutator.mutate(seeds[mutator.below(static_cast<uint32_t>(seeds.size()))]);
    // About half of the inputs get matching CRCs and can reach the decoder; the others exercise
    // the checksum handling.
    if (mutator.below(2) == 0) fix_png_crcs(input);

    std::vector<std::string> messages;
    DataFile* file = dataFileOpenMemory(input.data(), input.size());
    CpuImagePtr image = imgLoadTypePNG(file, messages);
    // Closed before the checks, because a failing ASSERT returns from the test at once; input has
    // to outlive the file.
    dataFileClose(file);
    ASSERT_FALSE(messages.empty()) << "input " << i;
    if (image) {
      ++loaded;
      ASSERT_GE(image->width, 1u);
      ASSERT_LE(image->width, kMaxImageFileDimension);
      ASSERT_LE(image->height, kMaxImageFileDimension);
      ASSERT_NE(image->pixels, nullptr);
      checksum(*image);
      // rfind from position 0 matches only a prefix.
      ASSERT_EQ(messages.back().rfind("loaded texture ", 0), 0u) << "input " << i;
    } else {
      ASSERT_EQ(messages.back().find("loaded texture"), std::string::npos) << "input " << i;
    }
  }
  // The mutations must leave some files intact enough to load, or the test
  // exercises nothing but the early refusals.
  EXPECT_GT(loaded, 20);
  // At least one refusal is needed too, or the error path was never taken.
  EXPECT_LT(loaded, kInputsPerReader);
}

Bytes to_bytes(const std::string& s) { return Bytes(s.begin(), s.end()); }

TEST(ImageFuzz, MutatedHdrFilesLoadOrAreRefused) {
  testenv::LogCapture log;
  std::mt19937 rng(7);
  auto pixels = [&](size_t count) {
    std::vector<imagetest::Rgbe> out;
    while (out.size() < count) {
      const imagetest::Rgbe p{static_cast<uint8_t>(rng()), static_cast<uint8_t>(rng()), static_cast<uint8_t>(rng()),
                              static_cast<uint8_t>(rng() % 20 + 120)};
      for (uint32_t k = rng() % 5; k > 0 && out.size() < count; --k) out.push_back(p);
    }
    // A scanline starting with red 1 or 2 could be taken for a repeat code or a run-length header.
    if (out[0].r == 1 || out[0].r == 2) out[0].r = 3;
    return out;
  };
  std::string rle = imagetest::hdr_header(24, 4);
  for (int y = 0; y < 4; ++y) rle += imagetest::hdr_rle_scanline(pixels(24));
  std::string old = imagetest::hdr_header(9, 3);
  for (int y = 0; y < 3; ++y) {
    std::vector<imagetest::Rgbe> row = pixels(9);
    for (auto& p : row)
      if (p.r == 1) p.r = 3;
    old += imagetest::hdr_flat(row);
  }
  // Each row is one pixel, a repeat of 43 and a repeat of 1 << 8: 1 + 43 + 256 = 300.
  std::string repeats = imagetest::hdr_header(300, 2, "") + imagetest::hdr_flat({{5, 6, 7, 128}}) +
                        imagetest::hdr_bytes({1, 1, 1, 43, 1, 1, 1, 1}) + imagetest::hdr_flat({{5, 6, 7, 128}}) +
                        imagetest::hdr_bytes({1, 1, 1, 43, 1, 1, 1, 1});
  std::string narrow = imagetest::hdr_header(3, 2) + imagetest::hdr_flat(pixels(6));
  const std::vector<Bytes> seeds = {to_bytes(rle), to_bytes(old), to_bytes(repeats), to_bytes(narrow)};
  for (const Bytes& seed : seeds) {
    RadianceHdrImage image;
    // A seed that does not read would make the refusals of its mutations meaningless.
    ASSERT_TRUE(radiance_hdr_read(seed.data(), seed.size(), &image));
  }

  Mutator mutator(77);
  int loaded = 0;
  for (int i = 0; i < kInputsPerReader; ++i) {
    const Bytes input = mutator.mutate(seeds[mutator.below(static_cast<uint32_t>(seeds.size()))]);
    // Declared inside the loop so that the checks for an empty result see this call alone.
    RadianceHdrImage image;
    if (radiance_hdr_read(input.data(), input.size(), &image)) {
      ++loaded;
      ASSERT_GE(image.width, 1);
      ASSERT_GE(image.height, 1);
      ASSERT_LE(image.width, static_cast<int32_t>(kMaxImageFileDimension));
      ASSERT_EQ(image.rgb.size(), static_cast<size_t>(image.width) * image.height * 3) << "input " << i;
    } else {
      // A refused file must leave no half-decoded pixels behind for the caller.
      ASSERT_EQ(image.width, 0);
      ASSERT_TRUE(image.rgb.empty());
    }
  }
  EXPECT_GT(loaded, 20);
  EXPECT_LT(loaded, kInputsPerReader);
}

}  // namespace
