// The texture-displace vertex modifier: the draw it registers for its texture
// each update (and what it packs without one), and the displaced sphere on the
// software device: a constant texture moves every vertex by the constant minus
// the base, times the strength, along its normal; split textures check the
// mapping plane, the axis and the row order against a CPU mirror.
#include "fx/modifiers/vertexmodifiertexturedisplacefx.h"

#include <gtest/gtest.h>

#include "engine/api/image/cpu_image.h"
#include "engine/api/texture.h"
#include "engine/api/texture_transfer.h"
#include "engine/graph/graph_file.h"
#include "engine/renderer/deferred_lighting.h"
#include "system/half_float.h"
#include "vertex_modifier_reference.h"

namespace {

using modtest::ModifierTest;
using modtest::VertexModifierRenderTest;

// Reads a 32-bit integer at a byte offset of the packed record. The copy avoids reading the byte
// buffer through an int pointer.
int32_t packed_int(SnippetNode* node, uint32_t offset) {
  int32_t v;
  std::memcpy(&v, node->params_buffer->shadow + offset, 4);
  return v;
}

// Runs the node's update and one packing, as a frame does.
void update_and_pack(SnippetNode* node, Camera* camera) {
  // The draw is registered by Process and the record is packed by the callback, so the order
  // matters to callers that check packed indices. A failed ASSERT leaves only this helper, not the
  // test that called it.
  RenderPassRequestList list;
  node->Process(&list, Timestep{});
  ASSERT_EQ(list.requests.size(), 1u);
  list.requests[0].callback(camera, &list.requests[0].transform, Renderer::Deferred, Timestep{});
}

TEST_F(ModifierTest, TextureDisplaceRegistersADrawForItsTextureEachUpdate) {
  // Descriptions only: nothing here reaches the device.
  Texture upright;
  Texture top_first;
  // The two textures differ only in this flag, so the value packed at byte 480 shows which one the
  // node used.
  top_first.rows_top_first = 1;
  registry_add_texture(current_registry(), "upright.png", &upright);
  registry_add_texture(current_registry(), "top_first.png", &top_first);
  // A name that is known but has no texture behind it, for the unusable names tried further down.
  registry_add_texture(current_registry(), "no_image.png", nullptr);
  // Registered as an environment map, so the name exists but must not be accepted as a texture.
  registry_add_envmap(current_registry(), "sky.hdr", &upright, nullptr);

  auto* a = dynamic_cast<vertexmodifiertexturedisplacefx*>(snippet("VertexModifierTextureDisplace"));
  auto* b = dynamic_cast<vertexmodifiertexturedisplacefx*>(snippet("VertexModifierTextureDisplace"));
  ASSERT_TRUE(a && b);
  Cvar* texture_a = a->param("Texture");
  EXPECT_EQ(texture_a->resource_type, 15);

  // Two nodes with textures take consecutive draws, in update order.
  frame_draw_count() = 1;
  texture_a->text = "top_first.png";
  b->param("Texture")->text = "upright.png";
  update_and_pack(a, &camera_);
  update_and_pack(b, &camera_);
  // Node a is updated first and takes draw 1, node b takes draw 2, and the next free draw is 3.
  EXPECT_EQ(packed_int(a, 452), 1);
  EXPECT_EQ(packed_int(b, 452), 2);
  EXPECT_EQ(frame_draw_count(), 3);
  EXPECT_EQ(packed_int(a, 480), 1) << "the texture's row order";
  EXPECT_EQ(packed_int(b, 480), 0);
  // Record 1 is node a's draw. Its texture goes in the albedo slot, and the other texture slots
  // must be empty rather than left over from an earlier draw.
  const DrawMaterialRecord& draw = draw_material_records()[1];
  EXPECT_EQ(draw.albedo_texture, &top_first);
  EXPECT_EQ(draw.emissive_texture, nullptr);
  EXPECT_EQ(draw.normal_texture, nullptr);
  EXPECT_EQ(draw.metallic_roughness_texture, nullptr);
  EXPECT_EQ(material_entry_flags(draw), 0x100u | 0x200u | 0x4000u | 0x8000u | 0x10000u);
  EXPECT_EQ(draw.emissive_factor, 1.0f);
  EXPECT_EQ(draw.temporal_accumulation, 1.0f);
  EXPECT_EQ(draw.visible, 1);
  Matrix identity;
  matrix_identity(identity);
  // Compared as raw bytes, sixteen floats of four bytes, so the matrix has to be the exact
  // identity.
  EXPECT_EQ(std::memcmp(draw_matrices()[1].m, identity.m, 64), 0);

  // Without a usable texture: no draw, index 0, the last texture's flag kept.
  for (const char* name : {"", "missing.png", "sky.hdr", "no_image.png"}) {
    SCOPED_TRACE(name);
    frame_draw_count() = 1;
    texture_a->text = name;
    update_and_pack(a, &camera_);
    EXPECT_EQ(packed_int(a, 452), 0);
    EXPECT_EQ(frame_draw_count(), 1);
    EXPECT_EQ(packed_int(a, 480), 1);
  }
  // A full table gives no draw either.
  frame_draw_count() = kDrawMaterialRecords;
  texture_a->text = "upright.png";
  update_and_pack(a, &camera_);
  EXPECT_EQ(packed_int(a, 452), 0);
  // The texture named now has flag 0, so the 1 shows that the flag is not touched when no draw
  // could be taken.
  EXPECT_EQ(packed_int(a, 480), 1);
  // Puts the shared count back, so that later work does not start with a full table.
  frame_draw_count() = 1;

  Cvar *p = nullptr, *r = nullptr, *s = nullptr;
  ASSERT_TRUE(a->GetTransformCvars(&p, &r, &s));
  EXPECT_EQ(p, a->param("Position"));
  EXPECT_EQ(r, a->param("Rotation"));
  EXPECT_EQ(s, nullptr);
  graphtest::delete_components(project_);
}

TEST_F(ModifierTest, TextureDisplaceSurvivesASaveAndLoad) {
  SnippetNode* node = snippet("VertexModifierTextureDisplace", "Ripples");
  ASSERT_NE(node, nullptr);
  node->param("Texture")->text = "waves.png";
  // Three keys with different values, so that a lost, reordered or default curve would show after
  // loading.
  node->param("Falloff Curve")->curve->keys = {{0.0f, 0.25f}, {0.5f, 1.0f}, {1.0f, 0.0f}};
  set(node, "UV Mapping Plane", {1.0f});
  set(node, "Scale", {2.0f, 0.5f});
  set(node, "Smooth Displacement", {1.0f});
  // The text has to be taken before the components are deleted, and from there on the old node
  // pointer must not be used.
  const std::string text = graph_to_text();
  graphtest::delete_components(project_);
  ASSERT_TRUE(graph_load_text(text, "test"));
  vertexmodifiertexturedisplacefx* loaded = nullptr;
  // The load creates a new object, so the node is searched for by its type in the project's
  // component list.
  for (EngineComponent* c : *project_->components) {
    if (auto* t = dynamic_cast<vertexmodifiertexturedisplacefx*>(c)) loaded = t;
  }
  ASSERT_NE(loaded, nullptr);
  EXPECT_EQ(loaded->name, "Ripples");
  EXPECT_EQ(loaded->param("Texture")->text, "waves.png");
  EXPECT_EQ(loaded->param("UV Mapping Plane")->value[0], 1.0f);
  EXPECT_EQ(loaded->param("Scale")->value[0], 2.0f);
  EXPECT_EQ(loaded->param("Scale")->value[1], 0.5f);
  EXPECT_EQ(loaded->param("Smooth Displacement")->value[0], 1.0f);
  const CvarCurve* curve = loaded->param("Falloff Curve")->curve;
  ASSERT_NE(curve, nullptr);
  ASSERT_EQ(curve->keys.size(), 3u);
  EXPECT_EQ(curve->keys[1].x, 0.5f);
  EXPECT_EQ(curve->keys[2].y, 0.0f);
  // The template is set up by the class and is no parameter set above, so this checks that a node
  // made by loading is wired like one made in the usual way.
  EXPECT_EQ(loaded->record.params_template, vertexmodifiertexturedisplace_class().params_template);
}

// Adds textures with known texels to the render fixture. The fixture owns every texture it makes:
// they stay alive through all the cases of a test, while the nodes using them come and go, and are
// released together at the end.
class TextureDisplaceRender : public VertexModifierRenderTest {
 protected:
  void TearDown() override {
    // The device may still be reading the textures, so it has to finish before they are released.
    // The base class is torn down last, after the textures are gone.
    gputest::wait_idle();
    for (Texture* t : textures_) txtRelease(t);
    VertexModifierRenderTest::TearDown();
  }
  // A 4 x 4 RGBA16F texture whose red channel holds the values (rows in memory order).
  Texture* texture(const std::string& name, const std::vector<float>& red, bool rows_top_first = false) {
    Texture* t = txtCreate(name, kTextureKind2D, 4, 4, IMAGE_TYPE_RGBA16F);
    // An ASSERT cannot be used in a function that returns a value, so a failure is recorded here
    // and the null case returns separately for the caller to assert on.
    EXPECT_TRUE(t && t->id != 0);
    if (!t) return nullptr;
    // Recorded before the upload, so the texture is released whatever happens afterwards.
    textures_.push_back(t);
    t->rows_top_first = rows_top_first ? 1 : 0;
    CpuImagePtr image = imgCreate(4, 4, IMAGE_TYPE_RGBA16F);
    auto* h = reinterpret_cast<uint16_t*>(image->pixels);
    for (std::size_t i = 0; i < 16; ++i) {
      // Four halves make one texel, so red is every fourth value. Green and blue are zero, which
      // means that a modifier reading another channel would give a different surface.
      h[4 * i] = float_to_half(red[i]);
      h[4 * i + 1] = h[4 * i + 2] = 0;
      h[4 * i + 3] = float_to_half(1.0f);
    }
    texture_upload_region(t->id, 0, 0, 0, 4, 4, image.get());
    registry_add_texture(current_registry(), name, t);
    return t;
  }
  std::vector<Texture*> textures_;
};

TEST_F(TextureDisplaceRender, ConstantTextureMovesEveryVertexAlongItsNormal) {
  use_curve_texture();
  struct Case {
    const char* label;
    float value;
    float strength;
    float base;
    bool absolute;
    // The unit sphere grows by strength * (value - base). For 0.1, 0.5 and 0.5 that is 1 - 0.2 =
    // 0.8, and with the absolute value 1.2.
    float radius;  // of the displaced sphere
  };
  const Case cases[] = {
      {"white, strength 0.5, base 0.5", 1.0f, 0.5f, 0.5f, false, 1.25f},
      {"0.1 below the base pulls inwards", 0.1f, 0.5f, 0.5f, false, 0.8f},
      {"absolute value pushes outwards", 0.1f, 0.5f, 0.5f, true, 1.2f},
      {"strength 2, base 0", 0.15f, 2.0f, 0.0f, false, 1.3f},
  };
  int made = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // A fresh name for each case, because textures of earlier cases remain registered and alive
    // until the test ends.
    const std::string name = "constant" + std::to_string(++made) + ".png";
    ASSERT_NE(texture(name, std::vector<float>(16, c.value)), nullptr);
    SnippetNode* displace = snippet("VertexModifierTextureDisplace");
    ASSERT_NE(displace, nullptr);
    displace->param("Texture")->text = name;
    // A curve of constant 1 removes the falloff; otherwise the offset would vary with the distance
    // from the centre and the result would not be a sphere.
    displace->param("Falloff Curve")->curve->keys = {{0, 1}, {1, 1}};
    set(displace, "Strength", {c.strength, c.strength, c.strength});
    set(displace, "Noise Base", {c.base});
    set(displace, "Absolute Value", {c.absolute ? 1.0f : 0.0f});
    meshrendererfx* node = chain_on_sphere({displace});
    ASSERT_NE(node, nullptr);
    render(node);
    render(node);
    ASSERT_TRUE(programs_compiled(node));
    // Index 0 would mean that the texture was not taken up, which tells a missing draw apart from
    // a wrong displacement.
    EXPECT_GE(packed_int(displace, 452), 1);
    // Half precision holds 0.1 and 0.15 within 1e-4.
    EXPECT_GT(expect_sphere(kSphereDistance, c.radius, 0.01f), 50);
    graphtest::delete_components(project_);
    gputest::advance_frames(3);
  }
}

