/*
 * Checks how image files become GPU textures and how their mip chains are filled. The first tests
 * need no device: they look at the dispatch plan and at the types that have a mip program. The
 * others create textures, read levels back and compare them with the CPU loader's pixels, with a
 * box filter computed here in floats, or with a known flat colour. Their fixture owns the textures
 * passed to keep and restores the data path, which the tests redirect to a temporary or asset
 * folder before loading.
 */
#include "engine/api/image_textures.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "engine/api/image/cpu_image.h"
#include "engine/api/image/image_files.h"
#include "engine/api/image/image_type.h"
#include "engine/api/texture.h"
#include "engine/api/texture_transfer.h"
#include "engine/api/image/envmap_convert.h"
#include "system/half_float.h"
#include "engine/shaders/program.h"
#include "support/image_hdr_writer.h"
#include "support/image_png_writer.h"
#include "support/gpu_test_env.h"
#include "support/source_assets.h"
#include "support/test_env.h"
#include "system/data.h"

namespace {

// ----- pure parts

TEST(MipDispatchPlan, GroupsCoverTilesAndDestinationsRepeatTheLastMip) {
  // Groups cover 64 x 64 tiles, rounded up: 1024 x 512 needs 16 x 8 groups and 65 x 1 needs 2 x 1.
  // The written levels are the mips below mip 0, so one fewer than the mip count.
  struct Case {
    int32_t width, height, mips;
    uint32_t groups_x, groups_y;
    int32_t written;
  };
  const Case cases[] = {
      {1024, 512, 11, 16, 8, 10},  // "imgDst" holds mips 1 to 10
      {64, 64, 7, 1, 1, 6},         {65, 1, 7, 2, 1, 6},
      {100, 30, 7, 2, 1, 6},        {16384, 16384, 15, 256, 256, 14},
      {2, 2, 2, 1, 1, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.width << "x" << c.height);
    const MipDispatchPlan plan = mip_dispatch_plan(c.width, c.height, c.mips);
    EXPECT_EQ(plan.groups_x, c.groups_x);
    EXPECT_EQ(plan.groups_y, c.groups_y);
    EXPECT_EQ(plan.written_levels, c.written);
    ASSERT_EQ(plan.dst_mips.size(), static_cast<std::size_t>(kMipMaxLevels));
    for (int32_t i = 0; i < kMipMaxLevels; ++i) {
      // Slot i names mip i + 1 until the chain ends, then repeats the last one, so each slot
      // refers to a mip that exists. For 100 x 30 the slots read 1, 2, 3, 4, 5, 6, 6 and so on;
      // for 2 x 2 they are all 1.
      EXPECT_EQ(plan.dst_mips[i], std::min(i + 1, c.written)) << i;
    }
  }
  // A texture of one mip has nothing to write and gets no destinations, and a zero width gives
  // zero groups.
  EXPECT_TRUE(mip_dispatch_plan(1, 1, 1).dst_mips.empty());
  EXPECT_EQ(mip_dispatch_plan(0, 8, 4).groups_x, 0u);
}

// A null format is how a type says that it has no downsampling program. The 32-bit float types are
// such cases, and the device test below shows that their mips stay as they were.
TEST(MipProgramFormat, OnlyTypesTheShaderCanStoreHaveAProgram) {
  struct Case {
    int32_t type;
    const char* format;
  };
  const Case cases[] = {{IMAGE_TYPE_RGBA8, "rgba8"}, {IMAGE_TYPE_RGBA16F, "rgba16f"}, {IMAGE_TYPE_R8, "r8"},
                        {IMAGE_TYPE_R16F, "r16f"},   {IMAGE_TYPE_R32F, nullptr},      {IMAGE_TYPE_RGBA32F, nullptr},
                        {IMAGE_TYPE_RGB8, nullptr},  {IMAGE_TYPE_DEPTH32F, nullptr},  {0, nullptr}};
  for (const Case& c : cases) {
    if (c.format) {
      EXPECT_STREQ(mip_program_format(c.type), c.format) << c.type;
    } else {
      EXPECT_EQ(mip_program_format(c.type), nullptr) << c.type;
    }
  }
}

// ----- on the device

uint32_t next_random(uint32_t& seed) {
  seed = seed * 1664525u + 1013904223u;
  return seed >> 8;
}

// Texel values as floats, `channels` per texel.
struct FloatImage {
  int32_t width = 0;
  int32_t height = 0;
  int32_t channels = 0;
  std::vector<float> v;
  float at(int32_t x, int32_t y, int32_t c) const { return v[(static_cast<std::size_t>(y) * width + x) * channels + c]; }
};

// Holds for the types these tests decode: one channel for R8 and R16F, and four for anything else.
// Extend this and is_half together before decoding another type, since decode picks its sample
// size from them.
int32_t channels_of(int32_t type) { return type == IMAGE_TYPE_R8 || type == IMAGE_TYPE_R16F ? 1 : 4; }
bool is_half(int32_t type) { return type == IMAGE_TYPE_RGBA16F || type == IMAGE_TYPE_R16F; }

FloatImage decode(const uint8_t* bytes, int32_t type, int32_t width, int32_t height) {
  FloatImage f{width, height, channels_of(type), {}};
  const std::size_t count = static_cast<std::size_t>(width) * height * f.channels;
  f.v.resize(count);
  for (std::size_t i = 0; i < count; ++i) {
    if (is_half(type)) {
      uint16_t h;
      // Copied instead of read through a uint16_t pointer, because the byte buffer promises no
      // alignment for 16-bit values.
      std::memcpy(&h, bytes + i * 2, 2);
      f.v[i] = half_to_float(h);
    } else {
      f.v[i] = bytes[i] / 255.0f;
    }
  }
  return f;
}

// The next level of the box-filter chain: each texel averages the 2 x 2 texels
// above it; sizes halve rounding down, a side of one texel is averaged with itself.
FloatImage box_down(const FloatImage& p) {
  FloatImage n{std::max(1, p.width / 2), std::max(1, p.height / 2), p.channels, {}};
  n.v.resize(static_cast<std::size_t>(n.width) * n.height * n.channels);
  for (int32_t y = 0; y < n.height; ++y) {
    for (int32_t x = 0; x < n.width; ++x) {
      // Width 5 gives 2 texels: the second averages columns 2 and 3, and column 4 is left out.
      // With height 1, y1 = min(1, 0) = 0, so the single row counts twice and the factor 0.25
      // still yields an average.
      const int32_t x0 = 2 * x, x1 = std::min(2 * x + 1, p.width - 1);
      const int32_t y0 = 2 * y, y1 = std::min(2 * y + 1, p.height - 1);
      for (int32_t c = 0; c < p.channels; ++c) {
        n.v[(static_cast<std::size_t>(y) * n.width + x) * n.channels + c] =
            0.25f * (p.at(x0, y0, c) + p.at(x1, y0, c) + p.at(x0, y1, c) + p.at(x1, y1, c));
      }
    }
  }
  return n;
}

class ImageTexturesTest : public GpuTest {
 protected:
  void SetUp() override {
    GpuTest::SetUp();
    // The data path outlives a single test, so it is kept here and put back in TearDown; otherwise
    // later tests would look for files in a folder made for this one.
    saved_base_ = dataBasePath();
  }
  void TearDown() override {
    // The textures go first, then the device finishes its work, and the base fixture, which was
    // set up first, is taken down last.
    for (Texture* t : textures_) {
      txtRelease(t);
    }
    gputest::wait_idle();
    dataSetBasePath(saved_base_);
    GpuTest::TearDown();
  }
  // Hands a texture to the fixture, which releases it in TearDown; a test must not release it as
  // well. Null is passed through, so a creation call can be wrapped before its result is checked.
  Texture* keep(Texture* t) {
    if (t) {
      textures_.push_back(t);
    }
    return t;
  }

