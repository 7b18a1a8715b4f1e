/*
 * Runs the built-in textures on a GPU device: the lookup textures, the loader image, the gradient
 * and curve textures, and the samplers that passes find by name. Tests that need files copy them
 * into their own asset folder, make the textures, then read texels back and compare them with the
 * CPU image, table or file they came from. The files must be in place before creation; where
 * lookup files are missing, neutral textures take their place. The last test samples the textures
 * in a compute shader and reads the shader's output buffer instead.
 */
#include "engine/scene/builtin_textures.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "engine/api/image/cpu_image.h"
#include "engine/api/image/image_files.h"
#include "engine/api/image/image_type.h"
#include "support/render_test_env.h"
#include "engine/api/texture.h"
#include "engine/api/texture_transfer.h"
#include "system/asset_use.h"
#include "engine/graph/resources_file.h"
#include "engine/scene/builtin_lookup.h"
#include "engine/scene/curve_texture.h"
#include "engine/scene/curve_texture_gpu.h"
#include "engine/scene/gradient.h"
#include "engine/scene/gradient_texture_gpu.h"
#include "system/half_float.h"
#include "engine/scene/ltc_tables.h"
#include "engine/scene/materials.h"
#include "engine/shaders/program.h"
#include "support/gpu_process_state.h"
#include "support/gpu_test_env.h"
#include "support/source_assets.h"
#include "support/test_env.h"
#include "system/data.h"
#include "engine/graph/variables_startup.h"
#include "system/event_log.h"

namespace {

namespace fs = std::filesystem;

// Reads mip level 0 of one layer. A failed read is recorded without stopping the test, so callers
// check the size before indexing into the result.
std::vector<uint8_t> read_back(int32_t id, int32_t layer = 0) {
  std::vector<uint8_t> bytes;
  EXPECT_TRUE(texture_read_level_now(id, 0, layer, &bytes));
  return bytes;
}

// Copies the pixels into a vector, so a whole image can be compared with a readback by ==, size
// included.
std::vector<uint8_t> bytes_of(const CpuImage& image) {
  return std::vector<uint8_t>(image.pixels, image.pixels + image.byte_size());
}

// Index counts floats, not bytes. Copying avoids reading a float through a byte pointer.
float float_at(const std::vector<uint8_t>& bytes, size_t index) {
  float value = 0.0f;
  std::memcpy(&value, bytes.data() + index * 4, 4);
  return value;
}


// Each test gets a fresh asset folder of its own (the shader cache and the log
// live there, never in the source tree) and fresh lookup textures.
class BuiltinTexturesTest : public GpuTest {
 protected:
  void SetUp() override {
    GpuTest::SetUp();
    gputest::process_state_reset();
    // Set after the reset, so that the reset cannot undo it, and before a test loads anything by
    // relative path.
    dataSetBasePath(dir_.str() + "/assets/");
    fs::create_directories(dir_.path() / "assets");
  }
  void TearDown() override {
    // The GPU must be done with the textures before the reset drops them; the base fixture is torn
    // down last, mirroring SetUp.
    gputest::wait_idle();
    gputest::process_state_reset();
    GpuTest::TearDown();
  }
  // Copies files the build generates into the source tree's assets (paths
  // relative to the asset folder) into this test's assets.
  void copy_generated(const std::vector<std::string>& relative) const {
    for (const std::string& path : relative) {
      // Not fatal, so one run reports each path that could not be copied.
      EXPECT_TRUE(testenv::copy_source_asset(path, dir_.path() / "assets")) << path;
    }
  }
  void copy_all_builtin_files() const {
    // The lookup textures need the BRDF table and the blue noise layers. The shader paths are for
    // the start-up test, which also makes the materials, and the dummy image is the loader
    // texture's source.
    std::vector<std::string> files = {kBrdfTablePath, "sorvek_images/dummy.png", "shaders/materials",
                                      "shaders/geometry_partitioning", "shaders/vertex_modifiers"};
    for (int32_t i = 0; i < kBlueNoiseLayers; ++i) {
      files.push_back(blue_noise_image_path(i));
    }
    copy_generated(files);
  }
  std::string log_text() const { return log_.text(); }

