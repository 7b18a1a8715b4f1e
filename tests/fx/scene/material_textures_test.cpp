// Material textures on the software device: a mesh renderer draws an imported
// glTF quad whose material block names texture resources, and the G-buffer is
// compared pixel by pixel with a CPU reference that intersects each pixel's ray
// with the quad and samples the texture bilinearly (UV set 0 and triplanar
// mapping; albedo, metallic-roughness and tangent-space normal textures).
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "engine/api/image/cpu_image.h"
#include "engine/api/texture.h"
#include "engine/api/texture_transfer.h"
#include "engine/graph/resource_registry.h"
#include "engine/renderer/deferred_lighting.h"
#include "engine/scene/light.h"
#include "engine/scene/material_block.h"
#include "fx/scene/meshrendererfx.h"
#include "scene_frame_env.h"
#include "support/gltf_test_support.h"
#include "system/half_float.h"

namespace material_textures_test {

namespace {

constexpr int kWidth = 48;
constexpr int kHeight = 32;
constexpr int kTexture = 8;
constexpr float kQuadDepth = 5.0f;

struct V3 {
  float x, y, z;
};
V3 operator+(V3 a, V3 b) { return {a.x + b.x, a.y + b.y, a.z + b.z}; }
V3 operator-(V3 a, V3 b) { return {a.x - b.x, a.y - b.y, a.z - b.z}; }
V3 operator*(V3 a, float s) { return {a.x * s, a.y * s, a.z * s}; }
float dot(V3 a, V3 b) { return a.x * b.x + a.y * b.y + a.z * b.z; }
V3 cross(V3 a, V3 b) { return {a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x}; }
V3 normalized(V3 a) { return a * (1.0f / std::sqrt(dot(a, a))); }

// A quad in the node's local space: centre, the two edge vectors (u runs along
// `u_edge`, v along `v_edge`) and the UV range it spans from its (-u, -v) corner.
struct Quad {
  V3 centre;
  V3 u_edge;
  V3 v_edge;
  float uv_span[2];
  V3 normal() const { return normalized(cross(v_edge, u_edge)); }
};

gltftest::Builder quad_file(const Quad& q) {
  gltftest::Builder b;
  std::vector<float> positions, normals, uvs;
  const float corners[4][2] = {{-0.5f, -0.5f}, {0.5f, -0.5f}, {0.5f, 0.5f}, {-0.5f, 0.5f}};
  const V3 n = q.normal();
  for (const auto& c : corners) {
    const V3 p = q.centre + q.u_edge * c[0] + q.v_edge * c[1];
    positions.insert(positions.end(), {p.x, p.y, p.z});
    normals.insert(normals.end(), {n.x, n.y, n.z});
    uvs.insert(uvs.end(), {(c[0] + 0.5f) * q.uv_span[0], (c[1] + 0.5f) * q.uv_span[1]});
  }
  const std::vector<uint16_t> indices = {0, 1, 2, 0, 2, 3};
  const int p = b.floats(positions, "VEC3", 3);
  float lo[3] = {1e9f, 1e9f, 1e9f}, hi[3] = {-1e9f, -1e9f, -1e9f};
  for (std::size_t i = 0; i < positions.size(); ++i) {
    lo[i % 3] = std::min(lo[i % 3], positions[i]);
    hi[i % 3] = std::max(hi[i % 3], positions[i]);
  }
  b.doc["accessors"][p]["min"] = {lo[0], lo[1], lo[2]};
  b.doc["accessors"][p]["max"] = {hi[0], hi[1], hi[2]};
  const int nrm = b.floats(normals, "VEC3", 3);
  const int uv = b.floats(uvs, "VEC2", 2);
  const int idx = b.data(indices, gltftest::kUShort, "SCALAR", 1);
  b.doc["meshes"].push_back(
      {{"name", "Quad"},
       {"primitives", gltftest::json::array({{{"attributes", {{"POSITION", p}, {"NORMAL", nrm}, {"TEXCOORD_0", uv}}},
                                              {"indices", idx}}})}});
  b.doc["nodes"] = gltftest::json::array({{{"name", "QuadNode"}, {"mesh", 0}}});
  b.doc["scenes"] = gltftest::json::array({{{"name", "Card"}, {"nodes", {0}}}});
  b.doc["scene"] = 0;
  return b;
}

// An 8 x 8 RGBA8 texture whose texels all differ, so a mirrored, shifted or
// wrongly scaled look-up shows.
using Texels = std::vector<std::array<float, 4>>;
Texels pattern_texels() {
  Texels t(kTexture * kTexture);
  for (int y = 0; y < kTexture; ++y) {
    for (int x = 0; x < kTexture; ++x) {
      t[y * kTexture + x] = {static_cast<float>(x * 32 + 8) / 255.0f, static_cast<float>(y * 32 + 8) / 255.0f,
                             static_cast<float>(((x * 5 + y * 3) % 8) * 32 + 8) / 255.0f, 1.0f};
    }
  }
  return t;
}
Texels constant_texels(std::array<float, 4> c) { return Texels(kTexture * kTexture, c); }

uint8_t to_byte(float v) { return static_cast<uint8_t>(std::lround(std::clamp(v, 0.0f, 1.0f) * 255.0f)); }

// Bilinear with repeat, texel centres at (i + 0.5) / size: the sampler the
// material textures are bound with, on the texels as stored (8-bit).
std::array<float, 4> sample(const Texels& t, float u, float v) {
  const float x = u * kTexture - 0.5f, y = v * kTexture - 0.5f;
  const float fx = std::floor(x), fy = std::floor(y);
  const float ax = x - fx, ay = y - fy;
  auto at = [&](int ix, int iy) {
    ix = ((ix % kTexture) + kTexture) % kTexture;
    iy = ((iy % kTexture) + kTexture) % kTexture;
    std::array<float, 4> c = t[iy * kTexture + ix];
    for (float& ch : c) ch = to_byte(ch) / 255.0f;
    return c;
  };
  const int ix = static_cast<int>(fx), iy = static_cast<int>(fy);
  std::array<float, 4> out{};
  const auto c00 = at(ix, iy), c10 = at(ix + 1, iy), c01 = at(ix, iy + 1), c11 = at(ix + 1, iy + 1);
  for (int k = 0; k < 4; ++k) {
    out[k] = (c00[k] * (1 - ax) + c10[k] * ax) * (1 - ay) + (c01[k] * (1 - ax) + c11[k] * ax) * ay;
  }
  return out;
}

// Octahedral normal of the G-buffer's 32-bit word.
V3 unpack_normal(uint32_t word) {
  auto snorm = [](uint16_t bits) { return std::max(static_cast<float>(static_cast<int16_t>(bits)) / 32767.0f, -1.0f); };
  float x = snorm(static_cast<uint16_t>(word & 0xFFFF));
  float y = snorm(static_cast<uint16_t>(word >> 16));
  float z = 1.0f - std::fabs(x) - std::fabs(y);
  if (z < 0.0f) {
    const float ox = x, oy = y;
    x = (1.0f - std::fabs(oy)) * (ox >= 0.0f ? 1.0f : -1.0f);
    y = (1.0f - std::fabs(ox)) * (oy >= 0.0f ? 1.0f : -1.0f);
  }
  return normalized({x, y, z});
}

// What the CPU expects of one pixel: whether the quad covers its centre, and
// where (the local position and the UV set 0 there).
struct Hit {
  bool covered = false;
  bool near_edge = false;  // within a pixel of the quad's outline: coverage may go either way
  V3 local{};
  float uv[2] = {};
};

class MaterialTexturesTest : public scenetest::SceneFrameTest {
 protected:
  void SetUp() override {
    SceneFrameTest::SetUp();
    start_frame_world(kWidth, kHeight);
    camera_at_origin(&camera_, 60.0f, 0.5f, 50.0f);
  }
  void release_frame_state() override {
    for (Texture* t : textures_) txtRelease(t);
    textures_.clear();
  }