TEST_F(TextureDisplaceRender, SplitTexturesFollowThePlaneAxisAndRowOrder) {
  use_curve_texture();
  std::vector<float> columns(16), rows(16);
  // Columns depend only on i % 4 and rows only on i / 4, so each pattern reacts to one texture
  // coordinate. Swapping u and v would turn the split by 90 degrees.
  for (int i = 0; i < 16; ++i) {
    columns[i] = (i % 4) >= 2 ? 1.0f : 0.0f;  // right half white
    rows[i] = (i / 4) < 2 ? 1.0f : 0.0f;      // first two rows in memory white
  }
  struct Case {
    const char* label;
    const std::vector<float>* texels;
    bool rows_top_first;
    int plane;  // 0 YZ, 1 XZ, 2 XY
    // The small offset moves the split away from the sphere's middle. The texel changes from 1 to
    // 2 at the region's centre, and vertices lying exactly there would be decided by rounding.
    vec3 position;
  };
  const Case cases[] = {
      {"columns on the XY plane: split along x", &columns, false, 2, {0.13f, 0, 0}},
      {"columns on the YZ plane: split along y", &columns, false, 0, {0, -0.11f, 0}},
      {"rows on the XY plane: split along y", &rows, false, 2, {0, 0.07f, 0}},
      {"rows stored top first: the split turns over", &rows, true, 2, {0, 0.07f, 0}},
  };
  int made = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string name = "split" + std::to_string(++made) + ".png";
    ASSERT_NE(texture(name, *c.texels, c.rows_top_first), nullptr);
    SnippetNode* displace = snippet("VertexModifierTextureDisplace");
    ASSERT_NE(displace, nullptr);
    displace->param("Texture")->text = name;
    displace->param("Falloff Curve")->curve->keys = {{0, 1}, {1, 1}};
    set(displace, "Position", {c.position.x, c.position.y, c.position.z});
    set(displace, "Radius", {2, 2, 2});
    set(displace, "UV Mapping Plane", {static_cast<float>(c.plane)});
    set(displace, "Strength", {0.3f, 0.3f, 0.3f});
    meshrendererfx* node = chain_on_sphere({displace});
    ASSERT_NE(node, nullptr);
    render(node);
    render(node);
    ASSERT_TRUE(programs_compiled(node));
    const auto reference = reference_depths(deformed_sphere([&](vec3 p, vec3 n) {
      // Half is one over the Radius of 2 set above, so the region spans -1 to 1 on each axis.
      const vec3 q = (p - c.position) * 0.5f;  // region space over the radius
      float u, v;
      if (c.plane == 0) {
        u = q.y, v = q.z;
      } else if (c.plane == 1) {
        u = q.x, v = q.z;
      } else {
        u = q.x, v = q.y;
      }
      // Maps -1 to 1 onto 0 to 1. In the first case a vertex at x = 1 has q.x = 0.435 and u =
      // 0.7175, which falls in column 2 and is white.
      u = u * 0.5f + 0.5f;
      v = v * 0.5f + 0.5f;
      // With rows stored top first, v counts from the other end: 0.6 becomes 0.4 and picks row 1
      // instead of row 2, so the white half changes sides.
      if (c.rows_top_first) v = 1.0f - v;
      // Subtracting the floor repeats the texture outside 0 to 1. The clamp catches a fraction so
      // close to 1 that the product rounds up to 4, which would read past the row.
      const int tx = std::clamp(static_cast<int>(std::floor((u - std::floor(u)) * 4.0f)), 0, 3);
      const int ty = std::clamp(static_cast<int>(std::floor((v - std::floor(v)) * 4.0f)), 0, 3);
      const float value = (*c.texels)[static_cast<std::size_t>(ty * 4 + tx)];
      // The 0.5 stands for Noise Base, which these cases leave at its default. White vertices move
      // out by 0.15 and black ones in by 0.15.
      return p + n * (0.3f * (value - 0.5f));
    }));
    const auto result = expect_depths(reference, 0.01f);
    EXPECT_GT(result.compared, 300);
    EXPECT_GT(result.changed, 40);
    graphtest::delete_components(project_);
    gputest::advance_frames(3);
  }
}

}  // namespace