  std::string saved_base_;
  testenv::TempDir dir_;
  std::vector<Texture*> textures_;
};

// Every colour type and bit depth the loader reads becomes a texture whose mip 0
// holds the loader's pixels.
TEST_F(ImageTexturesTest, PngFilesOfEveryKindUploadAndReadBack) {
  struct Case {
    const char* name;
    int color_type;
    int bit_depth;
    int32_t type;
    bool colour_image;
  };
  const Case cases[] = {
      {"grey8", PNG_COLOR_TYPE_GRAY, 8, IMAGE_TYPE_R8, false},
      {"grey4", PNG_COLOR_TYPE_GRAY, 4, IMAGE_TYPE_R8, false},
      {"grey16", PNG_COLOR_TYPE_GRAY, 16, IMAGE_TYPE_R16F, false},
      {"grey_alpha", PNG_COLOR_TYPE_GRAY_ALPHA, 8, IMAGE_TYPE_RGBA8, true},
      {"palette", PNG_COLOR_TYPE_PALETTE, 8, IMAGE_TYPE_RGBA8, true},
      {"rgb8", PNG_COLOR_TYPE_RGB, 8, IMAGE_TYPE_RGBA8, true},
      {"rgba8", PNG_COLOR_TYPE_RGBA, 8, IMAGE_TYPE_RGBA8, true},
      {"rgb16", PNG_COLOR_TYPE_RGB, 16, IMAGE_TYPE_RGBA8, true},
  };
  dataSetBasePath(dir_.str() + "/");
  uint32_t seed = 7;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    imagetest::PngDescription d;
    d.width = 13;
    d.height = 9;
    d.color_type = c.color_type;
    d.bit_depth = c.bit_depth;
    if (c.color_type == PNG_COLOR_TYPE_PALETTE) {
      for (int i = 0; i < 16; ++i) {
        d.palette.push_back(png_color{static_cast<png_byte>(i * 16), static_cast<png_byte>(255 - i * 9),
                                      static_cast<png_byte>(i * 5)});
      }
    }
    const int channels = imagetest::png_channels(c.color_type);
    // Samples must fit the bit depth: below 16 for 4-bit grey and below 65536 for 16-bit. Palette
    // samples are indices, so they stay below the 16 entries filled in above although their depth
    // is 8.
    const uint32_t limit = c.color_type == PNG_COLOR_TYPE_PALETTE ? 16u : (1u << c.bit_depth);
    for (uint32_t i = 0; i < d.width * d.height * static_cast<uint32_t>(channels); ++i) {
      d.samples.push_back(static_cast<uint16_t>(next_random(seed) % limit));
    }
    const std::string file = std::string(c.name) + ".png";
    testenv::write_text_file(dir_.path() / file, imagetest::as_string(imagetest::write_png(d)));

    // The reference comes from the same loader that the texture is made with, so this test covers
    // the upload and the read-back and not the decoding of the file.
    CpuImagePtr expected = GFXAPI::imgLoad(file);
    ASSERT_NE(expected, nullptr);
    Texture* t = keep(txtCreateFromFile(c.name, file));
    ASSERT_NE(t, nullptr);
    EXPECT_NE(t->id, 0);
    EXPECT_EQ(t->name, c.name);
    EXPECT_EQ(t->kind, kTextureKind2D);
    EXPECT_EQ(t->width, 13);
    EXPECT_EQ(t->height, 9);
    EXPECT_EQ(t->image_type, c.type);
    EXPECT_EQ(t->mip_count, 4);  // 13 -> 6 -> 3 -> 1
    EXPECT_EQ(t->colour_image, c.colour_image ? 1 : 0);
    EXPECT_EQ(t->sampled_only, c.colour_image ? 1 : 0);
    std::vector<uint8_t> back;
    ASSERT_TRUE(texture_read_level_now(t->id, 0, 0, &back));
    ASSERT_EQ(back.size(), expected->byte_size());
    EXPECT_EQ(0, std::memcmp(back.data(), expected->pixels, back.size()));
  }
}