  void add_texture(const std::string& name, const Texels& texels) {
    Texture* t = txtCreate(name, kTextureKind2D, kTexture, kTexture, IMAGE_TYPE_RGBA8);
    ASSERT_NE(t, nullptr);
    textures_.push_back(t);
    CpuImagePtr image = imgCreate(kTexture, kTexture, IMAGE_TYPE_RGBA8);
    for (int i = 0; i < kTexture * kTexture; ++i) {
      for (int k = 0; k < 4; ++k) image->pixels[i * 4 + k] = to_byte(texels[i][k]);
    }
    texture_upload_region(t->id, 0, 0, 0, kTexture, kTexture, image.get());
    ASSERT_NE(registry_add_texture(current_registry(), name, t), nullptr);
  }

  // The pixel's ray from the camera at the origin, through the projection the frame
  // drew with, met with the quad placed at (0, 0, kQuadDepth).
  Hit hit(const Quad& q, int px, int py) const {
    const float* m = camera_.projection.m;
    // Solve P * (x, y, 1, 1) = ndc * w for the point on the plane z = 1 (view = identity).
    const float ndc_x = (px + 0.5f) / kWidth * 2.0f - 1.0f;
    const float ndc_y = 1.0f - (py + 0.5f) / kHeight * 2.0f;  // row 0 at the top of the picture
    const float w = m[12] * 0 + m[13] * 0 + m[14] + m[15];
    const float rx = ndc_x * w - m[2] - m[3];
    const float ry = ndc_y * w - m[6] - m[7];
    const float det = m[0] * m[5] - m[1] * m[4];
    const V3 dir{(rx * m[5] - ry * m[1]) / det, (m[0] * ry - m[4] * rx) / det, 1.0f};
    const V3 centre = q.centre + V3{0, 0, kQuadDepth};
    const V3 n = q.normal();
    Hit h;
    const float t = dot(centre, n) / dot(dir, n);
    const V3 p = dir * t;
    const float s = dot(p - centre, q.u_edge) / dot(q.u_edge, q.u_edge);
    const float r = dot(p - centre, q.v_edge) / dot(q.v_edge, q.v_edge);
    h.covered = std::fabs(s) < 0.5f && std::fabs(r) < 0.5f;
    // A pixel is about a fifth of a unit wide here; keep two pixels off the outline.
    const float margin_s = 0.45f / std::sqrt(dot(q.u_edge, q.u_edge));
    const float margin_r = 0.45f / std::sqrt(dot(q.v_edge, q.v_edge));
    h.near_edge = std::fabs(std::fabs(s) - 0.5f) < margin_s || std::fabs(std::fabs(r) - 0.5f) < margin_r;
    h.local = p - V3{0, 0, kQuadDepth};
    h.uv[0] = (s + 0.5f) * q.uv_span[0];
    h.uv[1] = (r + 0.5f) * q.uv_span[1];
    return h;
  }

