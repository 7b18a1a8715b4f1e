/*
 * Follows an equirectangular HDR file on its way to two GPU textures, a cube map with prefiltered
 * mip levels and a small thumbnail. The tests write gradient files into a temporary asset folder,
 * build textures from them, read levels back from the GPU and compare them with the CPU conversion
 * of the same file. The fixture provides the folder, the captured log and the filter's shader
 * before a test loads anything. Textures passed to keep are released in TearDown, once the GPU is
 * idle.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "engine/api/grd_compute.h"
#include "engine/api/image/image_files.h"
#include "support/image_hdr_writer.h"
#include "engine/api/image/image_type.h"
#include "engine/api/texture.h"
#include "engine/api/envmap_filter.h"
#include "engine/api/standard_textures.h"
#include "engine/api/texture_transfer.h"
#include "system/asset_use.h"
#include "engine/graph/resources_file.h"
#include "engine/scene/envmap.h"
#include "engine/api/image/envmap_convert.h"
#include "system/half_float.h"
#include "engine/shaders/program.h"
#include "support/gpu_process_state.h"
#include "support/gpu_test_env.h"
#include "support/source_assets.h"
#include "support/test_env.h"
#include "system/data.h"

namespace {

// A source whose red rises along the columns and green along the rows (old
// encoding, exponent 128: value = byte / 256).
std::string gradient_hdr(int width, int height) {
  // The scaling reaches both ends of the byte range: with 128 columns, x = 0 gives 0 and x = 127
  // gives 255. Width and height must be at least 2, since each less one is a divisor. Blue stays
  // at 128, which is 0.5.
  std::vector<imagetest::Rgbe> pixels;
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      pixels.push_back(
          {static_cast<uint8_t>(x * 255 / (width - 1)), static_cast<uint8_t>(y * 255 / (height - 1)), 128, 128});
    }
  }
  return imagetest::hdr_header(width, height) + imagetest::hdr_flat(pixels);
}

float half_at(const std::vector<uint8_t>& bytes, uint32_t width, uint32_t x, uint32_t y, uint32_t channel) {
  uint16_t half = 0;
  // A texel is four 16-bit channels, 8 bytes. For width 4, x = 1, y = 2, channel 3 the offset is
  // ((2 * 4 + 1) * 4 + 3) * 2 = 78. Copying the two bytes avoids reading a uint16_t through a byte
  // pointer.
  std::memcpy(&half, bytes.data() + ((static_cast<size_t>(y) * width + x) * 4 + channel) * 2, 2);
  return half_to_float(half);
}

class EnvmapGpuTest : public GpuTest {
 protected:
  void SetUp() override {
    GpuTest::SetUp();
    gputest::process_state_reset();
    // Relative asset names resolve against the temporary folder from here on, so whatever a test
    // loads, the filter's shader included, has to be written there first.
    dataSetBasePath(dir_.str() + "/assets/");
    // The cube filter's program.
    write_asset("shaders/blurcube.comp", testenv::read_text_file(testenv::source_asset("shaders/blurcube.comp")));
  }
  void TearDown() override {
    // Submitted work may still use the textures, so the GPU must finish before they are released;
    // the process state goes only after them.
    gputest::wait_idle();
    for (Texture* texture : made_) {
      txtRelease(texture);
    }
    gputest::process_state_reset();
    GpuTest::TearDown();
  }
  void write_asset(const std::string& relative, const std::string& bytes) const {
    testenv::write_text_file(dir_.path() / "assets" / relative, bytes);
  }
  Texture* keep(Texture* texture) {
    // Null passes straight through, so a creating call can be wrapped directly and its result
    // checked afterwards.
    if (texture) {
      made_.push_back(texture);
    }
    return texture;
  }
  std::string log_text() const { return log_.text(); }

  // The working folder with the log captured in it, for the fixture's lifetime.
  testenv::TempDir dir_;
  // Members are constructed in the order they are declared, so dir_ has to stay above log_, whose
  // initializer uses its path. Destruction runs the other way, and the capture ends before the
  // folder goes.
  testenv::LogCapture log_{dir_.path()};
  std::vector<Texture*> made_;
};

TEST_F(EnvmapGpuTest, CubeTextureHoldsTheConvertedFaces) {
  write_asset("env/sky.hdr", gradient_hdr(128, 64));
  Texture* cube = nullptr;
  Texture* thumbnail = nullptr;
  // Installing puts envmap_from_hdr into the resource load hooks, and the load below goes through
  // the hook so that this connection is tested as well.
  envmap_install_loader();
  ASSERT_EQ(resource_load_hooks().envmap_from_hdr, envmap_from_hdr);
  ASSERT_TRUE(resource_load_hooks().envmap_from_hdr("Sky", "env/sky.hdr", &cube, &thumbnail));
  // Both textures are handed over before the null checks, so a failed assertion further down still
  // leaves them to be released.
  keep(cube);
  keep(thumbnail);
  ASSERT_NE(cube, nullptr);
  ASSERT_NE(thumbnail, nullptr);

  const TextureGpuRecord* record = texture_record_find(cube->id);
  ASSERT_NE(record, nullptr);
  EXPECT_EQ(record->name, "Sky");
  EXPECT_EQ(cube->name, "Sky");
  EXPECT_EQ(record->cube, 1);
  EXPECT_EQ(record->layer_count, 6);
  EXPECT_EQ(record->width, 1024);
  EXPECT_EQ(record->height, 1024);
  EXPECT_EQ(record->image_type, IMAGE_TYPE_RGBA16F);
  // A full chain halves 1024 down to 1: 1024 is 2 to the power 10, which makes 10 + 1 = 11 levels.
  EXPECT_EQ(record->mip_count, 11) << "the full chain for the prefiltered levels";

  // Every face on the GPU is the CPU conversion of the same file.
  CpuImagePtr source = GFXAPI::imgLoadTypeHDR("env/sky.hdr", IMAGE_TYPE_RGB32F);
  ASSERT_NE(source, nullptr);
  std::vector<CpuImagePtr> faces = equirect_to_cubemap(*source);
  ASSERT_EQ(faces.size(), 6u);
  for (int32_t layer = 0; layer < 6; ++layer) {
    SCOPED_TRACE(layer);
    ASSERT_NE(faces[static_cast<size_t>(layer)], nullptr);
    std::vector<uint8_t> bytes;
    ASSERT_TRUE(texture_read_level_now(cube->id, 0, layer, &bytes));
    const CpuImage& face = *faces[static_cast<size_t>(layer)];
    // Level 0 must match byte for byte, so the upload may neither convert nor filter the faces.
    ASSERT_EQ(bytes.size(), face.byte_size());
    EXPECT_EQ(std::memcmp(bytes.data(), face.pixels, bytes.size()), 0);
  }

  // The levels from 8 texels up are prefiltered from level 0: filled, and close
  // to level 0's colours (the source has no colour above 1).
  for (int32_t mip : {1, 4, 7}) {
    for (int32_t layer : {0, 3}) {
      SCOPED_TRACE("mip " + std::to_string(mip) + " face " + std::to_string(layer));
      std::vector<uint8_t> bytes;
      ASSERT_TRUE(texture_read_level_now(cube->id, mip, layer, &bytes));
      // Each level halves the side: mips 1, 4 and 7 are 512, 64 and 8 texels wide. At 8 bytes a
      // texel, mip 7 holds 8 * 8 * 8 = 512 bytes per face.
      const uint32_t size = 1024u >> mip;
      ASSERT_EQ(bytes.size(), size_t{size} * size * 8);
      const float centre_green = half_at(bytes, size, size / 2, size / 2, 1);
      // The lower bound rejects a level that was left black, and the upper one leaves a little
      // room for rounding above the source's largest value.
      EXPECT_GT(centre_green, 0.05f);
      EXPECT_LT(centre_green, 1.01f);
    }
  }

  // Face centres: face 0 looks at the middle of the source, face 1 at longitude
  // pi (its last column, red 1); both at latitude 0 (middle rows, green 0.5).
  std::vector<uint8_t> face0;
  std::vector<uint8_t> face1;
  ASSERT_TRUE(texture_read_level_now(cube->id, 0, 0, &face0));
  ASSERT_TRUE(texture_read_level_now(cube->id, 0, 1, &face1));
  EXPECT_NEAR(half_at(face0, 1024, 512, 512, 0), 0.5f, 0.01f);
  EXPECT_NEAR(half_at(face0, 1024, 512, 512, 1), 0.5f, 0.01f);
  // The HDR source is loaded with three channels, so alpha is supplied by the conversion, and it
  // must be exactly 1.
  EXPECT_NEAR(half_at(face0, 1024, 512, 512, 3), 1.0f, 0.0f);
  EXPECT_NEAR(half_at(face1, 1024, 512, 512, 0), 255.0f / 256.0f, 0.01f);
  EXPECT_NEAR(half_at(face1, 1024, 512, 512, 1), 0.5f, 0.01f);

  // The thumbnail keeps the source's aspect: 64 x 32 texels of its resampling.
  const TextureGpuRecord* preview = texture_record_find(thumbnail->id);
  ASSERT_NE(preview, nullptr);
  EXPECT_EQ(preview->name, "Sky Thumbnail");
  EXPECT_EQ(preview->width, 64);
  EXPECT_EQ(preview->height, 32);
  EXPECT_EQ(preview->image_type, IMAGE_TYPE_RGBA16F);
  // The 32 rows follow from the fixed width of 64: 64 * 64 / 128 = 32.
  CpuImagePtr expected = image_create_thumbnail(*source, 32);
  ASSERT_NE(expected, nullptr);
  std::vector<uint8_t> bytes;
  ASSERT_TRUE(texture_read_level_now(thumbnail->id, 0, 0, &bytes));
  ASSERT_EQ(bytes.size(), expected->byte_size());
  EXPECT_EQ(std::memcmp(bytes.data(), expected->pixels, bytes.size()), 0);
}

TEST_F(EnvmapGpuTest, ThumbnailRowsFollowTheAspect) {
  // The width stays at 64 and the rows scale with height over width: 256 by 64 gives 64 * 64 / 256
  // = 16, and a square source keeps all 64.
  struct Case {
    int width;
    int height;
    int rows;
  } cases[] = {{128, 64, 32}, {256, 64, 16}, {64, 64, 64}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.width);
    write_asset("t.hdr", gradient_hdr(c.width, c.height));
    CpuImagePtr source = GFXAPI::imgLoadTypeHDR("t.hdr", IMAGE_TYPE_RGB32F);
    ASSERT_NE(source, nullptr);
    Texture* texture = keep(envmap_thumbnail_texture_create("T", *source));
    ASSERT_NE(texture, nullptr);
    EXPECT_EQ(texture->width, 64);
    EXPECT_EQ(texture->height, c.rows);
  }
}

TEST_F(EnvmapGpuTest, UnreadableFilesAndBadFacesMakeNothing) {
  // The address of this local texture serves as a marker: a failed load must leave both output
  // pointers as they were, neither cleared nor set.
  Texture untouched;
  Texture* cube = &untouched;
  Texture* thumbnail = &untouched;
  EXPECT_FALSE(envmap_from_hdr("Gone", "env/none.hdr", &cube, &thumbnail));
  EXPECT_EQ(cube, &untouched);
  EXPECT_EQ(thumbnail, &untouched);
  // This file exists and begins with the right signature, so the failure comes from reading its
  // header and not from opening it.
  write_asset("env/broken.hdr", "#?RADIANCE\nno resolution line\n");
  EXPECT_FALSE(envmap_from_hdr("Broken", "env/broken.hdr", &cube, &thumbnail));
  EXPECT_EQ(cube, &untouched);

  // Faces that are missing, not square or not alike are refused before any texture.
  const int32_t next_id = texture_next_id();
  std::vector<CpuImagePtr> faces;
  EXPECT_EQ(envmap_cube_texture_create("Few", faces), nullptr);
  for (int i = 0; i < 6; ++i) {
    faces.push_back(imgCreate(8, 8, IMAGE_TYPE_RGBA16F));
  }
  // Each bad set differs from a good one in a single face. With the odd one at index 3, a check
  // that looked only at the first face would miss it.
  faces[3] = imgCreate(8, 4, IMAGE_TYPE_RGBA16F);
  EXPECT_EQ(envmap_cube_texture_create("Oblong", faces), nullptr);
  faces[3] = imgCreate(8, 8, IMAGE_TYPE_RGBA8);
  EXPECT_EQ(envmap_cube_texture_create("Mixed", faces), nullptr);
  faces[3].reset();
  EXPECT_EQ(envmap_cube_texture_create("Holed", faces), nullptr);
  // An unchanged next id shows that none of the four refused sets got as far as taking a texture
  // id.
  EXPECT_EQ(texture_next_id(), next_id);
  const std::string log = log_text();
  EXPECT_NE(log.find("Cube map <Few>: 0 faces given, 6 needed"), std::string::npos);
  EXPECT_NE(log.find("Cube map <Oblong>: faces must be square and alike"), std::string::npos);
  EXPECT_NE(log.find("Cube map <Holed>: a face is missing"), std::string::npos);

  // Six small alike faces make a cube with its own mip chain.
  faces[3] = imgCreate(8, 8, IMAGE_TYPE_RGBA16F);
  Texture* small = keep(envmap_cube_texture_create("Small", faces));
  ASSERT_NE(small, nullptr);
  // A side of 8 gives the levels 8, 4, 2 and 1, so the chain follows the face size and is not
  // fixed at the 11 levels of a 1024 cube.
  EXPECT_EQ(small->mip_count, 4);
  EXPECT_EQ(small->layers, 6);
}

}  // namespace
