// The four G-buffer generators against CPU references on a 21 x 13 G-buffer (not
// a multiple of the 8 x 8 groups in either direction, so every texel of the last
// partial row and column is checked): a depth ramp, the normals of a sphere and a
// pattern of tag masks.
#include "texgen_test_env.h"

#include <algorithm>
#include <cmath>
#include <memory>

#include "engine/api/image/cpu_image.h"
#include "engine/api/texture.h"
#include "engine/api/texture_transfer.h"
#include "engine/renderer/scene_hierarchy.h"
#include "engine/scene/layer.h"
#include "fx/texture/texgenfromnormalfx.h"
#include "fx/texture/texgenmaskfromdepthfx.h"

namespace {

using texgentest::kHeight;
using texgentest::kWidth;
constexpr int kTexels = kWidth * kHeight;

// The depth ramp: texel k (row-major) holds k / (texels - 1); the last texel is
// 1, where nothing was drawn.
float ramp_depth(int k) { return static_cast<float>(k) / static_cast<float>(kTexels - 1); }

int16_t snorm16(float v) { return static_cast<int16_t>(std::lround(std::clamp(v, -1.0f, 1.0f) * 32767.0f)); }

// The G-buffer's octahedral packing.
uint32_t pack_normal(float x, float y, float z) {
  const float s = std::max(std::abs(x) + std::abs(y) + std::abs(z), 1e-6f);
  x /= s;
  y /= s;
  z /= s;
  float ex = x, ey = y;
  if (z < 0.0f) {
    ex = (1.0f - std::abs(y)) * (x >= 0.0f ? 1.0f : -1.0f);
    ey = (1.0f - std::abs(x)) * (y >= 0.0f ? 1.0f : -1.0f);
  }
  return static_cast<uint16_t>(snorm16(ex)) | (static_cast<uint32_t>(static_cast<uint16_t>(snorm16(ey))) << 16);
}

// The sphere seen head-on: its normal where the pixel centre lies inside the unit
// disc, else nothing.
bool sphere_normal(int x, int y, float n[3]) {
  const float u = (static_cast<float>(x) + 0.5f) / kWidth * 2.0f - 1.0f;
  const float v = 1.0f - (static_cast<float>(y) + 0.5f) / kHeight * 2.0f;
  const float r2 = u * u + v * v;
  if (r2 >= 0.95f) return false;
  n[0] = u;
  n[1] = v;
  n[2] = std::sqrt(1.0f - r2);
  return true;
}

constexpr uint32_t kNoNormal = 0x80000000u;

}  // namespace

class GBufferGeneratorTest : public TexGenTest {
 protected:
  void SetUp() override {
    TexGenTest::SetUp();
    ASSERT_NE(context_->normal, nullptr);
    Camera camera;
    depth_ = texture("LayerDepth", kWidth, kHeight, IMAGE_TYPE_R32F);
    CpuImagePtr depth = imgCreate(kWidth, kHeight, IMAGE_TYPE_R32F);
    auto* d = reinterpret_cast<float*>(depth->pixels);
    for (int k = 0; k < kTexels; ++k) d[k] = ramp_depth(k);
    texture_upload_region(depth_->id, 0, 0, 0, kWidth, kHeight, depth.get());
    layer_ = std::make_unique<LayerResource>("L", &camera);
    layer_->depth_target = depth_;
    registry_insert("L", layer_.get());
    bare_layer_ = std::make_unique<LayerResource>("NoCamera", nullptr);
    bare_layer_->depth_target = depth_;
    registry_insert("NoCamera", bare_layer_.get());
  }
  void TearDown() override {
    registry_remove_resource(layer_.get());
    registry_remove_resource(bare_layer_.get());
    TexGenTest::TearDown();
  }