  Camera camera_;
  std::vector<Texture*> textures_;
};

// One case: a quad, the block's texture slot and mapping, and what the G-buffer
// should hold at a covered pixel.
struct Case {
  const char* name;
  Quad quad;
  int32_t slot;            // MaterialSlot of the texture
  Texels texels;
  float mapping_mode;      // 0 UV set 0, 1 triplanar
  V3 triplanar_scale;
  float normal_factor;
};

TEST_F(MaterialTexturesTest, TexturesOfTheBlockReachTheGBufferAsTheCpuReferenceSamplesThem) {
  const Quad face_on{{0.4f, 0.3f, 0.0f}, {4.0f, 0.0f, 0.0f}, {0.0f, 3.0f, 0.0f}, {1.5f, 1.0f}};
  // Turned about y so that its normal has x and z parts: two planes blend.
  const float c = std::cos(0.5f), s = std::sin(0.5f);
  const Quad tilted{{0.2f, -0.2f, 0.0f}, {3.6f * c, 0.0f, 3.6f * s}, {0.0f, 3.0f, 0.0f}, {1.0f, 1.0f}};
  const std::vector<Case> cases = {
      {"albedo, UV set 0", face_on, MaterialSlot::AlbedoTexture, pattern_texels(), 0.0f, {1, 1, 1}, 1.0f},
      {"albedo, triplanar", tilted, MaterialSlot::AlbedoTexture, pattern_texels(), 1.0f, {0.35f, 0.3f, 0.25f}, 1.0f},
      {"metallic-roughness, UV set 0", face_on, MaterialSlot::MetalicRoughnessTexture, pattern_texels(), 0.0f,
       {1, 1, 1}, 1.0f},
      // (1, 0.5, 0.5) tilts the normal fully towards +u; 0.75 in red and factor 0.5
      // give a quarter tilt.
      {"normal along u", face_on, MaterialSlot::NormalTexture, constant_texels({1.0f, 0.5f, 0.5f, 1.0f}), 0.0f,
       {1, 1, 1}, 1.0f},
      {"normal, scaled by the factor", face_on, MaterialSlot::NormalTexture,
       constant_texels({0.75f, 0.5f, 1.0f, 1.0f}), 0.0f, {1, 1, 1}, 0.5f},
  };
  int k = 0;
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    graphtest::delete_components(project_);
    const std::string file = "models/quad" + std::to_string(k) + ".gltf";
    const std::string texture = "texture" + std::to_string(k);
    testenv::write_text_file(asset(file), quad_file(test.quad).gltf_embedded());
    ASSERT_TRUE(gltf_import_file(file));
    add_texture(texture, test.texels);
    Resource* quad = nullptr;
    for (Resource* r : registry_collect_by_type(current_registry(), ResourceType::Object)) {
      if (r->name.find("quad" + std::to_string(k)) != std::string::npos) quad = r;
    }
    ASSERT_NE(quad, nullptr);

    auto* node = dynamic_cast<meshrendererfx*>(create("Meshrenderer", "Card" + std::to_string(k)));
    ASSERT_NE(node, nullptr);
    set(node, "object", {}, quad->name.c_str());
    set(node, "position", {0.0f, 0.0f, kQuadDepth});
    ASSERT_NE(node->current_object, nullptr);
    MaterialBlock& block = node->blocks[0];
    using namespace MaterialSlot;
    for (int i = 0; i < 3; ++i) block[Diffuse].value[i] = 1.0f;
    block[Transparency].value[0] = 0.0f;
    block[Roughness].value[0] = 0.8f;
    block[Metalness].value[0] = 0.6f;
    block[Doublesided].value[0] = 1.0f;
    block[NormalFactor].value[0] = test.normal_factor;
    block[TextureMappingMode].value[0] = test.mapping_mode;
    block[TriplanarScale].value[0] = test.triplanar_scale.x;
    block[TriplanarScale].value[1] = test.triplanar_scale.y;
    block[TriplanarScale].value[2] = test.triplanar_scale.z;
    block[test.slot].text = texture;
    CvarTreeNotifyOwner(node->GetCvarTree(), &block[test.slot]);

    auto* player = new scenetest::StandInPlayer;
    player->camera = &camera_;
    player->nodes = {node};
    project_->components->insert(project_->components->begin(), player);
    render(2);

    DeferredContext& ctx = *context_;
    const std::vector<uint8_t> albedo = read_level(ctx.colour_targets[ctx.depth_index]);
    const std::vector<uint8_t> normals = read_level(ctx.normal);
    const std::vector<uint8_t> tags = read_level(ctx.material_tags);
    ASSERT_EQ(albedo.size(), static_cast<std::size_t>(kWidth * kHeight * 8));
    int checked = 0, wrong = 0;
    for (int y = 0; y < kHeight; ++y) {
      for (int x = 0; x < kWidth; ++x) {
        const Hit h = hit(test.quad, x, y);
        const std::size_t i = static_cast<std::size_t>(y * kWidth + x);
        uint16_t a[4];
        std::memcpy(a, albedo.data() + i * 8, 8);
        if (h.near_edge) continue;
        if (!h.covered) {
          if (half_to_float(a[0]) + half_to_float(a[1]) + half_to_float(a[2]) > 0.01f) {
            if (++wrong <= 5) ADD_FAILURE() << "pixel " << x << "," << y << " outside the quad is drawn";
          }
          continue;
        }
        ++checked;
        std::array<float, 4> texel{};
        if (test.mapping_mode > 0.5f) {
          const V3 n = test.quad.normal();
          V3 w{n.x * n.x, n.y * n.y, n.z * n.z};
          w = w * (1.0f / (w.x + w.y + w.z));
          const V3 p{h.local.x * test.triplanar_scale.x, h.local.y * test.triplanar_scale.y,
                     h.local.z * test.triplanar_scale.z};
          const auto sx = sample(test.texels, p.y, p.z), sy = sample(test.texels, p.x, p.z),
                     sz = sample(test.texels, p.x, p.y);
          for (int ch = 0; ch < 4; ++ch) texel[ch] = w.x * sx[ch] + w.y * sy[ch] + w.z * sz[ch];
        } else {
          texel = sample(test.texels, h.uv[0], h.uv[1]);
        }
        bool ok = true;
        std::string got, want;
        if (test.slot == AlbedoTexture) {
          for (int ch = 0; ch < 3; ++ch) ok = ok && std::fabs(half_to_float(a[ch]) - texel[ch]) < 0.03f;
          got = std::to_string(half_to_float(a[0])) + " " + std::to_string(half_to_float(a[1])) + " " +
                std::to_string(half_to_float(a[2]));
          want = std::to_string(texel[0]) + " " + std::to_string(texel[1]) + " " + std::to_string(texel[2]);
        } else if (test.slot == MetalicRoughnessTexture) {
          uint32_t t[4];
          std::memcpy(t, tags.data() + i * 16, 16);
          const float metal = t[0] / 65535.0f, rough = t[1] / 65535.0f;
          ok = std::fabs(metal - 0.6f * texel[2]) < 0.02f && std::fabs(rough - 0.8f * texel[1]) < 0.02f;
          got = std::to_string(metal) + " " + std::to_string(rough);
          want = std::to_string(0.6f * texel[2]) + " " + std::to_string(0.8f * texel[1]);
        } else {
          uint32_t word = 0;
          std::memcpy(&word, normals.data() + i * 4, 4);
          const V3 g = unpack_normal(word);
          // Tangent space: x along u (world +x here), y along v, z the surface normal.
          const V3 n = test.quad.normal();
          const V3 tn{(texel[0] * 2 - 1) * test.normal_factor, (texel[1] * 2 - 1) * test.normal_factor,
                      texel[2] * 2 - 1};
          const V3 e = normalized(normalized(test.quad.u_edge) * tn.x + normalized(test.quad.v_edge) * tn.y + n * tn.z);
          ok = dot(g, e) > 0.999f;
          got = std::to_string(g.x) + " " + std::to_string(g.y) + " " + std::to_string(g.z);
          want = std::to_string(e.x) + " " + std::to_string(e.y) + " " + std::to_string(e.z);
        }
        if (!ok) {
          if (++wrong <= 5) ADD_FAILURE() << "pixel " << x << "," << y << ": " << got << ", expected " << want;
        }
      }
    }
    EXPECT_GT(checked, 150) << "the quad covers a good part of the picture";
    EXPECT_EQ(wrong, 0);

    graphtest::delete_components(project_);
    gputest::advance_frames(3);
    ++k;
  }
}

}  // namespace

}  // namespace material_textures_test