TEST_F(ImageTexturesTest, MissingOrBrokenFilesGiveNoTexture) {
  dataSetBasePath(dir_.str() + "/");
  // The explicit length is needed because the text contains zero bytes, at which a plain C string
  // would end. The 16 bytes are the signature, the IHDR length and the IHDR type; the header data
  // is missing.
  testenv::write_text_file(dir_.path() / "truncated.png", std::string("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16));
  testenv::write_text_file(dir_.path() / "text.png", "not a picture at all");
  // The count must be the same afterwards, so a failed load may not leave a half-made texture in
  // the registry.
  const size_t before = texture_registry_size();
  EXPECT_EQ(txtCreateFromFile("missing", "missing.png"), nullptr);
  EXPECT_EQ(txtCreateFromFile("truncated", "truncated.png"), nullptr);
  EXPECT_EQ(txtCreateFromFile("text", "text.png"), nullptr);
  EXPECT_EQ(texture_registry_size(), before);
}

class MipGenerationTest : public ImageTexturesTest {
 protected:
  void SetUp() override {
    ImageTexturesTest::SetUp();
    // Set after the base SetUp, which has by then stored the earlier path; the other way round,
    // TearDown would restore the asset folder.
    dataSetBasePath(testenv::source_dir().string() + "/assets/");
  }
};

// The compute downsampler against the CPU box filter, over sizes that exercise
// one tile, several tiles, the last group's levels below mip 6, odd sizes and
// sides of one texel, for every type with a program.
TEST_F(MipGenerationTest, MipsMatchTheBoxFilterReference) {
  struct Case {
    int32_t width, height, type;
  };
  const Case cases[] = {
      {64, 64, IMAGE_TYPE_RGBA8},     {512, 256, IMAGE_TYPE_RGBA8}, {100, 30, IMAGE_TYPE_RGBA8},
      {300, 7, IMAGE_TYPE_RGBA8},     {5, 1, IMAGE_TYPE_RGBA8},     {200, 130, IMAGE_TYPE_RGBA16F},
      {130, 260, IMAGE_TYPE_R8},      {64, 8, IMAGE_TYPE_R16F},
      // Chains of two or three levels, as small glTF images give them.
      {2, 2, IMAGE_TYPE_RGBA8},       {2, 1, IMAGE_TYPE_RGBA8},     {1, 2, IMAGE_TYPE_RGBA8},
      {3, 3, IMAGE_TYPE_RGBA8},       {4, 4, IMAGE_TYPE_RGBA8},     {2, 2, IMAGE_TYPE_R8},
  };
  uint32_t seed = 99;
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.width << "x" << c.height << " type " << c.type);
    Texture* t = keep(txtCreateWithMips("mips", kTextureKind2D, c.width, c.height, c.type));
    ASSERT_NE(t->id, 0);
    CpuImagePtr image = imgCreate(static_cast<uint32_t>(c.width), static_cast<uint32_t>(c.height), c.type);
    const std::size_t samples = static_cast<std::size_t>(c.width) * c.height * channels_of(c.type);
    for (std::size_t i = 0; i < samples; ++i) {
      if (is_half(c.type)) {
        // Values from 0 to just under 4 in steps of 1/1024. Half floats are coarser than that
        // above 2, but the rounded bits serve both as the upload and as the start of the
        // reference, so this rounding adds no difference.
        const uint16_t h = image_half_from_float((next_random(seed) % 4096) / 1024.0);
        std::memcpy(image->pixels + i * 2, &h, 2);
      } else {
        image->pixels[i] = static_cast<uint8_t>(next_random(seed));
      }
    }
    txtUpdate(t, image.get(), 0);
    EXPECT_EQ(txtGenerateMipmaps(t), 1);
    EXPECT_EQ(grdGetTextureRecord(t->id)->layout, VK_IMAGE_LAYOUT_GENERAL);

    FloatImage expected = decode(image->pixels, c.type, c.width, c.height);
    for (int32_t mip = 1; mip < t->mip_count; ++mip) {
      SCOPED_TRACE(testing::Message() << "mip " << mip);
      // The reference goes from level to level in floats and is never rounded to the texture's
      // format, whereas the GPU chain is stored in that format. The tolerance below has to cover
      // this.
      expected = box_down(expected);
      std::vector<uint8_t> back;
      ASSERT_TRUE(texture_read_level_now(t->id, mip, 0, &back));
      const FloatImage got = decode(back.data(), c.type, expected.width, expected.height);
      ASSERT_EQ(back.size(), expected.v.size() * (is_half(c.type) ? 2 : 1));
      // 8-bit levels are rounded where they are stored and read again (below mip 6).
      const float tolerance = is_half(c.type) ? 4.0f / 1024.0f : 2.0f / 255.0f;
      int bad = 0;
      for (std::size_t i = 0; i < expected.v.size(); ++i) {
        // For half floats the tolerance grows with the value above 1, as their precision does: an
        // expected 3.0 allows about 0.0117. The 8-bit types allow two steps of 1/255 throughout.
        const float allowed = is_half(c.type) ? tolerance * std::max(1.0f, std::abs(expected.v[i])) : tolerance;
        // The counter is reached only for a sample out of tolerance, and the first three of them
        // are printed. The check after the loop fails on the full count without flooding the
        // output.
        if (std::abs(got.v[i] - expected.v[i]) > allowed && ++bad <= 3) {
          ADD_FAILURE() << "sample " << i << ": " << got.v[i] << " vs " << expected.v[i];
        }
      }
      EXPECT_EQ(bad, 0);
    }
  }
}