  std::vector<uint32_t> sphere_words() const {
    std::vector<uint32_t> words(kTexels, kNoNormal);
    for (int y = 0; y < kHeight; ++y) {
      for (int x = 0; x < kWidth; ++x) {
        float n[3];
        if (sphere_normal(x, y, n)) words[y * kWidth + x] = pack_normal(n[0], n[1], n[2]);
      }
    }
    return words;
  }
  static void upload_words(Texture* t, const std::vector<uint32_t>& words) {
    CpuImagePtr image = imgCreate(kWidth, kHeight, IMAGE_TYPE_R32UI);
    std::memcpy(image->pixels, words.data(), words.size() * 4);
    texture_upload_region(t->id, 0, 0, 0, kWidth, kHeight, image.get());
  }
  // The sphere's colours: world normals, or turned by the transposed rotation.
  void expect_sphere_colours(const Texture* out, bool rotate_into_view) {
    const std::vector<uint8_t> px = read_level(out);
    ASSERT_EQ(px.size(), static_cast<std::size_t>(kTexels) * 4);
    int inside = 0;
    for (int y = 0; y < kHeight; ++y) {
      for (int x = 0; x < kWidth; ++x) {
        const uint8_t* p = &px[(y * kWidth + x) * 4];
        float n[3];
        if (!sphere_normal(x, y, n)) {
          for (int c = 0; c < 4; ++c) EXPECT_EQ(p[c], 0) << x << "," << y;
          continue;
        }
        ++inside;
        const float v[3] = {rotate_into_view ? n[1] : n[0], rotate_into_view ? -n[0] : n[1], n[2]};
        for (int c = 0; c < 3; ++c) {
          EXPECT_NEAR(p[c], (v[c] * 0.5f + 0.5f) * 255.0f, 1.01f) << x << "," << y << " channel " << c;
        }
        EXPECT_EQ(p[3], 255);
      }
    }
    EXPECT_GT(inside, kTexels / 3);
  }

  // The sphere's normals in the frame's G-buffer, seen by a camera turned 90
  // degrees about z (x goes to y).
  void frame_normals_seen_turned() {
    upload_words(context_->normal, sphere_words());
    Camera camera;
    camera.world = Matrix{{0, -1, 0, 0, 1, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1}};
    context_->camera = camera;
  }

  Texture* depth_ = nullptr;
  std::unique_ptr<LayerResource> layer_;
  std::unique_ptr<LayerResource> bare_layer_;
};

TEST_F(GBufferGeneratorTest, FromDepthRemapsTheLayerDepthIntoEveryTexel) {
  EngineComponent* node = create("TextureGeneratorFromDepth", "D");
  cvar(node, "Depth Image")->text = "L";
  cvar(node, "Depth Min")->value[0] = 0.2f;
  cvar(node, "Depth Max")->value[0] = 0.7f;
  generate(node);
  const std::vector<uint8_t> px = read_level(static_cast<TexGenNode*>(node)->output);
  ASSERT_EQ(px.size(), static_cast<std::size_t>(kTexels) * 2);
  for (int k = 0; k < kTexels; ++k) {
    const float expected = std::clamp((ramp_depth(k) - 0.2f) / 0.5f, 0.0f, 1.0f);
    EXPECT_NEAR(half_to_float(texgentest::read_u16(px, k)), expected, 1e-3f) << "texel " << k;
  }
}

