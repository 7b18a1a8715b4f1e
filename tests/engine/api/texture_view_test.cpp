/*
 * Pins down how texture views are chosen, cached and refused, and how texels are sized and
 * converted between the CPU and GPU layouts. The first tests call plain functions on formats,
 * flags and hand-filled records and need no device. The fixture tests then create images and ask
 * for views by a key of first mip, mip count, layer (-1 for the whole image) and flags. They
 * compare handles and the size of the record's view map around a request, which shows whether it
 * was served from the cache, added or refused.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "engine/api/grd_context.h"
#include "support/test_env.h"
#include "system/log.h"
#include "engine/api/sampler.h"
#include "engine/api/texture.h"
#include "support/gpu_test_env.h"
#include "support/texture_gpu_env.h"

namespace {

// ----- pure look-ups (no device)

TEST(TextureMips, CountFollowsTheLargestDimension) {
  struct Case {
    // The expected count is the whole part of log2 of the largest side, plus 1: 1023 gives 10 and
    // 1024 gives 11. Depth counts too, so 16 x 16 x 64 gives 7. With 0 x 0 x 1 the depth of 1 is
    // the largest side and one level remains.
    int32_t w, h, d, levels;
  };
  const std::vector<Case> cases = {
      {1000, 600, 1, 10}, {1, 1, 1, 1},      {1024, 1, 1, 11}, {1, 1024, 1, 11}, {1023, 1023, 1, 10},
      {1920, 1080, 1, 11}, {2, 3, 1, 2},     {16, 16, 64, 7},  {0, 0, 1, 1},     {256, 144, 1, 9},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(texture_mip_count_for(c.w, c.h, c.d), c.levels) << c.w << " x " << c.h << " x " << c.d;
  }
}

TEST(TextureViewKeyHash, FollowsTheWeightedSum) {
  const std::vector<TextureViewKey> keys = {{0, 1, -1, 0}, {3, 2, 5, 9}, {0, 9, -1, 2}, {1, 1, 0, 1}};
  for (const TextureViewKey& k : keys) {
    // The sum runs in 32-bit unsigned arithmetic, so a layer of -1 wraps around and in effect
    // subtracts 117: key {0, 1, -1, 0} gives 173 - 117 = 56. Widening the terms to 64 bits before
    // adding could give a different number.
    const uint32_t expected = 7u * static_cast<uint32_t>(k.flags) + 37u * static_cast<uint32_t>(k.base_mip) +
                              117u * static_cast<uint32_t>(k.layer) + 173u * static_cast<uint32_t>(k.level_count);
    EXPECT_EQ(TextureViewKeyHash{}(k), expected);
  }
  // Keys that collide in the hash stay apart through the comparison of all fields.
  const TextureViewKey a{0, 0, 0, 37};  // 7 x 37
  // Both keys hash to 259. If equality rested on the hash, a request for one key could be handed
  // the cached view of the other.
  const TextureViewKey b{7, 0, 0, 0};   // 37 x 7
  EXPECT_EQ(TextureViewKeyHash{}(a), TextureViewKeyHash{}(b));
  EXPECT_FALSE(a == b);
}

TEST(TextureViewFormat, SrgbTwinsOfEightBitFormatsOnly) {
  struct Case {
    VkFormat format;
    int32_t flags;
    // VK_FORMAT_UNDEFINED says that the format has no sRGB twin. Eight bits a channel are not
    // enough for one: R8G8B8A8_UINT has none. A format that is already sRGB stays as it is, and in
    // these rows the flags other than kViewSrgb do not change the format.
    VkFormat view;
  };
  const std::vector<Case> cases = {
      {VK_FORMAT_R8G8B8A8_UNORM, 0, VK_FORMAT_R8G8B8A8_UNORM},
      {VK_FORMAT_R8G8B8A8_UNORM, kViewSrgb, VK_FORMAT_R8G8B8A8_SRGB},
      {VK_FORMAT_R8G8B8A8_SRGB, kViewSrgb, VK_FORMAT_R8G8B8A8_SRGB},
      {VK_FORMAT_R8G8B8_UNORM, kViewSrgb, VK_FORMAT_R8G8B8_SRGB},
      {VK_FORMAT_R8G8_UNORM, kViewSrgb, VK_FORMAT_R8G8_SRGB},
      {VK_FORMAT_R8_UNORM, kViewSrgb | kViewAlphaOne, VK_FORMAT_R8_SRGB},
      {VK_FORMAT_R16G16B16A16_SFLOAT, kViewSrgb, VK_FORMAT_UNDEFINED},
      {VK_FORMAT_R32_SFLOAT, kViewSrgb, VK_FORMAT_UNDEFINED},
      {VK_FORMAT_R8G8B8A8_UINT, kViewSrgb, VK_FORMAT_UNDEFINED},
      {VK_FORMAT_R16G16B16A16_SFLOAT, kViewStorage, VK_FORMAT_R16G16B16A16_SFLOAT},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(texture_view_format(c.format, c.flags), c.view) << c.format << " flags " << c.flags;
  }
}

TEST(TextureViewSwizzle, OneChannelFormatsShowRedEverywhere) {
  constexpr auto I = VK_COMPONENT_SWIZZLE_IDENTITY;
  constexpr auto R = VK_COMPONENT_SWIZZLE_R;
  constexpr auto A = VK_COMPONENT_SWIZZLE_A;
  constexpr auto ONE = VK_COMPONENT_SWIZZLE_ONE;
  struct Case {
    VkFormat format;
    int32_t flags;
    // Storage views keep the identity mapping even for one-channel formats, because Vulkan demands
    // it of storage images. Otherwise one-channel formats repeat red in all four outputs.
    // kViewAlphaOne then replaces alpha alone, kViewAlphaToRgb copies alpha into the three colours
    // and leaves alpha itself, and adding kViewSrgb does not alter the mapping.
    VkComponentMapping m;
  };
  const std::vector<Case> cases = {
      {VK_FORMAT_R32_SFLOAT, 0, {R, R, R, R}},
      {VK_FORMAT_R32_SFLOAT, kViewAlphaOne, {R, R, R, ONE}},
      {VK_FORMAT_R8_UNORM, 0, {R, R, R, R}},
      {VK_FORMAT_R8_UINT, 0, {R, R, R, R}},
      {VK_FORMAT_R16_UINT, 0, {R, R, R, R}},
      {VK_FORMAT_R16_SFLOAT, 0, {R, R, R, R}},
      {VK_FORMAT_R32_UINT, 0, {R, R, R, R}},
      {VK_FORMAT_R32_SFLOAT, kViewStorage, {I, I, I, I}},
      {VK_FORMAT_R8G8B8A8_UNORM, 0, {I, I, I, I}},
      {VK_FORMAT_R8G8B8A8_UNORM, kViewAlphaOne, {I, I, I, ONE}},
      {VK_FORMAT_R8G8B8A8_UNORM, kViewAlphaToRgb, {A, A, A, I}},
      {VK_FORMAT_R8G8B8A8_UNORM, kViewAlphaToRgb | kViewSrgb, {A, A, A, I}},
      {VK_FORMAT_R8G8_UNORM, 0, {I, I, I, I}},
  };
  for (const Case& c : cases) {
    const VkComponentMapping got = texture_view_swizzle(c.format, c.flags);
    EXPECT_EQ(got.r, c.m.r) << c.format << " flags " << c.flags;
    EXPECT_EQ(got.g, c.m.g) << c.format << " flags " << c.flags;
    EXPECT_EQ(got.b, c.m.b) << c.format << " flags " << c.flags;
    EXPECT_EQ(got.a, c.m.a) << c.format << " flags " << c.flags;
  }
}

TEST(TextureViewType, ByKindAndLayer) {
  // The records are filled in by hand and have no image behind them. Naming a layer narrows a cube
  // to a 2D view, but an array stays a 2D array and a volume stays 3D.
  TextureGpuRecord flat;
  flat.layer_count = 1;
  TextureGpuRecord cube;
  cube.layer_count = 6;
  cube.cube = 1;
  TextureGpuRecord volume;
  volume.layer_count = 1;
  volume.is_3d = 1;
  TextureGpuRecord array;
  array.layer_count = 16;
  struct Case {
    const TextureGpuRecord* record;
    int32_t layer;
    VkImageViewType type;
  };
  const std::vector<Case> cases = {
      {&flat, -1, VK_IMAGE_VIEW_TYPE_2D},       {&flat, 0, VK_IMAGE_VIEW_TYPE_2D},
      {&cube, -1, VK_IMAGE_VIEW_TYPE_CUBE},     {&cube, 3, VK_IMAGE_VIEW_TYPE_2D},
      {&volume, -1, VK_IMAGE_VIEW_TYPE_3D},     {&volume, 0, VK_IMAGE_VIEW_TYPE_3D},
      {&array, -1, VK_IMAGE_VIEW_TYPE_2D_ARRAY}, {&array, 7, VK_IMAGE_VIEW_TYPE_2D_ARRAY},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(texture_view_type(*c.record, c.layer), c.type) << "layers " << c.record->layer_count << " layer "
                                                            << c.layer;
  }
}

TEST(TextureFormats, UsageByKindOfType) {
  constexpr VkImageUsageFlags transfer = VK_IMAGE_USAGE_TRANSFER_SRC_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT;
  // The last argument marks the image as sampled only, which takes away the storage and attachment
  // bits that the colour set below has.
  EXPECT_EQ(texture_usage_for(IMAGE_TYPE_RGBA8, kTextureKind2D, true), transfer | VK_IMAGE_USAGE_SAMPLED_BIT);
  const VkImageUsageFlags depth = transfer | VK_IMAGE_USAGE_SAMPLED_BIT | VK_IMAGE_USAGE_DEPTH_STENCIL_ATTACHMENT_BIT;
  for (int32_t type : {IMAGE_TYPE_DEPTH32F, IMAGE_TYPE_DEPTH32F_TARGET, IMAGE_TYPE_DEPTH32F_STENCIL8, IMAGE_TYPE_STENCIL8}) {
    EXPECT_EQ(texture_usage_for(type, kTextureKind2D, false), depth) << type;
  }
  const VkImageUsageFlags colour =
      transfer | VK_IMAGE_USAGE_SAMPLED_BIT | VK_IMAGE_USAGE_STORAGE_BIT | VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT;
  for (int32_t kind : {kTextureKind2D, kTextureKindCube, kTextureKind3D}) {
    EXPECT_EQ(texture_usage_for(IMAGE_TYPE_RGBA16F, kind, false), colour) << kind;
  }
  // A format must offer a feature for each usage bit. The colour set is compared in full, the
  // depth set just for its attachment bit, through a mask.
  EXPECT_EQ(texture_features_for_usage(colour),
            static_cast<VkFormatFeatureFlags>(VK_FORMAT_FEATURE_TRANSFER_SRC_BIT | VK_FORMAT_FEATURE_TRANSFER_DST_BIT |
                                              VK_FORMAT_FEATURE_SAMPLED_IMAGE_BIT | VK_FORMAT_FEATURE_STORAGE_IMAGE_BIT |
                                              VK_FORMAT_FEATURE_COLOR_ATTACHMENT_BIT));
  EXPECT_EQ(texture_features_for_usage(depth) & VK_FORMAT_FEATURE_DEPTH_STENCIL_ATTACHMENT_BIT,
            static_cast<VkFormatFeatureFlags>(VK_FORMAT_FEATURE_DEPTH_STENCIL_ATTACHMENT_BIT));
}

TEST(TextureFormats, FourChannelStandInsAndTexelSizes) {
  // Three-channel formats widen to four channels of the same number type. R8G8 yields
  // VK_FORMAT_UNDEFINED and not itself, so the result needs a check before it is used as a format.
  EXPECT_EQ(texture_four_channel_format(VK_FORMAT_R8G8B8_UNORM), VK_FORMAT_R8G8B8A8_UNORM);
  EXPECT_EQ(texture_four_channel_format(VK_FORMAT_R32G32B32_SFLOAT), VK_FORMAT_R32G32B32A32_SFLOAT);
  EXPECT_EQ(texture_four_channel_format(VK_FORMAT_R16G16B16_SFLOAT), VK_FORMAT_R16G16B16A16_SFLOAT);
  EXPECT_EQ(texture_four_channel_format(VK_FORMAT_R8G8_UNORM), VK_FORMAT_UNDEFINED);

  // The CPU layout keeps the table's bytes per pixel for every colour type.
  for (int32_t type = IMAGE_TYPE_FIRST; type <= IMAGE_TYPE_LAST; ++type) {
    // These four types are not compared with the table; their sizes are pinned by number after the
    // loop.
    if (type == IMAGE_TYPE_DEPTH32F || type == IMAGE_TYPE_DEPTH32F_TARGET || type == IMAGE_TYPE_DEPTH32F_STENCIL8 ||
        type == IMAGE_TYPE_RG32F) {
      continue;
    }
    EXPECT_EQ(texture_cpu_texel_bytes(type), GFXAPI::imgBytesForImageType(type)) << type;
  }
  EXPECT_EQ(texture_cpu_texel_bytes(IMAGE_TYPE_DEPTH32F), 4u);
  EXPECT_EQ(texture_cpu_texel_bytes(IMAGE_TYPE_DEPTH32F_TARGET), 4u);
  EXPECT_EQ(texture_cpu_texel_bytes(IMAGE_TYPE_DEPTH32F_STENCIL8), 5u);
  EXPECT_EQ(texture_cpu_texel_bytes(IMAGE_TYPE_RG32F), 8u);
  EXPECT_EQ(texture_format_texel_bytes(VK_FORMAT_R16G16B16A16_SFLOAT), 8u);
  EXPECT_EQ(texture_format_texel_bytes(VK_FORMAT_R32G32B32_SFLOAT), 12u);
  // The CPU texel of depth with stencil has 5 bytes, but the size by format is 4, the depth part
  // alone. Vulkan copies between buffers and images handle the two aspects separately, so the
  // stencil byte is not part of the depth texel.
  EXPECT_EQ(texture_format_texel_bytes(VK_FORMAT_D32_SFLOAT_S8_UINT), 4u);
  EXPECT_EQ(texture_format_texel_bytes(VK_FORMAT_S8_UINT), 1u);
}

TEST(TextureFormats, ThreeChannelTexelsGainAndLoseAnAlphaOfOne) {
  struct Case {
    int32_t type;
    VkFormat gpu;
    std::vector<uint8_t> alpha;  // the bytes of "one" in the GPU's fourth channel
  };
  const float one = 1.0f;
  std::vector<uint8_t> float_one(4);
  std::memcpy(float_one.data(), &one, 4);
  const std::vector<Case> cases = {
      {IMAGE_TYPE_RGB8, VK_FORMAT_R8G8B8A8_UNORM, {0xFF}},
      {IMAGE_TYPE_RGB16F, VK_FORMAT_R16G16B16A16_SFLOAT, {0x00, 0x3C}},
      {IMAGE_TYPE_RGB32F, VK_FORMAT_R32G32B32A32_SFLOAT, float_one},
  };
  for (const Case& c : cases) {
    const uint32_t in = texture_cpu_texel_bytes(c.type);
    const uint32_t out = texture_format_texel_bytes(c.gpu);
    // Three channels become four of the same width: 3 bytes become 4, 6 become 8 and 12 become 16.
    // The checks below step through both buffers with these strides, so a mismatch ends the test
    // here.
    ASSERT_EQ(out, in / 3 * 4) << c.type;
    std::vector<uint8_t> cpu(in * 3);
    // The longest case has 36 bytes, so the pattern runs from 1 to 246 without repeating. It never
    // hits 0xEE, which fills the GPU buffer, or 0, which fills the buffer for the way back, so a
    // byte left unwritten shows.
    for (std::size_t i = 0; i < cpu.size(); ++i) cpu[i] = static_cast<uint8_t>(i * 7 + 1);
    std::vector<uint8_t> gpu(out * 3, 0xEE);
    texture_texels_to_gpu(cpu.data(), c.type, c.gpu, 3, gpu.data());
    for (int t = 0; t < 3; ++t) {
      EXPECT_EQ(0, std::memcmp(gpu.data() + t * out, cpu.data() + t * in, in)) << c.type << " texel " << t;
      EXPECT_EQ(0, std::memcmp(gpu.data() + t * out + in, c.alpha.data(), c.alpha.size())) << c.type << " texel " << t;
    }
    std::vector<uint8_t> back(in * 3, 0);
    texture_texels_from_gpu(gpu.data(), c.gpu, c.type, 3, back.data());
    EXPECT_EQ(back, cpu) << c.type;
  }
  // Same layout on both sides: a plain copy.
  const std::vector<uint8_t> rgba = {1, 2, 3, 4, 5, 6, 7, 8};
  std::vector<uint8_t> copy(8);
  texture_texels_to_gpu(rgba.data(), IMAGE_TYPE_RGBA8, VK_FORMAT_R8G8B8A8_UNORM, 2, copy.data());
  EXPECT_EQ(copy, rgba);
}

// ----- views on the device

class TextureViewTest : public TextureGpuTest {};

TEST_F(TextureViewTest, DefaultViewsAreCachedUnderTheirKeys) {
  Texture* t = keep(txtCreateWithMips("mips", kTextureKind2D, 300, 260, IMAGE_TYPE_RGBA8));
  ASSERT_NE(t->id, 0);
  EXPECT_EQ(t->mip_count, 9);
  const TextureGpuRecord* record = texture_record_find(t->id);
  ASSERT_NE(record, nullptr);
  // Creation has already made one view: all 9 mips of the whole image, without flags. The key
  // below must match it in every field to be found.
  EXPECT_EQ(record->views.size(), 1u);
  const TextureViewKey key{0, 9, -1, 0};
  ASSERT_TRUE(record->views.count(key));
  const VkImageView view = record->views.at(key);
  EXPECT_NE(view, VK_NULL_HANDLE);
  // A second request with the same key returns the same view and makes nothing.
  EXPECT_EQ(texture_view_get(t->id, &key), view);
  EXPECT_EQ(record->views.size(), 1u);
  // A single mip with the storage flag is another key, so it adds a second entry with its own
  // handle, and asking again adds nothing.
  const TextureViewKey one_level{2, 1, -1, kViewStorage};
  const VkImageView level = texture_view_get(t->id, &one_level);
  EXPECT_NE(level, VK_NULL_HANDLE);
  EXPECT_NE(level, view);
  EXPECT_EQ(texture_view_get(t->id, &one_level), level);
  EXPECT_EQ(record->views.size(), 2u);

  // Sampled-only colour images also get their sRGB view; depth types one depth view.
  Texture* so = new Texture;
  so->width = so->height = 8;
  so->image_type = IMAGE_TYPE_RGBA8;
  so->sampled_only = 1;
  so->name = "sampled only";
  keep(so);
  ASSERT_TRUE(txtCreateGpuImage(so));
  const TextureGpuRecord* so_record = texture_record_find(so->id);
  EXPECT_EQ(so_record->views.size(), 2u);
  const TextureViewKey srgb{0, 1, -1, kViewSrgb};
  ASSERT_TRUE(so_record->views.count(srgb));
  EXPECT_NE(so_record->views.at(srgb), VK_NULL_HANDLE);
  Texture* depth = keep(txtCreate("depth", kTextureKind2D, 16, 16, IMAGE_TYPE_DEPTH32F_TARGET));
  const TextureGpuRecord* depth_record = texture_record_find(depth->id);
  ASSERT_EQ(depth_record->views.size(), 1u);
  // For a depth type the view made at creation carries kViewStorage, so a look-up with flags 0
  // would not find it.
  EXPECT_TRUE(depth_record->views.count(TextureViewKey{0, 1, -1, kViewStorage}));
}

TEST_F(TextureViewTest, CubeFacesAreTwoDimensionalViewsAndTheWholeCubeACubeView) {
  Texture* cube = keep(txtCreateWithMips("cube", kTextureKindCube, 64, 64, IMAGE_TYPE_RGBA16F));
  ASSERT_NE(cube->id, 0);
  EXPECT_EQ(cube->layers, 6);
  const TextureGpuRecord* record = texture_record_find(cube->id);
  EXPECT_EQ(record->layer_count, 6);
  EXPECT_EQ(record->create_flags & VK_IMAGE_CREATE_CUBE_COMPATIBLE_BIT,
            static_cast<VkImageCreateFlags>(VK_IMAGE_CREATE_CUBE_COMPATIBLE_BIT));
  std::vector<VkImageView> faces;
  for (int32_t face = 0; face < 6; ++face) {
    // The layer field sets the six keys apart, so each request adds an entry; with the view from
    // creation that makes 7. All of them cover mip 1 alone, which is 32 x 32.
    const TextureViewKey key{1, 1, face, kViewStorage};
    EXPECT_EQ(texture_view_type(*record, face), VK_IMAGE_VIEW_TYPE_2D);
    faces.push_back(texture_view_get(cube->id, &key));
    EXPECT_NE(faces.back(), VK_NULL_HANDLE) << face;
  }
  const TextureViewKey whole{0, cube->mip_count, -1, 0};
  EXPECT_EQ(texture_view_type(*record, -1), VK_IMAGE_VIEW_TYPE_CUBE);
  const VkImageView cube_view = texture_view_get(cube->id, &whole);
  EXPECT_NE(cube_view, VK_NULL_HANDLE);
  EXPECT_EQ(record->views.size(), 7u);  // the default cube view is the whole-cube key
  for (VkImageView face : faces) EXPECT_NE(face, cube_view);
}

TEST_F(TextureViewTest, SrgbViewsExistOnlyForEightBitFormats) {
  testenv::LogCapture log;
  Texture* rgba8 = keep(txtCreate("rgba8", kTextureKind2D, 8, 8, IMAGE_TYPE_RGBA8));
  Texture* half = keep(txtCreate("half", kTextureKind2D, 8, 8, IMAGE_TYPE_RGBA16F));
  const TextureViewKey srgb{0, 1, -1, kViewSrgb};
  EXPECT_NE(texture_view_get(rgba8->id, &srgb), VK_NULL_HANDLE);
  // No twin: the null view is the answer, and it is cached.
  EXPECT_EQ(texture_view_get(half->id, &srgb), VK_NULL_HANDLE);
  const TextureGpuRecord* record = texture_record_find(half->id);
  // The key is present with a null handle, so finding an entry does not prove that there is a
  // usable view; the handle itself has to be tested. The log must hold no red text, as a format
  // without a twin is not treated as an error.
  ASSERT_TRUE(record->views.count(srgb));
  EXPECT_EQ(record->views.at(srgb), VK_NULL_HANDLE);
  EXPECT_EQ(log.text().find(KLOG_COLOR_RED), std::string::npos) << log.text();
}

TEST_F(TextureViewTest, RefusedViewsAreLoggedAndNotCached) {
  testenv::LogCapture log;
  Texture* t = keep(txtCreateWithMips("refusals", kTextureKind2D, 16, 16, IMAGE_TYPE_R32F));
  Texture* so = new Texture;
  so->width = so->height = 4;
  so->image_type = IMAGE_TYPE_RGBA8;
  so->sampled_only = 1;
  so->name = "sampled";
  keep(so);
  ASSERT_TRUE(txtCreateGpuImage(so));
  struct Case {
    int32_t id;
    TextureViewKey key;
    const char* message;
  };
  // The 16 x 16 texture has mips 0 to 4, so a range of two from mip 4 runs one past the end, and
  // its single layer is layer 0. Unlike the null answer for a format without an sRGB twin, a
  // refusal must leave the view map as it was, and its message must be in the log.
  const std::vector<Case> cases = {
      {so->id, {0, 1, -1, kViewStorage}, "is sampled only: no storage view"},
      {t->id, {0, 1, -1, kViewStorage | kViewAlphaOne}, "a storage view cannot swizzle"},
      {t->id, {0, 1, -1, kViewStorage | kViewAlphaToRgb}, "a storage view cannot swizzle"},
      {t->id, {4, 2, -1, 0}, "is outside its 5 mips"},
      {t->id, {0, 1, 1, 0}, "is outside its 5 mips and 1 layers"},
  };
  for (const Case& c : cases) {
    const std::size_t before = texture_record_find(c.id)->views.size();
    EXPECT_EQ(texture_view_get(c.id, &c.key), VK_NULL_HANDLE) << c.message;
    EXPECT_EQ(texture_record_find(c.id)->views.size(), before) << c.message;
    EXPECT_NE(log.text().find(c.message), std::string::npos) << c.message;
  }
}

TEST_F(TextureViewTest, ViewsOfArrayLayersAndVolumes) {
  TextureArrayDesc desc;
  desc.width = desc.height = 32;
  desc.layers = 16;
  desc.mip_count = 1;
  desc.image_type = IMAGE_TYPE_RGBA8;
  desc.name = "BlueNoiseArray";
  // The call fills in desc.id, which the look-ups below use. There is no Texture object to
  // release, so the test destroys the record by id at the end.
  ASSERT_TRUE(txtArrayCreateGpuImage(&desc));
  const TextureGpuRecord* record = texture_record_find(desc.id);
  EXPECT_EQ(record->layer_count, 16);
  EXPECT_EQ(record->name, "BlueNoiseArray");
  const TextureViewKey all{0, 1, -1, 0};
  EXPECT_EQ(texture_view_type(*record, -1), VK_IMAGE_VIEW_TYPE_2D_ARRAY);
  EXPECT_NE(texture_view_get(desc.id, &all), VK_NULL_HANDLE);
  const TextureViewKey layer{0, 1, 15, kViewStorage};
  EXPECT_NE(texture_view_get(desc.id, &layer), VK_NULL_HANDLE);

  Texture* volume = keep(txtCreateWithMips3D("volume", 16, 16, 16, IMAGE_TYPE_R16F));
  ASSERT_NE(volume->id, 0);
  EXPECT_EQ(volume->mip_count, 5);
  // Mip 2 of the 16-texel cube is 4 x 4 x 4. The layer stays -1 because depth slices are not array
  // layers.
  const TextureViewKey storage{2, 1, -1, kViewStorage};
  EXPECT_NE(texture_view_get(volume->id, &storage), VK_NULL_HANDLE);
  grdDestroyTextureRecord(desc.id);
  EXPECT_EQ(texture_record_find(desc.id), nullptr);
}

TEST_F(TextureViewTest, EditorTextureSetsShowAViewAndMarkTheTexture) {
  testenv::LogCapture log;
  DeviceContext& ctx = GFXAPI::GetDeviceContext();
  Texture* t = keep(txtCreate("shown", kTextureKind2D, 8, 8, IMAGE_TYPE_R32F));
  const TextureViewKey key{0, 1, -1, kViewAlphaOne};
  // The layout is kept outside the test, so it is set to null here to get a known start. Without
  // it the request must return a null set, log the reason and leave the texture unmarked.
  grdSetUiTextureSetLayout(VK_NULL_HANDLE);
  EXPECT_EQ(grdGetUiTextureDescriptorSet(t->id, &key, grdGetSampler(kSamplerNearestClamp)), VK_NULL_HANDLE);
  EXPECT_NE(log.text().find("No UI texture set layout"), std::string::npos);
  EXPECT_EQ(ctx.editor_textures.count(t->id), 0u);

  VkDescriptorSetLayoutBinding binding{0, VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER, 1, VK_SHADER_STAGE_FRAGMENT_BIT,
                                       nullptr};
  VkDescriptorSetLayoutCreateInfo info{VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO, nullptr, 0, 1, &binding};
  VkDescriptorSetLayout layout = VK_NULL_HANDLE;
  ASSERT_EQ(vkCreateDescriptorSetLayout(ctx.vk_device(), &info, nullptr, &layout), VK_SUCCESS);
  grdSetUiTextureSetLayout(layout);
  EXPECT_NE(grdGetUiTextureDescriptorSet(t->id, &key, grdGetSampler(kSamplerNearestClamp)), VK_NULL_HANDLE);
  EXPECT_EQ(ctx.editor_textures.count(t->id), 1u);
  EXPECT_TRUE(texture_record_find(t->id)->views.count(key)) << "the view is cached like any other";
  // The stored layout is cleared before the handle is destroyed, so that a later request cannot
  // use a dead handle.
  grdSetUiTextureSetLayout(VK_NULL_HANDLE);
  vkDestroyDescriptorSetLayout(ctx.vk_device(), layout, nullptr);
}

}  // namespace