TEST_F(MipGenerationTest, GeneratingTwiceGivesTheSameChain) {
  // A second run over the same texture must find its group counter at zero again.
  Texture* t = keep(txtCreateWithMips("twice", kTextureKind2D, 256, 256, IMAGE_TYPE_RGBA8));
  CpuImagePtr image = imgCreate(256, 256, IMAGE_TYPE_RGBA8);
  uint32_t seed = 3;
  for (std::size_t i = 0; i < image->byte_size(); ++i) image->pixels[i] = static_cast<uint8_t>(next_random(seed));
  txtUpdate(t, image.get(), 0);
  txtGenerateMipmaps(t);
  std::vector<uint8_t> first;
  // Mip 8 of a 256 x 256 texture is its last level, a single texel that depends on all the levels
  // before it.
  ASSERT_TRUE(texture_read_level_now(t->id, 8, 0, &first));
  const VkClearColorValue pink{{1.0f, 0.0f, 1.0f, 1.0f}};
  // Overwrites the whole chain, so a second run that wrote nothing could not pass by leaving the
  // first result in place.
  texture_clear_color_all_mips_now(t, pink);
  txtUpdate(t, image.get(), 0);
  txtGenerateMipmaps(t);
  std::vector<uint8_t> second;
  ASSERT_TRUE(texture_read_level_now(t->id, 8, 0, &second));
  EXPECT_EQ(first, second);
}

