// The material defines of a drawing program follow its draw record, a record
// whose textures changed makes the program's defines stale, and the material
// shaders leave out exactly the texture look-ups whose define is 0.
#include "engine/renderer/material_defines.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "engine/api/grd_framebuffer.h"
#include "engine/api/texture.h"
#include "engine/api/texture_transfer.h"
#include "engine/api/transient_pools.h"
#include "engine/graph/project.h"
#include "engine/renderer/deferred_lighting.h"
#include "engine/renderer/deferred_targets.h"
#include "engine/renderer/frame_renderer.h"
#include "engine/scene/camera.h"
#include "engine/scene/geometry.h"
#include "engine/scene/materials.h"
#include "engine/shaders/program.h"
#include "support/deferred_scene_env.h"
#include "system/half_float.h"
#include "system/render_size.h"

namespace {

// The order matters: the cases below name the define they turn on by its index here, and the loop
// that compares by index runs over exactly these five.
const char* const kNames[] = {"MATERIAL_EVALUATE_FLAT", "MATERIAL_EVALUATE_NORMAL_TEXTURE",
                              "MATERIAL_EVALUATE_ALBEDO_TEXTURE", "MATERIAL_EVALUATE_METALIC_ROUGHNESS_TEXTURE",
                              "MATERIAL_EVALUATE_EMISSIVE_TEXTURE"};

// Each case takes a new program through two records, one empty and one with a single field set,
// and asks after each step whether the defines still match. Staleness is checked in both
// directions, so a define that should go back to 0 counts as much as one that should become 1.
TEST(MaterialDefines, EachDefineFollowsItsPartOfTheRecord) {
  Texture texture;
  struct Case {
    const char* name;
    // A lambda without captures converts to a plain function pointer, which keeps the table a
    // simple constant array. The flat case ignores the texture argument.
    void (*set)(DrawMaterialRecord&, Texture*);
    int define;  // the index in kNames that turns on
  };
  const Case cases[] = {
      {"flat", [](DrawMaterialRecord& r, Texture*) { r.flat = 1; }, 0},
      {"normal", [](DrawMaterialRecord& r, Texture* t) { r.normal_texture = t; }, 1},
      {"albedo", [](DrawMaterialRecord& r, Texture* t) { r.albedo_texture = t; }, 2},
      {"metallic-roughness", [](DrawMaterialRecord& r, Texture* t) { r.metallic_roughness_texture = t; }, 3},
      {"emissive", [](DrawMaterialRecord& r, Texture* t) { r.emissive_texture = t; }, 4},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    Program program;
    // A define that does not belong to the material set; the last check of the case shows that
    // rewriting the five leaves it alone.
    program.defines["KEPT"] = "7";
    DrawMaterialRecord plain;
    material_evaluate_defines(&program, plain);
    // The names must be present with the value 0, not merely absent: at() throws for a missing
    // key.
    for (const char* name : kNames) EXPECT_EQ(program.defines.at(name), "0") << name;
    EXPECT_FALSE(material_evaluate_defines_stale(&program, plain));

    DrawMaterialRecord changed;
    k.set(changed, &texture);
    EXPECT_TRUE(material_evaluate_defines_stale(&program, changed)) << "the record gained it behind the program";
    material_evaluate_defines(&program, changed);
    // For the albedo case define is 2, so index 2 must read 1 and indices 0, 1, 3 and 4 must read
    // 0. This catches a field that turns on a neighbour's define.
    for (int i = 0; i < 5; ++i) EXPECT_EQ(program.defines.at(kNames[i]), i == k.define ? "1" : "0") << kNames[i];
    EXPECT_FALSE(material_evaluate_defines_stale(&program, changed));
    EXPECT_TRUE(material_evaluate_defines_stale(&program, plain)) << "and lost it again";
    EXPECT_EQ(program.defines.at("KEPT"), "7") << "other defines stay";
  }
}

TEST(MaterialDefines, AProgramWithoutTheDefinesIsStaleAndNullIsNot) {
  Program program;
  // The record is empty, so each define would be 0, yet the program counts as stale: a missing
  // define is not the same as one that is 0.
  EXPECT_TRUE(material_evaluate_defines_stale(&program, DrawMaterialRecord{}));
  program.defines["MATERIAL_EVALUATE_FLAT"] = "0";
  EXPECT_TRUE(material_evaluate_defines_stale(&program, DrawMaterialRecord{})) << "only one of the five";
  EXPECT_FALSE(material_evaluate_defines_stale(nullptr, DrawMaterialRecord{}));
  material_evaluate_defines(nullptr, DrawMaterialRecord{});  // nothing
}

// The "flat" root material draws a plane into the G-buffer with an albedo texture
// (red) in its draw record: the texture tints the albedo when the program's albedo
// define is 1 and is left out when it is 0, as for a record without one.
class MaterialDefinesGpuTest : public DeferredSceneTest {
 protected:
  static constexpr int kSize = 8;
  void SetUp() override {
    DeferredSceneTest::SetUp();
    // A fatal assertion inside a helper only returns from that helper; the wrapper makes SetUp
    // stop here too.
    ASSERT_NO_FATAL_FAILURE(start_deferred_scene({"material defines", kSize, kSize}));
  }