  // The working folder with the log captured in it, for the fixture's lifetime.
  testenv::TempDir dir_;
  // Declared after dir_ because it is built from dir_'s path: members are constructed in this
  // order and destroyed in reverse, so the folder outlives the capture.
  testenv::LogCapture log_{dir_.path()};
};

// What a slot must look like; name is compared with both the slot's name and the name in the GPU
// record.
struct SlotRow {
  int32_t slot;
  const char* name;
  int32_t width;
  int32_t height;
  int32_t image_type;
  int32_t layers;
};

// Just the blue noise is an array; the other textures count as one layer. Adding or resizing a
// built-in texture means changing its row here.
const SlotRow kSlots[] = {
    {kBuiltinLtc1, "LTC1", 64, 64, IMAGE_TYPE_RGBA32F, 1},
    {kBuiltinLtc2, "LTC2", 64, 64, IMAGE_TYPE_RGBA32F, 1},
    {kBuiltinBrdf, "BRDF", 256, 256, IMAGE_TYPE_RG16F, 1},
    {kBuiltinNoiseR, "noiseR", 256, 256, IMAGE_TYPE_R8, 1},
    {kBuiltinNoiseRgba, "noiseRGBA", 256, 256, IMAGE_TYPE_RGBA8, 1},
    {kBuiltinBlueNoise, "BlueNoiseArray", 128, 128, IMAGE_TYPE_RGBA8, 16},
};

TEST_F(BuiltinTexturesTest, SixTexturesWithTheirNamesSizesAndTypes) {
  copy_all_builtin_files();
  // Has to come before the creation below: id 0 means that the slot holds no texture.
  EXPECT_EQ(builtin_texture_id(kBuiltinLtc1), 0) << "nothing before they are made";
  ASSERT_TRUE(builtin_lookup_textures_create());
  for (const SlotRow& row : kSlots) {
    SCOPED_TRACE(row.name);
    EXPECT_STREQ(builtin_texture_name(row.slot), row.name);
    const int32_t id = builtin_texture_id(row.slot);
    ASSERT_NE(id, 0);
    // A texture is known in two places, the GPU record found by id and the engine's Texture
    // object; both have to agree on the id and the layer count.
    const TextureGpuRecord* record = texture_record_find(id);
    ASSERT_NE(record, nullptr);
    EXPECT_EQ(record->name, row.name);
    EXPECT_EQ(record->width, row.width);
    EXPECT_EQ(record->height, row.height);
    EXPECT_EQ(record->image_type, row.image_type);
    EXPECT_EQ(record->layer_count, row.layers);
    EXPECT_EQ(record->mip_count, 1);
    const Texture* texture = builtin_texture(row.slot);
    ASSERT_NE(texture, nullptr);
    EXPECT_EQ(texture->id, id);
    EXPECT_EQ(texture->layers, row.layers);
  }
  ASSERT_NE(builtin_blue_noise_array(), nullptr);
  EXPECT_EQ(builtin_blue_noise_array()->id, builtin_texture_id(kBuiltinBlueNoise));
  // One past the last slot gives an empty string, not null, and a negative slot gives id 0, so a
  // bad slot number yields an empty answer.
  EXPECT_STREQ(builtin_texture_name(kBuiltinTextureCount), "");
  EXPECT_EQ(builtin_texture_id(-1), 0);
  // Made once: a second call keeps the same textures.
  const int32_t ltc1 = builtin_texture_id(kBuiltinLtc1);
  EXPECT_TRUE(builtin_lookup_textures_create());
  EXPECT_EQ(builtin_texture_id(kBuiltinLtc1), ltc1);
}

TEST_F(BuiltinTexturesTest, GpuTexelsAreTheTablesTheNoiseAndTheFiles) {
  copy_all_builtin_files();
  ASSERT_TRUE(builtin_lookup_textures_create());

  // LTC tables: the whole table, and the first texels the fits start from.
  const std::vector<uint8_t> ltc1 = read_back(builtin_texture_id(kBuiltinLtc1));
  const std::vector<uint8_t> ltc2 = read_back(builtin_texture_id(kBuiltinLtc2));
  ASSERT_EQ(ltc1.size(), kLtcTableBytes);
  ASSERT_EQ(ltc2.size(), kLtcTableBytes);
  // Equal bytes show that the floats were uploaded with no conversion and no row padding.
  EXPECT_EQ(std::memcmp(ltc1.data(), kLtc1Table, kLtcTableBytes), 0);
  EXPECT_EQ(std::memcmp(ltc2.data(), kLtc2Table, kLtcTableBytes), 0);
  const float ltc1_first[4] = {1.0f, 0.0f, 0.0f, 0.00002f};
  const float ltc2_first[4] = {1.0f, 0.0f, 0.0f, 0.0f};
  for (size_t c = 0; c < 4; ++c) {
    // A tolerance of 1e-5 still tells the 0.00002 in the fourth channel of LTC1 from zero.
    EXPECT_NEAR(float_at(ltc1, c), ltc1_first[c], 1e-5) << "LTC1 channel " << c;
    EXPECT_NEAR(float_at(ltc2, c), ltc2_first[c], 1e-5) << "LTC2 channel " << c;
  }

  // BRDF: the file's first 262,144 bytes as they are.
  const std::vector<uint8_t> brdf = read_back(builtin_texture_id(kBuiltinBrdf));
  const std::string file = testenv::read_text_file(dir_.path() / "assets" / kBrdfTablePath);
  // The file may be longer than the table; just its leading kBrdfTableBytes become texels, so the
  // comparison stops there.
  ASSERT_GE(file.size(), kBrdfTableBytes);
  ASSERT_EQ(brdf.size(), kBrdfTableBytes);
  EXPECT_EQ(std::memcmp(brdf.data(), file.data(), kBrdfTableBytes), 0);

  // Noise: the low bytes of the generator's first draws (0x31de8490, 0xed8e7fa8,
  // 0x48df28b7, 0x747c46c3), and green the red of the texel 17 rows up and 37
  // columns left (wrapping).
  const std::vector<uint8_t> noise_r = read_back(builtin_texture_id(kBuiltinNoiseR));
  const std::vector<uint8_t> noise_rgba = read_back(builtin_texture_id(kBuiltinNoiseRgba));
  ASSERT_EQ(noise_r.size(), 256u * 256u);
  ASSERT_EQ(noise_rgba.size(), 256u * 256u * 4u);
  EXPECT_EQ(noise_r[0], 0x90);
  EXPECT_EQ(noise_rgba[0], 0xa8);
  EXPECT_EQ(noise_rgba[2], 0xb7);
  EXPECT_EQ(noise_rgba[3], 0xc3);
  // Wraps row and column, so the loop below can add the shift without caring about the border.
  auto rgba_at = [&noise_rgba](size_t row, size_t column, size_t channel) {
    return noise_rgba[((row % 256) * 256 + column % 256) * 4 + channel];
  };
  // Chosen around the wrap: 238 + 17 and 218 + 37 are both 255, the last index before it, while
  // 219 + 37 = 256 goes back to column 0.
  for (size_t r : {0u, 1u, 100u, 238u, 255u}) {
    for (size_t c : {0u, 5u, 218u, 219u, 255u}) {
      EXPECT_EQ(rgba_at(r + 17, c + 37, 1), rgba_at(r, c, 0)) << "row " << r << " column " << c;
    }
  }
  // The seed is fixed, so making the images a second time gives the very bytes that were uploaded.
  const BuiltinNoiseImages cpu = builtin_noise_images_create();
  EXPECT_EQ(noise_r, bytes_of(*cpu.noise_r));
  EXPECT_EQ(noise_rgba, bytes_of(*cpu.noise_rgba));

  // Blue noise: layer i is the file of layer i.
  for (int32_t layer = 0; layer < kBlueNoiseLayers; ++layer) {
    SCOPED_TRACE(layer);
    CpuImagePtr image = GFXAPI::imgLoad(blue_noise_image_path(layer));
    ASSERT_NE(image, nullptr);
    // Comparing layer by layer also catches layers uploaded in the wrong order, which a check of
    // one layer could miss.
    EXPECT_EQ(read_back(builtin_texture_id(kBuiltinBlueNoise), layer), bytes_of(*image));
  }
}

TEST_F(BuiltinTexturesTest, MissingFilesGiveNeutralTextures) {
  // An empty asset folder but for a short BRDF table.
  testenv::write_text_file(dir_.path() / "assets" / kBrdfTablePath, std::string(1000, 'x'));
  // Missing files do not count as failure: the call still returns true, and the log is where the
  // fallback shows.
  ASSERT_TRUE(builtin_lookup_textures_create()) << "start-up goes on with neutral textures";

  const std::vector<uint8_t> brdf = read_back(builtin_texture_id(kBuiltinBrdf));
  ASSERT_EQ(brdf.size(), kBrdfTableBytes);
  // The stride of 4099 moves on by 16 rows and 3 columns at a time, so the 16 texels read lie in
  // different rows and columns.
  for (size_t texel = 0; texel < 256u * 256u; texel += 4099) {
    uint16_t halves[2];
    std::memcpy(halves, brdf.data() + texel * 4, 4);
    // Scale 1 and offset 0, the same neutral pair the CPU loader falls back to.
    EXPECT_EQ(halves[0], float_to_half(1.0f)) << texel;
    EXPECT_EQ(halves[1], float_to_half(0.0f)) << texel;
  }
  for (int32_t layer : {0, 7, 15}) {
    const std::vector<uint8_t> bytes = read_back(builtin_texture_id(kBuiltinBlueNoise), layer);
    ASSERT_EQ(bytes.size(), 128u * 128u * 4u);
    // Alpha is 128 as well: the neutral layer is one value in all four channels.
    EXPECT_EQ(bytes, std::vector<uint8_t>(bytes.size(), 128)) << "layer " << layer;
  }
  const std::string log = log_text();
  EXPECT_NE(log.find("BRDF table <internal/brdf_256_256_halffloat.raw> holds 1000 bytes"), std::string::npos);
  EXPECT_NE(log.find("LDR_RGBA_0.png"), std::string::npos);
  // The tables in the program need no file.
  EXPECT_EQ(read_back(builtin_texture_id(kBuiltinLtc1)).size(), kLtcTableBytes);
}

TEST_F(BuiltinTexturesTest, StartUpStepMakesTexturesAndMaterials) {
  copy_all_builtin_files();
  // One call covers both the lookup textures and the root materials, with no separate creation
  // step before it.
  builtin_textures_load();
  for (const SlotRow& row : kSlots) {
    EXPECT_NE(builtin_texture_id(row.slot), 0) << row.name;
  }
  // An exact count, so adding or removing a root material means changing this number.
  EXPECT_EQ(root_material_count(), 13u);
  Material* flat = findRootMaterial("flat");
  ASSERT_NE(flat, nullptr);
  // A material can exist without a usable program, so pass 0 is asked for one; the event log is
  // printed if there is none.
  EXPECT_NE(material_program_for_pass(flat, 0), nullptr) << event_log_buffer().text;
}

TEST_F(BuiltinTexturesTest, LoaderTextureFromTheLoaderImage) {
  copy_generated({"sorvek_images/dummy.png"});
  // The test decodes the same file itself, which gives the expected size and bytes independently
  // of the texture.
  CpuImagePtr image = GFXAPI::imgLoad("sorvek_images/dummy.png");
  ASSERT_NE(image, nullptr);
  // Made on the first request; the lookup textures are not needed for it.
  Texture* loader = builtin_loader_texture();
  ASSERT_NE(loader, nullptr);
  EXPECT_EQ(loader->name, "loader");
  EXPECT_EQ(loader->width, static_cast<int32_t>(image->width));
  EXPECT_EQ(loader->height, static_cast<int32_t>(image->height));
  EXPECT_EQ(read_back(loader->id), bytes_of(*image));
  EXPECT_EQ(builtin_loader_texture(), loader) << "made once";
}

// The built-in textures belong to the device they were made on, the loader texture
// among them: they go with it (the validation layer reports any that would outlive
// it), none is made while there is no device, and the next device makes its own.
TEST_F(BuiltinTexturesTest, TheTexturesGoWithTheirDeviceAndTheNextDeviceMakesItsOwn) {
  copy_generated({"sorvek_images/dummy.png"});
  CpuImagePtr image = GFXAPI::imgLoad("sorvek_images/dummy.png");
  ASSERT_NE(image, nullptr);
  // Goes through the GPU record instead of trusting the Texture pointer: a null texture, or one
  // whose record is gone, gives an empty name and fails the comparison.
  const auto on_device = [](const Texture* texture) {
    const TextureGpuRecord* record = texture ? texture_record_find(texture->id) : nullptr;
    return record ? record->name : std::string();
  };
  builtin_lookup_textures_create();  // the noise is made here; the files it lacks are not needed
  ASSERT_EQ(on_device(builtin_texture(kBuiltinNoiseR)), "noiseR");
  ASSERT_EQ(on_device(builtin_loader_texture()), "loader");

  gputest::wait_idle();
  // Counted after the queue is idle and just before the shutdown, so a difference afterwards comes
  // from the shutdown itself.
  const uint32_t errors = gputest::validation_errors();
  gputest::shutdown();
  EXPECT_EQ(gputest::validation_errors(), errors) << "a texture outlived its device";
  EXPECT_EQ(builtin_texture(kBuiltinNoiseR), nullptr);
  EXPECT_EQ(builtin_texture_id(kBuiltinNoiseR), 0);
  // Without a device creation reports false and must leave the slots empty, so that the next
  // device does not meet half-made entries.
  EXPECT_FALSE(builtin_lookup_textures_create()) << "no device";
  EXPECT_EQ(builtin_texture(kBuiltinNoiseR), nullptr);
  EXPECT_EQ(builtin_loader_texture(), nullptr) << "no device";

  std::string why;
  // The device has to be back before the test ends, too: TearDown waits on it.
  ASSERT_TRUE(gputest::ensure_device(&why)) << why;
  gputest::forgive_validation_errors();
  builtin_lookup_textures_create();
  EXPECT_EQ(on_device(builtin_texture(kBuiltinNoiseR)), "noiseR");
  Texture* loader = builtin_loader_texture();
  ASSERT_EQ(on_device(loader), "loader");
  // The image was decoded before the shutdown and lives in CPU memory, so it still serves as the
  // reference for the second device's texture.
  EXPECT_EQ(read_back(loader->id), bytes_of(*image));
}

TEST_F(BuiltinTexturesTest, MissingLoaderImageGivesNoTexture) {
  EXPECT_EQ(builtin_loader_texture(), nullptr);
  EXPECT_NE(log_text().find("Loader image <sorvek_images/dummy.png> could not be read"), std::string::npos);
}

TEST_F(BuiltinTexturesTest, GradientBakesUploadTheWholeImage) {
  // Installed before the bakes, so that gradient_texture_update reaches the GPU with no upload
  // call in the test.
  gradient_texture_gpu_install();
  // Bound before any bake: made and filled from the zeroed image.
  const int32_t id = gradient_texture_binding_id();
  ASSERT_NE(id, 0);
  ASSERT_NE(gradient_texture(), nullptr);
  EXPECT_EQ(gradient_texture()->name, kGradientTextureName);
  std::vector<uint8_t> bytes = read_back(id);
  // 128 columns by 256 rows, one gradient per row, with four half floats (8 bytes) per texel.
  ASSERT_EQ(bytes.size(), 128u * 256u * 8u);
  EXPECT_EQ(bytes, std::vector<uint8_t>(bytes.size(), 0));
  EXPECT_EQ(gradient_texture_binding_id(), id) << "made once";

  Gradient red_to_blue;
  // An entry is red, green, blue, alpha and then the position along the row: red at 0, blue at 1.
  red_to_blue.entries = {{1.0f, 0.0f, 0.0f, 1.0f, 0.0f}, {0.0f, 0.0f, 1.0f, 1.0f, 1.0f}};
  Gradient green;
  // A single entry in the middle must fill its row on both sides, not just from 0.5 on.
  green.entries = {{0.0f, 1.0f, 0.0f, 1.0f, 0.5f}};
  EXPECT_EQ(gradient_texture_update({&red_to_blue, &green}), 2);
  bytes = read_back(id);
  EXPECT_EQ(bytes, bytes_of(*gradient_texture_cpu_image()));
  // Row 1 is green all along; row 0 starts red and ends blue.
  auto channel = [&bytes](size_t row, size_t column, size_t c) {
    // Row 1, column 64, green is half number (128 + 64) * 4 + 1 = 769, at byte 1538.
    uint16_t half = 0;
    std::memcpy(&half, bytes.data() + ((row * 128 + column) * 4 + c) * 2, 2);
    return half_to_float(half);
  };
  EXPECT_NEAR(channel(1, 64, 1), 1.0f, 1e-3);
  EXPECT_NEAR(channel(1, 64, 0), 0.0f, 1e-3);
  // Looser at the ends: a row evaluated at texel centres is 0.5 / 128 = 0.004 away from the pure
  // colour there.
  EXPECT_NEAR(channel(0, 0, 0), 1.0f, 1e-2);
  EXPECT_NEAR(channel(0, 127, 2), 1.0f, 1e-2);
}

TEST_F(BuiltinTexturesTest, CurveRowsReachTheTextureOneByOne) {
  curve_texture_gpu_install();
  CvarCurve ramp;
  // In this mode the row ends at the largest key x, not at a key's y: with keys (0, 0) and (2, 1),
  // column 127 must hold 2.
  ramp.interpolation = 3;
  ramp.keys = {{0.0f, 0.0f}, {2.0f, 1.0f}};
  CvarCurve square;
  // No keys are given; the row is still expected to end at 1.
  square.interpolation = 4;
  // The return value is the row the curve went to, handed out from 0 in order of the calls.
  EXPECT_EQ(curve_texture_add_curve(&ramp), 0);
  EXPECT_EQ(curve_texture_add_curve(&square), 1);
  ASSERT_NE(curve_texture(), nullptr);
  EXPECT_EQ(curve_texture()->name, kCurveTextureName);
  const int32_t id = curve_texture_binding_id();
  ASSERT_EQ(id, curve_texture()->id);
  std::vector<uint8_t> bytes = read_back(id);
  // One half float per texel, so 128 * 256 * 2 = 65536 bytes.
  ASSERT_EQ(bytes.size(), 128u * 256u * 2u);
  EXPECT_EQ(bytes, bytes_of(*curve_texture_cpu_image()));
  // Captures bytes by reference, so after the later read_back the same lambda looks at the new
  // texels.
  auto value = [&bytes](size_t row, size_t column) {
    uint16_t half = 0;
    std::memcpy(&half, bytes.data() + (row * 128 + column) * 2, 2);
    return half_to_float(half);
  };
  EXPECT_NEAR(value(0, 127), 2.0f, 1e-3) << "mode 3 up to the largest key x";
  EXPECT_NEAR(value(1, 127), 1.0f, 1e-3);

  // The next frame starts at row 0 again and overwrites it on the GPU too.
  curve_texture_reset_rows();
  // Resetting restarts the row numbers but clears no texels, which is why row 1 still holds the
  // earlier curve below.
  CvarCurve flat;
  flat.interpolation = 1;
  flat.keys = {{0.0f, 0.25f}, {1.0f, 0.25f}};
  EXPECT_EQ(curve_texture_add_curve(&flat), 0);
  bytes = read_back(id);
  EXPECT_NEAR(value(0, 0), 0.25f, 1e-3);
  EXPECT_NEAR(value(0, 127), 0.25f, 1e-3);
  EXPECT_NEAR(value(1, 127), 1.0f, 1e-3) << "row 1 keeps the last frame's curve";

  // A whole-image update made when missing.
  curve_texture_gpu_release();  // drops the texture the frames above made
  EXPECT_EQ(curve_texture(), nullptr);
  // No curve is added after the release, so this call alone has to make the texture again and
  // upload the whole CPU image.
  curve_texture_update();
  ASSERT_NE(curve_texture(), nullptr);
  EXPECT_EQ(read_back(curve_texture()->id), bytes_of(*curve_texture_cpu_image()));
}

}  // namespace