TEST_F(MipGenerationTest, TypesWithoutProgramAndSingleMipTexturesAreLeftAlone) {
  struct Case {
    int32_t kind, type, mips;
  };
  // Two types without a program, a cube whose type does have one, and a texture with a single mip.
  // A mips value of 0 asks for the full chain.
  const Case cases[] = {{kTextureKind2D, IMAGE_TYPE_R32F, 0}, {kTextureKind2D, IMAGE_TYPE_RGBA32F, 0},
                        {kTextureKindCube, IMAGE_TYPE_RGBA8, 0}, {kTextureKind2D, IMAGE_TYPE_RGBA8, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "kind " << c.kind << " type " << c.type);
    Texture* t = keep(c.mips == 1 ? txtCreate("one", c.kind, 32, 32, c.type)
                                  : txtCreateWithMips("left", c.kind, 32, 32, c.type));
    ASSERT_NE(t->id, 0);
    // Mip 0 differs from the others: a downsampler run would change mip 1.
    const VkClearColorValue below{{0.25f, 0.5f, 0.75f, 1.0f}};
    const VkClearColorValue top{{1.0f, 0.0f, 0.0f, 1.0f}};
    texture_clear_color_all_mips_now(t, below);
    std::vector<uint8_t> untouched;
    ASSERT_TRUE(texture_read_level_now(t->id, t->mip_count > 1 ? 1 : 0, 0, &untouched));
    texture_clear_color_now(t, top);
    // The call returns 1 here too, as it does for null below, so its result does not tell whether
    // mips were generated. That is why the pixels are compared.
    EXPECT_EQ(txtGenerateMipmaps(t), 1);
    std::vector<uint8_t> back;
    ASSERT_TRUE(texture_read_level_now(t->id, t->mip_count > 1 ? 1 : 0, 0, &back));
    if (t->mip_count > 1) {
      EXPECT_EQ(back, untouched);
    } else {
      EXPECT_NE(back, untouched);  // mip 0 holds the second clear
    }
  }
  EXPECT_EQ(txtGenerateMipmaps(nullptr), 1);
}