  // The albedo the plane leaves in the middle of the G-buffer.
  std::vector<float> draw_albedo(GeometryInformation* plane, Texture* albedo_texture) {
    DeferredContext& c = *context_;
    // This is EXPECT because the ASSERT macros return without a value and so cannot be used in a
    // function that returns a vector.
    EXPECT_TRUE(deferred_render_begin(&c, c.deep_shadow));
    Camera camera;
    camera_at_origin(&camera, 60.0f, 0.5f, 50.0f);
    frame_draw_count() = 1;
    DrawMaterialRecord record;
    // Three different values let the test tell the channels apart and see for each one whether the
    // texture was multiplied in.
    record.diffuse[0] = 0.6f;
    record.diffuse[1] = 0.4f;
    record.diffuse[2] = 0.2f;
    record.roughness = 0.5f;
    record.albedo_texture = albedo_texture;
    EXPECT_NO_FATAL_FAILURE(draw_with_flat_material(camera, plane, record));
    fbPop();
    // The draw has to be finished on the device before the texels are read back.
    gputest::wait_idle();
    const std::vector<uint8_t> bytes = read_level(deferred_colour(&c));
    std::vector<float> out(3);
    for (int ch = 0; ch < 3; ++ch) {
      uint16_t h;
      // The middle texel is (4, 4), number 4 * 8 + 4 = 36. At 8 bytes for four half floats it
      // starts at byte 288, so red, green and blue lie at 288, 290 and 292.
      std::memcpy(&h, &bytes[((kSize / 2) * kSize + kSize / 2) * 8 + 2 * ch], 2);
      out[ch] = half_to_float(h);
    }
    return out;
  }
};

TEST_F(MaterialDefinesGpuTest, TheAlbedoDefineDecidesWhetherTheTextureIsRead) {
  GeometryInformation* plane = covering_triangle();
  ASSERT_NE(plane, nullptr);
  Texture* red = texture("red albedo", 4, 4, IMAGE_TYPE_RGBA8);
  // One colour in all texels makes the result independent of the coordinates at which the plane
  // samples the texture.
  texture_clear_color_now(red, VkClearColorValue{{1.0f, 0.0f, 0.0f, 1.0f}});

  Material* flat = findRootMaterial("flat");
  ASSERT_NE(flat, nullptr);
  Program* program = material_program_for_pass(flat, kMaterialPassMain);
  ASSERT_NE(program, nullptr);
  struct Case {
    const char* define;
    float want[3];
  };
  // With the look-up, (0.6, 0.4, 0.2) times (1, 0, 0) gives (0.6, 0, 0); without it the record's
  // own colour stays. Red is the same in both cases, so green and blue decide.
  for (const Case k : {Case{"1", {0.6f, 0.0f, 0.0f}}, Case{"0", {0.6f, 0.4f, 0.2f}}}) {
    SCOPED_TRACE(::testing::Message() << "MATERIAL_EVALUATE_ALBEDO_TEXTURE " << k.define);
    DrawMaterialRecord textured;
    textured.albedo_texture = red;
    material_evaluate_defines(program, textured);
    // This must follow material_evaluate_defines, which writes 1 for a record with an albedo
    // texture. In the second case the draw still carries the texture, so only the define can keep
    // it out of the result.
    program->defines["MATERIAL_EVALUATE_ALBEDO_TEXTURE"] = k.define;
    // A changed define has no effect on shaders already built, so the program is rebuilt before
    // the draw.
    ASSERT_TRUE(shaderReloadProgram(*program)) << log_text();
    const std::vector<float> albedo = draw_albedo(plane, red);
    // Half floats between 0.5 and 1 are about 0.0005 apart, so the tolerance covers the rounding
    // of 0.6 in the target.
    for (int ch = 0; ch < 3; ++ch) EXPECT_NEAR(albedo[ch], k.want[ch], 2e-3f) << "channel " << ch;
  }
}

}  // namespace
