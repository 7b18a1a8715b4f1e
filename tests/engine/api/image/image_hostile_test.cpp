// Small image files that claim far more than they hold: the readers refuse them
// without allocating what they claim. Every file is built here from bytes.
#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "engine/api/image/image_files.h"
#include "engine/api/image/image_type.h"
#include "support/image_hdr_writer.h"
#include "support/image_png_writer.h"
#include "support/image_test_log.h"
#include "support/peak_memory.h"
#include "system/data.h"

namespace image_hostile_test {

namespace {

using Bytes = std::vector<uint8_t>;

// A claimed length that is refused must not cost more than this.
constexpr uint64_t kAllowedRiseMb = 64;

void put_be32(Bytes& out, uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<uint8_t>(v >> shift));
}

// A whole chunk: length, type, data, CRC over type and data.
void put_chunk(Bytes& out, const char type[4], const Bytes& data) {
  put_be32(out, static_cast<uint32_t>(data.size()));
  Bytes typed(type, type + 4);
  typed.insert(typed.end(), data.begin(), data.end());
  out.insert(out.end(), typed.begin(), typed.end());
  put_be32(out, static_cast<uint32_t>(crc32(0, typed.data(), static_cast<uInt>(typed.size()))));
}

// The signature and an IHDR chunk for an 8-bit image of `color_type`.
Bytes png_head(uint32_t width, uint32_t height, uint8_t color_type = 2) {
  Bytes out = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
  Bytes ihdr;
  put_be32(ihdr, width);
  put_be32(ihdr, height);
  ihdr.insert(ihdr.end(), {8, color_type, 0, 0, 0});
  put_chunk(out, "IHDR", ihdr);
  return out;
}

// A chunk header claiming 2^31 - 1 bytes, with nothing after it.
void put_huge_chunk_header(Bytes& out, const std::string& type) {
  put_be32(out, 0x7fffffffu);
  out.insert(out.end(), type.begin(), type.end());
}

std::vector<std::string> decode(const Bytes& bytes, CpuImagePtr* image) {
  std::vector<std::string> messages;
  DataFile* file = dataFileOpenMemory(bytes.data(), bytes.size());
  *image = imgLoadTypePNG(file, messages);
  dataFileClose(file);
  return messages;
}

std::string joined(const std::vector<std::string>& messages) {
  std::string text;
  for (const auto& m : messages) text += m + " | ";
  return text;
}

// Ancillary chunks the reader has no use for, chunks it reads, and one no
// library knows: each claims 2^31 - 1 bytes right after the header in a 41-byte
// file. The reader must give up at the end of the file, not after allocating
// the claimed length.
TEST(HostileImages, PngChunksClaimingTwoGigabytesAreRefusedWithoutAllocatingThem) {
  ASSERT_TRUE(testenv::PeakMemory::available());
  const char* kTypes[] = {"sCAL", "zTXt", "iTXt", "sPLT", "pCAL", "tEXt", "iCCP", "eXIf", "gAMA", "cHRM", "sRGB",
                          "bKGD", "hIST", "sBIT", "pHYs", "oFFs", "tIME", "PLTE", "tRNS", "IDAT", "vpAg", "abCd"};
  for (const char* type : kTypes) {
    Bytes file = png_head(1, 1);
    put_huge_chunk_header(file, type);
    ASSERT_EQ(file.size(), 41u);
    testenv::PeakMemory memory;
    CpuImagePtr image;
    const std::vector<std::string> messages = decode(file, &image);
    EXPECT_EQ(image, nullptr) << type;
    EXPECT_FALSE(messages.empty()) << type;
    EXPECT_LT(memory.rise_mb(), kAllowedRiseMb) << type << ": " << joined(messages);
  }
}

// The same claims after the image data, where the library reads the trailing
// chunks: a whole 1 x 1 image whose IEND is replaced by the claim.
TEST(HostileImages, PngTrailingChunksClaimingTwoGigabytesAreRefusedWithoutAllocatingThem) {
  imagetest::PngDescription d;
  d.color_type = PNG_COLOR_TYPE_RGB;
  d.width = 1;
  d.height = 1;
  d.samples = {1, 2, 3};
  const Bytes whole = imagetest::write_png(d);
  ASSERT_GT(whole.size(), 12u);
  for (const char* type : {"zTXt", "iTXt", "tEXt", "sPLT", "eXIf"}) {
    Bytes file(whole.begin(), whole.end() - 12);  // without IEND
    put_huge_chunk_header(file, type);
    testenv::PeakMemory memory;
    CpuImagePtr image;
    const std::vector<std::string> messages = decode(file, &image);
    EXPECT_EQ(image, nullptr) << type;
    EXPECT_LT(memory.rise_mb(), kAllowedRiseMb) << type << ": " << joined(messages);
  }
}

// Skipping the chunks the reader does not use changes nothing about the pixels.
TEST(HostileImages, PngWithAncillaryChunksStillLoadsItsPixels) {
  imagetest::PngDescription d;
  d.color_type = PNG_COLOR_TYPE_PALETTE;
  d.width = 2;
  d.height = 1;
  d.palette = {{10, 20, 30}, {40, 50, 60}};
  d.palette_alpha = {128};
  d.samples = {0, 1};
  const Bytes plain = imagetest::write_png(d);
  ASSERT_FALSE(plain.empty());
  // Ancillary chunks between IHDR (ending at byte 33) and the palette, and one
  // before IEND.
  Bytes file(plain.begin(), plain.begin() + 33);
  put_chunk(file, "gAMA", {0, 0, 0xb1, 0x8f});
  const char kText[] = "Comment\0made by hand";
  put_chunk(file, "tEXt", Bytes(kText, kText + sizeof kText - 1));
  put_chunk(file, "abCd", {1, 2, 3});
  file.insert(file.end(), plain.begin() + 33, plain.end() - 12);
  put_chunk(file, "zTXt", {'k', 0, 0, 0x78, 0x9c, 0x03, 0x00, 0x00, 0x00, 0x00, 0x01});
  file.insert(file.end(), plain.end() - 12, plain.end());

  CpuImagePtr image;
  const std::vector<std::string> messages = decode(file, &image);
  ASSERT_NE(image, nullptr) << joined(messages);
  ASSERT_EQ(image->image_type, IMAGE_TYPE_RGBA8);
  const Bytes expected = {10, 20, 30, 128, 40, 50, 60, 255};
  EXPECT_EQ(Bytes(image->pixels, image->pixels + 8), expected);
}

struct SizeCase {
  uint32_t width;
  uint32_t height;
  bool over_budget;
};

// Sides within kMaxImageFileDimension whose product is not within
// kMaxImageFilePixels, and sizes at the budget: files without image data, so
// the ones within the budget fail later, when the data is missing.
const SizeCase kSizes[] = {
    {16384, 16384, true}, {16384, 4097, true}, {8193, 8192, true}, {4097, 16384, true},
    {16384, 4096, false}, {8192, 8192, false}, {4096, 16384, false}, {1, 16384, false},
};

TEST(HostileImages, PngPixelBudgetIsCheckedBeforeAllocating) {
  for (const SizeCase& c : kSizes) {
    Bytes file = png_head(c.width, c.height);
    put_chunk(file, "IDAT", {});
    put_chunk(file, "IEND", {});
    testenv::PeakMemory memory;
    CpuImagePtr image;
    const std::vector<std::string> messages = decode(file, &image);
    EXPECT_EQ(image, nullptr) << c.width << " x " << c.height;
    const bool refused_for_size = std::any_of(messages.begin(), messages.end(), [](const std::string& m) {
      return m.find("pixels") != std::string::npos;
    });
    EXPECT_EQ(refused_for_size, c.over_budget) << c.width << " x " << c.height << ": " << joined(messages);
    EXPECT_LT(memory.rise_mb(), kAllowedRiseMb) << c.width << " x " << c.height;
  }
}

// A Radiance scanline of `width` equal pixels in the old encoding: one pixel
// and repeat codes of 8 more bits each (12 bytes for widths up to 65535).
std::string hdr_repeated_scanline(uint32_t width) {
  std::string line = imagetest::hdr_bytes({100, 110, 120, 128});
  uint32_t left = width - 1;
  for (int shift = 0; left > 0; shift += 8) {
    const uint32_t code = (left >> shift) & 0xff;
    line += imagetest::hdr_bytes({1, 1, 1, static_cast<int>(code)});
    left &= ~(0xffu << shift);
  }
  return line;
}

// A hostile 196 KB file: a valid 16384 x 16384 image, every scanline 12
// bytes. Each side is within the limit, the 3 GiB of floats it needs are not.
TEST(HostileImages, HdrOverThePixelBudgetIsRefusedFromItsHeader) {
  const std::string scanline = hdr_repeated_scanline(16384);
  ASSERT_EQ(scanline.size(), 12u);
  std::string file = imagetest::hdr_header(16384, 16384);
  file.reserve(file.size() + 16384 * scanline.size());
  for (int y = 0; y < 16384; ++y) file += scanline;
  ASSERT_LT(file.size(), 200u * 1024);

  testenv::LogCapture log;
  testenv::PeakMemory memory;
  RadianceHdrImage image;
  EXPECT_FALSE(radiance_hdr_read(reinterpret_cast<const uint8_t*>(file.data()), file.size(), &image));
  EXPECT_TRUE(log.contains("Radiance HDR: image size 16384 x 16384 is more than 67108864 pixels")) << log.text();
  EXPECT_TRUE(image.rgb.empty());
  EXPECT_LT(memory.rise_mb(), kAllowedRiseMb);

  // The same through the asset folder.
  imagetest::AssetDir assets;
  assets.write("sky/huge.hdr", file);
  log.clear();
  EXPECT_EQ(GFXAPI::imgLoadTypeHDR("sky/huge.hdr", IMAGE_TYPE_RGBA16F), nullptr);
  EXPECT_TRUE(log.contains("is more than 67108864 pixels")) << log.text();
  EXPECT_TRUE(log.contains("Unable to read <sky/huge.hdr>")) << log.text();
}

TEST(HostileImages, HdrPixelBudgetTable) {
  testenv::LogCapture log;
  for (const SizeCase& c : kSizes) {
    // Header only: sizes within the budget are refused for their missing
    // scanlines instead.
    const std::string file = imagetest::hdr_header(c.width, c.height) + imagetest::hdr_bytes({1, 2, 3, 4});
    log.clear();
    testenv::PeakMemory memory;
    RadianceHdrImage image;
    EXPECT_FALSE(radiance_hdr_read(reinterpret_cast<const uint8_t*>(file.data()), file.size(), &image));
    EXPECT_EQ(log.contains("pixels"), c.over_budget) << c.width << " x " << c.height << ": " << log.text();
    EXPECT_EQ(log.contains("cannot hold"), !c.over_budget) << c.width << " x " << c.height << ": " << log.text();
    EXPECT_LT(memory.rise_mb(), kAllowedRiseMb);
  }
}

// A wide panorama within the budget still reads, one scanline per row.
TEST(HostileImages, HdrWithinThePixelBudgetStillLoads) {
  const std::string scanline = hdr_repeated_scanline(16384);
  std::string file = imagetest::hdr_header(16384, 4);
  for (int y = 0; y < 4; ++y) file += scanline;
  RadianceHdrImage image;
  ASSERT_TRUE(radiance_hdr_read(reinterpret_cast<const uint8_t*>(file.data()), file.size(), &image));
  ASSERT_EQ(image.width, 16384);
  ASSERT_EQ(image.height, 4);
  ASSERT_EQ(image.rgb.size(), 16384u * 4 * 3);
  EXPECT_EQ(image.rgb.back(), imagetest::hdr_value(120, 128));
  EXPECT_EQ(image.rgb[3 * 9000], imagetest::hdr_value(100, 128));
}

// A file of exactly the pixel budget (8192 x 8192, 98 KB of repeat codes) is
// decoded straight into the image of the type the caller asks for: the rise
// is that image and little more (a float copy of the whole image beside it
// took up to 1.8 GB).
TEST(HostileImages, HdrAtThePixelBudgetDecodesIntoTheAskedImageOnly) {
  ASSERT_EQ(uint64_t{8192} * 8192, kMaxImageFilePixels);
  const std::string scanline = hdr_repeated_scanline(8192);
  std::string file = imagetest::hdr_header(8192, 8192);
  for (int y = 0; y < 8192; ++y) file += scanline;
  ASSERT_LT(file.size(), 100u * 1024);
  imagetest::AssetDir assets;
  assets.write("sky/budget.hdr", file);
  file = std::string();

  const struct {
    int32_t type;
    uint64_t bytes_per_pixel;
  } cases[] = {{IMAGE_TYPE_RGB32F, 12}};  // the type the environment maps and textures ask for
  for (const auto& c : cases) {
    testenv::LogCapture log;
    testenv::PeakMemory memory;
    CpuImagePtr image = GFXAPI::imgLoadTypeHDR("sky/budget.hdr", c.type);
    ASSERT_NE(image, nullptr) << c.type << ": " << log.text();
    const uint64_t image_mb = kMaxImageFilePixels * c.bytes_per_pixel >> 20;
    EXPECT_LT(memory.rise_mb(), image_mb + kAllowedRiseMb) << c.type;
    ASSERT_EQ(image->width, 8192u);
    ASSERT_EQ(image->height, 8192u);
    const size_t last = (size_t{8192} * 8192 - 1);
    if (c.type == IMAGE_TYPE_RGB32F) {
      const auto* px = reinterpret_cast<const float*>(image->pixels);
      EXPECT_EQ(px[0], imagetest::hdr_value(100, 128));
      EXPECT_EQ(px[last * 3 + 2], imagetest::hdr_value(120, 128));
    } else {
      const auto* px = reinterpret_cast<const uint16_t*>(image->pixels);
      EXPECT_EQ(px[0], image_half_from_float(imagetest::hdr_value(100, 128)));
      EXPECT_EQ(px[last * 4 + 2], image_half_from_float(imagetest::hdr_value(120, 128)));
      EXPECT_EQ(px[last * 4 + 3], image_half_from_float(1.0));
    }
  }
}

}  // namespace

}  // namespace image_hostile_test
