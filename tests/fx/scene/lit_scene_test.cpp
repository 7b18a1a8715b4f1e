// The lit picture end to end on the software device: a glTF cube drawn by a mesh
// renderer, lit by a directional light casting shadows, seen through a scene player
// that follows one of two camera nodes, shown by an output buffer. Checked pixel by
// pixel against a CPU ray cast of the cube and Lambert's cosine.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "engine/api/grd_context.h"
#include "engine/api/grd_framebuffer.h"
#include "engine/api/transient_pools.h"
#include "engine/renderer/deferred_targets.h"
#include "engine/renderer/frame_renderer.h"
#include "engine/scene/gltf_gpu.h"
#include "engine/scene/layer.h"
#include "engine/scene/materials.h"
#include "fx/scene/multiplexercomponent.h"
#include "fx/scene/scene_nodes.h"
#include "fx/scene/sceneplayer_passes.h"
#include "lit_scene_env.h"
#include "scene_frame_env.h"
#include "sequencer/keyframes.h"
#include "sequencer/sequencer_time.h"
#include "support/gltf_test_support.h"
#include "support/project_test_util.h"
#include "support/render_test_env.h"
#include "support/source_assets.h"

namespace lit_scene_test {

namespace {

constexpr int kWidth = 32;
constexpr int kHeight = 24;

class LitSceneTest : public scenetest::SceneFrameTest {
 protected:
  void SetUp() override {
    SceneFrameTest::SetUp();
    start_frame_world(kWidth, kHeight);
    testenv::write_text_file(asset("models/cube.gltf"), gltftest::cube_scene().gltf_embedded());
    ASSERT_TRUE(gltf_import_file("models/cube.gltf"));
    for (Resource* r : registry_collect_by_type(current_registry(), ResourceType::Object)) object_ = r->name;
    ASSERT_FALSE(object_.empty());
    errors_before_ = gputest::validation_errors();
  }
  void TearDown() override {
    EXPECT_EQ(gputest::validation_errors(), errors_before_) << "validation errors during the frames";
    SceneFrameTest::TearDown();
  }
  // Checks the picture against the view from camera position `at` lit by `light`.
  litscene::PictureCheck expect_view(const Texture* t, const float at[3], const litscene::LightModel& light) {
    const std::vector<float> rgb = litscene::rgb_of(read_level(t));
    EXPECT_EQ(rgb.size(), static_cast<std::size_t>(kWidth * kHeight * 3));
    const litscene::PictureCheck c = litscene::check_picture(rgb, litscene::view_from(at, kWidth, kHeight), light);
    EXPECT_GT(c.cube_pixels, 40);
    EXPECT_GT(c.background_pixels, 300);
    EXPECT_EQ(c.cube_misses, 0) << c.first_miss;
    EXPECT_EQ(c.background_misses, 0) << c.first_miss;
    EXPECT_GT(c.lit_pixels, 20);
    EXPECT_EQ(c.lambert_misses, 0) << c.first_miss;
    EXPECT_EQ(c.unlit_misses, 0);
    return c;
  }
  const Texture* shown_picture(const litscene::Scene& s) {
    const LayerResource* shown = scenetest::shown_layer();
    EXPECT_EQ(shown, s.output->layer.get()) << "the output buffer's layer is the one shown";
    EXPECT_NE(shown, nullptr);
    return shown ? shown->color_target : nullptr;
  }