TEST_F(ImageTexturesTest, HdrEnvironmentBecomesAPrefilteredCubeTexture) {
  dataSetBasePath(dir_.str() + "/");
  // The prefilter's shader comes from the asset folder.
  ASSERT_TRUE(testenv::copy_source_asset("shaders/blurcube.comp", dir_.path()));
  // A flat 32 x 16 environment of (1.0, 0.5, 0.25): every face shows that colour.
  std::vector<imagetest::Rgbe> pixels(32 * 16, imagetest::Rgbe{128, 64, 32, 129});
  testenv::write_text_file(dir_.path() / "env.hdr", imagetest::hdr_header(32, 16) + imagetest::hdr_flat(pixels));

  std::vector<CpuImagePtr> faces = hdr_cube_faces_load("env.hdr");
  ASSERT_EQ(faces.size(), 6u);
  for (const CpuImagePtr& face : faces) {
    ASSERT_NE(face, nullptr);
    EXPECT_EQ(face->width, kCubeFaceSize);
    EXPECT_EQ(face->image_type, IMAGE_TYPE_RGBA16F);
  }

  Texture* cube = keep(txtCreateCubemapFromHDR("env", "env.hdr"));
  ASSERT_NE(cube, nullptr);
  EXPECT_EQ(cube->kind, kTextureKindCube);
  EXPECT_EQ(cube->layers, 6);
  EXPECT_EQ(cube->width, static_cast<int32_t>(kCubeFaceSize));
  EXPECT_EQ(cube->mip_count, texture_mip_count_for(kCubeFaceSize, kCubeFaceSize));
  EXPECT_EQ(cube->image_type, IMAGE_TYPE_RGBA16F);
  // Mip 0 holds the faces; the prefiltered mips of a flat environment are flat too.
  const float want[4] = {1.0f, 0.5f, 0.25f, 1.0f};
  for (int32_t mip : {0, 1, 4}) {
    const std::size_t size = kCubeFaceSize >> mip;
    // Mip 0 holds the converted faces themselves, so it is held to a tighter limit than the
    // filtered mips, whose texels are sums of many weighted samples.
    const float tolerance = mip == 0 ? 1e-3f : 2e-2f;
    for (int32_t layer = 0; layer < 6; ++layer) {
      std::vector<uint8_t> back;
      ASSERT_TRUE(texture_read_level_now(cube->id, mip, layer, &back));
      ASSERT_EQ(back.size(), size * size * 8);
      // Looks at the first texel, one a little past the middle and the last. The middle index
      // stays inside the level only if the face at mip 4 is at least 6 texels wide, so
      // kCubeFaceSize must be 96 or more.
      for (std::size_t texel : {std::size_t{0}, size * size / 2 + 17, size * size - 1}) {
        for (int c = 0; c < 4; ++c) {
          uint16_t h;
          std::memcpy(&h, back.data() + texel * 8 + c * 2, 2);
          EXPECT_NEAR(half_to_float(h), want[c], tolerance)
              << "mip " << mip << " layer " << layer << " texel " << texel << " channel " << c;
        }
      }
    }
  }
}

TEST_F(ImageTexturesTest, UnreadableHdrGivesNullFacesAndNoCube) {
  dataSetBasePath(dir_.str() + "/");
  // A header that announces 2 x 2 pixels with no pixel bytes after it, so the file opens but
  // cannot be read to the end.
  testenv::write_text_file(dir_.path() / "bad.hdr", "#?RGBE\n\n-Y 2 +X 2\n");
  for (const char* path : {"missing.hdr", "bad.hdr"}) {
    SCOPED_TRACE(path);
    std::vector<CpuImagePtr> faces = hdr_cube_faces_load(path);
    // A failed load still returns six entries, all null. Callers have to test the faces
    // themselves, as an empty vector is not the sign of failure.
    ASSERT_EQ(faces.size(), 6u);
    for (const CpuImagePtr& face : faces) EXPECT_EQ(face, nullptr);
    EXPECT_EQ(txtCreateCubemapFromHDR("bad", path), nullptr);
  }
}

}  // namespace