TEST_F(GBufferGeneratorTest, MaskFromDepthBandsAgainstTheReference) {
  struct Case {
    const char* name;
    const char* layer;
    float base, range;
    bool repeat;
    float interval;
    float min, max;
    bool invert, background;
  };
  const Case cases[] = {
      {"band", "L", 0.5f, 0.1f, false, 0.2f, 0.0f, 1.0f, false, false},
      {"repeated band inside the limits", "L", 0.5f, 0.1f, true, 0.3f, 0.05f, 0.95f, false, false},
      {"inverted", "L", 0.5f, 0.1f, false, 0.2f, 0.0f, 1.0f, true, false},
      {"inverted with background", "L", 0.5f, 0.1f, false, 0.2f, 0.0f, 1.0f, true, true},
      {"layer without a camera", "NoCamera", 0.25f, 0.05f, false, 0.2f, 0.0f, 1.0f, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto* node = static_cast<TexGenNode*>(create("TextureGeneratorMaskFromDepth", std::string("M ") + c.name));
    cvar(node, "Depth Image")->text = c.layer;
    cvar(node, "Base Depth")->value[0] = c.base;
    cvar(node, "Depth Range")->value[0] = c.range;
    cvar(node, "Depth Range Repeat")->value[0] = c.repeat ? 1.0f : 0.0f;
    cvar(node, "Depth Range Repeat Intereval")->value[0] = c.interval;
    cvar(node, "Depth Min")->value[0] = c.min;
    cvar(node, "Depth Max")->value[0] = c.max;
    cvar(node, "Invert")->value[0] = c.invert ? 1.0f : 0.0f;
    cvar(node, "Include Background")->value[0] = c.background ? 1.0f : 0.0f;
    generate(node);
    const std::vector<uint8_t> px = read_level(node->output);
    ASSERT_EQ(px.size(), static_cast<std::size_t>(kTexels));
    int ones = 0;
    for (int k = 0; k < kTexels; ++k) {
      const double d = ramp_depth(k);
      double t = d - c.base;
      if (c.repeat) t -= c.interval * std::round(t / c.interval);
      if (std::abs(std::abs(t) - c.range) < 1e-4) continue;  // on an edge: float rounding decides
      bool inside = std::abs(t) <= c.range && d >= c.min && d <= c.max;
      if (c.invert) inside = !inside;
      if (d >= 1.0 && !c.background) inside = false;
      EXPECT_EQ(px[k], inside ? 255 : 0) << "texel " << k << " depth " << d;
      ones += inside;
    }
    EXPECT_GT(ones, 0);
  }
}

TEST_F(GBufferGeneratorTest, MaskFromDepthPacksItsBlockAsTheShaderReadsIt) {
  auto* node = static_cast<GBufferGenerator*>(create("TextureGeneratorMaskFromDepth", "M"));
  cvar(node, "Worldspace Depth")->value[0] = 1.0f;
  cvar(node, "Depth Range Repeat")->value[0] = 0.9f;  // truncated: 0
  cvar(node, "Invert")->value[0] = 1.0f;
  const std::vector<uint8_t> block = gbuffer_params_block(*node);
  ASSERT_EQ(block.size(), 64u);
  auto i32 = [&](std::size_t offset) {
    int32_t v;
    std::memcpy(&v, &block[offset], 4);
    return v;
  };
  auto f32 = [&](std::size_t offset) {
    float v;
    std::memcpy(&v, &block[offset], 4);
    return v;
  };
  EXPECT_EQ(f32(0), static_cast<float>(kWidth));
  EXPECT_EQ(f32(12), 1.0f / kHeight);
  EXPECT_EQ(f32(16), 0.5f);
  EXPECT_EQ(i32(24), 0);
  EXPECT_EQ(f32(28), 0.2f);
  EXPECT_EQ(i32(40), 1);
  EXPECT_EQ(i32(44), 1);
  for (std::size_t o = 52; o < 64; ++o) EXPECT_EQ(block[o], 0) << o;
}

TEST_F(GBufferGeneratorTest, AMissingLayerSkipsTheFrameAndKeepsTheImage) {
  auto* node = static_cast<TexGenNode*>(create("TextureGeneratorMaskFromDepth", "M"));
  cvar(node, "Invert")->value[0] = 1.0f;
  cvar(node, "Include Background")->value[0] = 1.0f;  // a run would write 255 nearly everywhere
  for (const char* name : {"", "no such layer"}) {
    cvar(node, "Depth Image")->text = name;
    generate(node);
    for (uint8_t v : read_level(node->output)) ASSERT_EQ(v, 0);
  }
}

TEST_F(GBufferGeneratorTest, FromNormalConvertsANamedPackedTexture) {
  Texture* packed = texture("PackedSphere", kWidth, kHeight, IMAGE_TYPE_R32UI);
  upload_words(packed, sphere_words());
  TextureResource* record = registry_add_texture(current_registry(), "N", packed);
  auto* node = static_cast<TexGenNode*>(create("TextureGeneratorFromNormal", "FN"));
  cvar(node, "Packed Normals")->text = "N";
  cvar(node, "Worldspace Normal")->value[0] = 1.0f;
  generate(node);
  expect_sphere_colours(node->output, false);
  registry_delete_resource(current_registry(), record);
}

TEST_F(GBufferGeneratorTest, FromNormalFallsBackToTheFrameNormalsInViewSpace) {
  frame_normals_seen_turned();
  auto* node = static_cast<TexGenNode*>(create("TextureGeneratorFromNormal", "FN"));
  cvar(node, "Packed Normals")->text = "no such texture";
  generate(node);
  expect_sphere_colours(node->output, true);
}

// A generator reads the G-buffer of the frame its request list carries: it
// converts the frame's normals, and a list without frame leaves its image as it
// was.
TEST_F(GBufferGeneratorTest, FromNormalReadsTheFrameItsRequestListCarries) {
  frame_normals_seen_turned();
  auto* handed = static_cast<TexGenNode*>(create("TextureGeneratorFromNormal", "handed"));
  cvar(handed, "Packed Normals")->text = "no such texture";
  generate(handed);
  expect_sphere_colours(handed->output, true);

  auto* unhanded = static_cast<TexGenNode*>(create("TextureGeneratorFromNormal", "unhanded"));
  cvar(unhanded, "Packed Normals")->text = "no such texture";
  generate_on(nullptr, unhanded);
  const std::vector<uint8_t> px = read_level(unhanded->output);
  ASSERT_FALSE(px.empty());
  EXPECT_TRUE(std::all_of(px.begin(), px.end(), [](uint8_t v) { return v == 0; })) << "the cleared image is kept";
}

TEST_F(GBufferGeneratorTest, MaskFromTagsSelectsThePixelsOfOneTag) {
  CpuImagePtr tags = imgCreate(kWidth, kHeight, IMAGE_TYPE_RGBA32UI);
  auto* words = reinterpret_cast<uint32_t*>(tags->pixels);
  // "glow" (index 1), index 0, "rim" (index 2), "high" (index 31)
  const uint32_t pattern[4] = {2, 1, 4, 1u << 31};
  for (int k = 0; k < kTexels; ++k) words[k * 4 + 2] = pattern[(k % kWidth) % 4];
  texture_upload_region(context_->material_tags->id, 0, 0, 0, kWidth, kHeight, tags.get());
  HashMap<std::string, int32_t> table;
  table["first"] = 0;
  table["glow"] = 1;
  table["rim"] = 2;
  table["high"] = 31;
  component_tags_set(table);
  struct Case {
    const char* tag;
    uint32_t selected;
  };
  for (const Case& c : {Case{"glow", 2}, Case{"rim", 4}, Case{"high", 1u << 31}, Case{"nobody carries this", 1},
                        Case{"", 1}}) {
    SCOPED_TRACE(c.tag);
    auto* node = static_cast<TexGenNode*>(create("TextureGeneratorMaskFromTags", std::string("T") + c.tag));
    cvar(node, "Tags")->text = c.tag;
    generate(node);
    const std::vector<uint8_t> px = read_level(node->output);
    ASSERT_EQ(px.size(), static_cast<std::size_t>(kTexels));
    for (int k = 0; k < kTexels; ++k) {
      EXPECT_EQ(px[k], pattern[(k % kWidth) % 4] == c.selected ? 255 : 0) << "texel " << k;
    }
  }
  EXPECT_EQ(texgen_tag_mask("glow"), 2u);
  EXPECT_EQ(texgen_tag_mask("unknown"), 1u);
}
