/*
 * Checks on a Vulkan device that textures of the listed image types can be created, cleared,
 * filled, read back and released. A row of kTypes is turned both into a clear command and into the
 * texel that clear must leave, so clear_for and expected_texel have to agree on values and masks.
 * Upload tests send seeded random pixels and compare the read-back byte for byte in the CPU
 * layout. Where clears and uploads share a recording, their order decides the result, since later
 * ones overwrite earlier ones. Refusals are judged by captured log text together with zero ids,
 * null views or unchanged pixels.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "engine/api/image/cpu_image.h"
#include "engine/api/grd_buffer.h"
#include "engine/api/grd_context.h"
#include "support/test_env.h"
#include "engine/api/texture.h"
#include "engine/api/texture_transfer.h"
#include "support/gpu_test_env.h"
#include "support/texture_gpu_env.h"
#include "engine/api/image_format.h"

namespace {

using testenv::count_of;

// IEEE half of a float that has an exact half (normal numbers, no rounding needed).
uint16_t to_half(float f) {
  uint32_t bits;
  std::memcpy(&bits, &f, 4);
  const uint32_t sign = (bits >> 16) & 0x8000u;
  // Exchanges the float's exponent bias of 127 for the half's 15: 0.25f stores 125, which becomes
  // 13, and 13 << 10 gives 0x3400. Zero would come out as -112 and spill into the other bits, so
  // the input must stay in the normal range.
  const int32_t exponent = static_cast<int32_t>((bits >> 23) & 0xFF) - 127 + 15;
  const uint32_t mantissa = (bits >> 13) & 0x3FFu;
  return static_cast<uint16_t>(sign | (static_cast<uint32_t>(exponent) << 10) | mantissa);
}

void append(std::vector<uint8_t>& out, const void* data, std::size_t size) {
  const auto* p = static_cast<const uint8_t*>(data);
  out.insert(out.end(), p, p + size);
}

// Selects both the clear call in clear_for and the byte encoding in expected_texel; a new value
// needs a case in each of the two switches.
enum class Numbers { kUnorm, kHalf, kFloat, kUint, kDepth, kDepthStencil, kStencil };

// channels bounds the colour loops, while channel_bytes is read just for kUint, to build the mask.
// The other kinds have their widths written into the switch in expected_texel.
struct TypeCase {
  int32_t type;
  Numbers numbers;
  int channels;      // in the CPU layout
  int channel_bytes; // unsigned integers: the channel width
};

// Every row of the image-type table.
const std::vector<TypeCase> kTypes = {
    {IMAGE_TYPE_RGBA8, Numbers::kUnorm, 4, 1},
    {IMAGE_TYPE_DEPTH32F, Numbers::kDepth, 1, 4},
    {IMAGE_TYPE_DEPTH32F_TARGET, Numbers::kDepth, 1, 4},
    {IMAGE_TYPE_DEPTH32F_STENCIL8, Numbers::kDepthStencil, 1, 4},
    {IMAGE_TYPE_RGB8, Numbers::kUnorm, 3, 1},
    {IMAGE_TYPE_RGB32F, Numbers::kFloat, 3, 4},
    {IMAGE_TYPE_RGB16F, Numbers::kHalf, 3, 2},
    {IMAGE_TYPE_RGBA32F, Numbers::kFloat, 4, 4},
    {IMAGE_TYPE_RGBA16F, Numbers::kHalf, 4, 2},
    {IMAGE_TYPE_R8, Numbers::kUnorm, 1, 1},
    {IMAGE_TYPE_R16F, Numbers::kHalf, 1, 2},
    {IMAGE_TYPE_R32F, Numbers::kFloat, 1, 4},
    {IMAGE_TYPE_RG8, Numbers::kUnorm, 2, 1},
    {IMAGE_TYPE_RG32F, Numbers::kFloat, 2, 4},
    {IMAGE_TYPE_RG16F, Numbers::kHalf, 2, 2},
    {IMAGE_TYPE_RGBA8UI, Numbers::kUint, 4, 1},
    {IMAGE_TYPE_RGBA16UI, Numbers::kUint, 4, 2},
    {IMAGE_TYPE_RG32UI, Numbers::kUint, 2, 4},
    {IMAGE_TYPE_R32UI, Numbers::kUint, 1, 4},
    {IMAGE_TYPE_R16UI, Numbers::kUint, 1, 2},
    {IMAGE_TYPE_R8UI, Numbers::kUint, 1, 1},
    {IMAGE_TYPE_STENCIL8, Numbers::kStencil, 1, 1},
    {IMAGE_TYPE_RGBA32UI, Numbers::kUint, 4, 4},
};

// Each value is its byte below divided by 255, so the UNORM conversion lands on that byte: 51 /
// 255 is 0.2, stored as 51. Four different values make swapped channels show.
constexpr float kUnormValues[4] = {51.0f / 255.0f, 102.0f / 255.0f, 153.0f / 255.0f, 204.0f / 255.0f};
constexpr uint8_t kUnormBytes[4] = {51, 102, 153, 204};
constexpr float kFloatValues[4] = {0.25f, -0.5f, 0.75f, 2.0f};
// The low 8 and low 16 bits differ from channel to channel, so the values stay distinct after
// masking: 8-bit channels hold 0x07, 0xEF, 0x03 and 0xFF.
constexpr uint32_t kUintValues[4] = {0x12345607u, 0x89ABCDEFu, 0x00000003u, 0xFFFFFFFFu};
constexpr float kDepth = 0.375f;
constexpr uint32_t kStencil = 0xA5;

// The texel a clear with the case's values leaves, in the CPU layout.
std::vector<uint8_t> expected_texel(const TypeCase& c) {
  std::vector<uint8_t> t;
  switch (c.numbers) {
    case Numbers::kUnorm:
      append(t, kUnormBytes, c.channels);
      break;
    case Numbers::kFloat:
      append(t, kFloatValues, 4 * c.channels);
      break;
    case Numbers::kHalf:
      for (int i = 0; i < c.channels; ++i) {
        const uint16_t h = to_half(kFloatValues[i]);
        append(t, &h, 2);
      }
      break;
    case Numbers::kUint:
      for (int i = 0; i < c.channels; ++i) {
        // Four-byte channels are handled apart because shifting a 32-bit value by 32 is undefined.
        // For two bytes the mask is 0xFFFF, so 0x12345607 becomes 0x5607, and the append below
        // takes its low bytes first, 07 56, on a little-endian host.
        const uint32_t mask = c.channel_bytes == 4 ? 0xFFFFFFFFu : ((1u << (8 * c.channel_bytes)) - 1);
        const uint32_t v = kUintValues[i] & mask;
        append(t, &v, c.channel_bytes);
      }
      break;
    case Numbers::kDepth:
      append(t, &kDepth, 4);
      break;
    case Numbers::kDepthStencil:
      // The stencil byte follows the depth without padding, so this texel has 5 bytes although its
      // table row says 4.
      append(t, &kDepth, 4);
      t.push_back(static_cast<uint8_t>(kStencil));
      break;
    case Numbers::kStencil:
      t.push_back(static_cast<uint8_t>(kStencil));
      break;
  }
  return t;
}

// Records the clear whose result expected_texel describes. Colour kinds fill value and reach the
// shared call at the end; depth and stencil kinds have their own calls and return early, so no
// colour clear is recorded for them. The caller begins and ends the recording.
void clear_for(GpuRecording& rec, const TypeCase& c, int32_t id) {
  VkClearColorValue value{};
  switch (c.numbers) {
    case Numbers::kUnorm:
      std::memcpy(value.float32, kUnormValues, sizeof(kUnormValues));
      break;
    case Numbers::kFloat:
    case Numbers::kHalf:
      std::memcpy(value.float32, kFloatValues, sizeof(kFloatValues));
      break;
    case Numbers::kUint:
      for (int i = 0; i < 4; ++i) {
        const uint32_t mask = c.channel_bytes == 4 ? 0xFFFFFFFFu : ((1u << (8 * c.channel_bytes)) - 1);
        value.uint32[i] = kUintValues[i] & mask;
      }
      break;
    case Numbers::kDepth:
      texture_clear_depth(rec, id, kDepth);
      return;
    case Numbers::kDepthStencil:
      texture_clear_depth(rec, id, kDepth);
      texture_clear_stencil(rec, id, kStencil);
      return;
    case Numbers::kStencil:
      texture_clear_stencil(rec, id, kStencil);
      return;
  }
  texture_clear_color(rec, id, 0, &value);
}

std::vector<uint8_t> repeated(const std::vector<uint8_t>& texel, std::size_t count) {
  std::vector<uint8_t> out;
  for (std::size_t i = 0; i < count; ++i) out.insert(out.end(), texel.begin(), texel.end());
  return out;
}

// mt19937 yields the same sequence for a seed on every platform, so a failure can be repeated. For
// float types the random bytes may form NaNs, which never compare equal as numbers, so the tests
// compare bytes.
CpuImagePtr random_image(uint32_t w, uint32_t h, int32_t type, uint32_t seed) {
  CpuImagePtr image = imgCreate(w, h, type);
  std::mt19937 rng(seed);
  for (std::size_t i = 0; i < image->byte_size(); ++i) image->pixels[i] = static_cast<uint8_t>(rng());
  return image;
}

class TextureTypesTest : public TextureGpuTest {
 protected:
  void SetUp() override {
    TextureGpuTest::SetUp();
    gputest::advance_frames(1);  // fresh staging ring
  }
};

TEST_F(TextureTypesTest, EveryImageTypeIsCreatedClearedAndReadBack) {
  // The odd size makes row padding visible: an RGB8 row is 15 bytes, no multiple of 4, and the
  // read-back must be 15 tightly packed texels.
  constexpr int32_t kW = 5, kH = 3;
  for (const TypeCase& c : kTypes) {
    SCOPED_TRACE(testing::Message() << "image type " << c.type);
    Texture* t = keep(txtCreate("type", kTextureKind2D, kW, kH, c.type));
    ASSERT_NE(t->id, 0);
    const TextureGpuRecord* record = texture_record_find(t->id);
    ASSERT_NE(record, nullptr);
    const VkFormat table = static_cast<VkFormat>(image_type_vk_format(c.type));
    // When a three-channel format is replaced by its four-channel one, substituted must be set,
    // and only then. The bytes read back below are in the CPU layout either way.
    EXPECT_TRUE(record->format == table || record->format == texture_four_channel_format(table));
    EXPECT_EQ(record->substituted != 0, record->format != table);

    GpuRecording rec = grdRecordingBegin();
    clear_for(rec, c, t->id);
    std::vector<uint8_t> bytes;
    ASSERT_TRUE(texture_read_level(rec, t->id, 0, 0, &bytes));
    grdRecordingEnd(rec);
    EXPECT_EQ(bytes, repeated(expected_texel(c), kW * kH));
    EXPECT_EQ(record->layout, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL);
  }
}

TEST_F(TextureTypesTest, UploadsKeepTheCpuPixelLayout) {
  for (const TypeCase& c : kTypes) {
    if (c.numbers == Numbers::kDepth || c.numbers == Numbers::kDepthStencil || c.type == IMAGE_TYPE_RG32F) {
      continue;  // no CPU images of these types
    }
    SCOPED_TRACE(testing::Message() << "image type " << c.type);
    Texture* t = keep(txtCreate("upload", kTextureKind2D, 37, 11, c.type));
    ASSERT_NE(t->id, 0);
    // The type doubles as the seed, so types get different but repeatable pixels. For a
    // substituted three-channel type, a match also shows that the alpha added on the way up is
    // dropped on the way back.
    CpuImagePtr image = random_image(37, 11, c.type, static_cast<uint32_t>(c.type));
    txtUpdate(t, image.get(), 0);
    std::vector<uint8_t> back;
    ASSERT_TRUE(texture_read_level_now(t->id, 0, 0, &back));
    EXPECT_EQ(back, std::vector<uint8_t>(image->pixels, image->pixels + image->byte_size()));
  }
}

TEST_F(TextureTypesTest, ThreeChannelStandInsAreLoggedOncePerType) {
  // Has to come before the two creations, or an RGB8 texture from an earlier test could already
  // have used up the one note counted below.
  texture_registry_shutdown();  // forget earlier notes
  testenv::LogCapture log;
  Texture* a = keep(txtCreate("a", kTextureKind2D, 4, 4, IMAGE_TYPE_RGB8));
  Texture* b = keep(txtCreate("b", kTextureKind2D, 4, 4, IMAGE_TYPE_RGB8));
  ASSERT_NE(a->id, 0);
  ASSERT_NE(b->id, 0);
  const TextureGpuRecord* record = texture_record_find(a->id);
  if (!record->substituted) {
    GTEST_SKIP() << "this device makes rgb8 storage images";
  }
  EXPECT_EQ(count_of(log.text(), "R8G8B8A8_UNORM stands in"), 1u) << log.text();
  EXPECT_EQ(texture_record_find(b->id)->format, record->format);
}

TEST_F(TextureTypesTest, LargeUploadsTakeAStagingBlockSmallOnesTheRingAndNeitherWaits) {
  testenv::LogCapture log;
  Texture* t = keep(txtCreate("big", kTextureKind2D, 256, 256, IMAGE_TYPE_RGBA8));
  CpuImagePtr full = random_image(256, 256, IMAGE_TYPE_RGBA8, 1);
  // Both marks are taken right before the upload: a moved offset then means that the ring was
  // used, and more block bytes mean that a block was.
  const uint32_t ring_before = gpu_buffer_ring(GpuRingKind::kStaging).offset;
  const uint64_t blocks_before = staging_blocks_bytes();
  txtUpdate(t, full.get(), 0);  // 262,144 bytes: a staging block of the slot
  EXPECT_EQ(gpu_buffer_ring(GpuRingKind::kStaging).offset, ring_before);
  EXPECT_GT(staging_blocks_bytes(), blocks_before);
  EXPECT_EQ(count_of(log.text(), "GPUFlushAndWaitIdle!"), 0u);
  std::vector<uint8_t> back;
  ASSERT_TRUE(texture_read_level_now(t->id, 0, 0, &back));
  EXPECT_EQ(back, std::vector<uint8_t>(full->pixels, full->pixels + full->byte_size()));

  log.clear();
  CpuImagePtr rows = random_image(256, 255, IMAGE_TYPE_RGBA8, 2);
  const uint64_t blocks_after_big = staging_blocks_bytes();
  texture_upload_region(t->id, 0, 0, 0, 256, 255, rows.get());  // one row short of the limit: the ring
  EXPECT_GT(gpu_buffer_ring(GpuRingKind::kStaging).offset, ring_before);
  EXPECT_EQ(staging_blocks_bytes(), blocks_after_big);
  EXPECT_EQ(count_of(log.text(), "GPUFlushAndWaitIdle!"), 0u);
  ASSERT_TRUE(texture_read_level_now(t->id, 0, 0, &back));
  EXPECT_EQ(0, std::memcmp(back.data(), rows->pixels, rows->byte_size()));
  // Row 255 starts at byte 256 x 255 x 4 = 261,120 and is 1,024 bytes long, the only row the
  // second upload leaves alone.
  EXPECT_EQ(0, std::memcmp(back.data() + rows->byte_size(), full->pixels + rows->byte_size(), 256 * 4))
      << "the last row keeps the first upload";
}

TEST_F(TextureTypesTest, RegionUploadsTouchOnlyTheirRowsAndColumns) {
  Texture* t = keep(txtCreate("region", kTextureKind2D, 8, 6, IMAGE_TYPE_RG8));
  CpuImagePtr base = random_image(8, 6, IMAGE_TYPE_RG8, 3);
  txtUpdate(t, base.get(), 0);
  CpuImagePtr patch = random_image(8, 6, IMAGE_TYPE_RG8, 4);
  // Rows 2..4, the first 5 pixels of each.
  texture_upload_region(t->id, 0, 0, 2, 5, 3, patch.get());
  std::vector<uint8_t> back;
  ASSERT_TRUE(texture_read_level_now(t->id, 0, 0, &back));
  for (uint32_t y = 0; y < 6; ++y) {
    for (uint32_t x = 0; x < 8; ++x) {
      // The source pixel is taken from the same row and column as the target, so row 2 of the
      // texture receives row 2 of patch, not its row 0. Pixel (4, 3) is the patch's and sits at
      // byte (3 * 8 + 4) * 2 = 56; pixel (5, 3) is still the base's.
      const bool patched = y >= 2 && y < 5 && x < 5;
      const uint8_t* want = (patched ? patch : base)->row(y) + x * 2;
      EXPECT_EQ(0, std::memcmp(back.data() + (y * 8 + x) * 2, want, 2)) << x << "," << y;
    }
  }
}

TEST_F(TextureTypesTest, RefusedUploadsChangeNothing) {
  testenv::LogCapture log;
  Texture* t = keep(txtCreate("refuse", kTextureKind2D, 4, 4, IMAGE_TYPE_RGBA8));
  CpuImagePtr base = random_image(4, 4, IMAGE_TYPE_RGBA8, 5);
  txtUpdate(t, base.get(), 0);
  CpuImagePtr other_type = random_image(4, 4, IMAGE_TYPE_R8, 6);
  CpuImagePtr big = random_image(8, 8, IMAGE_TYPE_RGBA8, 7);
  struct Case {
    const char* what;
    int32_t layer;
    uint32_t first_row, width, rows;
    const CpuImage* image;
  };
  const std::vector<Case> cases = {
      {"CPU image of type 10", 0, 0, 4, 4, other_type.get()},
      {"layer 1 of 1", 1, 0, 4, 4, base.get()},
      {"do not fit", 0, 2, 4, 3, base.get()},
      {"do not fit", 0, 0, 8, 8, big.get()},
  };
  // The third case asks for rows 2 to 4 of a texture that ends at row 3, and the fourth puts 8 x 8
  // on 4 x 4. The outcome is seen in the log and then in the pixels, which must still be the base
  // image's.
  for (const Case& c : cases) {
    texture_upload_region(t->id, c.layer, 0, c.first_row, c.width, c.rows, c.image);
    EXPECT_NE(log.text().find(c.what), std::string::npos) << c.what;
  }
  std::vector<uint8_t> back;
  ASSERT_TRUE(texture_read_level_now(t->id, 0, 0, &back));
  EXPECT_EQ(back, std::vector<uint8_t>(base->pixels, base->pixels + base->byte_size()));
}

TEST_F(TextureTypesTest, MipLevelsAndCubeFacesAreClearedApart) {
  Texture* t = keep(txtCreateWithMips("mips", kTextureKind2D, 40, 20, IMAGE_TYPE_RGBA8UI));
  ASSERT_EQ(t->mip_count, 6);
  VkClearColorValue a{}, b{};
  a.uint32[0] = 1;
  b.uint32[0] = 2;
  GpuRecording rec = grdRecordingBegin();
  // Level -1 means all levels, so this has to come before the clear of level 2, which then
  // replaces 1 by 2 there alone. From 40 x 20, level 1 is 20 x 10 and level 2 is 10 x 5.
  texture_clear_color(rec, t->id, -1, &a);
  texture_clear_color(rec, t->id, 2, &b);
  std::vector<uint8_t> level1, level2;
  ASSERT_TRUE(texture_read_level(rec, t->id, 1, 0, &level1));
  ASSERT_TRUE(texture_read_level(rec, t->id, 2, 0, &level2));
  grdRecordingEnd(rec);
  EXPECT_EQ(level1, repeated({1, 0, 0, 0}, 20 * 10));
  EXPECT_EQ(level2, repeated({2, 0, 0, 0}, 10 * 5));

  Texture* cube = keep(txtCreate("cube", kTextureKindCube, 4, 4, IMAGE_TYPE_R8UI));
  VkClearColorValue c{};
  c.uint32[0] = 3;
  rec = grdRecordingBegin();
  // The numbers are first level, level count, first face and face count, with -1 for all. All
  // faces become 1, then face 3 becomes 2, then face 0 becomes 3; the whole-cube clear must be
  // first or it would wipe the others.
  texture_clear_color_range(rec, cube->id, 0, -1, 0, -1, a);
  texture_clear_color_range(rec, cube->id, 0, 1, 3, 1, b);
  texture_clear_color(rec, cube->id, 0, &c);  // face 0 only
  std::vector<std::vector<uint8_t>> faces(6);
  for (int32_t face = 0; face < 6; ++face) {
    ASSERT_TRUE(texture_read_level(rec, cube->id, 0, face, &faces[face]));
  }
  grdRecordingEnd(rec);
  const uint8_t want[6] = {3, 1, 1, 2, 1, 1};
  for (int32_t face = 0; face < 6; ++face) {
    EXPECT_EQ(faces[face], std::vector<uint8_t>(16, want[face])) << "face " << face;
  }
}

TEST_F(TextureTypesTest, VolumesAndArraysTakeUploadsPerSliceAndLayer) {
  testenv::LogCapture log;
  Texture* volume = keep(txtCreateWithMips3D("volume", 8, 8, 4, IMAGE_TYPE_R16F));
  EXPECT_EQ(count_of(log.text(), "3d textures with non-equal dimensions might be problematic!"), 1u);
  ASSERT_NE(volume->id, 0);
  EXPECT_EQ(volume->kind, kTextureKind3D);
  EXPECT_EQ(volume->depth, 4);
  EXPECT_EQ(volume->mip_count, 4);
  Texture* cube3 = keep(txtCreateWithMips3D("even", 8, 8, 8, IMAGE_TYPE_R16F));
  EXPECT_EQ(count_of(log.text(), "3d textures with non-equal dimensions might be problematic!"), 1u);
  EXPECT_NE(cube3->id, 0);

  VkClearColorValue zero{};
  CpuImagePtr slice = random_image(8, 8, IMAGE_TYPE_R16F, 8);
  GpuRecording rec = grdRecordingBegin();
  // One layer covers the whole volume, since a Vulkan 3D image has a single array layer. Recorded
  // after the upload, this clear would wipe slice 2.
  texture_clear_color_range(rec, volume->id, 0, 1, 0, 1, zero);
  ASSERT_TRUE(texture_upload(rec, volume->id, 2, 0, 0, 8, 8, *slice));
  std::vector<uint8_t> back;
  ASSERT_TRUE(texture_read_level(rec, volume->id, 0, 0, &back));
  grdRecordingEnd(rec);
  ASSERT_EQ(back.size(), 8u * 8 * 4 * 2);
  // 128 bytes a slice, so slice 2 covers bytes 256 to 383 of the 512 read back.
  const std::size_t slice_bytes = 8 * 8 * 2;
  for (int z = 0; z < 4; ++z) {
    if (z == 2) {
      EXPECT_EQ(0, std::memcmp(back.data() + z * slice_bytes, slice->pixels, slice_bytes));
    } else {
      EXPECT_EQ(std::vector<uint8_t>(back.begin() + z * slice_bytes, back.begin() + (z + 1) * slice_bytes),
                std::vector<uint8_t>(slice_bytes, 0))
          << "slice " << z;
    }
  }

  TextureArrayDesc desc;
  desc.width = desc.height = 16;
  desc.layers = 16;
  desc.mip_count = 1;
  desc.image_type = IMAGE_TYPE_RGBA8;
  desc.sampled_only = 1;
  desc.name = "array";
  ASSERT_TRUE(txtArrayCreateGpuImage(&desc));
  CpuImagePtr layer = random_image(16, 16, IMAGE_TYPE_RGBA8, 9);
  texture_upload_region(desc.id, 7, 0, 0, 16, 16, layer.get());
  // The read-back takes the level before the layer, while the upload takes the layer right after
  // the id.
  ASSERT_TRUE(texture_read_level_now(desc.id, 0, 7, &back));
  EXPECT_EQ(back, std::vector<uint8_t>(layer->pixels, layer->pixels + layer->byte_size()));
  grdDestroyTextureRecord(desc.id);
}

TEST_F(TextureTypesTest, ImagesThatCannotExistAreRefusedWithAReason) {
  testenv::LogCapture log;
  struct Case {
    int32_t kind, w, h, type;
    const char* message;
  };
  const std::vector<Case> cases = {
      {kTextureKindCube, 8, 4, IMAGE_TYPE_RGBA8, "cube faces must be square"},
      {7, 8, 8, IMAGE_TYPE_RGBA8, "unknown texture kind 7"},
      {kTextureKind2D, 0, 8, IMAGE_TYPE_RGBA8, "invalid size"},
      {kTextureKind2D, 8, 8, 24, "invalid image type 24"},
      {kTextureKind2D, 1 << 20, 8, IMAGE_TYPE_RGBA8, "beyond the device's limits"},
  };
  // A refusal still yields a Texture object, and its id of 0 is what tells it from a success.
  for (const Case& c : cases) {
    Texture* t = keep(txtCreate("refused", c.kind, c.w, c.h, c.type));
    EXPECT_EQ(t->id, 0) << c.message;
    EXPECT_NE(log.text().find(c.message), std::string::npos) << c.message;
  }
  // An id that has an image is not given a second one.
  Texture* t = keep(txtCreate("once", kTextureKind2D, 4, 4, IMAGE_TYPE_RGBA8));
  const int32_t id = t->id;
  EXPECT_FALSE(txtCreateGpuImage(t));
  EXPECT_EQ(t->id, id);
  EXPECT_NE(log.text().find("already has an image"), std::string::npos);
  // Asking for the view of an id without image makes an empty record, and no view.
  const TextureViewKey key{0, 1, -1, 0};
  EXPECT_EQ(texture_view_get(987654, &key), VK_NULL_HANDLE);
  EXPECT_NE(log.text().find("Texture 987654 has no image"), std::string::npos);
  grdDestroyTextureRecord(987654);
}

TEST_F(TextureTypesTest, ReleasedTexturesLiveUntilTheirSlotComesRound) {
  DeviceContext& ctx = GFXAPI::GetDeviceContext();
  Texture* t = txtCreate("released", kTextureKind2D, 4, 4, IMAGE_TYPE_RGBA8);
  const int32_t id = t->id;
  ASSERT_NE(id, 0);
  txtSetName(t, "renamed");
  EXPECT_EQ(texture_record_find(id)->name, "renamed");
  txtRelease(t);
  txtRelease(nullptr);
  // The id is queued in the slot current at release, so the list must be picked before an advance
  // moves the slot. Releasing null adds no entry. Two advances leave the record in place; the
  // third comes back to the slot and destroys it.
  const auto& list = ctx.texture_deletion_lists[ctx.deletion_slot.current];
  EXPECT_EQ(std::count(list.begin(), list.end(), id), 1);
  gputest::advance_frames(2);
  EXPECT_NE(texture_record_find(id), nullptr);
  grdAdvanceFrame();
  EXPECT_EQ(texture_record_find(id), nullptr);
}

}  // namespace