// ----- the standard samplers of every pass

namespace {

// Writes one texel of each texture to its own vec4, so result.v[i] starts at float 4 * i in the
// readback. The sampler names are what ties a texture to the pass, so they must match the
// registered ones. texelFetch takes exact texels, with no filtering to blur the expected values.
const char* kSampleStandard = R"(layout(local_size_x = 1) in;
layout(std430) buffer Out { vec4 v[]; } result;
uniform sampler2D s_NoiseR;
uniform sampler2D s_NoiseRGBA;
uniform sampler2D s_LTC1;
uniform sampler2D s_LTC2;
uniform sampler2D s_BRDF;
uniform sampler2DArray s_BlueNoise;
uniform sampler2D s_Gradients;
uniform sampler2D s_Curves;
void main() {
  result.v[0] = texelFetch(s_NoiseR, ivec2(0), 0);
  result.v[1] = texelFetch(s_NoiseRGBA, ivec2(0), 0);
  result.v[2] = texelFetch(s_LTC1, ivec2(0), 0);
  result.v[3] = texelFetch(s_LTC2, ivec2(0), 0);
  result.v[4] = texelFetch(s_BRDF, ivec2(255, 255), 0);
  result.v[5] = texelFetch(s_BlueNoise, ivec3(0, 0, 15), 0);
  result.v[6] = texelFetch(s_Gradients, ivec2(0, 0), 0);
  result.v[7] = texelFetch(s_Curves, ivec2(127, 0), 0);
}
)";

