// A symmetric scene through the real scene player: a cube seen face-on, lit by a
// light on the axis between the camera and the cube (no shadows, no ambient, no
// temporal blend). The lit face must equal its mirror image left to right and top
// to bottom, and its highlight must sit in the middle of the face.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "engine/scene/gltf_gpu.h"
#include "engine/scene/layer.h"
#include "lit_scene_env.h"
#include "scene_frame_env.h"
#include "support/gltf_test_support.h"

namespace symmetric_lighting_test {

namespace {

constexpr int kWidth = 64;
constexpr int kHeight = 48;

class SymmetricLightingTest : public scenetest::SceneFrameTest {
 protected:
  void SetUp() override {
    SceneFrameTest::SetUp();
    start_frame_world(kWidth, kHeight);
    testenv::write_text_file(asset("models/cube.gltf"), gltftest::cube_scene().gltf_embedded());
    ASSERT_TRUE(gltf_import_file("models/cube.gltf"));
    for (Resource* r : registry_collect_by_type(current_registry(), ResourceType::Object)) object_ = r->name;
    ASSERT_FALSE(object_.empty());
  }
  std::string object_;
};

struct LightCase {
  const char* label;
  float type;      // 0 point, 1 spot
  float z;         // on the axis, between the camera (z = -6) and the face (z = -1)
  float intensity;
  float range;
};

TEST_F(SymmetricLightingTest, AFaceLitFromTheAxisIsItsOwnMirrorImage) {
  litscene::Scene s = litscene::build(object_);
  ASSERT_NE(s.output, nullptr);
  // Camera A straight in front of the face z = -1, looking along +z.
  litscene::set(s.cameras[0], "Position", {0.0f, 0.0f, -6.0f});
  litscene::set(s.cameras[0], "Rotation", {0.0f, 0.0f, 0.0f});
  litscene::set(s.player, "camera_idx", {1.0f});
  MaterialBlock& block = s.cube->blocks[0];
  block[MaterialSlot::Roughness].value[0] = 0.35f;  // a highlight to place

  const std::vector<LightCase> cases = {
      {"point light near the face", 0.0f, -2.5f, 20.0f, 30.0f},
      {"spot light near the face", 1.0f, -2.5f, 20.0f, 30.0f},
      {"far point light", 0.0f, -5.5f, 60.0f, 100.0f},
  };
  for (const LightCase& c : cases) {
    SCOPED_TRACE(c.label);
    litscene::set(s.light, "type", {c.type});
    litscene::set(s.light, "shadowcasting", {0.0f});
    litscene::set(s.light, "position", {0.0f, 0.0f, c.z});
    litscene::set(s.light, "rotation", {0.0f, 0.0f, 0.0f});
    litscene::set(s.light, "fov", {90.0f});
    litscene::set(s.light, "range", {c.range});
    litscene::set(s.light, "intensity", {c.intensity});
    render(2);
    const LayerResource* shown = scenetest::shown_layer();
    ASSERT_NE(shown, nullptr);
    ASSERT_NE(shown->color_target, nullptr);
    const std::vector<float> rgb = litscene::rgb_of(read_level(shown->color_target));
    ASSERT_EQ(rgb.size(), static_cast<std::size_t>(kWidth * kHeight * 3));

    // The face's pixels, where the CPU ray cast is sure of it (and of the mirror).
    const litscene::View view = [&] {
      litscene::View v;
      matrix_identity(v.world);
      v.world.m[11] = -6.0f;
      v.width = kWidth;
      v.height = kHeight;
      return v;
    }();
    auto on_face = [&](int x, int y) {
      return litscene::face_at(view, x, y, 0.95) == 5 && litscene::face_at(view, x, y, 1.05) == 5;
    };
    auto value = [&](int x, int y) { return rgb[static_cast<std::size_t>(y * kWidth + x) * 3 + 1]; };
    int face = 0, mismatched = 0;
    double brightest = 0.0;
    int bx = 0, by = 0;
    std::string first;
    for (int y = 0; y < kHeight; ++y) {
      for (int x = 0; x < kWidth; ++x) {
        if (!on_face(x, y)) continue;
        ++face;
        if (value(x, y) > brightest) {
          brightest = value(x, y);
          bx = x;
          by = y;
        }
        for (auto [mx, my] : {std::pair{kWidth - 1 - x, y}, std::pair{x, kHeight - 1 - y}}) {
          if (!on_face(mx, my)) continue;
          const double a = value(x, y), b = value(mx, my);
          if (std::abs(a - b) > 0.03 * std::max(a, b) + 1e-3) {
            ++mismatched;
            if (first.empty()) {
              first = "(" + std::to_string(x) + "," + std::to_string(y) + ") " + std::to_string(a) + " vs (" +
                      std::to_string(mx) + "," + std::to_string(my) + ") " + std::to_string(b);
            }
          }
        }
      }
    }
    EXPECT_GT(face, 200);
    EXPECT_GT(brightest, 0.05) << "the face is lit";
    EXPECT_EQ(mismatched, 0) << first;
    // The highlight: the light, the camera and the face's centre are on one line (the
    // centre lies between the two middle rows and columns).
    EXPECT_NEAR(bx, (kWidth - 1) / 2.0, 1.5);
    EXPECT_NEAR(by, (kHeight - 1) / 2.0, 1.5);
  }
}

}  // namespace

}  // namespace symmetric_lighting_test