  std::string object_;
  uint32_t errors_before_ = 0;
};

TEST_F(LitSceneTest, TheCubeLandsWhereItsCornersProjectLitByLambertOverTheBackground) {
  const litscene::Scene s = litscene::build(object_);
  ASSERT_NE(s.output, nullptr);
  struct Case {
    const char* label;
    bool headlight;  // a point light at the camera: the half vector equals the view
  };
  for (const Case& k : {Case{"directional light with shadows", false}, Case{"headlight", true}}) {
    SCOPED_TRACE(k.label);
    litscene::LightModel light = litscene::LightModel::directional(litscene::light_travel(s.light));
    if (k.headlight) {
      litscene::set(s.light, "type", {0.0f});
      litscene::set(s.light, "shadowcasting", {0.0f});
      litscene::set(s.light, "position", {litscene::kCameraA[0], litscene::kCameraA[1], litscene::kCameraA[2]});
      litscene::set(s.light, "intensity", {60.0f});
      light.point = true;
      for (int i = 0; i < 3; ++i) light.position[i] = litscene::kCameraA[i];
      light.range = 30.0;
      light.intensity = 60.0;
    }
    render(2);
    const Texture* shown = shown_picture(s);
    ASSERT_NE(shown, nullptr);
    const litscene::PictureCheck c = expect_view(shown, litscene::kCameraA, light);
    if (!k.headlight) {
      // Top (+y) and front (-z) lit; the left face (-x) turns away from the light.
      EXPECT_GT(c.unlit_pixels, 3) << "the left face";
      ASSERT_GT(c.face_count[2], 3);
      ASSERT_GT(c.face_count[5], 3);
      const double to_light[3] = {-light.travel[0], -light.travel[1], -light.travel[2]};
      const double lambert_ratio = litscene::lambert(2, to_light) / litscene::lambert(5, to_light);
      EXPECT_NEAR(c.face_mean[2] / c.face_mean[5], lambert_ratio, 0.08 * lambert_ratio) << "top over front";
    }
  }
}

// The scene player renders each cascade into the light's own shadow map (cleared
// every frame) and takes no depth texture from the transient pool for it.
TEST_F(LitSceneTest, TheShadowPassesDrawIntoTheLightsOwnMapAndBorrowNothing) {
  const litscene::Scene s = litscene::build(object_);
  ASSERT_NE(s.output, nullptr);
  for (int frames : {1, 2}) {
    SCOPED_TRACE(frames);
    render(frames);
    const Light* light = s.light->light();
    ASSERT_NE(light->shadow_targets[0], nullptr);
    const Texture* own = fb_depth_attachment(light->shadow_targets[0]);
    ASSERT_NE(own, nullptr);
    const std::vector<uint8_t> bytes = read_level(own);
    ASSERT_EQ(bytes.size(), static_cast<std::size_t>(own->width) * own->height * 4);
    int cube = 0;
    for (std::size_t i = 0; i < bytes.size(); i += 4) {
      float depth;
      std::memcpy(&depth, bytes.data() + i, 4);
      cube += depth < 0.999f ? 1 : 0;
    }
    EXPECT_GT(cube, 100) << "the cube is in the light's own shadow map";
    for (std::size_t i = 0; i < cached_texture_count(); ++i) {
      bool in_use = false;
      const Texture* pooled = cached_texture_entry(i, &in_use);
      EXPECT_FALSE(pooled && pooled->image_type == IMAGE_TYPE_DEPTH32F_TARGET &&
                   pooled->width == static_cast<int32_t>(light->shadow_map_size[0]))
          << "a pool depth texture of the shadow map's size";
    }
  }
}

TEST_F(LitSceneTest, TheChosenCameraAndItsPositionMoveTheView) {
  const litscene::Scene s = litscene::build(object_);
  ASSERT_NE(s.output, nullptr);
  const litscene::LightModel light = litscene::LightModel::directional(litscene::light_travel(s.light));
  struct Step {
    const char* label;
    float camera_idx;
    const float* camera_a_position;
    const float* expected_view;
  };
  const std::vector<Step> steps = {
      {"camera A", 1.0f, litscene::kCameraA, litscene::kCameraA},
      {"camera B", 2.0f, litscene::kCameraA, litscene::kCameraB},
      {"camera A again", 1.0f, litscene::kCameraA, litscene::kCameraA},
      {"camera A moved where B is", 1.0f, litscene::kCameraB, litscene::kCameraB},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.label);
    litscene::set(s.player, "camera_idx", {step.camera_idx});
    litscene::set(s.cameras[0], "Position",
                  {step.camera_a_position[0], step.camera_a_position[1], step.camera_a_position[2]});
    render(1);
    const Texture* shown = shown_picture(s);
    ASSERT_NE(shown, nullptr);
    expect_view(shown, step.expected_view, light);
  }
}

TEST_F(LitSceneTest, TwoScenePlayersEachRenderTheirOwnCamera) {
  const litscene::Scene s = litscene::build(object_);
  ASSERT_NE(s.output, nullptr);
  sceneplayerfx* second = litscene::add_player("Sceneplayer2");
  ASSERT_NE(second, nullptr);
  ASSERT_TRUE(component_connect_from_editor(second, second->camera_input, s.cameras[1]->output->id));
  ASSERT_TRUE(component_connect_from_editor(second, second->fx_input, s.light->output->id));
  ASSERT_TRUE(component_connect_from_editor(second, second->child_input, s.cube->entity_output->id));
  litscene::set(second, "camera_idx", {1.0f});
  const litscene::LightModel light = litscene::LightModel::directional(litscene::light_travel(s.light));
  for (int frame = 0; frame < 2; ++frame) {
    SCOPED_TRACE(::testing::Message() << "frame " << frame);
    render(1);
    ASSERT_NE(s.player->layer->color_target, nullptr);
    ASSERT_NE(second->layer->color_target, nullptr);
    EXPECT_NE(s.player->layer->color_target, second->layer->color_target) << "one picture each";
    {
      SCOPED_TRACE("first scene player, camera A");
      expect_view(s.player->layer->color_target, litscene::kCameraA, light);
    }
    {
      SCOPED_TRACE("second scene player, camera B");
      expect_view(second->layer->color_target, litscene::kCameraB, light);
    }
    EXPECT_EQ(shown_picture(s), s.player->layer->color_target) << "the output buffer shows the first";
  }
}


// ----- a shadow-casting point light above a floor

namespace pointlight {

// The floor's top is the plane y = -1 (the cube scaled to 12 x 0.2 x 12); the cube
// [-0.5, 0.5]^3 floats above it; the light hangs off-centre above both; the camera
// looks straight down from high above.
constexpr float kFloorTop = -1.0f;
constexpr double kFloorHalf = 6.0;
constexpr double kCubeHalf = 0.5;
constexpr float kLight[3] = {0.3f, 1.3f, 0.2f};
constexpr float kIntensity = 20.0f;
constexpr float kRange = 30.0f;
constexpr float kCamera[3] = {0.0f, 12.0f, 0.0f};
constexpr float kCameraRotation[3] = {90.0f, 0.0f, 0.0f};  // +z turned to -y

// Whether the segment from `a` to `b` passes through the box [-half, half]^3.
bool segment_hits_box(const double a[3], const double b[3], double half) {
  double enter = 0.0, leave = 1.0;
  for (int k = 0; k < 3; ++k) {
    const double d = b[k] - a[k];
    if (std::abs(d) < 1e-12) {
      if (std::abs(a[k]) > half) return false;
      continue;
    }
    double t0 = (-half - a[k]) / d, t1 = (half - a[k]) / d;
    if (t0 > t1) std::swap(t0, t1);
    enter = std::max(enter, t0);
    leave = std::min(leave, t1);
  }
  return enter <= leave;
}

// What the CPU says of one pixel: where its ray meets the floor, and whether that
// point surely lies in the cube's shadow, surely outside it, or near its edge.
struct FloorPixel {
  bool floor = false;  // the ray meets the floor (not the cube, not near an edge)
  double at[3] = {0, 0, 0};
  bool shadowed = false;
  bool lit = false;
};

FloorPixel floor_pixel(const litscene::View& v, int x, int y) {
  FloorPixel p;
  if (litscene::face_at(v, x, y, kCubeHalf * 1.06) >= 0) return p;  // the cube or its edge
  const double t = std::tan(v.fov * 3.14159265358979 / 360.0);
  const double aspect = static_cast<double>(v.width) / v.height;
  const double local[3] = {((x + 0.5) / v.width * 2.0 - 1.0) * t * aspect, (1.0 - (y + 0.5) / v.height * 2.0) * t,
                           1.0};
  double origin[3], dir[3];
  for (int r = 0; r < 3; ++r) {
    origin[r] = v.world.m[r * 4 + 3];
    dir[r] = v.world.m[r * 4 + 0] * local[0] + v.world.m[r * 4 + 1] * local[1] + v.world.m[r * 4 + 2] * local[2];
  }
  if (dir[1] >= -1e-9) return p;
  const double s = (kFloorTop - origin[1]) / dir[1];
  for (int r = 0; r < 3; ++r) p.at[r] = origin[r] + s * dir[r];
  if (std::abs(p.at[0]) > kFloorHalf * 0.95 || std::abs(p.at[2]) > kFloorHalf * 0.95) return p;
  p.floor = true;
  const double light[3] = {kLight[0], kLight[1], kLight[2]};
  p.shadowed = segment_hits_box(p.at, light, kCubeHalf * 0.94);
  p.lit = !segment_hits_box(p.at, light, kCubeHalf * 1.06);
  return p;
}

litscene::LightModel light_model() {
  litscene::LightModel m;
  m.point = true;
  for (int k = 0; k < 3; ++k) m.position[k] = kLight[k];
  m.range = kRange;
  m.intensity = kIntensity;
  return m;
}

// The cube face (0..5 as the point light's faces: -x, +x, -y, +y, -z, +z) whose
// 90-degree frustum sees the direction from the light to `at`, and whether the
// direction lies more than 45 degrees from every axis (outside every round cone).
int light_face(const double at[3], bool* outside_cones) {
  double d[3];
  double len = 0.0;
  for (int k = 0; k < 3; ++k) {
    d[k] = at[k] - kLight[k];
    len += d[k] * d[k];
  }
  len = std::sqrt(len);
  int axis = 0;
  for (int k = 1; k < 3; ++k) {
    if (std::abs(d[k]) > std::abs(d[axis])) axis = k;
  }
  if (outside_cones) *outside_cones = std::abs(d[axis]) / len < std::cos(3.14159265358979 / 4.0) - 0.02;
  return 2 * axis + (d[axis] > 0 ? 1 : 0);
}

}  // namespace pointlight

TEST_F(LitSceneTest, AShadowCastingPointLightLightsTheFloorAroundTheCubesShadow) {
  using namespace pointlight;
  const litscene::Scene s = litscene::build(object_);
  ASSERT_NE(s.output, nullptr);
  auto* floor = dynamic_cast<meshrendererfx*>(litscene::create("Meshrenderer", "Floor"));
  ASSERT_NE(floor, nullptr);
  component_add_child_input(floor);
  component_add_entity_output(floor);
  litscene::set(floor, "object", {}, object_.c_str());
  ASSERT_NE(floor->current_object, nullptr);
  MaterialBlock& block = floor->blocks[0];
  for (int i = 0; i < 3; ++i) block[MaterialSlot::Diffuse].value[i] = litscene::kAlbedo;
  block[MaterialSlot::Transparency].value[0] = 0.0f;
  block[MaterialSlot::Roughness].value[0] = 1.0f;
  block[MaterialSlot::Metalness].value[0] = 0.0f;
  litscene::set(floor, "scale", {static_cast<float>(kFloorHalf), 0.1f, static_cast<float>(kFloorHalf)});
  litscene::set(floor, "position", {0.0f, kFloorTop - 0.1f, 0.0f});
  ASSERT_TRUE(component_connect_from_editor(s.player, s.player->child_input, floor->entity_output->id));
  litscene::set(s.cube, "scale", {0.5f, 0.5f, 0.5f});

  litscene::set(s.light, "type", {0.0f});  // "Point (No Shadows)": the switch below decides
  litscene::set(s.light, "position", {kLight[0], kLight[1], kLight[2]});
  litscene::set(s.light, "rotation", {0.0f, 0.0f, 0.0f});
  litscene::set(s.light, "range", {kRange});
  litscene::set(s.light, "intensity", {kIntensity});
  litscene::set(s.cameras[0], "Position", {kCamera[0], kCamera[1], kCamera[2]});
  litscene::set(s.cameras[0], "Rotation", {kCameraRotation[0], kCameraRotation[1], kCameraRotation[2]});

  litscene::View view;
  view.world = matrix_from_euler(kCameraRotation[0], kCameraRotation[1], kCameraRotation[2]);
  view.world.m[3] = kCamera[0];
  view.world.m[7] = kCamera[1];
  view.world.m[11] = kCamera[2];
  view.width = kWidth;
  view.height = kHeight;
  const litscene::LightModel light = light_model();

  std::vector<float> pictures[2];
  for (int shadows = 0; shadows < 2; ++shadows) {
    SCOPED_TRACE(shadows ? "shadowcasting on" : "shadowcasting off");
    litscene::set(s.light, "shadowcasting", {static_cast<float>(shadows)});
    render(2);
    const Texture* shown = shown_picture(s);
    ASSERT_NE(shown, nullptr);
    pictures[shadows] = litscene::rgb_of(read_level(shown));
    ASSERT_EQ(pictures[shadows].size(), static_cast<std::size_t>(kWidth * kHeight * 3));
    const std::vector<float>& rgb = pictures[shadows];

    int lit = 0, lit_misses = 0, shadowed = 0, shadow_misses = 0, between_cones = 0;
    bool faces_seen[6] = {};
    double brightest = 0.0;
    std::string first_miss;
    for (int y = 0; y < kHeight; ++y) {
      for (int x = 0; x < kWidth; ++x) {
        const FloorPixel p = floor_pixel(view, x, y);
        if (!p.floor) continue;
        const double value = rgb[static_cast<std::size_t>(y * kWidth + x) * 3 + 1];
        const bool in_shadow = shadows && p.shadowed;
        const bool surely_lit = !shadows || p.lit;
        if (surely_lit) {
          const double expected = light.diffuse(2, p.at);  // the floor's normal is +y
          ++lit;
          brightest = std::max(brightest, value);
          bool outside_cones = false;
          faces_seen[light_face(p.at, &outside_cones)] = true;
          if (outside_cones) ++between_cones;
          if (!(std::abs(value - expected) <= 0.12 * expected)) {
            ++lit_misses;
            if (first_miss.empty()) {
              first_miss = "lit " + std::to_string(value) + " for " + std::to_string(expected) + " at " +
                           std::to_string(x) + "," + std::to_string(y);
            }
          }
        } else if (in_shadow) {
          ++shadowed;
        }
      }
    }
    for (int y = 0; y < kHeight; ++y) {
      for (int x = 0; x < kWidth; ++x) {
        const FloorPixel p = floor_pixel(view, x, y);
        if (!(p.floor && shadows && p.shadowed)) continue;
        const double value = rgb[static_cast<std::size_t>(y * kWidth + x) * 3 + 1];
        if (value > 0.02 * brightest) {
          ++shadow_misses;
          if (first_miss.empty()) first_miss = "shadow " + std::to_string(value) + " at " + std::to_string(x) + "," + std::to_string(y);
        }
      }
    }
    EXPECT_GT(lit, 200);
    EXPECT_EQ(lit_misses, 0) << first_miss;
    // The floor reaches past the light's -y face into its four side faces, and
    // into the directions between them that no round 45-degree cone covers.
    for (int face : {0, 1, 2, 4, 5}) EXPECT_TRUE(faces_seen[face]) << "face " << face;
    EXPECT_GT(between_cones, 20);
    if (shadows) {
      EXPECT_GT(shadowed, 8) << "the cube's shadow on the floor";
      EXPECT_EQ(shadow_misses, 0) << first_miss;
    }
  }
  // Outside the shadow the two pictures agree.
  int compared = 0, differ = 0;
  for (int y = 0; y < kHeight; ++y) {
    for (int x = 0; x < kWidth; ++x) {
      const FloorPixel p = floor_pixel(view, x, y);
      if (!p.floor || !p.lit) continue;
      const std::size_t i = static_cast<std::size_t>(y * kWidth + x) * 3 + 1;
      ++compared;
      if (std::abs(pictures[0][i] - pictures[1][i]) > 0.03 * std::max(pictures[0][i], 1e-3f)) ++differ;
    }
  }
  EXPECT_GT(compared, 200);
  EXPECT_EQ(differ, 0);
}


// Two cameras behind a multiplexer whose "Selected" is keyed on the timeline: each
// whole frame (keys evaluated, then the project frame) shows the camera its key
// picks, from the frame of the key on.
TEST_F(LitSceneTest, AKeyedMultiplexerSwitchesTheCameraInTheFrameOfTheKey) {
  const litscene::Scene s = litscene::build(object_);
  ASSERT_NE(s.output, nullptr);
  sceneplayerfx* p = s.player;
  auto* mux = dynamic_cast<multiplexercomponent*>(litscene::create("Multiplexer", "CameraSwitch"));
  ASSERT_NE(mux, nullptr);
  for (camerafx* camera : s.cameras) {
    ASSERT_TRUE(component_disconnect_from_editor(p, p->camera_input, camera->output->id));
    ASSERT_TRUE(component_connect_from_editor(mux, mux->input, camera->output->id));
  }
  ASSERT_TRUE(component_connect_from_editor(p, p->camera_input, mux->output->id));
  litscene::set(p, "camera_idx", {1.0f});  // the multiplexer's camera, after the default one

  Cvar* selected = CvarTreeNodeFindCvar("Selected", mux->GetCvarTree());
  ASSERT_NE(selected, nullptr);
  AddKeyframeValue(selected, 0, KeyValue{0, 0, 0, 0});
  AddKeyframeValue(selected, 200, KeyValue{1, 0, 0, 0});
  AddKeyframeValue(selected, 400, KeyValue{0, 0, 0, 0});
  KeyframeTrack* track = keyframe_track_find(selected);
  ASSERT_NE(track, nullptr);
  track->interpolated = false;  // steps: the value changes at the key's frame
  sequencer_time().export_variables = true;

  const litscene::LightModel light = litscene::LightModel::directional(litscene::light_travel(s.light));
  struct Step {
    int frame;  // timeline frame (1/100 s)
    const float* view;
  };
  const Step steps[] = {{0, litscene::kCameraA},   {100, litscene::kCameraA}, {200, litscene::kCameraB},
                        {300, litscene::kCameraB}, {400, litscene::kCameraA}, {500, litscene::kCameraA}};
  for (const Step& step : steps) {
    SCOPED_TRACE(::testing::Message() << "timeline frame " << step.frame);
    EvaluateSequence(static_cast<double>(step.frame));
    render(1);
    const Texture* shown = shown_picture(s);
    ASSERT_NE(shown, nullptr);
    expect_view(shown, step.view, light);
  }
  sequencer_time().export_variables = false;
}

// Picking on the rendered cube: the scene player's picking pass reads the draw
// index under its cursor position back from a frame slot whose fence has passed
// (one or more frames late, never waiting on the GPU) and resolves it against
// that frame's draws: a pixel of the cube names its mesh renderer, a pixel of the
// background names nothing, and a position off the picture names nothing.
TEST_F(LitSceneTest, PickingNamesTheMeshUnderTheCursorAndNothingElsewhere) {
  const litscene::Scene s = litscene::build(object_);
  ASSERT_NE(s.output, nullptr);
  const litscene::View view = litscene::view_from(litscene::kCameraA, kWidth, kHeight);
  int cube[2] = {-1, -1};
  int background[2] = {-1, -1};
  for (int y = 0; y < kHeight; ++y) {
    for (int x = 0; x < kWidth; ++x) {
      // Well inside the cube's outline, and well outside it.
      if (cube[0] < 0 && litscene::face_at(view, x, y, 0.8) >= 0) cube[0] = x, cube[1] = y;
      if (background[0] < 0 && litscene::face_at(view, x, y, 1.3) < 0) background[0] = x, background[1] = y;
    }
  }
  ASSERT_GE(cube[0], 0);
  ASSERT_GE(background[0], 0);
  struct Case {
    const char* name;
    int x, y;
    EngineComponent* expected;
  };
  const Case cases[] = {
      {"cube", cube[0], cube[1], s.cube},
      {"background", background[0], background[1], nullptr},
      {"cube again", cube[0], cube[1], s.cube},
      {"off the picture", -1, -1, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    s.player->picking_position[0] = c.x;
    s.player->picking_position[1] = c.y;
    // The answer comes back with the slot's next round: after a full turn of the
    // frame slots every slot holds a query made at this position.
    for (uint32_t f = 0; f <= kFrameSlotCount; ++f) {
      render(1);
      gputest::advance_frames(1);
    }
    EXPECT_EQ(s.player->picked_component, c.expected);
  }
}

}  // namespace

}  // namespace lit_scene_test