class StandardSamplersTest : public RenderTest {};

TEST_F(StandardSamplersTest, PassesSampleTheBuiltInTexturesByName) {
  const fs::path assets = asset("");
  std::vector<std::string> files = {kBrdfTablePath};
  for (int32_t i = 0; i < kBlueNoiseLayers; ++i) {
    files.push_back(blue_noise_image_path(i));
  }
  for (const std::string& path : files) {
    ASSERT_TRUE(testenv::copy_source_asset(path, assets)) << path;
  }
  // This is what lets a pass find the textures by sampler name; it has to be done before the pass
  // begins, as nothing below binds a texture by hand.
  builtin_textures_register_standard_sources();
  ASSERT_TRUE(builtin_lookup_textures_create());
  gradient_texture_gpu_install();
  curve_texture_gpu_install();
  Gradient red;
  red.entries = {{1.0f, 0.0f, 0.0f, 1.0f, 0.0f}};
  gradient_texture_update({&red});
  CvarCurve ramp;
  ramp.interpolation = 3;
  // Both y values are 0, so the 0.5 expected at the end of the row can come just from the largest
  // key x.
  ramp.keys = {{0.0f, 0.0f}, {0.5f, 0.0f}};
  ASSERT_EQ(curve_texture_add_curve(&ramp), 0);

  Program* p = compute("standard", kSampleStandard);
  ASSERT_NE(p, nullptr);
  ASSERT_EQ(p->invalid, 0) << event_log_text();
  // Eight vec4 of 16 bytes, read back below as 32 floats.
  GpuBuffer* out = storage("out", 8 * 16);
  RenderContext ctx;
  ASSERT_TRUE(BeginRenderCompute(&ctx, p));
  BindingMap buffers;
  buffers["Out"] = buffer_binding_whole(out);
  BindBuffers(&ctx, &buffers);
  // The test binds just the output buffer, so this check passes only if the samplers were supplied
  // by the registered sources.
  ASSERT_TRUE(render_context_check_bound(&ctx)) << log_text();
  render_context_dispatch(&ctx, 1, 1, 1);
  render_context_end(&ctx);
  const std::vector<float> v = read_f32(out, 32);

  // 8-bit channels arrive in the shader divided by 255: 0x90 is 144, so about 0.565.
  EXPECT_NEAR(v[0], 0x90 / 255.0f, 1e-4) << "noiseR, first draw's low byte";
  EXPECT_NEAR(v[4 + 0], 0xa8 / 255.0f, 1e-4) << "noiseRGBA red";
  EXPECT_NEAR(v[4 + 3], 0xc3 / 255.0f, 1e-4) << "noiseRGBA alpha";
  for (int c = 0; c < 4; ++c) {
    // Exact equality is right here: 32-bit float texels pass through the shader and the buffer
    // unconverted.
    EXPECT_EQ(v[8 + c], kLtc1Table[c]) << "LTC1 channel " << c;
    EXPECT_EQ(v[12 + c], kLtc2Table[c]) << "LTC2 channel " << c;
  }
  CpuImagePtr brdf = builtin_brdf_image_load();
  uint16_t last[2];
  // Texel (255, 255) is number 65535 in row order, the one the shader fetches from s_BRDF.
  std::memcpy(last, brdf->pixels + (256 * 256 - 1) * 4, 4);
  EXPECT_EQ(v[16], half_to_float(last[0])) << "BRDF, last texel";
  EXPECT_EQ(v[17], half_to_float(last[1]));
  CpuImagePtr layer15 = GFXAPI::imgLoad(blue_noise_image_path(15));
  ASSERT_NE(layer15, nullptr);
  for (int c = 0; c < 4; ++c) {
    // Compares with the first texel of layer 15, the last one, so a shader that ignored the array
    // index would be likely to fail.
    EXPECT_NEAR(v[20 + c], layer15->pixels[c] / 255.0f, 1e-4) << "blue noise layer 15, channel " << c;
  }
  EXPECT_NEAR(v[24], 1.0f, 1e-2) << "gradient row 0 starts red";
  EXPECT_NEAR(v[25], 0.0f, 1e-2);
  EXPECT_NEAR(v[28], 0.5f, 1e-3) << "curve row 0 ends at the largest key x";
}

}  // namespace
