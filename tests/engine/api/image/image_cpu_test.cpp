/*
 * Checks CPU-side images: imgCreate must hand out zeroed, tightly packed pixels, give depth types
 * no pixels and refuse impossible sizes and types with a logged message, and imgConvert must
 * translate a run of pixels between layouts or fail without writing. The expected bytes are
 * written out by hand, and the last test joins the two functions by converting a whole image there
 * and back.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "engine/api/image/cpu_image.h"
#include "support/test_env.h"
#include "engine/api/image/image_type.h"

namespace {

TEST(CpuImage, CreateGivesZeroFilledRowsWithoutGaps) {
  const struct {
    uint32_t width, height;
    int32_t type;
    size_t bytes_per_pixel;
  } cases[] = {{3, 2, IMAGE_TYPE_RGBA8, 4},   {7, 5, IMAGE_TYPE_RGB8, 3},    {1, 1, IMAGE_TYPE_R8, 1},
               {5, 3, IMAGE_TYPE_RGB32F, 12}, {2, 9, IMAGE_TYPE_RGB16F, 6},  {4, 4, IMAGE_TYPE_RGBA32F, 16},
               {6, 1, IMAGE_TYPE_R16F, 2},    {1, 6, IMAGE_TYPE_STENCIL8, 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE("image type " + std::to_string(c.type));
    CpuImagePtr image = imgCreate(c.width, c.height, c.type);
    ASSERT_NE(image, nullptr);
    EXPECT_EQ(image->width, c.width);
    EXPECT_EQ(image->height, c.height);
    EXPECT_EQ(image->image_type, c.type);
    EXPECT_EQ(image->depth, 1);
    EXPECT_EQ(image->layers, 1);
    ASSERT_NE(image->pixels, nullptr);
    const size_t size = c.width * c.height * c.bytes_per_pixel;
    EXPECT_EQ(image->byte_size(), size);
    EXPECT_TRUE(std::all_of(image->pixels, image->pixels + size, [](uint8_t b) { return b == 0; }));
    // Row y starts right after row y - 1.
    for (uint32_t y = 0; y < c.height; ++y) {
      EXPECT_EQ(image->row(y), image->pixels + y * c.width * c.bytes_per_pixel);
    }
    // A row index equal to the height is one past the end and must give null, not a pointer behind
    // the pixels.
    EXPECT_EQ(image->row(c.height), nullptr);
  }
}

TEST(CpuImage, DepthTypesHaveNoPixels) {
  for (int32_t type : {IMAGE_TYPE_DEPTH32F, IMAGE_TYPE_DEPTH32F_TARGET, IMAGE_TYPE_DEPTH32F_STENCIL8}) {
    CpuImagePtr image = imgCreate(16, 8, type);
    ASSERT_NE(image, nullptr) << type;
    // The image object still exists with its size and type, so code that takes images of unknown
    // type has to test pixels for null before touching them.
    EXPECT_EQ(image->pixels, nullptr);
    EXPECT_EQ(image->byte_size(), 0u);
    EXPECT_EQ(image->row(0), nullptr);
    EXPECT_EQ(image->width, 16u);
    EXPECT_EQ(image->image_type, type);
  }
}

TEST(CpuImage, ImpossibleImagesAreRefusedWithAMessage) {
  // 65536 * 65536 is 2^32, one more than 32 bits can hold, and would wrap to 0 pixels; 4294967295
  // * 2 would wrap to 4294967294.
  const struct {
    uint32_t width, height;
    int32_t type;
    const char* message;
  } cases[] = {
      {0, 4, IMAGE_TYPE_RGBA8, "Cannot create an empty CPU image (0 x 4)"},
      {4, 0, IMAGE_TYPE_R8, "Cannot create an empty CPU image (4 x 0)"},
      // width x height must fit 32 bits.
      {65536, 65536, IMAGE_TYPE_R8, "CPU image of 65536 x 65536 pixels is too large"},
      {0xffffffffu, 2, IMAGE_TYPE_R8, "CPU image of 4294967295 x 2 pixels is too large"},
      {4, 4, IMAGE_TYPE_RG32F, "Cannot create a CPU image of image type 14 (4 x 4)"},
      {4, 4, 0, "Cannot create a CPU image of image type 0 (4 x 4)"},
      {4, 4, 24, "Cannot create a CPU image of image type 24 (4 x 4)"},
  };
  testenv::LogCapture log;
  for (const auto& c : cases) {
    // Without this a message left by the previous case could satisfy the check.
    log.clear();
    EXPECT_EQ(imgCreate(c.width, c.height, c.type), nullptr) << c.message;
    EXPECT_TRUE(log.contains(c.message)) << log.text();
  }
}

struct ConvertCase {
  int32_t src_type;
  std::vector<uint8_t> src;
  int32_t dst_type;
  std::vector<uint8_t> expected;
};

TEST(CpuImage, ConvertsBetweenTheEightBitLayouts) {
  // Two pixels each; the grey value is (r + g + b) / 3 with integer division.
  const ConvertCase cases[] = {
      {IMAGE_TYPE_RGBA8, {10, 20, 30, 40, 255, 254, 254, 7}, IMAGE_TYPE_RGB8, {10, 20, 30, 255, 254, 254}},
      {IMAGE_TYPE_RGBA8, {10, 20, 30, 40, 255, 254, 254, 7}, IMAGE_TYPE_R8, {20, 254}},
      {IMAGE_TYPE_RGBA8, {10, 20, 30, 40, 1, 1, 0, 7}, IMAGE_TYPE_RG8, {20, 40, 0, 7}},
      {IMAGE_TYPE_RGB8, {10, 20, 30, 255, 255, 255}, IMAGE_TYPE_RGBA8, {10, 20, 30, 255, 255, 255, 255, 255}},
      {IMAGE_TYPE_RGB8, {10, 20, 30, 255, 255, 254}, IMAGE_TYPE_R8, {20, 254}},
      {IMAGE_TYPE_RGB8, {10, 20, 30, 2, 2, 1}, IMAGE_TYPE_RG8, {20, 255, 1, 255}},
      {IMAGE_TYPE_R8, {40, 0}, IMAGE_TYPE_RGBA8, {40, 40, 40, 255, 0, 0, 0, 255}},
      {IMAGE_TYPE_R8, {40, 200}, IMAGE_TYPE_RGB8, {40, 40, 40, 200, 200, 200}},
      // The same type is a plain copy, whatever the layout.
      {IMAGE_TYPE_RG16F, {1, 2, 3, 4, 5, 6, 7, 8}, IMAGE_TYPE_RG16F, {1, 2, 3, 4, 5, 6, 7, 8}},
      {IMAGE_TYPE_R8, {9, 8}, IMAGE_TYPE_R8, {9, 8}},
  };
  for (const ConvertCase& c : cases) {
    SCOPED_TRACE(std::to_string(c.src_type) + " -> " + std::to_string(c.dst_type));
    // One spare byte after the destination must stay untouched.
    std::vector<uint8_t> dst(c.expected.size() + 1, 0xee);
    // The last argument counts pixels, not bytes.
    EXPECT_TRUE(imgConvert(c.src.data(), c.src_type, dst.data(), c.dst_type, 2));
    EXPECT_EQ(std::vector<uint8_t>(dst.begin(), dst.end() - 1), c.expected);
    EXPECT_EQ(dst.back(), 0xee);
  }
}

TEST(CpuImage, UnsupportedConversionsLeaveTheDestinationAlone) {
  // The message prints both types in hex, the destination without a prefix, so IMAGE_TYPE_RG8
  // shows as 0xd on the left and d on the right.
  const struct {
    int32_t src, dst;
    const char* message;
  } cases[] = {
      {IMAGE_TYPE_RG8, IMAGE_TYPE_RGBA8, "Unsupported image format:format:0xd , dstFormat:1"},
      {IMAGE_TYPE_RGBA8, IMAGE_TYPE_RGBA16F, "Unsupported image format:format:0x1 , dstFormat:9"},
      {IMAGE_TYPE_R8, IMAGE_TYPE_RG8, "Unsupported image format:format:0xa , dstFormat:d"},
      {IMAGE_TYPE_RGB32F, IMAGE_TYPE_RGB8, "Unsupported image format:format:0x6 , dstFormat:5"},
  };
  testenv::LogCapture log;
  for (const auto& c : cases) {
    log.clear();
    // Four pixels of the widest type here, RGB32F, take 48 bytes, so 64 keeps a conversion that
    // wrongly runs inside the buffers, where the 0xee check finds it.
    std::vector<uint8_t> src(64, 77);
    std::vector<uint8_t> dst(64, 0xee);
    EXPECT_FALSE(imgConvert(src.data(), c.src, dst.data(), c.dst, 4));
    EXPECT_TRUE(std::all_of(dst.begin(), dst.end(), [](uint8_t b) { return b == 0xee; }));
    EXPECT_TRUE(log.contains(c.message)) << log.text();
  }
}

TEST(CpuImage, ConvertsWholeImages) {
  CpuImagePtr rgb = imgCreate(5, 3, IMAGE_TYPE_RGB8);
  ASSERT_NE(rgb, nullptr);
  for (size_t i = 0; i < rgb->byte_size(); ++i) {
    // 7 is odd, so the 45 bytes all differ even after wrapping at 256 (index 44 gives 308 - 256 =
    // 52), and a swapped or shifted byte shows.
    rgb->pixels[i] = static_cast<uint8_t>(i * 7);
  }
  CpuImagePtr rgba = imgCreate(5, 3, IMAGE_TYPE_RGBA8);
  ASSERT_NE(rgba, nullptr);
  ASSERT_TRUE(imgConvert(rgb->pixels, rgb->image_type, rgba->pixels, rgba->image_type, 15));
  CpuImagePtr back = imgCreate(5, 3, IMAGE_TYPE_RGB8);
  ASSERT_TRUE(imgConvert(rgba->pixels, rgba->image_type, back->pixels, back->image_type, 15));
  // Nothing is lost on the way: going to RGBA8 only adds an alpha of 255, and coming back drops
  // it.
  EXPECT_EQ(std::memcmp(rgb->pixels, back->pixels, rgb->byte_size()), 0);
  for (size_t p = 0; p < 15; ++p) {
    EXPECT_EQ(rgba->pixels[p * 4 + 3], 255);
  }
}

}  // namespace
